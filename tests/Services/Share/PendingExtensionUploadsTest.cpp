#include "Services/Share/PendingExtensionUploads.h"

#include "fakes/RecordingShareSignals.h"
#include "fakes/TestDirectory.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace orbilane {
namespace {

namespace fs = std::filesystem;

class PendingExtensionUploadsTest : public ::testing::Test {
protected:

    std::optional<std::string> statusOf(const std::string& deviceId) const {
        const auto statuses = channel->store().transferStatuses();
        const auto found = statuses.find(deviceId);
        if (found == statuses.end()) return std::nullopt;
        return found->second;
    }

    fs::path dir = testing::freshTestDirectory("pending-uploads-test");
    std::shared_ptr<testing::RecordingShareSignals> signals = std::make_shared<testing::RecordingShareSignals>();
    std::shared_ptr<ShareHandoffChannel> channel = std::make_shared<ShareHandoffChannel>(
        AppDefaultsStore(
            std::make_shared<UserDefaults>(dir / "share.json", UserDefaults::CrossProcess{dir / "share.lock"})),
        signals);
};

TEST_F(PendingExtensionUploadsTest, OneStatusOnceTheLastUploadHasEnded) {
    struct Case {
        const char* name;
        int total;
        int notShared;
        std::vector<bool> uploads;
        const char* status;
    };
    const Case cases[] = {
        {"all went", 2, 0, {true, true}, "success"},
        {"one upload failed", 2, 0, {false, true}, "failed"},
        {"uploads went but an item of the hand-off did not", 2, 1, {true, true}, "failed"},
        {"a single upload", 1, 0, {true}, "success"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PendingExtensionUploads pending(channel);
        channel->store().removeTransferStatuses();
        signals->sent.clear();
        pending.begin("phone", c.total, c.notShared);
        EXPECT_EQ(pending.record("phone"), (ExtensionUploadRecord{c.total, 0, 0, c.notShared}));
        for (std::size_t i = 0; i + 1 < c.uploads.size(); ++i) pending.uploadEnded("phone", c.uploads[i]);
        EXPECT_EQ(statusOf("phone"), std::nullopt) << "not before the last";
        EXPECT_TRUE(signals->sent.empty());
        pending.uploadEnded("phone", c.uploads.back());
        EXPECT_EQ(statusOf("phone"), c.status);
        EXPECT_EQ(signals->sent, std::vector<ShareSignal>{ShareSignal::status});
        EXPECT_EQ(pending.record("phone"), std::nullopt);
        pending.uploadEnded("phone", true);
        EXPECT_EQ(signals->sent.size(), 1u) << "an upload after the record is not counted";
    }
}

TEST_F(PendingExtensionUploadsTest, ASecondHandoffReplacesTheRecordAndOtherDevicesAreApart) {
    PendingExtensionUploads pending(channel);
    pending.begin("phone", 2, 0);
    pending.uploadEnded("phone", false);
    pending.begin("phone", 1, 0);
    pending.begin("tablet", 1, 0);
    pending.begin("laptop", 0, 3);
    EXPECT_EQ(pending.record("laptop"), std::nullopt) << "nothing queued, nothing to count";
    pending.uploadEnded("unknown", false);
    pending.uploadEnded("phone", true);
    EXPECT_EQ(statusOf("phone"), "success") << "the first hand-off's failure went with its record";
    EXPECT_EQ(statusOf("tablet"), std::nullopt);
    EXPECT_EQ(pending.record("tablet"), (ExtensionUploadRecord{1, 0, 0, 0}));
}

// Only uploads queued while a hand-off is carried out are its own: one queued before it (a file
// dropped on the send panel), or during a hand-off that queued none, never counts into a later one.
TEST_F(PendingExtensionUploadsTest, OnlyTheUploadsQueuedDuringTheHandoffAreItsOwn) {
    PendingExtensionUploads pending(channel);
    pending.expectUpload("phone", 1);
    pending.collectUploads("phone");
    pending.expectUpload("phone", 2);
    pending.stopCollecting("phone");
    pending.expectUpload("phone", 3);

    pending.collectUploads("phone");
    pending.expectUpload("phone", 4);
    pending.begin("phone", 1, 0);
    for (std::int64_t other : {1, 2, 3}) pending.uploadEnded("phone", other, true);
    EXPECT_EQ(statusOf("phone"), std::nullopt);
    pending.uploadEnded("phone", 4, true);
    EXPECT_EQ(statusOf("phone"), "success");
}

}  // namespace
}  // namespace orbilane
