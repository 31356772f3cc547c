// An upload task and a download task talking to each other over loopback: what arrives, how
// both sides judge it, and that every port is free again afterwards (checked by the fixture).

#include "Core/Utils/FileStreams.h"
#include "Core/Payload/PayloadTestSupport.h"

#include <atomic>
#include <fstream>
#include <future>
#include <thread>

namespace orbilane {
namespace {

using namespace testing;

constexpr std::size_t MiB = 1024 * 1024;

class PayloadTransferTest : public PayloadFixture {
protected:
    std::shared_ptr<ProbeOutputStream> probe(ProbeOutputStream::Limit limit = ProbeOutputStream::Limit::none,
                                             std::size_t at = 0) {
        auto stream = std::make_shared<ProbeOutputStream>(limit, at);
        downloadRecorder->stream = stream;
        return stream;
    }
};

TEST_F(PayloadTransferTest, MovesPayloadsOfEverySize) {
    struct Case {
        const char* name;
        std::size_t sourceSize;
        std::optional<std::int64_t> uploadSize;    // announced by the sender's packet
        std::optional<std::int64_t> downloadSize;  // as the receiver's packet says
        std::string host;
        std::size_t arrives;
        bool uploadSucceeds;
    };
    const Case cases[] = {
        {"one byte", 1, 1, 1, "127.0.0.1", 1, true},
        {"exactly one chunk", MiB, MiB, MiB, "127.0.0.1", MiB, true},
        {"one chunk and a byte", MiB + 1, MiB + 1, MiB + 1, "127.0.0.1", MiB + 1, true},
        {"several chunks over IPv6", 3 * MiB + 17, 3 * MiB + 17, 3 * MiB + 17, "::1", 3 * MiB + 17, true},
        {"no size announced", 5 * MiB / 2, std::nullopt, std::nullopt, "127.0.0.1", 5 * MiB / 2, true},
        {"stream longer than announced", 2 * MiB, 3 * MiB / 2, 3 * MiB / 2, "127.0.0.1", 3 * MiB / 2, true},
        {"only the receiver knows the size", 3 * MiB, std::nullopt, 3 * MiB, "127.0.0.1", 3 * MiB, true},
        // The receiver stops at its size and closes: the sender, which had more, fails.
        {"receiver expects less", 64 * MiB, std::nullopt, MiB, "127.0.0.1", MiB, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        uploadRecorder = std::make_shared<UploadRecorder>();
        downloadRecorder = std::make_shared<DownloadRecorder>();
        auto stream = probe();
        auto sender = upload(std::make_shared<GeneratedInputStream>(c.sourceSize), c.uploadSize);
        ASSERT_NE(sender, nullptr);
        auto receiver = download(sender->payloadInfo(), c.downloadSize, PayloadTransferLimits{}, peerIdentity(),
                                 hostIdentity().certificate, c.host);
        ASSERT_NE(receiver, nullptr);
        receiver->start(stream);
        ASSERT_TRUE(waitForBoth());

        EXPECT_EQ(downloadRecorder->success, true);
        EXPECT_EQ(uploadRecorder->success, c.uploadSucceeds);
        EXPECT_EQ(stream->data().size(), c.arrives);
        EXPECT_TRUE(isGeneratedPrefix(stream->data()));
        EXPECT_EQ(receiver->bytesReceived(), static_cast<std::int64_t>(c.arrives));
        EXPECT_TRUE(downloadRecorder->streamClosedFirst);
        EXPECT_TRUE(uploadRecorder->onMainThread);
        EXPECT_TRUE(downloadRecorder->onMainThread);
        EXPECT_TRUE(sender->isStarted());
    }
}

TEST_F(PayloadTransferTest, ZeroBytePayloads) {
    // Announced as zero on both sides: nothing to send, and that is a success.
    {
        auto stream = probe();
        auto sender = upload(std::make_shared<MemoryInputStream>(""), 0);
        ASSERT_NE(sender, nullptr);
        auto receiver = download(sender->payloadInfo(), 0);
        receiver->start(stream);
        ASSERT_TRUE(waitForBoth());
        EXPECT_EQ(uploadRecorder->success, true);
        EXPECT_EQ(downloadRecorder->success, true);
        EXPECT_TRUE(stream->wasOpened());
        EXPECT_TRUE(stream->wasClosed());
        EXPECT_TRUE(stream->data().empty());
    }
    // Without a size the sender's empty stream is complete, but a receiver that was told no
    // size counts a payload without a single byte as a failure.
    uploadRecorder = std::make_shared<UploadRecorder>();
    downloadRecorder = std::make_shared<DownloadRecorder>();
    auto stream = probe();
    auto sender = upload(std::make_shared<MemoryInputStream>(""), std::nullopt);
    ASSERT_NE(sender, nullptr);
    auto receiver = download(sender->payloadInfo(), std::nullopt);
    receiver->start(stream);
    ASSERT_TRUE(waitForBoth());
    EXPECT_EQ(uploadRecorder->success, true);
    EXPECT_EQ(downloadRecorder->success, false);
}

TEST_F(PayloadTransferTest, FileToFile) {
    const auto dir = freshDirectory("payload");
    const auto bytes = generatedBytes(5 * MiB + 3);
    writeFile(dir / "source.bin", bytes);
    auto sender = upload(std::make_shared<FileInputStream>(dir / "source.bin"), static_cast<std::int64_t>(bytes.size()));
    ASSERT_NE(sender, nullptr);
    auto receiver = download(sender->payloadInfo(), static_cast<std::int64_t>(bytes.size()));
    receiver->start(std::make_shared<FileOutputStream>(dir / "received.bin"));
    ASSERT_TRUE(waitForBoth());
    EXPECT_EQ(uploadRecorder->success, true);
    EXPECT_EQ(downloadRecorder->success, true);
    EXPECT_TRUE(readFile(dir / "received.bin") == bytes);

    // A file that cannot be opened fails the sender at its first read.
    uploadRecorder = std::make_shared<UploadRecorder>();
    downloadRecorder = std::make_shared<DownloadRecorder>();
    auto missing = upload(std::make_shared<FileInputStream>(dir / "missing.bin"), 10);
    auto fetch = download(missing->payloadInfo(), 10);
    fetch->start(std::make_shared<FileOutputStream>(dir / "nothing.bin"));
    ASSERT_TRUE(waitForBoth());
    EXPECT_EQ(uploadRecorder->success, false);
    EXPECT_EQ(downloadRecorder->success, false);
    EXPECT_TRUE(logs.contains("network", "UploadTask: stream read error (streamError=open: No such file"));
}

TEST_F(PayloadTransferTest, PortBeyondSixteenBitsReachesTheSamePort) {
    auto stream = probe();
    auto sender = upload(std::make_shared<GeneratedInputStream>(1000), 1000);
    ASSERT_NE(sender, nullptr);
    ASSERT_EQ(sender->listeningPort(), 1739);
    auto receiver = download(Json::parse(R"({"port": 67275})"), 1000);
    receiver->start(stream);
    ASSERT_TRUE(waitForBoth());
    EXPECT_EQ(downloadRecorder->success, true);
    EXPECT_EQ(stream->data().size(), 1000u);
}

TEST_F(PayloadTransferTest, WrongCertificatesStopTheTransferOnBothSides) {
    struct Case {
        const char* name;
        const Identity* receiverIdentity;
        std::optional<Certificate> senderExpects;
        std::optional<Certificate> receiverExpects;
        const char* logged;
    };
    const Case cases[] = {
        {"receiver is another device", &strangerIdentity(), peerIdentity().certificate, hostIdentity().certificate,
         "UploadTask: client certificate mismatch"},
        {"sender expects nobody", &peerIdentity(), std::nullopt, hostIdentity().certificate,
         "UploadTask error: trustVerificationFailed"},
        {"receiver expects another sender", &peerIdentity(), peerIdentity().certificate,
         strangerIdentity().certificate, "DownloadTask: server certificate mismatch"},
        {"receiver expects nobody", &peerIdentity(), peerIdentity().certificate, std::nullopt,
         "DownloadTask error: trustVerificationFailed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        logs.clear();
        uploadRecorder = std::make_shared<UploadRecorder>();
        downloadRecorder = std::make_shared<DownloadRecorder>();
        auto stream = probe();
        auto sender = upload(std::make_shared<GeneratedInputStream>(MiB), MiB, PayloadTransferLimits{},
                             hostIdentity(), c.senderExpects);
        ASSERT_NE(sender, nullptr);
        auto receiver =
            download(sender->payloadInfo(), MiB, PayloadTransferLimits{}, *c.receiverIdentity, c.receiverExpects);
        receiver->start(stream);
        ASSERT_TRUE(waitForBoth());
        EXPECT_EQ(uploadRecorder->success, false);
        EXPECT_EQ(downloadRecorder->success, false);
        EXPECT_TRUE(stream->data().empty());
        EXPECT_TRUE(logs.contains("network", c.logged));
    }
}

TEST_F(PayloadTransferTest, TransfersCutInTheMiddleFailOnBothSides) {
    constexpr std::uint64_t kSize = 64 * MiB;
    enum class Cut { none, cancelAt };
    struct Case {
        const char* name;
        std::shared_ptr<InputStream> source;
        std::optional<std::int64_t> announced;
        ProbeOutputStream::Limit sinkLimit;
        std::size_t sinkAt;
        Cut cut;
        const char* logged;
    };
    const Case cases[] = {
        {"source read error", std::make_shared<GeneratedInputStream>(kSize, 5 * MiB / 2), kSize,
         ProbeOutputStream::Limit::none, 0, Cut::none, "UploadTask: stream read error (streamError=the disk went away)"},
        {"source read error, no size", std::make_shared<GeneratedInputStream>(kSize, 5 * MiB / 2), std::nullopt,
         ProbeOutputStream::Limit::none, 0, Cut::none, "UploadTask: stream read error"},
        {"source shorter than announced", std::make_shared<GeneratedInputStream>(4 * MiB), kSize,
         ProbeOutputStream::Limit::none, 0, Cut::none, "UploadTask: payload ended after 4194304 of"},
        {"sink fails", std::make_shared<GeneratedInputStream>(kSize), kSize, ProbeOutputStream::Limit::failAfter,
         3 * MiB / 2, Cut::none, "DownloadTask: stream write failed: the sink broke"},
        {"sink takes nothing more", std::make_shared<GeneratedInputStream>(kSize), std::nullopt,
         ProbeOutputStream::Limit::refuseAfter, MiB, Cut::none, "DownloadTask: stream write failed: the stream took no bytes"},
        {"receiver cancels", std::make_shared<GeneratedInputStream>(kSize), kSize, ProbeOutputStream::Limit::none,
         MiB, Cut::cancelAt, "DownloadTask cancelled after"},
        {"receiver cancels, no size", std::make_shared<GeneratedInputStream>(kSize), std::nullopt,
         ProbeOutputStream::Limit::none, MiB, Cut::cancelAt, "DownloadTask cancelled after"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        logs.clear();
        uploadRecorder = std::make_shared<UploadRecorder>();
        downloadRecorder = std::make_shared<DownloadRecorder>();
        auto stream = probe(c.sinkLimit, c.sinkAt);
        auto sender = upload(c.source, c.announced);
        ASSERT_NE(sender, nullptr);
        auto receiver = download(sender->payloadInfo(), c.announced);
        if (c.cut == Cut::cancelAt) {
            std::weak_ptr<DownloadTask> weak = receiver;
            stream->afterWrite = [weak, at = c.sinkAt](std::size_t total) {
                if (total < at) return;
                if (auto task = weak.lock()) task->cancel();
            };
        }
        receiver->start(stream);
        ASSERT_TRUE(waitForBoth());
        EXPECT_EQ(uploadRecorder->success, false);
        EXPECT_EQ(downloadRecorder->success, false);
        EXPECT_LT(stream->data().size(), kSize);
        EXPECT_TRUE(isGeneratedPrefix(stream->data()));
        EXPECT_TRUE(logs.contains("network", c.logged));
        EXPECT_TRUE(main->runUntil([] { return PayloadPortRegistry::usedPorts().empty(); }));
    }
}

TEST_F(PayloadTransferTest, CancelOnlyActsOnAnEstablishedConnection) {
    // Before the start it changes nothing.
    auto stream = probe();
    auto sender = upload(std::make_shared<GeneratedInputStream>(MiB), MiB);
    auto receiver = download(sender->payloadInfo(), MiB);
    receiver->cancel();
    receiver->start(stream);
    ASSERT_TRUE(waitForBoth());
    EXPECT_EQ(downloadRecorder->success, true);

    // Once every announced byte was written, a cancel does not turn the result into a failure.
    uploadRecorder = std::make_shared<UploadRecorder>();
    downloadRecorder = std::make_shared<DownloadRecorder>();
    auto late = probe();
    auto second = upload(std::make_shared<GeneratedInputStream>(MiB), MiB);
    auto fetch = download(second->payloadInfo(), MiB);
    std::weak_ptr<DownloadTask> weak = fetch;
    late->afterWrite = [weak](std::size_t total) {
        if (total < MiB) return;
        if (auto task = weak.lock()) task->cancel();
    };
    fetch->start(late);
    ASSERT_TRUE(waitForBoth());
    EXPECT_EQ(downloadRecorder->success, true);
    EXPECT_EQ(late->data().size(), MiB);
}

TEST_F(PayloadTransferTest, TasksClosedOrFreedMidwayTellNobody) {
    for (bool freed : {false, true}) {
        SCOPED_TRACE(freed ? "freed" : "closed");
        uploadRecorder = std::make_shared<UploadRecorder>();
        downloadRecorder = std::make_shared<DownloadRecorder>();
        auto stream = probe();
        std::atomic<bool> halfway{false};
        stream->afterWrite = [&halfway](std::size_t total) {
            if (total >= 2 * MiB) halfway = true;
        };
        auto sender = upload(std::make_shared<GeneratedInputStream>(256 * MiB), 256 * MiB);
        auto receiver = download(sender->payloadInfo(), 256 * MiB);
        receiver->start(stream);
        ASSERT_TRUE(main->runUntil([&] { return halfway.load(); }));
        if (freed) {
            receiver.reset();
        } else {
            receiver->close();
        }
        ASSERT_TRUE(waitForUpload());
        EXPECT_EQ(uploadRecorder->success, false);
        // The stream is closed on the write queue; nobody hears of the download's end.
        EXPECT_TRUE(main->runUntil([&] { return stream->wasClosed(); }));
        main->runUntil([] { return false; }, 100ms);
        EXPECT_EQ(downloadRecorder->calls, 0);
    }

    // The sender closed by its owner midway: the receiver fails, the sender says nothing.
    uploadRecorder = std::make_shared<UploadRecorder>();
    downloadRecorder = std::make_shared<DownloadRecorder>();
    auto stream = probe();
    std::atomic<bool> halfway{false};
    stream->afterWrite = [&halfway](std::size_t total) {
        if (total >= 2 * MiB) halfway = true;
    };
    auto sender = upload(std::make_shared<GeneratedInputStream>(256 * MiB), 256 * MiB);
    auto receiver = download(sender->payloadInfo(), 256 * MiB);
    receiver->start(stream);
    ASSERT_TRUE(main->runUntil([&] { return halfway.load(); }));
    sender->close();
    ASSERT_TRUE(waitForDownload());
    EXPECT_EQ(downloadRecorder->success, false);
    main->runUntil([] { return false; }, 100ms);
    EXPECT_EQ(uploadRecorder->calls, 0);
}

// Stops the write queue inside the stream's write once `at` bytes were taken, until opened:
// behind it the receiver's blocks pile up, its socket stops reading, and the sender's
// encrypted blocks wait for a socket that takes nothing.
class StreamGate {
public:
    void install(ProbeOutputStream& stream, std::size_t at) {
        stream.afterWrite = [this, at, opened = opened_.get_future().share()](std::size_t total) {
            if (total >= at && !stalled_.exchange(true)) opened.wait();
        };
    }
    bool stalled() const { return stalled_; }
    void open() {
        if (!isOpen_.exchange(true)) opened_.set_value();
    }
    ~StreamGate() { open(); }

private:
    std::promise<void> opened_;
    std::atomic<bool> stalled_{false};
    std::atomic<bool> isOpen_{false};
};

TEST_F(PayloadTransferTest, TransfersCancelledWhileEverySideHoldsBlocks) {
    enum class Who { senderCloses, receiverCancels, receiverCloses };
    struct Case {
        const char* name;
        Who who;
        // Which side hears of the end, and how.
        std::optional<bool> sender;
        std::optional<bool> receiver;
    };
    const Case cases[] = {
        {"sender closes", Who::senderCloses, std::nullopt, false},
        {"receiver cancels", Who::receiverCancels, false, false},
        {"receiver closes", Who::receiverCloses, false, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        uploadRecorder = std::make_shared<UploadRecorder>();
        downloadRecorder = std::make_shared<DownloadRecorder>();
        auto stream = probe();
        StreamGate gate;
        gate.install(*stream, 4 * MiB);
        auto sender = upload(std::make_shared<GeneratedInputStream>(256 * MiB), 256 * MiB);
        ASSERT_NE(sender, nullptr);
        auto receiver = download(sender->payloadInfo(), 256 * MiB);
        receiver->start(stream);
        // Blocks wait on both sides: for the stream, and for the socket.
        ASSERT_TRUE(main->runUntil([&] {
            return gate.stalled() && uploadLoop->buffers()->blocksInUse() >= 3 &&
                   downloadLoop->buffers()->blocksInUse() >= 3;
        }));
        switch (c.who) {
            case Who::senderCloses: sender->close(); break;
            case Who::receiverCancels: receiver->cancel(); break;
            case Who::receiverCloses: receiver->close(); break;
        }
        gate.open();
        ASSERT_TRUE(main->runUntil([&] {
            return (!c.sender || uploadRecorder->calls > 0) && (!c.receiver || downloadRecorder->calls > 0);
        }));
        // Nobody else hears anything, once the blocks are back and the ports free.
        ASSERT_TRUE(main->runUntil([&] {
            return PayloadPortRegistry::usedPorts().empty() && uploadLoop->buffers()->blocksInUse() == 0 &&
                   downloadLoop->buffers()->blocksInUse() == 0 && stream->wasClosed();
        }));
        main->runUntil([] { return false; }, 100ms);
        EXPECT_EQ(uploadRecorder->calls, c.sender ? 1 : 0);
        EXPECT_EQ(downloadRecorder->calls, c.receiver ? 1 : 0);
        EXPECT_EQ(uploadRecorder->success, c.sender);
        EXPECT_EQ(downloadRecorder->success, c.receiver);
        EXPECT_LT(stream->data().size(), 256 * MiB);
        EXPECT_TRUE(isGeneratedPrefix(stream->data()));
    }
}

TEST_F(PayloadTransferTest, PeerResetWhileBlocksWaitFailsOnce) {
    // The sending side: the client reads a little, stops, and resets while encrypted blocks
    // wait for the socket.
    {
        SCOPED_TRACE("client resets the upload");
        logs.clear();
        auto sender = upload(std::make_shared<GeneratedInputStream>(256 * MiB), 256 * MiB);
        ASSERT_NE(sender, nullptr);
        RawTlsPeer client(RawTlsPeer::connectTcp(sender->listeningPort()),
                          RawTlsPeer::engine(TLSRole::client, &peerIdentity()));
        ASSERT_TRUE(client.handshake());
        EXPECT_GE(client.receive(MiB).size(), MiB);
        ASSERT_TRUE(main->runUntil([&] { return uploadLoop->buffers()->blocksInUse() >= 3; }));
        linger abort{1, 0};
        ::setsockopt(client.fd(), SOL_SOCKET, SO_LINGER, &abort, sizeof(abort));
        client.closeSocket();
        ASSERT_TRUE(waitForUpload());
        EXPECT_EQ(uploadRecorder->success, false);
        // Seen by the reading or by the sending strand first.
        EXPECT_TRUE(logs.contains("network", "UploadTask error:") || logs.contains("network", "UploadTask write error:"));
        ASSERT_TRUE(main->runUntil([&] { return uploadLoop->buffers()->blocksInUse() == 0; }));
        main->runUntil([] { return false; }, 100ms);
        EXPECT_EQ(uploadRecorder->calls, 1);
    }
    // The receiving side: the server resets while decrypted blocks wait for the stream.
    {
        SCOPED_TRACE("server resets the download");
        std::uint16_t port = 0;
        const int listener = RawTlsPeer::listenTcp(port);
        ASSERT_GE(listener, 0);
        std::promise<void> reset;
        std::thread server([&, resetNow = reset.get_future()] {
            const int fd = RawTlsPeer::acceptTcp(listener, 10s);
            if (fd < 0) return;
            RawTlsPeer peer(fd, RawTlsPeer::engine(TLSRole::server, &hostIdentity()));
            if (!peer.handshake()) return;
            const auto bytes = generatedBytes(3 * MiB / 2);
            peer.send(std::string(bytes.begin(), bytes.end()));
            resetNow.wait_for(20s);
            linger abort{1, 0};
            ::setsockopt(peer.fd(), SOL_SOCKET, SO_LINGER, &abort, sizeof(abort));
        });
        auto stream = probe();
        StreamGate gate;
        gate.install(*stream, 256 * 1024);
        auto receiver = download(portInfo(port), 64 * MiB);
        ASSERT_NE(receiver, nullptr);
        receiver->start(stream);
        // Everything sent was read and waits in blocks: the reset cannot take bytes with it.
        ASSERT_TRUE(main->runUntil([&] {
            return gate.stalled() && receiver->bytesReceivedFromNetwork() == static_cast<std::int64_t>(3 * MiB / 2);
        }));
        EXPECT_GE(downloadLoop->buffers()->blocksInUse(), 3u);
        reset.set_value();
        server.join();
        gate.open();
        ASSERT_TRUE(waitForDownload());
        ::close(listener);
        EXPECT_EQ(downloadRecorder->success, false);
        EXPECT_EQ(stream->data().size(), 3 * MiB / 2);
        EXPECT_TRUE(isGeneratedPrefix(stream->data()));
        main->runUntil([] { return false; }, 100ms);
        EXPECT_EQ(downloadRecorder->calls, 1);
    }
}

}  // namespace
}  // namespace orbilane
