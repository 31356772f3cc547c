// The send, control and activity panels of the control center's right-hand column, offscreen:
// synthetic drags onto the send panel with a share service that writes down what it is asked,
// the control panel over the input service's action titles, the activity list over the log.

#include "ControlCenterWorld.h"
#include "ManualMainQueue.h"
#include "RecordingActivityLog.h"
#include "UI/ControlCenter/ActivityPanel.h"
#include "UI/ControlCenter/ControlPanel.h"
#include "UI/ControlCenter/Palette.h"
#include "UI/ControlCenter/SendPanel.h"
#include "UiTestSupport.h"

#include <QDragEnterEvent>
#include <QLabel>
#include <QMimeData>
#include <QPushButton>
#include <QScrollArea>
#include <QUrl>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

namespace orbilane {
namespace {

using namespace testing;
using namespace control_center;
using Panel = ControlCenterViewModel::ActionPanel;

const std::set<std::string> shareTypes = {"kdeconnect.share.request"};

std::unique_ptr<QMimeData> uriList(const std::string& list) {
    auto data = std::make_unique<QMimeData>();
    data->setData(QStringLiteral("text/uri-list"), QByteArray::fromStdString(list));
    return data;
}

std::unique_ptr<QMimeData> files(const std::vector<std::filesystem::path>& paths) {
    auto data = std::make_unique<QMimeData>();
    QList<QUrl> urls;
    for (const auto& path : paths) urls.push_back(QUrl::fromLocalFile(QString::fromStdString(path.string())));
    data->setUrls(urls);
    return data;
}

class ControlCenterPanelsTest : public ::testing::Test {
protected:
    DeviceWorld world;
    RecordingActivityLog log;
    std::shared_ptr<ScriptedShareService> share = ScriptedShareService::make();
    std::shared_ptr<ControlCenterViewModel> model;
    std::filesystem::path dir;

    void SetUp() override {
        world.services->add(share);
        model = std::make_shared<ControlCenterViewModel>(world.manager, world.manager, world.services);
        dir = std::filesystem::temp_directory_path() /
              ("orbilane-panels-" + std::to_string(::getpid()) + "-" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::create_directories(dir);
    }
    void TearDown() override {
        processQtEvents();
        std::filesystem::remove_all(dir);
    }
    std::filesystem::path file(const std::string& name) {
        auto path = dir / name;
        std::ofstream(path) << name;
        return path;
    }
    std::shared_ptr<Device> phone(bool paired = true) {
        auto device = liveDevice(world, "Pixel <b>8</b>", paired, shareTypes);
        model->refresh();
        return device;
    }
    void settle() {
        for (int i = 0; i < 3; ++i) {
            world.queue->runPending();
            processQtEvents();
        }
    }
};

TEST_F(ControlCenterPanelsTest, DropsAndBrowseNeedTheShareServicesActionForThisDevice) {
    auto paired = phone();
    auto unpaired = liveDevice(world, "Stranger", false, shareTypes);
    auto withoutShare = liveDevice(world, "Watch", true, {"kdeconnect.ping"});
    auto notTheShareService = ScriptedService::make("org.zentrovia.services.share", {"kdeconnect.share.x"},
                                                    {"kdeconnect.share.x"}, {{0, "Send Files", "Not the real one"}});
    world.services->add(notTheShareService);
    auto impostorTarget = liveDevice(world, "Tab", true, {"kdeconnect.share.x"});
    auto disabled = liveDevice(world, "Old phone", true, shareTypes);
    model->refresh();
    model->setPlugin(share, false, disabled);
    ControlCenterViewModel noManager(world.manager, std::weak_ptr<DeviceManager>(), world.services);
    const auto a = file("a.txt");

    struct Case {
        const char* name;
        std::shared_ptr<Device> device;
        ControlCenterViewModel* model;
        bool takes;
        int browsePerforms;
    };
    const std::vector<Case> cases = {
        {"paired with the share service", paired, model.get(), true, 1},
        {"unpaired", unpaired, model.get(), false, 0},
        {"takes no shares", withoutShare, model.get(), false, 0},
        {"share service turned off", disabled, model.get(), false, 0},
        {"a service with the share id that is not the share service", impostorTarget, model.get(), false, 0},
        {"no device manager", paired, &noManager, false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        share->calls.clear();
        notTheShareService->calls.clear();
        share->shared.clear();
        SendPanelView panel(c.device, *c.model);
        auto data = files({a});
        EXPECT_EQ(panel.takesDrop(*data), c.takes);
        EXPECT_EQ(panel.handleDrop(*data), c.takes);
        settle();
        EXPECT_EQ(share->shared.size(), c.takes ? 1u : 0u);
        panel.findChild<QPushButton*>(QStringLiteral("browseFiles"))->click();
        EXPECT_EQ(share->performed(0), c.browsePerforms);
        // The impostor's action is there and is what Browse runs: only drops need the real service.
        if (c.device == impostorTarget) {
            EXPECT_EQ(notTheShareService->performed(0), 1);
        }
    }
}

TEST_F(ControlCenterPanelsTest, OnlyLocalFilesOfADropGoEachInItsOwnCallInTheDropsOrder) {
    auto device = phone();
    SendPanelView panel(device, *model);
    const auto a = file("a.txt"), b = file("b b.txt"), c = file("c%.txt");

    struct Case {
        const char* name;
        std::unique_ptr<QMimeData> data;
        std::vector<std::string> expected;  // empty: refused
    };
    auto text = std::make_unique<QMimeData>();
    text->setText(QStringLiteral("file:///etc/passwd"));
    auto textAndFile = files({a});
    textAndFile->setText(QStringLiteral("some words"));
    std::vector<Case> cases;
    cases.push_back({"nothing", std::make_unique<QMimeData>(), {}});
    cases.push_back({"an empty list", uriList(""), {}});
    cases.push_back({"text only", std::move(text), {}});
    cases.push_back({"a web link", uriList("https://example.org/a.txt\r\n"), {}});
    cases.push_back({"a file on another host", uriList("file://server/share/a.txt\r\n"), {}});
    cases.push_back({"three files", files({a, b, c}), {a.string(), b.string(), c.string()}});
    cases.push_back({"links, comments and files mixed",
                     uriList("# dragged\r\nhttps://example.org/\r\n" + QUrl::fromLocalFile(QString::fromStdString(
                                 b.string())).toString(QUrl::FullyEncoded).toStdString() +
                             "\r\nmailto:someone@example.org\r\nfile://localhost" + a.string() + "\r\n"),
                     {b.string(), a.string()}});
    cases.push_back({"a file with a text", std::move(textAndFile), {a.string()}});
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        share->shared.clear();
        EXPECT_EQ(panel.handleDrop(*c.data), !c.expected.empty());
        EXPECT_TRUE(share->shared.empty()) << "the calls are posted, not made during the drop";
        settle();
        EXPECT_EQ(share->shared, c.expected);
        for (const auto& id : share->devices) {
            EXPECT_EQ(id, device->id());
        }
    }

    // Bytes that are not UTF-8, a newline and markup in a name reach the share service as they were.
    share->shared.clear();
    const std::string odd = std::string("odd\xff\xfe\nname <b>.txt");
    std::ofstream(dir / odd) << "x";
    std::string encoded = "file://";
    for (unsigned char ch : (dir / odd).string()) {
        static const char* hex = "0123456789ABCDEF";
        if (std::isalnum(ch) || ch == '/' || ch == '.' || ch == '-' || ch == '_') {
            encoded += static_cast<char>(ch);
        } else {
            encoded += '%';
            encoded += hex[ch >> 4];
            encoded += hex[ch & 15];
        }
    }
    EXPECT_TRUE(panel.handleDrop(*uriList(encoded + "\r\n")));
    settle();
    EXPECT_EQ(share->shared, std::vector<std::string>{(dir / odd).string()});
}

TEST_F(ControlCenterPanelsTest, ASkippedFileOfAReachableDeviceIsNamedInTheLogAndTheOthersStillGo) {
    auto device = phone();
    SendPanelView panel(device, *model);
    std::filesystem::create_directories(dir / "folder");
    const auto a = file("a.txt");
    share->skip = {"folder", "gone.txt"};
    EXPECT_TRUE(panel.handleDrop(*files({dir / "folder", a, dir / "gone.txt"})));
    settle();
    EXPECT_EQ(share->shared, (std::vector<std::string>{(dir / "folder").string(), a.string(), (dir / "gone.txt").string()}));
    EXPECT_EQ(log.records(), (std::vector<std::pair<std::string, ActivityLog::Kind>>{
                                 {"Could not send folder to Pixel <b>8</b>", ActivityLog::Kind::warn},
                                 {"Could not send gone.txt to Pixel <b>8</b>", ActivityLog::Kind::warn}}));

    // Gone before the send: the share service tells the user, not the panel.
    for (auto& link : world.links) link->close();
    settle();
    EXPECT_FALSE(device->isReachable());
    EXPECT_TRUE(panel.handleDrop(*files({dir / "gone.txt"})));
    settle();
    EXPECT_EQ(share->shared.size(), 4u);
    EXPECT_EQ(log.records().size(), 2u);
}

TEST_F(ControlCenterPanelsTest, TheDropAreaLightsUpOnlyWhileADragItTakesHovers) {
    auto device = phone();
    SendPanelView panel(device, *model);
    panel.resize(320, 560);
    panel.show();
    processQtEvents();
    auto* area = panel.dropArea();
    const QPoint middle = area->rect().center();
    const auto a = file("a.txt");

    auto link = uriList("https://example.org/\r\n");
    QDragEnterEvent refused(middle, Qt::CopyAction | Qt::MoveAction, link.get(), Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(area, &refused);
    EXPECT_FALSE(refused.isAccepted());
    EXPECT_FALSE(area->isTargeted());

    auto data = files({a});
    QDragEnterEvent enter(middle, Qt::CopyAction | Qt::MoveAction, data.get(), Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(area, &enter);
    EXPECT_TRUE(enter.isAccepted());
    EXPECT_EQ(enter.dropAction(), Qt::CopyAction) << "a move offer must not make the source delete its files";
    EXPECT_TRUE(area->isTargeted());
    QDragLeaveEvent leave;
    QCoreApplication::sendEvent(area, &leave);
    EXPECT_FALSE(area->isTargeted());

    QCoreApplication::sendEvent(area, &enter);
    QDropEvent drop(middle, Qt::CopyAction | Qt::MoveAction, data.get(), Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(area, &drop);
    EXPECT_TRUE(drop.isAccepted());
    EXPECT_FALSE(area->isTargeted());
    settle();
    EXPECT_EQ(share->shared, std::vector<std::string>{a.string()});

    // A source that no longer hands its list over at the drop: the files read when it came in go.
    share->shared.clear();
    QCoreApplication::sendEvent(area, &enter);
    QMimeData unreadable;
    QDropEvent late(middle, Qt::CopyAction, &unreadable, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(area, &late);
    EXPECT_TRUE(late.isAccepted());
    settle();
    EXPECT_EQ(share->shared, std::vector<std::string>{a.string()});
    // Without a hover first, nothing is taken.
    QDropEvent unannounced(middle, Qt::CopyAction, data.get(), Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(area, &unannounced);
    EXPECT_FALSE(unannounced.isAccepted());

    // The texts name the device as it is, never as markup.
    EXPECT_EQ(panel.findChild<QLabel*>(QStringLiteral("dropHint"))->text(),
              QStringLiteral("They land in Downloads on Pixel <b>8</b>."));
    EXPECT_EQ(panel.findChild<QLabel*>(QStringLiteral("dropHint"))->textFormat(), Qt::PlainText);
}

TEST_F(ControlCenterPanelsTest, AThousandFilesGoInTheirOrder) {
    auto device = phone();
    SendPanelView panel(device, *model);
    std::vector<std::filesystem::path> many;
    std::vector<std::string> expected;
    for (int i = 0; i < 1000; ++i) {
        many.push_back(dir / ("f" + std::to_string(i)));
        expected.push_back(many.back().string());
    }
    EXPECT_TRUE(panel.handleDrop(*files(many)));
    settle();
    EXPECT_EQ(share->shared, expected);
}

// ---- Control panel

class ControlPanelTest : public ::testing::Test {
protected:
    DeviceWorld world;
    std::shared_ptr<ScriptedService> input = ScriptedService::make(
        "org.zentrovia.services.mactoremoteinput", {"kdeconnect.mousepad.echo"}, {"kdeconnect.mousepad.request"});
    std::shared_ptr<ControlCenterViewModel> model;
    std::shared_ptr<Device> device;

    void SetUp() override {
        world.services->add(input);
        device = liveDevice(world, "Pixel & <i>Co</i>", true, {"kdeconnect.mousepad.request", "kdeconnect.mousepad.echo"});
        model = std::make_shared<ControlCenterViewModel>(world.manager, world.manager, world.services);
    }
};

TEST_F(ControlPanelTest, CapturingIsAStopActionOfTheInputServiceForThisDevice) {
    auto other = liveDevice(world, "Tab", true, {"kdeconnect.mousepad.request"});
    ControlCenterViewModel noManager(world.manager, std::weak_ptr<DeviceManager>(), world.services);
    struct Case {
        const char* name;
        std::vector<ScriptedService::Offer> offers;
        bool capturing;
    };
    const std::vector<Case> cases = {
        {"start offered", {{1, "Control Remote Device", ""}}, false},
        {"stop offered", {{2, "Stop Input Capture", ""}}, true},
        {"STOP in capitals", {{2, "STOP INPUT CAPTURE", ""}}, true},
        {"stop inside a word", {{2, "Nonstop", ""}}, true},
        {"nothing offered", {}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        input->offers = c.offers;
        EXPECT_EQ(isCapturing(*model, device), c.capturing);
        EXPECT_FALSE(isCapturing(noManager, device));
    }
    // A capture of another device: the input service offers stop only to that one.
    input->offers = {{2, "Stop Input Capture", ""}};
    input->offersFor = [other](const std::shared_ptr<Device>& d) { return d == other; };
    EXPECT_FALSE(isCapturing(*model, device));
    EXPECT_TRUE(isCapturing(*model, other));
    // Another service's stop does not count.
    input->offersFor = nullptr;
    input->offers = {{1, "Control Remote Device", ""}};
    world.services->add(ScriptedService::make("org.zentrovia.services.ping", {"kdeconnect.mousepad.echo"},
                                              {"kdeconnect.mousepad.request"}, {{2, "Stop pinging", ""}}));
    EXPECT_FALSE(isCapturing(*model, device));
}

// ---- Activity panel

TEST(ActivityPanelTest, TheListShowsTheLogNewestFirstWithKindColoursAndAtMost200Rows) {
    auto queue = std::make_shared<ManualMainQueue>();
    ScopedMainQueue scoped(queue);
    RecordingActivityLog log;
    ActivityPanelView panel;
    panel.resize(320, 600);
    auto texts = [&] {
        QStringList out;
        for (auto* text : panel.findChildren<WrappedText*>(QStringLiteral("activityText"))) out << text->text();
        return out;
    };
    auto settle = [&] {
        queue->runPending();
        processQtEvents();
    };

    auto* empty = panel.findChild<WrappedText*>(QStringLiteral("activityEmptyText"));
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->text(), QStringLiteral("Nothing yet.\n\nFile transfers, display sessions, control sessions and "
                                            "browsing will show up here."));
    EXPECT_FALSE(panel.findChild<QScrollArea*>());

    ActivityLog::record("Sending a.txt to <b>Pixel</b>\nnow", ActivityLog::Kind::transfer);
    processQtEvents();
    EXPECT_TRUE(panel.findChild<WrappedText*>(QStringLiteral("activityEmptyText"))) << "not before the main queue runs";
    settle();
    EXPECT_FALSE(panel.findChild<WrappedText*>(QStringLiteral("activityEmptyText")));
    EXPECT_EQ(texts(), QStringList{QStringLiteral("Sending a.txt to <b>Pixel</b> now")});

    ActivityLog::record("info", ActivityLog::Kind::info);
    ActivityLog::record("success", ActivityLog::Kind::success);
    ActivityLog::record("warn", ActivityLog::Kind::warn);
    settle();
    EXPECT_EQ(texts().first(), QStringLiteral("warn"));
    QList<QColor> colors;
    for (auto* row : panel.findChildren<QWidget*>(QStringLiteral("activityRow"))) {
        colors << row->property("kindColor").value<QColor>();
    }
    EXPECT_EQ(colors, (QList<QColor>{palette::warn(), palette::green(), palette::textFaint(), palette::accent()}));
    const auto times = panel.findChildren<QLabel*>(QStringLiteral("activityTime"));
    ASSERT_EQ(times.size(), 4);
    // Times line up: every character a time can hold takes the same width. (Checked on what is
    // drawn, not on QFontInfo::fixedPitch, which fontconfig leaves false for faces such as Noto
    // Sans Mono.)
    const QFontMetricsF metrics(times.first()->font());
    const QString timeCharacters = QStringLiteral("0123456789:");
    for (const QChar c : timeCharacters) {
        EXPECT_DOUBLE_EQ(metrics.horizontalAdvance(c), metrics.horizontalAdvance(QLatin1Char('0')))
            << "'" << QString(c).toStdString() << "' in " << QFontInfo(times.first()->font()).family().toStdString();
    }

    // Ten thousand records from four threads: the newest 200, drawn once.
    const int fillsBefore = panel.fills();
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([t] {
            for (int i = 0; i < 2500; ++i) ActivityLog::record(std::to_string(t) + "/" + std::to_string(i), ActivityLog::Kind::info);
        });
    }
    for (auto& thread : threads) thread.join();
    settle();
    EXPECT_EQ(panel.findChildren<QWidget*>(QStringLiteral("activityRow")).size(), 200);
    EXPECT_EQ(panel.fills(), fillsBefore + 1);
}

TEST(ActivityPanelTest, ALongLineWrapsInsideItsRow) {
    const QString word = QString(300, QLatin1Char('x'));
    WrappedText text(QStringLiteral("Sending ") + word + QStringLiteral(" to Pixel"), palette::font(12.5),
                     palette::text(), 2);
    const int oneLine = text.heightForWidth(100000);
    EXPECT_GT(text.heightForWidth(200), 3 * oneLine) << "a word longer than the row breaks too";
    EXPECT_LE(text.heightForWidth(200), 200 * oneLine);
}

}  // namespace
}  // namespace orbilane
