// The readers of "kdeconnect.notification" and the packets we answer with; the local
// identifier's encoding.

#include "Services/Notifications/NotificationIdentifier.h"
#include "Services/Notifications/NotificationPacket.h"

#include <gtest/gtest.h>

namespace orbilane {
namespace {

namespace NP = NotificationPacket;

DataPacket packet(Json body, std::string type = NP::type) { return DataPacket(std::move(type), std::move(body)); }

TEST(NotificationPacketTest, ReadersTakeTheirTypeAndFailWithTheKeysOwnError) {
    // A flag is a Boolean or any number.
    for (const auto& [value, expected] : std::vector<std::pair<Json, bool>>{
             {true, true}, {false, false}, {1, true}, {0, false}, {0.5, true}, {-3, true}}) {
        EXPECT_EQ(NP::getSilentFlag(packet({{"silent", value}})).value(), expected) << value;
    }
    EXPECT_FALSE(NP::getClearableFlag(packet(Json::object())).value()) << "absent: false";

    struct Case {
        const char* key;
        Json value;
        NotificationError error;
        std::function<bool(const DataPacket&)> fails;
    };
    auto failsWith = [](auto read, NotificationError error) {
        return [read, error](const DataPacket& p) {
            auto result = read(p);
            return !result && result.error() == error;
        };
    };
    const std::vector<Case> cases = {
        {"id", 3, NotificationError::invalidId, failsWith(NP::getId, NotificationError::invalidId)},
        {"request", "true", NotificationError::invalidRequest, failsWith(NP::getRequestFlag, NotificationError::invalidRequest)},
        {"isCancel", "true", NotificationError::invalidCancelFlag,
         failsWith(NP::getCancelFlag, NotificationError::invalidCancelFlag)},
        {"payloadHash", 12, NotificationError::invalidPayloadHash,
         failsWith(NP::getPayloadHash, NotificationError::invalidPayloadHash)},
        {"appName", Json::array(), NotificationError::invalidAppName,
         failsWith(NP::getAppName, NotificationError::invalidAppName)},
        {"ticker", nullptr, NotificationError::invalidTicker, failsWith(NP::getTicker, NotificationError::invalidTicker)},
        {"requestReplyId", false, NotificationError::invalidReplyIdRequest,
         failsWith(NP::getReplyRequestId, NotificationError::invalidReplyIdRequest)},
        {"actions", "Open", NotificationError::invalidActions, failsWith(NP::getActions, NotificationError::invalidActions)},
        {"actions", Json::array({"Open", nullptr}), NotificationError::invalidActions,
         failsWith(NP::getActions, NotificationError::invalidActions)},
        {"requestAnswer", Json::object(), NotificationError::invalidAnswerFlag,
         failsWith(NP::getAnswerFlag, NotificationError::invalidAnswerFlag)},
        {"isClearable", "yes", NotificationError::invalidClearableFlag,
         failsWith(NP::getClearableFlag, NotificationError::invalidClearableFlag)},
    };
    for (const auto& c : cases) {
        EXPECT_TRUE(c.fails(packet({{c.key, c.value}}))) << c.key << " = " << c.value;
        // Any reader fails on another packet type first.
        auto other = packet({{c.key, c.value}}, "kdeconnect.ping");
        EXPECT_EQ(NP::getId(other).error(), NotificationError::wrongType);
    }
    // Title and text of another type read as absent.
    EXPECT_FALSE(NP::getTitle(packet({{"title", 5}})).value());
    EXPECT_FALSE(NP::getText(packet({{"text", Json::object()}})).value());
    EXPECT_EQ(*NP::getText(packet({{"text", " kept as sent "}})).value(), " kept as sent ");
}

TEST(NotificationPacketTest, ContentIsReadInDisplayOrder) {
    using R = NP::Rejection;
    struct Case {
        const char* name;
        Json body;
        std::optional<R> rejection;
        std::optional<NotificationError> error;
    };
    const std::vector<Case> cases = {
        {"complete", {{"id", "1"}, {"appName", "A"}, {"ticker", "t"}}, std::nullopt, std::nullopt},
        {"no id", {{"appName", "A"}, {"ticker", "t"}}, R::missingId, std::nullopt},
        {"no app", {{"id", "1"}}, R::missingAppName, std::nullopt},
        {"the phone app, even without ticker", {{"id", "1"}, {"appName", "KDE Connect"}}, R::fromKdeConnect, std::nullopt},
        {"no ticker", {{"id", "1"}, {"appName", "A"}}, R::missingTicker, std::nullopt},
        {"bad id before missing app", {{"id", 1}}, std::nullopt, NotificationError::invalidId},
        {"bad flag after the required keys", {{"id", "1"}, {"appName", "A"}, {"ticker", "t"}, {"silent", "x"}},
         std::nullopt, NotificationError::invalidSilentFlag},
    };
    for (const auto& c : cases) {
        auto read = NP::readContent(packet(c.body));
        EXPECT_EQ(read.rejection, c.rejection) << c.name;
        EXPECT_EQ(read.error, c.error) << c.name;
        EXPECT_EQ(read.content.has_value(), !c.rejection && !c.error) << c.name;
    }
}

TEST(NotificationPacketTest, AnswersCarryExactlyTheirKeys) {
    EXPECT_EQ(NP::replyPacket("r", "hi").body, (Json{{"requestReplyId", "r"}, {"message", "hi"}}));
    EXPECT_EQ(NP::replyPacket("r", "hi").type, "kdeconnect.notification.reply");
    EXPECT_EQ(NP::actionPacket("Mute", "k").body, (Json{{"action", "Mute"}, {"key", "k"}}));
    EXPECT_EQ(NP::actionPacket("Mute", "k").type, "kdeconnect.notification.action");
    EXPECT_EQ(NP::cancelPacket("k").body, (Json{{"cancel", "k"}}));
    EXPECT_EQ(NP::requestAllPacket().body, (Json{{"request", true}}));
    EXPECT_TRUE(NP::requestAllPacket().body["request"].is_boolean());
}

TEST(NotificationIdentifierTest, KeepsLettersMarksAndDigitsAndEscapesTheRest) {
    struct Case {
        std::string text;
        std::string encoded;
    };
    const std::vector<Case> cases = {
        {"abcXYZ019", "abcXYZ019"},
        {"a.b", "a%2Eb"},
        {"a b", "a%20b"},
        {"0|com.x|12|null|1", "0%7Ccom%2Ex%7C12%7Cnull%7C1"},
        {"Ünïcödé", "Ünïcödé"},          // letters beyond ASCII
        {"e\u0301", "e\u0301"},          // a combining mark
        {"\u0663\u0664", "\u0663\u0664"},  // Arabic-Indic digits
        {"\u00b2", "\u00b2"},              // superscript two: a number
        {"\U0001F600", "%F0%9F%98%80"},    // an emoji is no letter
        {std::string("a\0b", 3), "a%00b"},
        {"%", "%25"},
    };
    for (const auto& c : cases) EXPECT_EQ(NotificationIdentifier::encode(c.text), c.encoded) << c.text;
    EXPECT_FALSE(NotificationIdentifier::encode("\xff"));
}

TEST(NotificationIdentifierTest, TheLocalIdentifierDecodesBackForItsOwnDeviceOnly) {
    const std::string device = "phone 1.a";
    for (const std::string id : {"0|org.app|1|null|10", "Ünï.cödé", "with space", "", "%41"}) {
        const auto local = NotificationIdentifier::make(device, id);
        ASSERT_TRUE(local) << id;
        EXPECT_EQ(local->rfind("org.zentrovia.services.notifications.phone%201%2Ea.", 0), 0u) << *local;
        EXPECT_EQ(NotificationIdentifier::packetId(*local, device), id);
        EXPECT_EQ(NotificationIdentifier::packetId(*local, "phone 1"), *local) << "another device's identifier";
    }
    const std::string prefix = *NotificationIdentifier::devicePrefix(device);
    EXPECT_EQ(NotificationIdentifier::packetId(prefix + "%zz", device), "%zz") << "a bad escape stays as it is";
    EXPECT_EQ(NotificationIdentifier::packetId(prefix + "%FF", device), "%FF") << "not UTF-8 once decoded";
}

TEST(NotificationIdentifierTest, TrimsUnicodeWhiteSpaceAtBothEndsOnly) {
    EXPECT_EQ(NotificationIdentifier::trimmed(" \t\n\u00a0\u2028hi \n there\u3000\r\n"), "hi \n there");
    EXPECT_EQ(NotificationIdentifier::trimmed("\u0085\u2029"), "");
    EXPECT_EQ(NotificationIdentifier::trimmed("x"), "x");
}

}  // namespace
}  // namespace orbilane
