// The device list's widgets offscreen, over real devices on the virtual clock: the empty state
// and its Refresh, the pair button and transport tables, the Unknown type, the Force Reconnect
// confirmation (cancelling closes nothing), the information sheet with fingerprints equal to
// openssl's, and hostile device names shown literally on one line everywhere.

#include "UI/Views/DevicesListView.h"

#include "DeviceWorld.h"
#include "Platform/NotificationCenter.h"
#include "TestDirectory.h"
#include "UI/Controllers/DeviceListController.h"
#include "UI/Controllers/DevicesListViewModel.h"
#include "UI/Controllers/PairingViewModel.h"
#include "UI/Controllers/PairingWindowController.h"
#include "UI/Views/DeviceInfoView.h"
#include "UI/Views/DeviceRowView.h"
#include "UI/Views/ElidedLabel.h"
#include "UI/Views/PairingView.h"
#include "UI/Views/PeerLine.h"
#include "UiTestSupport.h"

#include <QLabel>
#include <QProcess>
#include <QPushButton>
#include <QTest>
#include <QTextDocument>
#include <QToolButton>

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <string>

namespace orbilane {
namespace {

using testing::FakeLink;
using Kind = Connection::TransportKind;

// What `openssl x509 -noout -fingerprint -sha256` says of the certificate, colons as spaces.
std::string opensslFingerprint(const Certificate& certificate) {
    const auto path = testing::freshTestDirectory("fingerprints") / "cert.der";
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(certificate.der().data()), static_cast<std::streamsize>(certificate.der().size()));
    QProcess openssl;
    openssl.start(QStringLiteral("openssl"), {QStringLiteral("x509"), QStringLiteral("-inform"), QStringLiteral("DER"),
                                              QStringLiteral("-noout"), QStringLiteral("-fingerprint"),
                                              QStringLiteral("-sha256"), QStringLiteral("-in"),
                                              QString::fromStdString(path.string())});
    if (!openssl.waitForFinished(20000)) return "openssl did not finish";
    QString out = QString::fromUtf8(openssl.readAllStandardOutput()).trimmed();
    out = out.mid(out.indexOf(QLatin1Char('=')) + 1);
    return out.replace(QLatin1Char(':'), QLatin1Char(' ')).toStdString();
}

class DevicesListViewTest : public ::testing::Test, protected testing::DeviceWorld {
protected:
    int sweeps = 0;
    int announcements = 0;
    ObserverToken watch = NotificationCenter::defaultCenter().addObserver(
        ConnectionProvider::broadcastAnnouncementNotification, [this](const Notification&) { ++announcements; });
    std::unique_ptr<DeviceListController> controller;

    DevicesListView& list() {
        if (!controller) {
            controller = std::make_unique<DeviceListController>(manager, [this] { ++sweeps; });
            controller->setDeviceDataSource(manager);
            controller->resize(520, 400);
            controller->show();
            testing::processQtEvents();
        }
        return *controller->listView();
    }

    DeviceRowView* row(const std::string& deviceId) {
        for (auto* row : list().rows()) {
            if (row->device()->id() == deviceId) return row;
        }
        return nullptr;
    }
};

TEST_F(DevicesListViewTest, EmptyListShowsTheEmptyStateWhoseRefreshAnnouncesAndReloads) {
    EXPECT_TRUE(list().showsEmptyState());
    testing::Peer peer;
    deliver(peer);
    EXPECT_TRUE(list().showsEmptyState()) << "the list changes only at a reload";
    QTest::mouseClick(list().emptyState()->findChild<QPushButton*>(QStringLiteral("emptyRefreshButton")), Qt::LeftButton);
    EXPECT_EQ(announcements, 1);
    EXPECT_FALSE(list().showsEmptyState());
    ASSERT_EQ(list().rows().size(), 1u);
    QTest::mouseClick(list().refreshButton(), Qt::LeftButton);
    EXPECT_EQ(announcements, 2);
}

struct ButtonCase {
    const char* name;
    PairingStatus status;
    const char* title;
    bool enabled;
};

class PairButtonTest : public DevicesListViewTest, public ::testing::WithParamInterface<ButtonCase> {};

TEST_P(PairButtonTest, TitleAndStateFollowThePairingStatus) {
    const auto& param = GetParam();
    testing::Peer peer;
    auto link = deliver(peer);
    auto device = manager->device(peer.id());
    if (param.status == PairingStatus::Requested) device->requestPairing();
    if (param.status == PairingStatus::RequestedByPeer) link->receivePair(true);
    if (param.status == PairingStatus::Paired) pairOver(*link, *device);
    queue->runPending();
    ASSERT_EQ(device->pairingStatus(), param.status);
    list();
    controller->viewModel()->reloadDevices();
    auto* shown = row(peer.id());
    ASSERT_TRUE(shown);
    EXPECT_EQ(shown->pairButton()->text().toStdString(), param.title);
    EXPECT_EQ(shown->pairButton()->isEnabled(), param.enabled);

    QTest::mouseClick(shown->pairButton(), Qt::LeftButton);
    queue->runPending();
    if (param.status == PairingStatus::Unpaired) {
        EXPECT_EQ(device->pairingStatus(), PairingStatus::Requested);
        EXPECT_EQ(PairingWindowController::state(peer.id()), PairingState::outgoingRequest);
    }
    if (param.status == PairingStatus::Paired) {
        EXPECT_EQ(device->pairingStatus(), PairingStatus::Unpaired);
    }
    if (!param.enabled) {
        EXPECT_EQ(device->pairingStatus(), param.status) << "a disabled button does nothing";
    }
}

void PrintTo(const ButtonCase& c, std::ostream* os) { *os << c.name; }

INSTANTIATE_TEST_SUITE_P(Rows, PairButtonTest,
                         ::testing::Values(ButtonCase{"Unpaired", PairingStatus::Unpaired, "Pair", true},
                                           ButtonCase{"Requested", PairingStatus::Requested, "Pairing...", false},
                                           ButtonCase{"RequestedByPeer", PairingStatus::RequestedByPeer, "Pairing...",
                                                      false},
                                           ButtonCase{"Paired", PairingStatus::Paired, "Unpair", true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(DevicesListViewTest, StatusLineShowsTypeReachabilityAndTransportsInTheirOrder) {
    testing::Peer phone;
    phone.type = "phone";
    auto bluetooth = FakeLink::open(host, phone.identity(), Kind::bluetooth, phone.certificate());
    auto lan = FakeLink::open(host, phone.identity(), Kind::lan, phone.certificate());
    queue->runPending();
    manager->connectionProviderDidCreateConnection(*lanProvider, bluetooth);
    queue->runPending();
    manager->connectionProviderDidCreateConnection(*lanProvider, lan);
    queue->runPending();
    testing::Peer odd;
    odd.type = "fridge";
    deliver(odd);
    testing::storePeer(*host, "remembered_id", phone.certificate());

    list();
    auto* phoneRow = row(phone.id());
    ASSERT_TRUE(phoneRow);
    EXPECT_EQ(phoneRow->statusWords(), (QStringList{"Phone", "•", "reachable"}));
    EXPECT_EQ(phoneRow->transportTips(),
              (QStringList{"Connected over the network", "Connected over Bluetooth LE"}))
        << "LAN first, whatever the order of the links";

    auto* oddRow = row(odd.id());
    ASSERT_TRUE(oddRow);
    EXPECT_EQ(oddRow->statusWords(), (QStringList{"reachable"})) << "no type name or bullet for Unknown";

    auto* away = row("remembered_id");
    ASSERT_TRUE(away);
    EXPECT_EQ(away->statusWords().back(), "unreachable");
    EXPECT_TRUE(away->transportTips().isEmpty());
}

TEST_F(DevicesListViewTest, CancellingForceReconnectClosesNothingAndProceedClosesEveryLink) {
    testing::Peer peer;
    auto link = deliver(peer);
    list();
    QTest::mouseClick(list().forceReconnectButton(), Qt::LeftButton);
    auto* alert = list().forceReconnectAlert();
    ASSERT_TRUE(alert);
    EXPECT_EQ(alert->text(), "Zap Connections and Reconnect?");
    EXPECT_EQ(alert->informativeText().split(QLatin1Char('\n')).size(), 6);
    alert->button(QMessageBox::Cancel)->click();
    testing::processQtEvents();
    EXPECT_FALSE(list().forceReconnectAlert());
    EXPECT_EQ(link->state(), Connection::State::Open);
    queue->advance(std::chrono::seconds(20));
    EXPECT_EQ(sweeps, 0);

    QTest::mouseClick(list().forceReconnectButton(), Qt::LeftButton);
    ASSERT_TRUE(list().forceReconnectAlert());
    list().forceReconnectAlert()->findChild<QPushButton*>(QStringLiteral("proceedButton"))->click();
    testing::processQtEvents();
    EXPECT_EQ(link->state(), Connection::State::Closed);
    queue->advance(std::chrono::seconds(10));
    EXPECT_EQ(sweeps, 1);
}

TEST_F(DevicesListViewTest, DoubleClickOpensTheSheetWithFingerprintsEqualToOpensslsAndDoneClosesIt) {
    testing::Peer peer;
    deliver(peer);
    list();
    auto* shown = row(peer.id());
    ASSERT_TRUE(shown);
    QTest::mouseDClick(shown, Qt::LeftButton);
    EXPECT_FALSE(list().infoSheet()) << "the sheet opens on the next turn of the event loop";
    testing::processQtEvents();
    auto* sheet = list().infoSheet();
    ASSERT_TRUE(sheet);
    EXPECT_EQ(sheet->device()->id(), peer.id());
    const auto remote = sheet->valueLabel(QStringLiteral("Remote - SHA256"))->text().toStdString();
    const auto local = sheet->valueLabel(QStringLiteral("Local - SHA256"))->text().toStdString();
    EXPECT_EQ(remote.size(), 95u);
    EXPECT_EQ(remote, opensslFingerprint(peer.certificate()));
    EXPECT_EQ(local, opensslFingerprint(host->hostCertificate()->certificate));
    EXPECT_TRUE(sheet->valueLabel(QStringLiteral("Remote - SHA256"))->textInteractionFlags() & Qt::TextSelectableByMouse);
    EXPECT_EQ(sheet->valueLabel(QStringLiteral("Protocol Version"))->text(), "8");

    QTest::keyClick(sheet, Qt::Key_Return);
    testing::processQtEvents();
    EXPECT_FALSE(list().infoSheet());
    EXPECT_FALSE(controller->viewModel()->showingDeviceInfo());
}

TEST_F(DevicesListViewTest, UnreachablePairedDeviceShowsTheStoredCertificateAndNoProtocolVersion) {
    testing::Peer peer;
    testing::storePeer(*host, peer.id(), peer.certificate());
    auto device = manager->unavailableDevices().front();
    DeviceInfoView sheet(device);
    EXPECT_EQ(sheet.valueLabel(QStringLiteral("Remote - SHA256"))->text().toStdString(),
              opensslFingerprint(peer.certificate()));
    EXPECT_FALSE(sheet.valueLabel(QStringLiteral("Protocol Version")));

    auto stranger = Device::createOffline(host->deviceConfig("stranger_id"));
    DeviceInfoView bare(stranger);
    EXPECT_EQ(bare.valueLabel(QStringLiteral("Remote - SHA256"))->text(), "Not available");
}

// ---- Hostile names

class HostileNameTest : public DevicesListViewTest, public ::testing::WithParamInterface<std::string> {};

TEST_P(HostileNameTest, ShownLiterallyOnOneLineWithNoLinkInRowAndSheet) {
    testing::Peer peer;
    peer.name = GetParam();
    deliver(peer);
    const auto device = manager->device(peer.id());
    ASSERT_TRUE(device);
    const QString expected = peerLine(device->name());
    EXPECT_FALSE(expected.contains(QLatin1Char('\n')));
    EXPECT_LE(expected.size(), peerLineMaxCharacters + 1);

    list();
    auto* shown = row(peer.id());
    ASSERT_TRUE(shown);
    EXPECT_EQ(shown->nameLabel()->text(), expected);
    DeviceInfoView sheet(device);
    auto* name = sheet.findChild<ElidedLabel*>(QStringLiteral("deviceName"));
    ASSERT_TRUE(name);
    EXPECT_EQ(name->text(), expected);
    // Every label of both shows text as it stands.
    for (QWidget* root : {static_cast<QWidget*>(shown), static_cast<QWidget*>(&sheet)}) {
        for (auto* label : root->findChildren<QLabel*>()) {
            if (label->pixmap().isNull()) {
                EXPECT_EQ(label->textFormat(), Qt::PlainText) << label->text().toStdString();
            }
            EXPECT_FALSE(label->openExternalLinks());
        }
    }
    EXPECT_TRUE(sheet.width() <= DeviceInfoView::sheetWidth) << "a long name does not widen the sheet";

    // The pairing window's title carries the whole name as its tooltip, read back as it stands.
    PairingViewModel pairing(PairingState::incomingRequest, device->name(), DeviceType::Phone, "4F1C 93A0", 8);
    PairingView view(&pairing);
    auto* title = view.findChild<ElidedLabel*>(QStringLiteral("titleLabel"));
    ASSERT_TRUE(title);
    QTextDocument tip;
    tip.setHtml(title->toolTip());
    if (device->name().find_first_of("\r\n") == std::string::npos) {
        EXPECT_EQ(tip.toPlainText().toStdString(), device->name());
    }
    EXPECT_FALSE(tip.toHtml().contains(QStringLiteral("<img"))) << "no image element from a name";
    EXPECT_FALSE(tip.toHtml().contains(QStringLiteral("<a "))) << "no link from a name";
}

INSTANTIATE_TEST_SUITE_P(Names, HostileNameTest,
                         ::testing::Values(std::string("<img src=http://example.invalid/x.png>"),
                                           std::string("<a href=\"http://example.invalid\">click</a>"),
                                           std::string("Tom & Jerry &amp;"), std::string("two\nlines\r\u2028three"),
                                           std::string(10 * 1024, 'W')),
                         [](const auto& info) { return "Name" + std::to_string(info.index); });

}  // namespace
}  // namespace orbilane
