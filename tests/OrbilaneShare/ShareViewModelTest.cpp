#include "OrbilaneShare/ShareViewModel.h"

#include <gtest/gtest.h>

namespace orbilane {
namespace {

using Status = DeviceTransferStatus;

TEST(ShareViewModelTest, SheetHeightGrowsByRowsOfFourUpToTheCap) {
    const std::vector<std::pair<std::size_t, int>> cases = {
        {0, 240}, {1, 206}, {4, 206}, {5, 312}, {8, 312}, {9, 418}, {12, 418}, {13, 420}, {1000, 420}};
    for (const auto& [devices, height] : cases) EXPECT_EQ(sheetHeight(devices), height) << devices << " devices";
}

TEST(ShareViewModelTest, SymbolNamesMatchTypesExactly) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"desktop", "desktopcomputer"}, {"laptop", "laptopcomputer"}, {"phone", "iphone"},
        {"tablet", "ipad"},            {"tv", "tv"},                 {"unknown", "display"},
        {"", "display"},               {"Phone", "display"},         {"phone ", "display"}};
    for (const auto& [type, symbol] : cases) EXPECT_EQ(sfSymbolName(type), symbol) << '"' << type << '"';
}

TEST(ShareViewModelTest, OnlyIdleAndFailedDevicesInsideTheListAreInteractive) {
    ShareViewModel model(4);
    model.setStatus(0, Status::sent);
    model.setStatus(2, Status::failed);
    model.setStatus(3, Status::transferring);
    const std::vector<std::pair<std::ptrdiff_t, bool>> cases = {
        {-1, false}, {0, false}, {1, true}, {2, true}, {3, false}, {4, false}, {1000, false}};
    for (const auto& [index, interactive] : cases) EXPECT_EQ(model.isInteractive(index), interactive) << index;

    ShareViewModel empty(0);
    EXPECT_TRUE(empty.deviceStatuses().empty());
    EXPECT_FALSE(empty.isInteractive(0));
    EXPECT_FALSE(empty.hasInitiatedAnyShare());
}

TEST(ShareViewModelTest, AShareIsInitiatedOnlyOnceADeviceLeavesIdle) {
    ShareViewModel model(3);
    int changes = 0;
    model.observe([&] { ++changes; });
    // Reading the items or holding them is not a share.
    model.setCollectingAttachments(true);
    model.setCachedItems({"file:///a"}, {"hi"});
    model.setCollectingAttachments(false);
    EXPECT_FALSE(model.hasInitiatedAnyShare());
    // Outside the list: nothing changes.
    model.setStatus(3, Status::sent);
    model.setStatus(-1, Status::sent);
    EXPECT_FALSE(model.hasInitiatedAnyShare());
    EXPECT_EQ(changes, 3);
    model.setStatus(1, Status::failed);
    EXPECT_TRUE(model.hasInitiatedAnyShare());
    EXPECT_EQ(model.deviceStatuses(), (std::vector<Status>{Status::idle, Status::failed, Status::idle}));
    EXPECT_EQ(changes, 4);
}

}  // namespace
}  // namespace orbilane
