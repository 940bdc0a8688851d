#include <gtest/gtest.h>

#include <optional>

#include "support/AppFixture.h"
#include "ui/toolkit/UITray.h"

namespace rideze {
namespace {

class TrayTest : public test::AppFixture {
protected:
    ~TrayTest() override { TrayIcon::OverrideAvailability(std::nullopt); }
};

TEST_F(TrayTest, KeepsWhatItShows) {
    TrayIcon tray;
    EXPECT_FALSE(tray.IsAdded());
    tray.Add(111, "rideze");
    EXPECT_TRUE(tray.IsAdded());
    EXPECT_EQ(tray.IconId(), 111);
    EXPECT_EQ(tray.Tip(), "rideze");
    tray.SetIcon(119);
    EXPECT_EQ(tray.IconId(), 119);
    tray.SetTip("rideze — Connected: Tokyo 1");
    EXPECT_EQ(tray.Tip(), "rideze — Connected: Tokyo 1");
    tray.ShowBalloon("rideze", "Connected to Tokyo 1");
    EXPECT_EQ(tray.BalloonTitle(), "rideze");
    EXPECT_EQ(tray.BalloonText(), "Connected to Tokyo 1");
    tray.ShowBalloon("rideze", "");
    EXPECT_EQ(tray.BalloonText(), "") << "an empty text removes the balloon";
    tray.Remove();
    EXPECT_FALSE(tray.IsAdded());
}

// The menu as its actions hold it: a disabled line, separators, commands; a choice runs the
// command once, and only an enabled item that carries it can be chosen.
TEST_F(TrayTest, TheMenuHoldsItsItemsAndRunsTheChosenCommand) {
    TrayIcon tray;
    QList<int> ran;
    tray.SetCommandHandler([&ran](int command) { ran.append(command); });
    const QList<TrayIcon::MenuItem> items{
        {0, "Connected: R&D 1", false}, {}, {16, "Disconnect", true},
        {15, "Settings", false},        {}, {12, "Exit", true},
    };
    tray.SetMenu(items);
    EXPECT_EQ(tray.Menu(), items) << "a \"&\" is text, not a shortcut mark";

    const struct {
        int command;
        bool chosen;
    } choices[] = {{16, true}, {12, true}, {15, false}, {0, false}, {99, false}};
    for (const auto& c : choices) {
        SCOPED_TRACE(c.command);
        EXPECT_EQ(tray.Choose(c.command), c.chosen);
    }
    EXPECT_EQ(ran, (QList<int>{16, 12}));

    // New texts and states in the same places, and then another shape: the menu follows both,
    // and its commands still run.
    QList<TrayIcon::MenuItem> renamed = items;
    renamed[0].text = "Not connected";
    renamed[2] = {16, "Connect", true};
    renamed[3].enabled = true;
    tray.SetMenu(renamed);
    EXPECT_EQ(tray.Menu(), renamed);
    const QList<TrayIcon::MenuItem> shorter{{14, "Show window", true}, {}, {12, "Exit", true}};
    tray.SetMenu(shorter);
    EXPECT_EQ(tray.Menu(), shorter);
    ran.clear();
    EXPECT_FALSE(tray.Choose(16)) << "gone with the old menu";
    EXPECT_TRUE(tray.Choose(14));
    EXPECT_EQ(ran, QList<int>{14});
}

// Without a session bus (the tests' own) and on the offscreen platform there is no tray; a
// tray that comes and goes reaches the handler once per change.
TEST_F(TrayTest, AvailabilityChangesReachTheHandlerOnce) {
    TrayIcon tray;
    EXPECT_FALSE(tray.IsAvailable());
    QList<bool> told;
    tray.SetAvailabilityHandler([&told](bool available) { told.append(available); });
    TrayIcon::OverrideAvailability(true);
    EXPECT_TRUE(tray.IsAvailable());
    TrayIcon::OverrideAvailability(true);
    TrayIcon::OverrideAvailability(false);
    EXPECT_FALSE(tray.IsAvailable());
    TrayIcon::OverrideAvailability(std::nullopt);
    EXPECT_FALSE(tray.IsAvailable());
    EXPECT_EQ(told, (QList<bool>{true, false}));
}

}  // namespace
}  // namespace rideze
