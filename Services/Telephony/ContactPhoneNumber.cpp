#include "Services/Telephony/ContactPhoneNumber.h"

#include "Platform/Log.h"

namespace orbilane {

std::shared_ptr<ContactPhoneNumber> ContactPhoneNumber::make(const Contact& contact) { return make(contact, 0); }

std::shared_ptr<ContactPhoneNumber> ContactPhoneNumber::make(const Contact& contact, std::size_t index) {
    if (index >= contact.phones.size()) return nullptr;
    return std::make_shared<ContactPhoneNumber>(Passkey{}, contact, index);
}

std::shared_ptr<ContactPhoneNumber> ContactPhoneNumber::copy(const ContactPhoneNumber& other) {
    return make(other.contact_, other.selected_);
}

std::shared_ptr<ContactPhoneNumber> ContactPhoneNumber::fromExchangeString(const std::string& text,
                                                                           const ContactStore& store) {
    const std::string separator = delimiter;
    const auto last = text.rfind(separator);
    if (last == std::string::npos) return nullptr;
    // The name may itself hold the delimiter: the number is what follows the last one.
    const std::string name = text.substr(0, last);
    const std::string number = text.substr(last + separator.size());
    std::shared_ptr<ContactPhoneNumber> found;
    auto walked = store.enumerateContacts([&](const Contact& contact) {
        if (contact.phones.empty() || contact.fullName != name) return true;
        for (std::size_t i = 0; i < contact.phones.size(); ++i) {
            if (contact.phones[i].number == number) {
                found = make(contact, i);
                return false;
            }
        }
        return true;
    });
    if (!walked) {
        Logger::ui().error("Failed to fetch contacts: {}", walked.error().message);
        return nullptr;
    }
    return found;
}

ContactPhoneNumber::ContactPhoneNumber(Passkey, Contact contact, std::size_t selected)
    : contact_(std::move(contact)), selected_(selected) {}

bool ContactPhoneNumber::select(std::size_t index) {
    if (index >= contact_.phones.size()) return false;
    selected_ = index;
    displayCache_.reset();
    return true;
}

std::string ContactPhoneNumber::displayString(std::size_t phoneIndex) const {
    const ContactPhone& phone = contact_.phones.at(phoneIndex);
    if (contact_.phones.size() >= 2 && !phone.label.empty()) {
        return phone.number + " (" + ContactLabel::localized(phone.label) + ")";
    }
    return phone.number;
}

const std::string& ContactPhoneNumber::displayString() const {
    if (!displayCache_) {
        if (contact_.fullName.empty()) {
            displayCache_ = displayString(selected_);
        } else {
            std::string text = contact_.fullName;
            const ContactPhone& phone = selectedPhone();
            if (contact_.phones.size() >= 2 && !phone.label.empty()) {
                text += " (" + ContactLabel::localized(phone.label) + ")";
            }
            displayCache_ = std::move(text);
        }
    }
    return *displayCache_;
}

std::string ContactPhoneNumber::exchangeString() const {
    if (contact_.fullName.empty()) return selectedPhone().number;
    return contact_.fullName + delimiter + selectedPhone().number;
}

}  // namespace orbilane
