#pragma once
// The DNS-SD browser of the discovery provider: one browser at a time for a service type and
// domain, whose states and result changes go to the delegate on the provider's queue.

#include "Platform/DnsSd.h"
#include "Platform/MainQueue.h"

#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace orbilane {

class MDNSBrowseService;

class MDNSBrowseServiceDelegate {
public:
    virtual ~MDNSBrowseServiceDelegate() = default;
    // Both on the service's queue.
    virtual void mdnsBrowseServiceDidUpdateState(MDNSBrowseService& service, const DnsSdBrowserStateUpdate& state) = 0;
    virtual void mdnsBrowseServiceDidReceiveChanges(MDNSBrowseService& service,
                                                    const std::vector<DnsSdBrowseChange>& changes) = 0;
};

class MDNSBrowseService : public std::enable_shared_from_this<MDNSBrowseService> {
public:
    MDNSBrowseService(std::shared_ptr<MainQueue> queue, std::shared_ptr<DnsSdBackend> backend,
                      std::weak_ptr<MDNSBrowseServiceDelegate> delegate);
    // Releasing the service cancels its browser.
    ~MDNSBrowseService();
    MDNSBrowseService(const MDNSBrowseService&) = delete;
    MDNSBrowseService& operator=(const MDNSBrowseService&) = delete;

    // Replaces any running browser with a new one. Any thread.
    void start(const std::string& serviceType, const std::string& serviceDomain);
    // Cancels and forgets the browser, if any. Any thread.
    void cancel();

    const std::shared_ptr<MainQueue>& queue() const { return queue_; }
    bool hasBrowser() const;

private:
    const std::shared_ptr<MainQueue> queue_;
    const std::shared_ptr<DnsSdBackend> backend_;
    const std::weak_ptr<MDNSBrowseServiceDelegate> delegate_;
    mutable std::mutex mutex_;
    std::shared_ptr<DnsSdBrowser> browser_;
};

}  // namespace orbilane
