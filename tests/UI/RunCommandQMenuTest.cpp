// The command menu model shown as a QMenu: titles as plain menu text, the disabled "No commands
// configured", and a choice handing over exactly the chosen item.

#include "UI/RunCommandQMenu.h"

#include <QAction>

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace orbilane {
namespace {

TEST(RunCommandQMenuTest, ShowsTheModelAndHandsOverTheChosenItem) {
    RunCommandMenu model;
    model.items = {{"Lock & <b>sleep</b>", true, "k1", "phone"},
                   {"Mute", true, "k2", "phone"},
                   {"No commands configured", false, "", "phone"}};
    std::vector<RunCommandMenuItem> chosen;
    std::unique_ptr<QMenu> menu(makeRunCommandQMenu(model, [&](const RunCommandMenuItem& item) { chosen.push_back(item); }));
    EXPECT_EQ(menu->title(), "Run Commands");
    const auto actions = menu->actions();
    ASSERT_EQ(actions.size(), 3);
    EXPECT_EQ(actions[0]->text(), "Lock && <b>sleep</b>");
    EXPECT_TRUE(actions[1]->isEnabled());
    EXPECT_FALSE(actions[2]->isEnabled());

    actions[1]->trigger();
    actions[2]->trigger();
    ASSERT_EQ(chosen.size(), 1u);
    EXPECT_EQ(chosen[0], model.items[1]);

    RunCommandMenu empty;
    std::unique_ptr<QMenu> none(makeRunCommandQMenu(empty, nullptr));
    EXPECT_TRUE(none->actions().isEmpty());
}

}  // namespace
}  // namespace orbilane
