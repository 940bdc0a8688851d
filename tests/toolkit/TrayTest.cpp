#include <gtest/gtest.h>

#include "support/AppFixture.h"
#include "ui/toolkit/UITray.h"

namespace rideze {
namespace {

class TrayTest : public test::AppFixture {};

TEST_F(TrayTest, KeepsWhatItShows) {
    TrayIcon tray;
    EXPECT_FALSE(tray.IsAdded());
    tray.Add(111, "rideze");
    EXPECT_TRUE(tray.IsAdded());
    EXPECT_EQ(tray.IconId(), 111);
    EXPECT_EQ(tray.Tip(), "rideze");
    tray.SetIcon(119);
    EXPECT_EQ(tray.IconId(), 119);
    tray.ShowBalloon("rideze", "Connected to Tokyo 1");
    EXPECT_EQ(tray.BalloonTitle(), "rideze");
    EXPECT_EQ(tray.BalloonText(), "Connected to Tokyo 1");
    tray.ShowBalloon("rideze", "");
    EXPECT_EQ(tray.BalloonText(), "") << "an empty text removes the balloon";
    tray.Remove();
    EXPECT_FALSE(tray.IsAdded());
}

TEST_F(TrayTest, MenuReturnsTheChosenCommand) {
    TrayIcon tray;
    tray.SetMenu({{1, "About"}, {2, "Settings"}, {3, "Exit"}});
    ASSERT_EQ(tray.Menu().size(), 3);
    EXPECT_EQ(tray.Menu()[2].text, "Exit");
    TrayIcon::AnswerNextMenu(3);
    EXPECT_EQ(tray.ShowMenu(QPoint(10, 10)), 3);
    TrayIcon::AnswerNextMenu(0);
    EXPECT_EQ(tray.ShowMenu(QPoint(10, 10)), 0) << "no choice";
}

}  // namespace
}  // namespace rideze
