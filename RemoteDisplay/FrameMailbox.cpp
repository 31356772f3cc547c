#include "RemoteDisplay/FrameMailbox.h"

namespace orbilane {

bool FrameMailbox::put(DecodedPicture picture) {
    bool replaced = false;
    std::function<void()> onPut;
    {
        std::lock_guard lock(mutex_);
        replaced = slot_.has_value();
        if (replaced && spare_.capacity() < slot_->pixels.capacity()) spare_ = std::move(slot_->pixels);
        slot_ = std::move(picture);
        onPut = onPut_;
    }
    if (onPut) onPut();
    return replaced;
}

std::optional<DecodedPicture> FrameMailbox::take() {
    std::lock_guard lock(mutex_);
    std::optional<DecodedPicture> picture = std::move(slot_);
    slot_.reset();
    return picture;
}

bool FrameMailbox::busy() const {
    std::lock_guard lock(mutex_);
    return slot_.has_value();
}

void FrameMailbox::recycle(DecodedPicture&& picture) {
    std::lock_guard lock(mutex_);
    if (spare_.capacity() < picture.pixels.capacity()) spare_ = std::move(picture.pixels);
}

std::vector<std::uint8_t> FrameMailbox::spareBuffer() {
    std::lock_guard lock(mutex_);
    return std::move(spare_);
}

void FrameMailbox::clear() {
    std::lock_guard lock(mutex_);
    slot_.reset();
}

void FrameMailbox::setOnPut(std::function<void()> handler) {
    std::lock_guard lock(mutex_);
    onPut_ = std::move(handler);
}

}  // namespace orbilane
