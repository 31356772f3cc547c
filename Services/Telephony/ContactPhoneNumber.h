#pragma once
// A recipient token that stands for one phone number of one contact. Its text forms: the
// display string (the full name, with the number's label in brackets when the contact has
// several numbers), the editing string (the number alone) and the exchange string
// ("Full Name — number"), which completions and the clipboard carry and which resolves back
// to the contact. Tokens are compared by identity: copies are new objects.

#include "Platform/ContactStore.h"

#include <cstddef>
#include <memory>
#include <optional>
#include <string>

namespace orbilane {

class ContactPhoneNumber {
    struct Passkey {};

public:
    // " — ": a space, the em dash U+2014, a space.
    static constexpr const char* delimiter = " \xE2\x80\x94 ";
    // The clipboard format of a token.
    static constexpr const char* pboardType = "org.zentrovia.contactphonenumber";

    // Null when the contact has no phone number; the first number is selected.
    static std::shared_ptr<ContactPhoneNumber> make(const Contact& contact);
    // The contact's number at `index`; null when there is none.
    static std::shared_ptr<ContactPhoneNumber> make(const Contact& contact, std::size_t index);
    // A copy with the same contact and number.
    static std::shared_ptr<ContactPhoneNumber> copy(const ContactPhoneNumber& other);
    // Resolves an exchange string: the first contact whose full name and one of whose numbers
    // match exactly. Null when none does or the walk fails.
    static std::shared_ptr<ContactPhoneNumber> fromExchangeString(const std::string& text, const ContactStore& store);

    ContactPhoneNumber(Passkey, Contact contact, std::size_t selected);

    const Contact& contact() const { return contact_; }
    std::size_t selectedIndex() const { return selected_; }
    const ContactPhone& selectedPhone() const { return contact_.phones[selected_]; }
    // False (and nothing changes) for an index past the numbers.
    bool select(std::size_t index);

    const std::string& displayString() const;
    std::string displayString(std::size_t phoneIndex) const;
    std::string editingString() const { return selectedPhone().number; }
    std::string exchangeString() const;

private:
    const Contact contact_;
    std::size_t selected_;
    mutable std::optional<std::string> displayCache_;
};

}  // namespace orbilane
