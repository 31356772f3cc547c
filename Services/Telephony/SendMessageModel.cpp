#include "Services/Telephony/SendMessageModel.h"

#include "Platform/Log.h"
#include "Services/Notifications/NotificationIdentifier.h"

#include <unicode/unistr.h>

#include <algorithm>

namespace orbilane {

namespace {

icu::UnicodeString folded(const std::string& text) {
    auto unicode = icu::UnicodeString::fromUTF8(text);
    unicode.foldCase();
    return unicode;
}

}  // namespace

SendMessageModel::SendMessageModel(std::shared_ptr<ContactStore> store) : store_(std::move(store)) {}

bool SendMessageModel::contactsAuthorized() const {
    return store_ && store_->authorizationStatus() == ContactAuthorization::authorized;
}

std::vector<std::string> SendMessageModel::phoneNumbers() const {
    std::vector<std::string> numbers;
    for (const auto& token : tokens) {
        std::string number;
        if (const auto* contact = std::get_if<std::shared_ptr<ContactPhoneNumber>>(&token)) {
            if (*contact) number = (*contact)->selectedPhone().number;
        } else {
            number = std::get<std::string>(token);
        }
        if (!number.empty()) numbers.push_back(std::move(number));
    }
    return numbers;
}

bool SendMessageModel::isReadyToSend() const { return !messageBody.empty() && !phoneNumbers().empty(); }

void SendMessageModel::clear() {
    tokens.clear();
    messageBody.clear();
}

std::vector<std::shared_ptr<ContactPhoneNumber>> SendMessageModel::search(const std::string& query) const {
    std::vector<std::shared_ptr<ContactPhoneNumber>> results;
    const std::string trimmed = NotificationIdentifier::trimmed(query);
    if (trimmed.empty() || !store_) return results;
    const icu::UnicodeString needle = folded(trimmed);
    auto walked = store_->enumerateContacts([&](const Contact& contact) {
        if (contact.fullName.empty() || folded(contact.fullName).indexOf(needle) < 0) return true;
        for (std::size_t i = 0; i < contact.phones.size(); ++i) {
            if (ContactLabel::takesNoSms(contact.phones[i].label)) continue;
            results.push_back(ContactPhoneNumber::make(contact, i));
        }
        return true;
    });
    if (!walked) Logger::ui().error("Failed to fetch contacts: {}", walked.error().message);
    std::stable_sort(results.begin(), results.end(), [](const auto& a, const auto& b) {
        return a->displayString() < b->displayString();
    });
    return results;
}

std::vector<std::string> SendMessageModel::completions(const std::string& substring) const {
    std::vector<std::string> strings;
    if (!contactsAuthorized()) return strings;
    for (const auto& token : search(substring)) strings.push_back(token->exchangeString());
    return strings;
}

RecipientToken SendMessageModel::tokenForEditing(const std::string& text) const {
    if (contactsAuthorized()) {
        if (auto token = ContactPhoneNumber::fromExchangeString(text, *store_)) return token;
    }
    return text;
}

std::string SendMessageModel::displayString(const RecipientToken& token) {
    if (const auto* contact = std::get_if<std::shared_ptr<ContactPhoneNumber>>(&token)) {
        return *contact ? (*contact)->displayString() : std::string();
    }
    return std::get<std::string>(token);
}

std::string SendMessageModel::editingString(const RecipientToken& token) {
    if (const auto* contact = std::get_if<std::shared_ptr<ContactPhoneNumber>>(&token)) {
        return *contact ? (*contact)->editingString() : std::string();
    }
    return std::get<std::string>(token);
}

bool SendMessageModel::hasMenu(const RecipientToken& token) {
    const auto* contact = std::get_if<std::shared_ptr<ContactPhoneNumber>>(&token);
    return contact && *contact && (*contact)->contact().phones.size() > 1;
}

std::vector<SendMessageModel::MenuItem> SendMessageModel::menu(const ContactPhoneNumber& token) {
    std::vector<MenuItem> items;
    const auto& phones = token.contact().phones;
    for (std::size_t i = 0; i < phones.size(); ++i) {
        MenuItem item;
        item.title = token.displayString(i);
        if (i < 10) item.keyEquivalent = std::to_string((i + 1) % 10);
        item.tag = i;
        item.checked = i == token.selectedIndex();
        items.push_back(std::move(item));
    }
    return items;
}

bool SendMessageModel::selectPhone(std::size_t tokenIndex, std::size_t tag) {
    if (tokenIndex >= tokens.size()) return false;
    auto* contact = std::get_if<std::shared_ptr<ContactPhoneNumber>>(&tokens[tokenIndex]);
    if (!contact || !*contact) return false;
    auto replacement = ContactPhoneNumber::copy(**contact);
    if (!replacement->select(tag)) return false;
    tokens[tokenIndex] = std::move(replacement);
    return true;
}

std::vector<SendMessageModel::ClipboardItem> SendMessageModel::copy(const std::vector<RecipientToken>& tokens) {
    std::vector<ClipboardItem> items;
    for (const auto& token : tokens) {
        if (const auto* contact = std::get_if<std::shared_ptr<ContactPhoneNumber>>(&token)) {
            if (!*contact) break;
            const std::string exchange = (*contact)->exchangeString();
            items.push_back({exchange, exchange});
        } else {
            items.push_back({std::nullopt, std::get<std::string>(token)});
        }
    }
    return items;
}

std::vector<RecipientToken> SendMessageModel::paste(const std::vector<ClipboardItem>& items) const {
    std::vector<RecipientToken> pasted;
    const bool authorized = contactsAuthorized();
    for (const auto& item : items) {
        if (authorized && item.contactPhoneNumber) {
            if (auto token = ContactPhoneNumber::fromExchangeString(*item.contactPhoneNumber, *store_)) {
                pasted.push_back(std::move(token));
                continue;
            }
        }
        pasted.push_back(item.text);
    }
    return pasted;
}

}  // namespace orbilane
