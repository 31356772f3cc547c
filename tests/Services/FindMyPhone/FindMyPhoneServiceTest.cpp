// Find my device on a simulated sound player and a recording window, in virtual time.

#include "Services/FindMyPhone/FindMyPhoneService.h"

#include "Services/PeerDevicesFixture.h"
#include "RecordingRingWindow.h"
#include "SimulatedSoundPlayer.h"

namespace orbilane {
namespace {

using namespace std::chrono_literals;

const std::set<std::string> findTypes{"kdeconnect.findmyphone.request"};

struct FindMyPhoneServiceTest : testing::PeerDevicesFixture {
    std::shared_ptr<testing::SimulatedSoundPlayer> sound = std::make_shared<testing::SimulatedSoundPlayer>();
    std::shared_ptr<testing::RecordingRingWindow> window = std::make_shared<testing::RecordingRingWindow>();
    std::shared_ptr<FindMyPhoneService> service = FindMyPhoneService::create(sound, window, queue);

    FindMyPhoneServiceTest() { services->add(service); }

    std::shared_ptr<Device> phone(const std::string& name, bool paired = true) {
        return connect(peer(name, findTypes, findTypes), paired);
    }
    bool request(const std::shared_ptr<Device>& device) {
        return service->handleDataPacket(DataPacket("kdeconnect.findmyphone.request", Json::object()), device, nullptr);
    }
};

TEST_F(FindMyPhoneServiceTest, ARequestRingsUntilTheUserStopsItAndLaterRequestsAreIgnored) {
    auto pixel = phone("Pixel"), tablet = phone("Tablet");
    EXPECT_TRUE(request(pixel));
    EXPECT_TRUE(service->isRinging());
    EXPECT_TRUE(sound->playing);
    EXPECT_TRUE(window->shown);
    EXPECT_EQ(window->name, "Pixel");

    // Taken and ignored while ringing, from any device.
    EXPECT_TRUE(request(tablet));
    EXPECT_TRUE(request(pixel));
    EXPECT_EQ(window->shows, 1);
    EXPECT_EQ(sound->plays, 1);
    EXPECT_EQ(service->initiatorName(), "Pixel");
    // Clean-up changes nothing.
    service->cleanup(pixel);
    EXPECT_TRUE(service->isRinging());

    // Stop: the sound at once, the window a moment later.
    window->userStops();
    EXPECT_FALSE(service->isRinging());
    EXPECT_FALSE(sound->playing);
    EXPECT_TRUE(window->shown);
    queue->advance(FindMyPhoneService::closeDelay - 1ms);
    EXPECT_TRUE(window->shown);
    queue->advance(1ms);
    EXPECT_FALSE(window->shown);

    // The next request rings again with a new window.
    EXPECT_TRUE(request(tablet));
    EXPECT_EQ(window->shows, 2);
    EXPECT_EQ(window->name, "Tablet");
    EXPECT_TRUE(sound->playing);
}

TEST_F(FindMyPhoneServiceTest, ARingRightAfterAStopKeepsItsWindow) {
    auto pixel = phone("Pixel");
    request(pixel);
    window->userStops();
    request(pixel);
    queue->advance(1s);
    EXPECT_TRUE(window->shown);
    EXPECT_TRUE(service->isRinging());
}

TEST_F(FindMyPhoneServiceTest, WithoutSoundTheWindowStillRingsAndUnpairedDevicesAreNotHeard) {
    auto stranger = phone("Stranger", false);
    EXPECT_FALSE(request(stranger));
    EXPECT_FALSE(service->isRinging());
    EXPECT_FALSE(service->handleDataPacket(DataPacket("kdeconnect.ping", Json::object()), stranger, nullptr));

    sound->available = false;
    auto pixel = phone("Pixel");
    EXPECT_TRUE(request(pixel));
    EXPECT_TRUE(window->shown);
    EXPECT_FALSE(sound->playing);
    window->userStops();
    queue->advance(1s);
    EXPECT_FALSE(window->shown);
}

TEST_F(FindMyPhoneServiceTest, FindMyDeviceRingsADeviceThatTakesTheRequest) {
    auto pixel = phone("Pixel");
    auto actions = service->actions(pixel);
    ASSERT_EQ(actions.size(), 1u);
    EXPECT_EQ(actions[0].id, 0);
    EXPECT_EQ(actions[0].group, "default");
    EXPECT_EQ(actions[0].title, "Find My Device");
    EXPECT_EQ(actions[0].description, "Ring the device so you can find it");
    takeSent(pixel);
    service->performAction(1, pixel);
    EXPECT_TRUE(takeSent(pixel).empty());
    actions[0].perform();
    auto sent = takeSent(pixel);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].type, "kdeconnect.findmyphone.request");
    EXPECT_EQ(sent[0].body, Json::object());
    EXPECT_FALSE(service->isRinging());

    auto deaf = connect(peer("Deaf", {"kdeconnect.ping"}, findTypes));
    EXPECT_TRUE(service->actions(deaf).empty());
}

}  // namespace
}  // namespace orbilane
