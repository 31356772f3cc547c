#include "Platform/DnsSd.h"

#include "Platform/DnsSdAvahi.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <mutex>
#include <utility>

namespace orbilane {

namespace {

// TXT keys compare without regard to ASCII case.
bool sameKey(std::string_view a, std::string_view b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
        return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
    });
}

}  // namespace

std::string DnsSdFailure::description() const {
    return fmt::format("{} ({})", message, code);
}

std::string describe(const DnsSdEndpoint& endpoint) {
    if (const auto* service = std::get_if<DnsSdServiceEndpoint>(&endpoint)) {
        std::string text = fmt::format("{}.{}.{}", service->name, service->type, service->domain);
        if (!service->interfaceName.empty()) {
            text += "%" + service->interfaceName;
        } else if (service->interfaceIndex > 0) {
            text += fmt::format("%{}", service->interfaceIndex);
        }
        return text;
    }
    const auto& hostPort = std::get<DnsSdHostPortEndpoint>(endpoint);
    if (hostPort.kind == DnsSdHostPortEndpoint::HostKind::ipv6) return fmt::format("[{}]:{}", hostPort.host, hostPort.port);
    return fmt::format("{}:{}", hostPort.host, hostPort.port);
}

DnsSdTxtRecord DnsSdTxtRecord::fromStrings(const std::vector<std::string>& strings) {
    DnsSdTxtRecord record;
    for (const auto& text : strings) {
        // The first '=' splits; a string without one is a key alone.
        const auto equals = text.find('=');
        if (equals == 0 || text.empty()) continue;  // no key: nothing a reader can look up
        Item item;
        if (equals == std::string::npos) {
            item.key = text;
        } else {
            item.key = text.substr(0, equals);
            item.value = text.substr(equals + 1);
        }
        // Keys are case-insensitive and the first occurrence counts.
        const bool seen = std::any_of(record.items_.begin(), record.items_.end(),
                                      [&](const Item& existing) { return sameKey(existing.key, item.key); });
        if (!seen) record.items_.push_back(std::move(item));
    }
    return record;
}

std::int32_t DnsSdTxtRecord::setValue(std::string_view key, std::optional<std::string_view> value) {
    if (key.empty()) return DnsSdErrorCode::invalid;
    for (char c : key) {
        if (c < 0x20 || c > 0x7e || c == '=') return DnsSdErrorCode::invalid;
    }
    const std::size_t itemSize = key.size() + (value ? 1 + value->size() : 0);
    if (itemSize > 255) return DnsSdErrorCode::invalid;
    for (auto& item : items_) {
        if (sameKey(item.key, key)) {
            item.value = value ? std::optional<std::string>(std::string(*value)) : std::nullopt;
            return DnsSdErrorCode::noError;
        }
    }
    items_.push_back(Item{std::string(key), value ? std::optional<std::string>(std::string(*value)) : std::nullopt});
    return DnsSdErrorCode::noError;
}

std::optional<std::string> DnsSdTxtRecord::value(std::string_view key) const {
    for (const auto& item : items_) {
        if (sameKey(item.key, key)) return item.value;
    }
    return std::nullopt;
}

std::vector<std::string> DnsSdTxtRecord::strings() const {
    std::vector<std::string> result;
    result.reserve(items_.size());
    for (const auto& item : items_) result.push_back(item.value ? item.key + "=" + *item.value : item.key);
    return result;
}

namespace {

// Never destroyed: the client's poll thread may still run while the process exits.
std::mutex& backendMutex() {
    static auto* const mutex = new std::mutex;
    return *mutex;
}

std::shared_ptr<DnsSdBackend>& backendSlot() {
    static auto* const backend = new std::shared_ptr<DnsSdBackend>;
    return *backend;
}

}  // namespace

std::shared_ptr<DnsSdBackend> DnsSdBackend::shared() {
    std::lock_guard lock(backendMutex());
    auto& slot = backendSlot();
    if (!slot) slot = makeAvahiDnsSdBackend();
    return slot;
}

void DnsSdBackend::setShared(std::shared_ptr<DnsSdBackend> backend) {
    std::shared_ptr<DnsSdBackend> old;
    {
        std::lock_guard lock(backendMutex());
        old = std::exchange(backendSlot(), std::move(backend));
    }
    // The old backend may wind down its thread here, never under the lock.
}

}  // namespace orbilane
