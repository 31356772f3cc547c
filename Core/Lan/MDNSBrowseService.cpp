#include "Core/Lan/MDNSBrowseService.h"

#include <utility>

namespace orbilane {

MDNSBrowseService::MDNSBrowseService(std::shared_ptr<MainQueue> queue, std::shared_ptr<DnsSdBackend> backend,
                                     std::weak_ptr<MDNSBrowseServiceDelegate> delegate)
    : queue_(std::move(queue)), backend_(std::move(backend)), delegate_(std::move(delegate)) {}

MDNSBrowseService::~MDNSBrowseService() {
    cancel();
}

void MDNSBrowseService::start(const std::string& serviceType, const std::string& serviceDomain) {
    auto browser = backend_->makeBrowser(serviceType, serviceDomain, /*includePeerToPeer=*/true);
    std::shared_ptr<DnsSdBrowser> old;
    {
        std::lock_guard lock(mutex_);
        old = std::exchange(browser_, browser);
    }
    if (old) old->cancel();
    // Handlers forward only while this service and its delegate exist.
    std::weak_ptr<MDNSBrowseService> weakSelf = weak_from_this();
    browser->start(
        queue_,
        [weakSelf](const DnsSdBrowserStateUpdate& state) {
            auto self = weakSelf.lock();
            if (!self) return;
            if (auto delegate = self->delegate_.lock()) delegate->mdnsBrowseServiceDidUpdateState(*self, state);
        },
        [weakSelf](const std::vector<DnsSdBrowseChange>& changes) {
            auto self = weakSelf.lock();
            if (!self) return;
            if (auto delegate = self->delegate_.lock()) delegate->mdnsBrowseServiceDidReceiveChanges(*self, changes);
        });
}

void MDNSBrowseService::cancel() {
    std::shared_ptr<DnsSdBrowser> browser;
    {
        std::lock_guard lock(mutex_);
        browser = std::exchange(browser_, nullptr);
    }
    if (browser) browser->cancel();
}

bool MDNSBrowseService::hasBrowser() const {
    std::lock_guard lock(mutex_);
    return browser_ != nullptr;
}

}  // namespace orbilane
