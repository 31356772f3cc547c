// The send list alone: each record ends exactly once, whichever order its line write, its
// upload's end, a reclaim and a release come in; what is reclaimed, in which order; and
// completions counted under threads that race to end the same records.

#include "Core/Link/SendList.h"

#include "Core/Payload/PayloadTestSupport.h"

#include <asio.hpp>

#include <algorithm>
#include <atomic>
#include <map>
#include <ostream>
#include <thread>

namespace orbilane {
namespace {

using namespace testing;

class SendListTest : public PayloadFixture {
protected:
    std::shared_ptr<UploadTask> smallUpload() { return upload(std::make_shared<MemoryInputStream>("payload"), 7); }

    // An upload a client connected to, so that it counts as started.
    std::shared_ptr<UploadTask> startedUpload() {
        auto task = smallUpload();
        if (!task) return nullptr;
        clients.emplace_back(io);
        clients.back().connect({asio::ip::make_address("127.0.0.1"), task->listeningPort()});
        EXPECT_TRUE(main->runUntil([&] { return task->isStarted(); }));
        return task;
    }

    static DataPacket packet(int seq) { return DataPacket("test.seq", Json{{"seq", seq}}); }

    static int seqOf(const DataPacket& packet) { return packet.body["seq"].get<int>(); }

    asio::io_context io;
    std::vector<asio::ip::tcp::socket> clients;
};

// ---- One record, every order of what can end it

struct OrderCase {
    const char* name;
    bool payload;
    // w: line written; u/f: upload ended well/badly; c: reclaim; r: release
    const char* events;
    // The one way the record ended: "done:<sent>:<uploaded>", "reclaimed" or "released:<sent>:<uploaded>"
    const char* outcome;
};

void PrintTo(const OrderCase& param, std::ostream* out) { *out << param.name; }

class SendListOrderTest : public SendListTest, public ::testing::WithParamInterface<OrderCase> {};

TEST_P(SendListOrderTest, TheRecordEndsExactlyOnce) {
    const auto& param = GetParam();
    SendList list;
    std::shared_ptr<UploadTask> task;
    if (param.payload) {
        task = smallUpload();
        ASSERT_NE(task, nullptr);
    }
    int completions = 0;
    const auto ticket = list.add(packet(1), [&](bool, bool) { ++completions; }, task);

    std::vector<std::string> outcomes;
    auto ended = [&](const char* how, const SendList::Done& done) {
        EXPECT_EQ(seqOf(done.packet), 1);
        outcomes.push_back(std::string(how) + ":" + std::to_string(done.packetSent) + ":" +
                           std::to_string(done.payloadSent));
        if (done.completion) done.completion(done.packetSent, done.payloadSent);
    };
    for (const char* event = param.events; *event; ++event) {
        switch (*event) {
            case 'w':
                if (auto done = list.lineWritten(ticket)) ended("done", *done);
                break;
            case 'u':
            case 'f':
                if (auto done = list.uploadEnded(task, *event == 'u')) ended("done", *done);
                break;
            case 'c':
                for (auto& unsent : list.reclaimUnsent()) {
                    EXPECT_EQ(seqOf(unsent.data), 1);
                    EXPECT_TRUE(unsent.completionHandler);
                    outcomes.push_back("reclaimed");
                }
                break;
            case 'r':
                for (auto& done : list.release()) ended("released", done);
                break;
        }
    }
    // Whatever was still on the list goes now; nothing more may come out.
    for (auto& done : list.release()) ended("released", done);
    EXPECT_EQ(outcomes, std::vector<std::string>{param.outcome});
    EXPECT_EQ(completions, std::string(param.outcome) == "reclaimed" ? 0 : 1);
    EXPECT_FALSE(list.lineWritten(ticket));
    if (task) {
        EXPECT_FALSE(list.uploadEnded(task, true));
    }
}

INSTANTIATE_TEST_SUITE_P(
    SendList, SendListOrderTest,
    ::testing::Values(OrderCase{"Written", false, "w", "done:1:0"},
                      OrderCase{"WrittenTwice", false, "ww", "done:1:0"},
                      OrderCase{"NeverWritten", false, "", "released:0:0"},
                      OrderCase{"ReclaimedThenWritten", false, "cw", "reclaimed"},
                      OrderCase{"WrittenThenReclaimed", false, "wc", "done:1:0"},
                      OrderCase{"PayloadWrittenThenUploaded", true, "wu", "done:1:1"},
                      OrderCase{"PayloadUploadedThenWritten", true, "uw", "done:1:1"},
                      OrderCase{"PayloadWrittenThenUploadFailed", true, "wf", "done:1:0"},
                      OrderCase{"PayloadUploadFailedThenWritten", true, "fw", "done:1:0"},
                      OrderCase{"PayloadEventsTwice", true, "wuwu", "done:1:1"},
                      OrderCase{"PayloadReleasedWhileUploading", true, "wru", "released:1:0"},
                      OrderCase{"PayloadUploadedButNeverWritten", true, "u", "released:0:0"},
                      OrderCase{"PayloadUploadFailedAndReclaimed", true, "fcw", "reclaimed"},
                      OrderCase{"PayloadWrittenIsNotReclaimed", true, "wcu", "done:1:1"},
                      OrderCase{"PayloadReclaimedThenEvents", true, "cwu", "reclaimed"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- Reclaim

TEST_F(SendListTest, ReclaimTakesWhatNeverWentOutInSendOrderAndNeverAStartedUpload) {
    SendList list;
    std::map<int, int> completions;
    auto add = [&](int seq, std::shared_ptr<UploadTask> task = nullptr) {
        return list.add(packet(seq), [&completions, seq](bool, bool) { ++completions[seq]; }, std::move(task));
    };
    auto unstarted = smallUpload();
    auto started = startedUpload();
    auto uploading = smallUpload();
    ASSERT_TRUE(unstarted && started && uploading);

    const auto written = add(0);
    add(1);
    add(2, unstarted);
    add(3, started);
    add(4);
    const auto writtenPayload = add(5, uploading);
    add(6);
    ASSERT_TRUE(list.lineWritten(written));
    EXPECT_FALSE(list.lineWritten(writtenPayload));
    EXPECT_TRUE(list.hasActiveUploads());

    std::vector<int> reclaimed;
    for (const auto& unsent : list.reclaimUnsent()) reclaimed.push_back(seqOf(unsent.data));
    EXPECT_EQ(reclaimed, (std::vector<int>{1, 2, 4, 6}));
    EXPECT_TRUE(list.reclaimUnsent().empty());
    // The reclaimed upload gives its port back; the others keep theirs.
    auto used = [](const std::shared_ptr<UploadTask>& task) {
        const auto ports = PayloadPortRegistry::usedPorts();
        return std::find(ports.begin(), ports.end(), task->listeningPort()) != ports.end();
    };
    EXPECT_TRUE(main->runUntil([&] { return !used(unstarted); }));
    EXPECT_TRUE(used(started));
    EXPECT_TRUE(used(uploading));

    // The started upload ends: it is no longer active, and its record waits for its line.
    EXPECT_FALSE(list.uploadEnded(started, true));
    EXPECT_FALSE(list.hasActiveUploads());
    auto rest = list.release();
    ASSERT_EQ(rest.size(), 2u);
    EXPECT_EQ(seqOf(rest[0].packet), 3);
    EXPECT_EQ(std::make_pair(rest[0].packetSent, rest[0].payloadSent), std::make_pair(false, false));
    EXPECT_EQ(seqOf(rest[1].packet), 5);
    EXPECT_EQ(std::make_pair(rest[1].packetSent, rest[1].payloadSent), std::make_pair(true, false));
    EXPECT_TRUE(completions.empty());  // the list runs no completion itself
}

// ---- The unsent bytes and their bound

TEST_F(SendListTest, UnsentBytesCountLinesNotWrittenAndTheLimitRefusesWithoutTakingAnything) {
    SendList list;
    int completions = 0;
    auto add = [&](int seq, std::size_t bytes, std::shared_ptr<UploadTask> task = nullptr) {
        DataPacket record = packet(seq);
        LinkCompletion completion = [&completions](bool, bool) { ++completions; };
        auto ticket = list.addWithin(100, bytes, record, completion, std::move(task));
        // Refused, the packet and its completion are still the caller's.
        if (!ticket) {
            EXPECT_TRUE(completion && seqOf(record) == seq);
        }
        return ticket;
    };
    auto uploading = smallUpload();
    ASSERT_TRUE(uploading);

    const auto first = add(0, 40);
    const auto payload = add(1, 30, uploading);
    ASSERT_TRUE(first && payload);
    EXPECT_FALSE(add(2, 31));  // 101 would pass the limit
    EXPECT_FALSE(add(3, 101));
    const auto third = add(4, 30);
    ASSERT_TRUE(third);
    EXPECT_EQ(list.unsentBytes(), 100u);

    ASSERT_TRUE(list.lineWritten(*first));
    EXPECT_EQ(list.unsentBytes(), 60u);
    // A written payload packet no longer counts, though its record waits for the upload.
    EXPECT_FALSE(list.lineWritten(*payload));
    EXPECT_EQ(list.unsentBytes(), 30u);
    EXPECT_EQ(list.reclaimUnsent().size(), 1u);
    EXPECT_EQ(list.unsentBytes(), 0u);
    ASSERT_TRUE(add(5, 100));
    EXPECT_EQ(list.release().size(), 2u);
    EXPECT_EQ(list.unsentBytes(), 0u);
    EXPECT_EQ(completions, 0);
}

// ---- Threads racing to end the same records

TEST_F(SendListTest, WritesAndAReclaimRacingEndEachRecordOnceAndReclaimASuffix) {
    constexpr int count = 20000;
    SendList list;
    std::vector<std::atomic<int>> completions(count);
    std::vector<SendList::Ticket> tickets;
    for (int i = 0; i < count; ++i) {
        tickets.push_back(list.add(packet(i), [&completions, i](bool, bool) { ++completions[i]; }));
    }

    // The channel's strand writes in order while the owner takes back what is left.
    std::atomic<int> writtenSoFar{0};
    std::vector<int> doneSeqs;
    std::thread writer([&] {
        for (int i = 0; i < count; ++i) {
            if (auto done = list.lineWritten(tickets[i])) {
                done->completion(done->packetSent, done->payloadSent);
                doneSeqs.push_back(seqOf(done->packet));
            }
            writtenSoFar.store(i + 1);
        }
    });
    while (writtenSoFar.load() < count / 4) std::this_thread::yield();
    auto unsent = list.reclaimUnsent();
    writer.join();
    EXPECT_TRUE(list.release().empty());

    // Records were written in order, so what was taken back is the tail, in order, and every
    // record before it completed once.
    const int firstUnsent = unsent.empty() ? count : seqOf(unsent.front().data);
    ASSERT_EQ(static_cast<int>(unsent.size()), count - firstUnsent);
    for (std::size_t i = 0; i < unsent.size(); ++i) {
        ASSERT_EQ(seqOf(unsent[i].data), firstUnsent + static_cast<int>(i)) << i;
    }
    ASSERT_EQ(static_cast<int>(doneSeqs.size()), firstUnsent);
    for (int i = 0; i < count; ++i) {
        if (i < firstUnsent) {
            ASSERT_EQ(doneSeqs[static_cast<std::size_t>(i)], i);
        }
        ASSERT_EQ(completions[static_cast<std::size_t>(i)].load(), i < firstUnsent ? 1 : 0) << i;
    }
}

}  // namespace
}  // namespace orbilane
