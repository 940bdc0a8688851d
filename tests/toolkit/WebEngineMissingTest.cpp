// This program is built into a folder of its own, without the web engine's plugin beside it:
// a pane then shows why it has no page and tells its handler, and nothing else breaks.

#include <gtest/gtest.h>

#include <QApplication>
#include <QCoreApplication>
#include <QFile>
#include <QLabel>
#include <QWidget>

#include "support/GuiWait.h"
#include "support/TestWindow.h"
#include "ui/toolkit/UIWeb.h"

namespace rideze {
namespace {

class Handler : public CWebBrowserEventHandler {
public:
    void NavigateComplete(CWebBrowserUI*, const QString& url) override { completed.append(url); }
    void NavigateError(CWebBrowserUI*, const QString& url) override { failed.append(url); }

    QStringList completed;
    QStringList failed;
};

TEST(WebEngineMissingTest, APaneSaysWhyItShowsNoPageAndReportsTheFailure) {
    ASSERT_FALSE(
        QFile::exists(QCoreApplication::applicationDirPath() + QStringLiteral("/rideze-web.so")))
        << "this test must run from a folder without the plugin";
    Handler handler;
    auto* pane = new CWebBrowserUI;
    pane->SetName("ie");
    pane->SetWebBrowserEventHandler(&handler);
    pane->NavigateUrl(QStringLiteral("127.0.0.1:9/page"));

    test::TestWindow win(
        QStringLiteral("<Window size=\"400,300\"><VerticalLayout name=\"root\"/></Window>"));
    win.Create(nullptr, "test", UI_WNDSTYLE_FRAME, 0, 0, 0, 400, 300);
    win.ShowWindow(true, true);
    auto* root = win.Find<CContainerUI>("root");
    ASSERT_NE(root, nullptr);
    ASSERT_TRUE(root->Add(pane));
    ASSERT_TRUE(test::WaitUntil([&] { return !handler.failed.isEmpty(); }, 5000));

    EXPECT_EQ(handler.failed, QStringList{QStringLiteral("http://127.0.0.1:9/page")});
    EXPECT_TRUE(handler.completed.isEmpty());
    EXPECT_EQ(pane->View(), nullptr);
    QWidget* frame = pane->GetWidget();
    ASSERT_NE(frame, nullptr);
    const QList<QLabel*> notes = frame->findChildren<QLabel*>();
    ASSERT_EQ(notes.size(), 1);
    EXPECT_TRUE(notes[0]->text().contains(QStringLiteral("web engine")))
        << notes[0]->text().toStdString();

    // Every later address fails the same way, with one note.
    pane->NavigateUrl(QStringLiteral("127.0.0.1:9/second"));
    ASSERT_TRUE(test::WaitUntil([&] { return handler.failed.size() == 2; }, 5000));
    EXPECT_EQ(handler.failed.last(), QStringLiteral("http://127.0.0.1:9/second"));
    EXPECT_EQ(frame->findChildren<QLabel*>().size(), 1);
}

}  // namespace
}  // namespace rideze
