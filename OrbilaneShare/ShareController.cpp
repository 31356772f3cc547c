#include "OrbilaneShare/ShareController.h"

#include "Platform/Log.h"

#include <algorithm>

namespace orbilane {

namespace {

const Logger& log() { return Logger::sharing(); }

std::vector<ShareController::DeviceEntry> liveDevices(const ShareController::Environment& env) {
    if (!env.channel) {
        log().notice("The tray program cannot be reached; no devices offered");
        return {};
    }
    const double heartbeat = env.channel->store().appLastHeartbeat();
    const double now = env.now ? env.now() : 0.0;
    // A heartbeat later than now (the clock was set back) counts as fresh.
    if (!(now - heartbeat < ShareController::heartbeatLifetime)) {
        log().info("Orbilane is not running (last heartbeat {:.1f}); no devices offered", heartbeat);
        return {};
    }
    return env.channel->store().reachableDeviceEntries();
}

}  // namespace

std::shared_ptr<ShareController> ShareController::create(Environment environment) {
    return std::shared_ptr<ShareController>(new ShareController(std::move(environment)));
}

ShareController::ShareController(Environment environment)
    : env_(std::move(environment)), entries_(liveDevices(env_)), viewModel_(entries_.size()) {}

ShareController::~ShareController() { release(); }

void ShareController::load() {
    if (!env_.channel) return;
    (void)env_.channel->store().removeTransferStatuses();
    std::weak_ptr<ShareController> weak = weak_from_this();
    statusToken_ = env_.channel->observeStatuses(env_.queue, [weak] {
        if (auto self = weak.lock()) self->handleStatusUpdate();
    });
}

void ShareController::shareToDevice(std::ptrdiff_t index) {
    if (released_ || !viewModel_.isInteractive(index)) return;
    // Dropped, not queued: the items are being read for an earlier pick.
    if (viewModel_.isCollectingAttachments()) return;
    viewModel_.setStatus(index, DeviceTransferStatus::transferring);
    if (viewModel_.cachedBookmarks()) {
        handOff(index);
    } else {
        collectThenHandOff(index);
    }
}

void ShareController::collectThenHandOff(std::ptrdiff_t index) {
    viewModel_.setCollectingAttachments(true);
    std::weak_ptr<ShareController> weak = weak_from_this();
    env_.collect(env_.items, [weak, index](CollectedItems items) {
        auto self = weak.lock();
        if (!self) return;
        self->viewModel_.setCachedItems(std::move(items.bookmarks), std::move(items.texts));
        self->viewModel_.setCollectingAttachments(false);
        self->handOff(index);
    });
}

void ShareController::handOff(std::ptrdiff_t index) {
    if (released_ || index < 0 || static_cast<std::size_t>(index) >= entries_.size()) return;
    const auto& entry = entries_[static_cast<std::size_t>(index)];
    const auto id = entry.find("id");
    if (id == entry.end() || id->second.empty() || !env_.channel) {
        log().error("The device at {} has no id (or Orbilane cannot be reached); nothing handed off", index);
        viewModel_.setStatus(index, DeviceTransferStatus::failed);
        return;
    }
    const auto& bookmarks = *viewModel_.cachedBookmarks();
    const auto& texts = viewModel_.cachedTexts().value_or(std::vector<std::string>{});
    if (bookmarks.empty() && texts.empty()) {
        log().error("Nothing to share: no readable file and no text; nothing handed off to {}", id->second);
        viewModel_.setStatus(index, DeviceTransferStatus::failed);
        return;
    }
    if (const auto waiting = env_.channel->store().selectedDevice()) {
        log().info("Waiting for Orbilane to take the hand-off to {} before handing off to {}", *waiting, id->second);
    }
    writeWhenSlotFree({id->second, bookmarks, texts}, env_.queue->now() + env_.timing.slotPatience);
}

void ShareController::writeWhenSlotFree(ShareHandoffRecord record, MainQueue::Clock::time_point deadline) {
    if (released_) return;
    const auto waiting = env_.channel->store().selectedDevice();
    if (waiting && env_.queue->now() < deadline) {
        std::weak_ptr<ShareController> weak = weak_from_this();
        // Calls that have run or were cancelled are done with.
        std::erase_if(waiting_, [](const auto& call) { return !call->isPending(); });
        waiting_.push_back(env_.queue->postAfter(env_.timing.slotRecheck,
                                                 [weak, record = std::move(record), deadline]() mutable {
                                                     if (auto self = weak.lock()) {
                                                         self->writeWhenSlotFree(std::move(record), deadline);
                                                     }
                                                 }));
        return;
    }
    if (waiting) {
        log().notice("The hand-off to {} was not taken in time; replacing it with the one to {}", *waiting,
                     record.selectedDevice);
    }
    env_.channel->handOff(record);
}

void ShareController::handleStatusUpdate() {
    if (!env_.channel) return;
    const auto table = env_.channel->store().transferStatuses();
    if (table.empty()) return;
    for (std::size_t i = 0; i < entries_.size(); ++i) {
        const auto id = entries_[i].find("id");
        if (id == entries_[i].end()) continue;
        const auto status = table.find(id->second);
        if (status == table.end()) continue;
        if (status->second == "success") {
            viewModel_.setStatus(static_cast<std::ptrdiff_t>(i), DeviceTransferStatus::sent);
        } else if (status->second == "failed") {
            viewModel_.setStatus(static_cast<std::ptrdiff_t>(i), DeviceTransferStatus::failed);
        }
    }
}

int ShareController::dismiss() {
    const bool shared = viewModel_.hasInitiatedAnyShare();
    if (!shared) log().notice("Share cancelled by the user");
    release();
    return shared ? 0 : 1;
}

void ShareController::release() {
    if (released_) return;
    released_ = true;
    statusToken_ = ObserverToken();
    for (const auto& call : waiting_) call->cancel();
    waiting_.clear();
    if (env_.channel) (void)env_.channel->store().removeTransferStatuses();
}

}  // namespace orbilane
