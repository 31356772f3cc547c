#pragma once
// An address book in memory: the test sets the contacts, the authorisation status, the
// answer to the access request and a failure part-way through a walk.

#include "Platform/ContactStore.h"

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace orbilane::testing {

class SimulatedContactStore final : public ContactStore {
public:
    ContactAuthorization authorizationStatus() const override { return status; }
    void requestAccess(std::function<void(bool, std::string)> done) override {
        ++accessRequests;
        status = grantAccess ? ContactAuthorization::authorized : ContactAuthorization::denied;
        done(grantAccess, grantAccess ? std::string() : std::string("denied by the test"));
    }
    Result<void, ContactStoreError> enumerateContacts(const std::function<bool(const Contact&)>& visit) const override {
        for (std::size_t i = 0; i < contacts.size(); ++i) {
            if (failAfter && i >= *failAfter) return unexpected(ContactStoreError{"simulated failure"});
            if (!visit(contacts[i])) return {};
        }
        if (failAfter && *failAfter >= contacts.size()) return unexpected(ContactStoreError{"simulated failure"});
        return {};
    }

    std::vector<Contact> contacts;
    ContactAuthorization status = ContactAuthorization::authorized;
    bool grantAccess = true;
    int accessRequests = 0;
    // The walk fails after this many contacts.
    std::optional<std::size_t> failAfter;
};

}  // namespace orbilane::testing
