// The compose window's model over a simulated address book.

#include "Services/Telephony/SendMessageModel.h"

#include "LogCapture.h"
#include "SimulatedContactStore.h"

#include <gtest/gtest.h>

namespace orbilane {
namespace {

using testing::SimulatedContactStore;

const std::string dash = ContactPhoneNumber::delimiter;

Contact contact(std::string id, std::string name, std::vector<ContactPhone> phones) {
    return {std::move(id), std::move(name), std::move(phones)};
}

struct SendMessageModelTest : ::testing::Test {
    std::shared_ptr<SimulatedContactStore> store = std::make_shared<SimulatedContactStore>();
    SendMessageModel model{store};

    SendMessageModelTest() {
        store->contacts = {
            contact("1", "Joanna", {{ContactLabel::mobile, "+1 555 0100"}, {ContactLabel::workFax, "555 0190"}}),
            contact("2", "Ann", {{"", "555-0101"}}),
            contact("3", "Fax Annex", {{ContactLabel::homeFax, "555 0102"}, {ContactLabel::pager, "555 0103"}}),
            contact("4", "", {{ContactLabel::mobile, "555 0104"}}),
            contact("5", "DANNY", {{ContactLabel::mobile, "(555) 0105"}, {ContactLabel::work, "555 0106"},
                                   {ContactLabel::home, "555 0107"}}),
            contact("6", "Bob", {{ContactLabel::mobile, "555 0108"}}),
            contact("7", "Ann", {{"", "555-0101"}}),
        };
    }

    std::shared_ptr<ContactPhoneNumber> token(const std::string& exchange) {
        auto made = ContactPhoneNumber::fromExchangeString(exchange, *store);
        EXPECT_TRUE(made) << exchange;
        return made;
    }
};

TEST_F(SendMessageModelTest, PhoneNumbersAndReadiness) {
    EXPECT_FALSE(model.isReadyToSend());
    model.tokens = {token("DANNY" + dash + "555 0106"), std::string("+1 555 0100"), std::string(""),
                    std::string("+1 555 0100")};
    EXPECT_EQ(model.phoneNumbers(), (std::vector<std::string>{"555 0106", "+1 555 0100", "+1 555 0100"}));
    EXPECT_FALSE(model.isReadyToSend());
    model.messageBody = "x";
    EXPECT_TRUE(model.isReadyToSend());
    model.tokens = {std::string("")};
    EXPECT_FALSE(model.isReadyToSend());
    model.tokens = {std::string("1")};
    model.clear();
    EXPECT_TRUE(model.tokens.empty());
    EXPECT_TRUE(model.messageBody.empty());
    EXPECT_FALSE(model.isReadyToSend());
}

TEST_F(SendMessageModelTest, SearchFindsNamesInAnyCaseWithoutFaxOrNamelessContacts) {
    struct Case {
        std::string query;
        std::vector<std::string> completions;
    };
    const Case cases[] = {
        {"ann",
         {"Ann" + dash + "555-0101", "Ann" + dash + "555-0101", "DANNY" + dash + "555 0107",
          "DANNY" + dash + "(555) 0105", "DANNY" + dash + "555 0106", "Joanna" + dash + "+1 555 0100"}},
        {"  bob\n", {"Bob" + dash + "555 0108"}},
        {"   ", {}},
        {"0104", {}},  // numbers are not searched
        {"zed", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(model.completions(c.query), c.completions) << c.query;

    // Display strings order them: "DANNY (home)" < "DANNY (mobile)" < "DANNY (work)".
    auto found = model.search("ann");
    ASSERT_EQ(found.size(), 6u);
    EXPECT_EQ(found[2]->displayString(), "DANNY (home)");
    EXPECT_EQ(found[0]->contact().identifier, "2");  // equal display strings keep their order
    EXPECT_EQ(found[1]->contact().identifier, "7");
    EXPECT_EQ(found[5]->displayString(), "Joanna (mobile)");

    store->status = ContactAuthorization::denied;
    EXPECT_TRUE(model.completions("ann").empty());

    // A failed walk keeps what came before it.
    store->status = ContactAuthorization::authorized;
    store->failAfter = 2;
    testing::LogCapture logs;
    EXPECT_EQ(model.completions("ann").size(), 2u);
    EXPECT_TRUE(logs.contains("ui", "Failed to fetch contacts: simulated failure"));
}

TEST_F(SendMessageModelTest, ExchangeStringsResolveBackToTheirContact) {
    store->contacts.push_back(contact("8", "Ann " + dash + " Marie", {{"", "555 0109"}}));
    struct Case {
        std::string text;
        std::optional<std::string> contactId;
        std::size_t selected = 0;
    };
    const Case cases[] = {
        {"Ann " + dash + " Marie" + dash + "555 0109", "8"},
        {"DANNY" + dash + "555 0107", "5", 2},
        {"Ann" + dash + "555-0101", "2"},  // the first of two alike
        {"ann" + dash + "555-0101", std::nullopt},
        {"Ann" + dash + "555 0101", std::nullopt},
        {"+1 555 0100", std::nullopt},
    };
    for (const auto& c : cases) {
        auto made = model.tokenForEditing(c.text);
        auto* contactToken = std::get_if<std::shared_ptr<ContactPhoneNumber>>(&made);
        if (!c.contactId) {
            EXPECT_EQ(std::get_if<std::string>(&made) ? *std::get_if<std::string>(&made) : "", c.text);
            continue;
        }
        ASSERT_TRUE(contactToken) << c.text;
        EXPECT_EQ((*contactToken)->contact().identifier, *c.contactId);
        EXPECT_EQ((*contactToken)->selectedIndex(), c.selected);
        EXPECT_EQ((*contactToken)->exchangeString(), c.text);
    }
    // Not authorised: a chosen completion stays text.
    store->status = ContactAuthorization::notDetermined;
    EXPECT_TRUE(std::holds_alternative<std::string>(model.tokenForEditing("Bob" + dash + "555 0108")));
}

TEST_F(SendMessageModelTest, TheNumberMenuSwitchesTheSelectedNumber) {
    model.tokens = {std::string("text"), token("DANNY" + dash + "(555) 0105"), token("Bob" + dash + "555 0108")};
    EXPECT_FALSE(SendMessageModel::hasMenu(model.tokens[0]));
    EXPECT_TRUE(SendMessageModel::hasMenu(model.tokens[1]));
    EXPECT_FALSE(SendMessageModel::hasMenu(model.tokens[2]));

    const auto before = std::get<std::shared_ptr<ContactPhoneNumber>>(model.tokens[1]);
    EXPECT_EQ(before->displayString(), "DANNY (mobile)");
    auto items = SendMessageModel::menu(*before);
    ASSERT_EQ(items.size(), 3u);
    EXPECT_EQ(items[0].title, "(555) 0105 (mobile)");
    EXPECT_EQ(items[2].title, "555 0107 (home)");
    EXPECT_EQ((std::vector<std::string>{items[0].keyEquivalent, items[1].keyEquivalent, items[2].keyEquivalent}),
              (std::vector<std::string>{"1", "2", "3"}));
    EXPECT_TRUE(items[0].checked);
    EXPECT_FALSE(items[1].checked);

    ASSERT_TRUE(model.selectPhone(1, 1));
    const auto after = std::get<std::shared_ptr<ContactPhoneNumber>>(model.tokens[1]);
    EXPECT_NE(after, before);  // a new token, so the field redraws it
    EXPECT_EQ(after->displayString(), "DANNY (work)");
    EXPECT_TRUE(SendMessageModel::menu(*after)[1].checked);
    EXPECT_EQ(model.phoneNumbers(), (std::vector<std::string>{"text", "555 0106", "555 0108"}));
    EXPECT_FALSE(model.selectPhone(1, 3));
    EXPECT_FALSE(model.selectPhone(0, 0));

    // Eleven numbers: keys 1…9, 0, then none.
    std::vector<ContactPhone> many;
    for (int i = 0; i < 11; ++i) many.push_back({"", std::to_string(i)});
    auto big = ContactPhoneNumber::make(contact("9", "Big", many));
    auto bigItems = SendMessageModel::menu(*big);
    EXPECT_EQ(bigItems[8].keyEquivalent, "9");
    EXPECT_EQ(bigItems[9].keyEquivalent, "0");
    EXPECT_EQ(bigItems[10].keyEquivalent, "");
}

TEST_F(SendMessageModelTest, CopyAndPasteWithAndWithoutAuthorisation) {
    store->contacts.push_back(contact("8", "Ann " + dash + " Marie", {{"", "555 0109"}}));
    const std::vector<RecipientToken> tokens = {token("Ann " + dash + " Marie" + dash + "555 0109"),
                                                std::string("+1 555 0100")};
    const auto items = SendMessageModel::copy(tokens);
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(items[0].contactPhoneNumber, "Ann " + dash + " Marie" + dash + "555 0109");
    EXPECT_EQ(items[0].text, "Ann " + dash + " Marie" + dash + "555 0109");
    EXPECT_FALSE(items[1].contactPhoneNumber);

    auto pasted = model.paste(items);
    ASSERT_EQ(pasted.size(), 2u);
    ASSERT_TRUE(std::holds_alternative<std::shared_ptr<ContactPhoneNumber>>(pasted[0]));
    EXPECT_EQ(std::get<std::shared_ptr<ContactPhoneNumber>>(pasted[0])->contact().identifier, "8");
    EXPECT_EQ(std::get<std::string>(pasted[1]), "+1 555 0100");

    store->status = ContactAuthorization::denied;
    pasted = model.paste(items);
    EXPECT_EQ(std::get<std::string>(pasted[0]), "Ann " + dash + " Marie" + dash + "555 0109");
}

}  // namespace
}  // namespace orbilane
