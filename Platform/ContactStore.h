#pragma once
// The user's address book as the SMS compose window reads it: an authorisation status, a
// request for access, and a walk over every contact with its full name and labelled phone
// numbers. The program reads vCard files (VCardContactStore); tests use a simulated store.

#include "Platform/Result.h"

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace orbilane {

// Labels of phone numbers. A number may carry none (empty) or another text.
namespace ContactLabel {
inline constexpr const char* mobile = "mobile";
inline constexpr const char* home = "home";
inline constexpr const char* work = "work";
inline constexpr const char* main = "main";
inline constexpr const char* homeFax = "homeFax";
inline constexpr const char* workFax = "workFax";
inline constexpr const char* otherFax = "otherFax";
inline constexpr const char* pager = "pager";
inline constexpr const char* other = "other";

// The label as the user reads it ("home fax"); other texts unchanged.
std::string localized(std::string_view label);
// Fax and pager numbers cannot take a text message.
bool takesNoSms(std::string_view label);
}  // namespace ContactLabel

struct ContactPhone {
    std::string label;
    std::string number;

    friend bool operator==(const ContactPhone&, const ContactPhone&) = default;
};

struct Contact {
    std::string identifier;
    // Empty when the card names nobody.
    std::string fullName;
    std::vector<ContactPhone> phones;

    friend bool operator==(const Contact&, const Contact&) = default;
};

enum class ContactAuthorization { notDetermined, restricted, denied, authorized };

struct ContactStoreError {
    std::string message;
};

class ContactStore {
public:
    virtual ~ContactStore() = default;

    virtual ContactAuthorization authorizationStatus() const = 0;
    // Asks once; the answer arrives on any thread.
    virtual void requestAccess(std::function<void(bool granted, std::string error)> done) = 0;
    // Calls `visit` for each contact in the store's order until it returns false.
    virtual Result<void, ContactStoreError> enumerateContacts(const std::function<bool(const Contact&)>& visit) const = 0;
};

}  // namespace orbilane
