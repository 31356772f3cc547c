// The share service against a device on a link without a wire, payloads without sockets, a
// real Downloads folder of the test's own, a simulated notification center on virtual time,
// and a recording opener and file picker.

#include "Services/Share/ShareService.h"

#include "Core/Devices/DeviceTestSupport.h"
#include "Core/Lan/ConnectionProvider.h"
#include "Platform/Log.h"
#include "Services/Share/SharePacket.h"
#include "SimulatedUserNotificationCenter.h"
#include "fakes/FakeFilePicker.h"
#include "fakes/FakePayloadDownload.h"
#include "fakes/LogCapture.h"
#include "fakes/RecordingActivityLog.h"
#include "fakes/RecordingShareSignals.h"
#include "fakes/RecordingUrlOpener.h"
#include "fakes/TestDirectory.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

namespace orbilane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::FakePayloadDownload;

std::string contents(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write(const fs::path& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

std::vector<std::string> namesIn(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

struct ShareServiceTest : ::testing::Test {
    std::shared_ptr<testing::ManualMainQueue> queue = std::make_shared<testing::ManualMainQueue>();
    testing::ScopedMainQueue scoped{queue};
    fs::path root = testing::freshTestDirectory("share-service-test");
    fs::path downloads = root / "Downloads";
    fs::path texts = root / "texts";
    std::shared_ptr<Configuration> host = testing::makeConfiguration();
    std::shared_ptr<testing::SimulatedUserNotificationCenter> center =
        std::make_shared<testing::SimulatedUserNotificationCenter>();
    std::shared_ptr<testing::RecordingShareSignals> signals = std::make_shared<testing::RecordingShareSignals>();
    std::shared_ptr<ShareHandoffChannel> channel = std::make_shared<ShareHandoffChannel>(
        AppDefaultsStore(
            std::make_shared<UserDefaults>(root / "share.json", UserDefaults::CrossProcess{root / "share.lock"})),
        signals);
    std::shared_ptr<testing::RecordingUrlOpener> opener = std::make_shared<testing::RecordingUrlOpener>();
    std::shared_ptr<testing::FakeFilePicker> picker = std::make_shared<testing::FakeFilePicker>();
    bool enabled = true;
    std::shared_ptr<ShareService> service = makeService();
    std::shared_ptr<ServiceManager> services = std::make_shared<ServiceManager>();
    std::shared_ptr<DeviceManager> manager = DeviceManager::create(host, services);
    std::shared_ptr<ConnectionProvider> provider = ConnectionProvider::create(host);
    std::vector<std::shared_ptr<testing::FakeLink>> links;
    testing::RecordingActivityLog activity;
    testing::LogCapture logs;

    ShareServiceTest() { services->add(service); }

    std::shared_ptr<ShareService> makeService() {
        ShareService::Environment environment;
        environment.center = center;
        environment.channel = channel;
        environment.opener = opener;
        environment.filePicker = picker;
        environment.queue = queue;
        environment.downloadFolder = [this] { return downloads; };
        environment.textFolder = texts;
        environment.isEnabled = [this](const Service&, const std::string&) { return enabled; };
        return ShareService::create(std::move(environment));
    }

    std::shared_ptr<Device> connect(testing::Peer& peer, bool paired = true) {
        peer.incoming = {"kdeconnect.share.request", "kdeconnect.ping"};
        peer.outgoing = {"kdeconnect.share.request"};
        testing::storePeer(*host, peer.id(), peer.certificate(), paired);
        links.push_back(testing::FakeLink::open(host, peer.identity(), Connection::TransportKind::lan, peer.certificate()));
        queue->runPending();
        manager->connectionProviderDidCreateConnection(*provider, links.back());
        queue->runPending();
        return manager->device(peer.id());
    }

    void receive(const std::shared_ptr<Device>& device, const DataPacket& packet) {
        device->connectionDidReadPacket(links.back(), packet);
        queue->runPending();
    }

    // A file packet whose payload is `bytes`.
    std::shared_ptr<FakePayloadDownload> receiveFile(const std::shared_ptr<Device>& device, Json body,
                                                     std::string bytes, bool hold = false) {
        DataPacket packet(SharePacket::type, std::move(body));
        auto task = std::make_shared<FakePayloadDownload>(std::move(bytes));
        task->hold = hold;
        packet.downloadTask = task;
        receive(device, packet);
        return task;
    }

    std::vector<std::string> subtitles() const {
        std::vector<std::string> out;
        for (const auto& request : center->requests) out.push_back(request.subtitle);
        return out;
    }
};

TEST_F(ShareServiceTest, RoutesEachPacketToOneKindOfContent) {
    testing::Peer phone;
    auto device = connect(phone);
    struct Case {
        const char* name;
        std::string type;
        Json body;
        bool withPayload;
        bool consumed;
        std::vector<std::string> opened;  // "text" for the text file
        std::vector<std::string> saved;
        const char* logged;
    };
    const Case cases[] = {
        {"payload beats text", SharePacket::type, {{"filename", "a.bin"}, {"text", "t"}}, true, true, {}, {"a.bin"}, nullptr},
        {"text beats url", SharePacket::type, {{"text", "hello"}, {"url", "https://example.org"}}, false, true, {"text"}, {}, nullptr},
        {"https link", SharePacket::type, {{"url", "https://example.org/a?b=1"}}, false, true, {"https://example.org/a?b=1"}, {}, nullptr},
        {"http link, any case", SharePacket::type, {{"url", "HTTP://example.org"}}, false, true, {"HTTP://example.org"}, {}, nullptr},
        {"file link", SharePacket::type, {{"url", "file:///etc/passwd"}}, false, true, {}, {}, "not a web link"},
        {"custom scheme", SharePacket::type, {{"url", "steam://run/1"}}, false, true, {}, {}, "not a web link"},
        {"unparsable url", SharePacket::type, {{"url", "not a url at all"}}, false, true, {}, {}, "Unknown shared content"},
        {"empty body", SharePacket::type, Json::object(), false, true, {}, {}, "Unknown shared content"},
        {"text of the wrong type", SharePacket::type, {{"text", 42}}, false, true, {}, {}, "invalidText"},
        {"url of the wrong type", SharePacket::type, {{"url", {1}}}, false, true, {}, {}, "invalidUrl"},
        {"filename of the wrong type", SharePacket::type, {{"filename", true}}, true, true, {}, {}, "invalidFilename"},
        {"another type", "kdeconnect.ping", {{"text", "t"}}, false, false, {}, {}, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        opener->opened.clear();
        logs.clear();
        fs::remove_all(downloads);
        DataPacket packet(c.type, c.body);
        if (c.withPayload) packet.downloadTask = std::make_shared<FakePayloadDownload>("data");
        EXPECT_EQ(service->handleDataPacket(packet, device, links.back()), c.consumed);
        queue->runPending();
        std::vector<std::string> opened = opener->opened;
        for (auto& url : opened) {
            if (url.starts_with("file://" + texts.string())) url = "text";
        }
        EXPECT_EQ(opened, c.opened);
        EXPECT_EQ(fs::exists(downloads) ? namesIn(downloads) : std::vector<std::string>{}, c.saved);
        if (c.logged) {
            EXPECT_TRUE(logs.contains("sharing", c.logged)) << c.logged;
        }
    }
}

TEST_F(ShareServiceTest, AFileArrivesWholeUnderAFreeNameInDownloads) {
    testing::Peer phone;
    phone.name = "Pixel";
    auto device = connect(phone);
    fs::create_directories(downloads);
    for (const char* taken : {"photo.jpg", "photo(1).jpg", "photo(2).jpg", "photo(7).jpg"}) write(downloads / taken, "old");

    struct Case {
        std::string received;
        std::string saved;
    };
    for (const auto& c : {Case{"photo.jpg", "photo(3).jpg"}, Case{"photo(7).jpg", "photo(8).jpg"},
                          Case{"sub/dir/new.jpg", "new.jpg"}, Case{"../../../escape.txt", "escape.txt"}}) {
        SCOPED_TRACE(c.received);
        receiveFile(device, {{"filename", c.received}}, "bytes of " + c.received);
        EXPECT_EQ(contents(downloads / c.saved), "bytes of " + c.received);
    }
    EXPECT_EQ(contents(downloads / "photo.jpg"), "old");
    EXPECT_EQ(contents(downloads / "photo(7).jpg"), "old");
    EXPECT_FALSE(fs::exists(root / "escape.txt"));
    EXPECT_EQ(service->runningDownloads(), 0u);
    EXPECT_EQ(activity.texts().front(), "Received photo.jpg from Pixel");
    EXPECT_EQ(activity.records().front().second, ActivityLog::Kind::transfer);

    // An empty file arrives as an empty file.
    receiveFile(device, {{"filename", "empty.txt"}}, "");
    ASSERT_TRUE(fs::exists(downloads / "empty.txt"));
    EXPECT_EQ(fs::file_size(downloads / "empty.txt"), 0u);
    struct stat info {};
    ASSERT_EQ(::stat((downloads / "empty.txt").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0644u);
    for (const auto& name : namesIn(downloads)) EXPECT_FALSE(name.ends_with(".part")) << name;
}

TEST_F(ShareServiceTest, TwoSameNameDownloadsAtOnceEndAsTwoFiles) {
    testing::Peer phone;
    auto device = connect(phone);
    auto first = receiveFile(device, {{"filename", "a.txt"}}, "first", true);
    auto second = receiveFile(device, {{"filename", "a.txt"}}, "second", true);
    EXPECT_EQ(namesIn(downloads), (std::vector<std::string>{"a.txt(1).part", "a.txt.part"}));
    second->finish();
    queue->runPending();
    first->finish();
    queue->runPending();
    EXPECT_EQ(namesIn(downloads), (std::vector<std::string>{"a(1).txt", "a.txt"}));
    EXPECT_EQ(contents(downloads / "a.txt"), "second");
    EXPECT_EQ(contents(downloads / "a(1).txt"), "first");
}

TEST_F(ShareServiceTest, AFailedOrImpossibleDownloadShowsOnlyItsFailure) {
    testing::Peer phone;
    phone.name = "Pixel";
    auto device = connect(phone);

    // Broken off: the partial file stays, no final name holds it, the start notification is
    // replaced by the failure, and a warn entry.
    auto task = receiveFile(device, {{"filename", "photo.jpg"}}, "half", true);
    task->failTransfer = true;
    task->finish();
    queue->runPending();
    EXPECT_EQ(namesIn(downloads), std::vector<std::string>{"photo.jpg.part"});
    EXPECT_EQ(contents(downloads / "photo.jpg.part"), "half");
    EXPECT_EQ(subtitles(), (std::vector<std::string>{"Inbound Transfer in Progress", "Inbound Transfer Failed"}));
    EXPECT_EQ(center->requests[0].identifier, center->requests[1].identifier);
    EXPECT_EQ(center->requests[1].body, "Received 'photo.jpg' from Pixel");
    EXPECT_TRUE(center->requests[1].categoryIdentifier.empty());
    EXPECT_TRUE(center->requests[1].userInfo.empty());
    EXPECT_EQ(activity.records().back(),
              (std::pair<std::string, ActivityLog::Kind>{"Receiving photo.jpg from Pixel failed", ActivityLog::Kind::warn}));

    // Cannot start: no name, a name that names no file, a Downloads that is a file. The task
    // is never started and the only notification is the failure.
    struct Case {
        const char* name;
        Json body;
        bool downloadsIsAFile;
        const char* body_shown;
    };
    const Case cases[] = {
        {"no filename", Json::object(), false, "File received from Pixel"},
        {"dot-dot", {{"filename", ".."}}, false, "File received from Pixel"},
        {"NUL", {{"filename", std::string("a\0b", 3)}}, false, "File received from Pixel"},
        {"Downloads is a file", {{"filename", "x.bin"}}, true, "Received 'x.bin' from Pixel"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        center->requests.clear();
        fs::remove_all(downloads);
        if (c.downloadsIsAFile) write(downloads, "not a folder");
        auto refused = receiveFile(device, c.body, "data");
        EXPECT_FALSE(refused->started);
        ASSERT_EQ(subtitles(), std::vector<std::string>{"Inbound Transfer Failed"});
        EXPECT_EQ(center->requests[0].body, c.body_shown);
        EXPECT_EQ(center->requests[0].title, "Pixel");
        fs::remove(downloads);
    }
}

TEST_F(ShareServiceTest, TextsGoToANewTxtFileInAPrivateFolder) {
    testing::Peer phone;
    auto device = connect(phone);
    fs::create_directories(texts);
    write(texts / "notes.txt", "keep me");
    receive(device, DataPacket(SharePacket::type, {{"text", "first"}, {"filename", "../../notes.txt"}}));
    receive(device, DataPacket(SharePacket::type, {{"text", "second"}, {"filename", "run.desktop"}}));
    receive(device, DataPacket(SharePacket::type, {{"text", "third"}}));
    ASSERT_EQ(opener->opened.size(), 3u);
    std::vector<std::string> names;
    for (const auto& url : opener->opened) {
        auto parsed = Url::parse(url);
        ASSERT_TRUE(parsed && parsed->isFileUrl()) << url;
        EXPECT_EQ(parsed->filePath().parent_path(), texts);
        names.push_back(parsed->lastPathComponent());
    }
    EXPECT_EQ(names[0], "notes(1).txt");
    EXPECT_EQ(names[1], "run.desktop.txt");
    EXPECT_TRUE(names[2].ends_with(".txt"));
    EXPECT_EQ(contents(texts / names[0]), "first");
    EXPECT_EQ(contents(texts / names[1]), "second");
    EXPECT_EQ(contents(texts / "notes.txt"), "keep me");
    EXPECT_EQ(fs::status(texts).permissions() & fs::perms::all, fs::perms::owner_all);
    EXPECT_TRUE(center->requests.empty());
    EXPECT_TRUE(activity.records().empty());
}

TEST_F(ShareServiceTest, ContentComesOnlyFromPairedDevicesThatHaveSharingOn) {
    testing::Peer phone;
    auto device = connect(phone);
    enabled = false;
    receive(device, DataPacket(SharePacket::type, {{"url", "https://example.org"}}));
    receive(device, DataPacket(SharePacket::type, {{"text", "hi"}}));
    auto task = receiveFile(device, {{"filename", "a.bin"}}, "data");
    EXPECT_TRUE(opener->opened.empty());
    EXPECT_FALSE(task->started);
    EXPECT_FALSE(fs::exists(downloads));

    enabled = true;
    device->unpair();
    queue->runPending();
    ASSERT_NE(device->pairingStatus(), PairingStatus::Paired);
    EXPECT_TRUE(service->handleDataPacket(DataPacket(SharePacket::type, {{"url", "https://example.org"}}), device,
                                          links.back()));
    EXPECT_TRUE(opener->opened.empty());
}

TEST_F(ShareServiceTest, TransferNotificationsGoFiveSecondsAfterTheirOwnPosting) {
    testing::Peer phone;
    phone.name = "Pixel";
    auto device = connect(phone);
    auto task = receiveFile(device, {{"filename", "photo.jpg"}}, "jpeg", true);
    ASSERT_EQ(center->requests.size(), 1u);
    const std::string identifier = center->requests[0].identifier;
    EXPECT_TRUE(identifier.starts_with(ShareService::downloadPrefix));
    EXPECT_EQ(center->requests[0].subtitle, "Inbound Transfer in Progress");
    EXPECT_EQ(center->requests[0].body, "Receiving File from Pixel");
    EXPECT_FALSE(center->requests[0].defaultSound);

    queue->advance(2s);
    task->finish();
    queue->runPending();
    auto shown = center->delivered(identifier);
    ASSERT_TRUE(shown);
    EXPECT_EQ(shown->request.subtitle, "Inbound Transfer Successful");
    EXPECT_EQ(shown->request.body, "Received 'photo.jpg' from Pixel");
    EXPECT_EQ(shown->request.categoryIdentifier, "DownloadFinished");
    const std::string saved = Url::fromFilePath(downloads / "photo.jpg").string();
    EXPECT_EQ(shown->request.userInfo.value(ShareService::downloadUrlKey, ""), saved);
    EXPECT_EQ(shown->request.userInfo.value("org.zentrovia.usernotificationmanager.actionhandlerclass", ""),
              "Orbilane.ShareService");

    // The start's removal, due at 5 s, leaves the end alone; the end goes at 7 s.
    queue->advance(3s);
    EXPECT_TRUE(center->isDelivered(identifier));
    queue->advance(1999ms);
    EXPECT_TRUE(center->isDelivered(identifier));
    queue->advance(1ms);
    EXPECT_FALSE(center->isDelivered(identifier));

    // "Open" and a click open the saved file; a dismissal or another action does nothing.
    UserNotificationContext context{nullptr, services, manager, center};
    for (const auto& [action, opens] : std::vector<std::pair<std::string, bool>>{
             {"openfile", true}, {UserNotificationResponse::defaultActionIdentifier, true}, {"dismiss", false}}) {
        opener->opened.clear();
        UserNotificationResponse response{{{}, shown->request}, action, std::nullopt};
        ShareService::handleAction(response, context);
        EXPECT_EQ(opener->opened, opens ? std::vector<std::string>{saved} : std::vector<std::string>{}) << action;
    }
    opener->opened.clear();
    UserNotificationResponse noUrl{{{}, center->requests[0]}, "openfile", std::nullopt};
    ShareService::handleAction(noUrl, context);
    EXPECT_TRUE(opener->opened.empty());
}

TEST_F(ShareServiceTest, SendFilesStreamsThePickedFilesAndReportsEachUploadOnce) {
    testing::Peer phone;
    phone.name = "Pixel";
    auto device = connect(phone);
    auto actions = service->actions(device);
    ASSERT_EQ(actions.size(), 1u);
    EXPECT_EQ(actions[0].title, "Send Files");
    EXPECT_EQ(actions[0].description, "Upload files to the peer device.");

    write(root / "one.txt", "one");
    write(root / "empty.txt", "");
    fs::create_directories(root / "folder");

    // Cancelled: nothing.
    service->performAction(0, device);
    ASSERT_TRUE(picker->isOpen());
    picker->answer({});
    queue->runPending();
    EXPECT_TRUE(links.back()->sent.empty());
    EXPECT_TRUE(activity.records().empty());

    service->performAction(0, device);
    picker->answer({root / "one.txt", root / "gone.txt", root / "folder", root / "empty.txt"});
    queue->runPending();
    ASSERT_EQ(links.back()->sent.size(), 2u);
    const DataPacket packet = links.back()->sent[0].packet;
    EXPECT_EQ(packet.body, (Json{{"filename", "one.txt"}}));
    EXPECT_EQ(packet.payloadSize, 3);
    EXPECT_TRUE(packet.payload);
    EXPECT_EQ(links.back()->sent[1].packet.payloadSize, 0);
    EXPECT_EQ(activity.records(),
              (std::vector<std::pair<std::string, ActivityLog::Kind>>{
                  {"Sending one.txt to Pixel", ActivityLog::Kind::transfer},
                  {"Could not send gone.txt to Pixel", ActivityLog::Kind::warn},
                  {"Could not send folder to Pixel", ActivityLog::Kind::warn},
                  {"Sending empty.txt to Pixel", ActivityLog::Kind::transfer}}));
    const std::string start = ShareService::uploadStartPrefix + phone.id();
    const std::string finish = ShareService::uploadFinishPrefix + phone.id();
    EXPECT_EQ(center->delivered(start)->request.body, "Sending File to Pixel");

    // The send's completion reports the upload; the link's own report of it, which follows in
    // the same turn, shows nothing more.
    const auto finishes = [&] {
        return std::count_if(center->requests.begin(), center->requests.end(),
                             [&](const auto& request) { return request.identifier == finish; });
    };
    links.back()->completeNext(true, true);
    service->connectionDidSendPacket(links.back(), packet, true);
    queue->runPending();
    EXPECT_EQ(finishes(), 1);
    EXPECT_EQ(center->delivered(finish)->request.subtitle, "Outbound Transfer Successful");
    links.back()->completeNext(true, false);
    queue->runPending();
    EXPECT_EQ(finishes(), 2);
    EXPECT_EQ(center->delivered(finish)->request.subtitle, "Outbound Transfer Failed");
    EXPECT_EQ(center->delivered(finish)->request.body, "Failed to send file to Pixel");
    // A share upload the link reports that this service did not queue is still shown.
    service->connectionDidSendPacket(links.back(), packet, true);
    EXPECT_EQ(finishes(), 3);

    // A device without a usable link: the packet never goes, and says so.
    links.back()->close();
    queue->runPending();
    center->requests.clear();
    EXPECT_TRUE(service->sendFile(root / "one.txt", device));
    queue->runPending();
    EXPECT_EQ(subtitles(), std::vector<std::string>{"Outbound Transfer Failed"});
    EXPECT_EQ(activity.records().back().second, ActivityLog::Kind::warn);
}

TEST_F(ShareServiceTest, AHandOffsStatusCountsItsOwnUploadsOnly) {
    testing::Peer phone;
    phone.name = "Pixel";
    auto device = connect(phone);
    write(root / "a.txt", "a");
    write(root / "b.txt", "b");
    fs::create_directories(root / "folder");
    const auto file = [&](const char* name) { return Url::fromFilePath(root / name); };
    const auto statusOf = [&]() -> std::optional<std::string> {
        const auto statuses = channel->store().transferStatuses();
        const auto found = statuses.find(phone.id());
        if (found == statuses.end()) return std::nullopt;
        return found->second;
    };

    auto& uploads = service->pendingExtensionUploads();
    // A file dropped on the send panel before the hand-off: the same call, but not the
    // hand-off's, so its end is not counted into it.
    EXPECT_EQ(service->shareFromExtension(file("b.txt"), device), ExtensionShareResult::fileUploadQueued);
    auto& sent = links.back()->sent;
    ASSERT_EQ(sent.size(), 1u);
    auto dropped = std::move(sent.back());
    sent.pop_back();

    // Two files of the hand-off; a "Send Files" upload ends in between and is not counted.
    uploads.collectUploads(phone.id());
    EXPECT_EQ(service->shareFromExtension(file("a.txt"), device), ExtensionShareResult::fileUploadQueued);
    EXPECT_EQ(service->shareFromExtension(file("b.txt"), device), ExtensionShareResult::fileUploadQueued);
    uploads.begin(phone.id(), 2, 0);
    EXPECT_TRUE(service->sendFile(root / "a.txt", device));
    ASSERT_EQ(sent.size(), 3u);
    auto other = std::move(sent.back());
    sent.pop_back();
    other.completion(true, false);
    dropped.completion(true, true);
    queue->runPending();
    links.back()->completeNext(true, true);
    queue->runPending();
    EXPECT_EQ(statusOf(), std::nullopt) << "not before the hand-off's last upload";
    links.back()->completeNext(true, true);
    queue->runPending();
    EXPECT_EQ(statusOf(), "success");

    // One of two fails: "failed", once both have ended.
    channel->store().removeTransferStatuses();
    uploads.collectUploads(phone.id());
    service->shareFromExtension(file("a.txt"), device);
    service->shareFromExtension(file("b.txt"), device);
    uploads.begin(phone.id(), 2, 0);
    links.back()->completeNext(true, false);
    queue->runPending();
    EXPECT_EQ(statusOf(), std::nullopt);
    links.back()->completeNext(true, true);
    queue->runPending();
    EXPECT_EQ(statusOf(), "failed");

    // Links go as "url" packets, folders are skipped, texts go.
    links.back()->sent.clear();
    EXPECT_EQ(service->shareFromExtension(*Url::parse("https://example.org/x"), device),
              ExtensionShareResult::sentWithoutPayload);
    EXPECT_EQ(service->shareFromExtension(file("folder"), device), ExtensionShareResult::skipped);
    EXPECT_TRUE(service->shareFromExtension(std::string("a text"), device));
    ASSERT_EQ(links.back()->sent.size(), 2u);
    EXPECT_EQ(links.back()->sent[0].packet.body, (Json{{"url", "https://example.org/x"}}));
    EXPECT_EQ(links.back()->sent[1].packet.body, (Json{{"text", "a text"}}));

    // A file whose packet never goes out still ends the count, as a failure.
    channel->store().removeTransferStatuses();
    links.back()->close();
    queue->runPending();
    testing::Peer other2;
    EXPECT_EQ(service->shareFromExtension(file("a.txt"), device), ExtensionShareResult::skipped)
        << "the device is no longer reachable";
    EXPECT_TRUE(center->isDelivered(ShareService::unreachableIdentifier));
    EXPECT_EQ(center->delivered(ShareService::unreachableIdentifier)->request.body, "Pixel is no longer reachable.");
    EXPECT_FALSE(service->shareFromExtension(std::string("a text"), device));
}

}  // namespace
}  // namespace orbilane
