#pragma once
// What the SMS compose window holds and decides, apart from its widgets: the recipient tokens
// (contact tokens or typed text), the message, when Send is ready, the contact search behind
// the completions, the per-token number menu, and the clipboard forms of tokens. Contacts are
// used only while the store reports them authorised. Main thread.

#include "Platform/ContactStore.h"
#include "Services/Telephony/ContactPhoneNumber.h"

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace orbilane {

// A contact token, or the text of a typed one.
using RecipientToken = std::variant<std::shared_ptr<ContactPhoneNumber>, std::string>;

class SendMessageModel {
public:
    struct MenuItem {
        std::string title;
        // "1" … "9", "0" for the first ten numbers; empty after.
        std::string keyEquivalent;
        std::size_t tag;
        bool checked;
    };

    // One token on the clipboard: the private format (contact tokens only) and plain text.
    struct ClipboardItem {
        std::optional<std::string> contactPhoneNumber;
        std::string text;
    };

    explicit SendMessageModel(std::shared_ptr<ContactStore> store);

    bool contactsAuthorized() const;
    const std::shared_ptr<ContactStore>& store() const { return store_; }

    std::vector<RecipientToken> tokens;
    std::string messageBody;

    // One number per token in order (a contact token's selected number, a text token's text);
    // empty ones left out; nothing trimmed, normalised or de-duplicated.
    std::vector<std::string> phoneNumbers() const;
    bool isReadyToSend() const;
    void clear();

    // Contacts whose full name holds the query (case-insensitive), one token per number that
    // can take a text message, sorted by display string (literal, stable). Empty for a blank
    // query.
    std::vector<std::shared_ptr<ContactPhoneNumber>> search(const std::string& query) const;
    // The exchange strings of the search, none while contacts are not authorised.
    std::vector<std::string> completions(const std::string& substring) const;
    // Typed or chosen text as a token: the contact it names, else the text itself.
    RecipientToken tokenForEditing(const std::string& text) const;

    static std::string displayString(const RecipientToken& token);
    static std::string editingString(const RecipientToken& token);

    static bool hasMenu(const RecipientToken& token);
    static std::vector<MenuItem> menu(const ContactPhoneNumber& token);
    // Selects another number of the token at `tokenIndex` and puts a fresh copy in its place.
    // False when the index or the tag is out of range, or the token is not a contact.
    bool selectPhone(std::size_t tokenIndex, std::size_t tag);

    static std::vector<ClipboardItem> copy(const std::vector<RecipientToken>& tokens);
    std::vector<RecipientToken> paste(const std::vector<ClipboardItem>& items) const;

private:
    std::shared_ptr<ContactStore> store_;
};

}  // namespace orbilane
