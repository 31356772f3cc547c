#pragma once
// An in-memory key store for tests, with failure injection and a record of the calls made.

#include "Platform/Keychain.h"

#include <cstddef>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace orbilane::testing {

class MemoryKeychain final : public Keychain {
public:
    enum class Operation { add, find, remove, setAside };

    struct Call {
        Operation operation;
        KeychainItemClass cls;
        std::string label;
        OSStatus status;  // for find: success when an item was returned, else itemNotFound or the injected status
    };

    OSStatus add(KeychainItemClass cls, std::string_view label, std::span<const std::uint8_t> data) override;
    std::optional<std::vector<std::uint8_t>> find(KeychainItemClass cls, std::string_view label) const override;
    OSStatus remove(KeychainItemClass cls, std::string_view label) override;
    bool contains(KeychainItemClass cls, std::string_view label) const override;
    // Moves the item into asideItems(); `where` is "aside #<n>", counting from 1.
    OSStatus setAside(KeychainItemClass cls, std::string_view label, std::string& where) override;

    // The next `times` calls of `operation` on `cls` (under `label` when given) answer `status`
    // without touching the store; a failing find answers none. Rules are used in the order given.
    void failNext(KeychainItemClass cls, Operation operation, OSStatus status, int times = 1,
                  std::optional<std::string> label = std::nullopt);
    void clearFailures();

    // Puts an item in place directly (no failure injection, no call record), replacing any.
    void put(KeychainItemClass cls, std::string_view label, std::vector<std::uint8_t> data);
    std::size_t count(KeychainItemClass cls) const;
    std::size_t size() const;
    std::vector<std::string> labels(KeychainItemClass cls) const;

    struct AsideItem {
        KeychainItemClass cls;
        std::string label;
        std::vector<std::uint8_t> data;
    };
    // What setAside() moved away, in order.
    std::vector<AsideItem> asideItems() const;

    std::vector<Call> calls() const;
    void clearCalls();

private:
    struct Failure {
        KeychainItemClass cls;
        Operation operation;
        OSStatus status;
        int remaining;
        std::optional<std::string> label;
    };

    std::optional<OSStatus> takeFailure(KeychainItemClass cls, Operation operation, std::string_view label) const;

    mutable std::mutex mutex_;
    std::map<std::pair<KeychainItemClass, std::string>, std::vector<std::uint8_t>, std::less<>> items_;
    std::vector<AsideItem> aside_;
    mutable std::deque<Failure> failures_;
    mutable std::vector<Call> calls_;
};

}  // namespace orbilane::testing
