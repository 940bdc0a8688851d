#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QImage>
#include <QSet>
#include <QThread>
#include <atomic>
#include <functional>

#include "UpdateTestSupport.h"
#include "core/Language.h"
#include "core/Workspace.h"
#include "support/AppFixture.h"
#include "support/GuiWait.h"
#include "ui/toolkit/SkinArchive.h"
#include "ui/toolkit/UITestHooks.h"
#include "ui/update/UpdateWindow.h"

namespace rideze {
namespace {

using namespace test;  // the version file builders and the fake downloads

void Settle() {
    for (int i = 0; i < 5; ++i) {
        QApplication::processEvents();
    }
}

class UpdateWindowTest : public AppFixture {
protected:
    UpdateWindowTest() {
        Skin().Open(QStringLiteral(RIDEZE_SKIN_SOURCE_DIR));
        WriteLanguage("eng",
                      "str_checking=Checking for updates\nmsg_need_update=Update needed\n"
                      "msg_checkupdate_err=Check failed\nmsg_title=Notice\nok=OK\n"
                      "update_tip=Update\nupdate_now=Update now\n");
        SelectLanguage("eng");
        LoadLanguageTable();
        ModalResponder::Reset();
    }
    ~UpdateWindowTest() override {
        *gate = true;
        // A window that handed over has closed itself (and its check had ended).
        if (window != nullptr && !handedOver) {
            // A dispatcher that fires while we wait must not block on an unanswered box.
            ModalResponder::Answer(1);
            // The check thread must be done before the fixture takes the workspace away.
            EXPECT_TRUE(WaitUntil([this] { return IsFinalUpdateState(state()); }, 10000));
            if (!handedOver) {
                window->Close(0);
            }
        }
        Settle();
        ModalResponder::Reset();
    }

    // Opens the window; its downloads wait while `gate` is closed.
    void Open() {
        UpdateWindow::Hooks hooks;
        hooks.download = [gate = gate, inner = server.AsDownloader()](const QString& url,
                                                                      const QString& path) {
            while (!gate->load()) {
                QThread::msleep(5);
            }
            return inner(url, path);
        };
        hooks.startUpdater = [this](const QString& code) {
            started.append(code);
            return true;
        };
        // The window closes itself after the hand-over: its state is read while it is there.
        hooks.openLogin = [this] {
            handedOver = true;
            stateAtHandOver = state();
        };
        hooks.quit = [this] { ++quits; };
        window = new UpdateWindow(context, hooks);
        stateOf = [w = window] { return w->UpdateState(); };
        window->Open("rideze");
        Settle();
    }
    int state() { return stateOf(); }
    void WriteLocal(const Entries& update = {}) {
        dir.Write("config/version.ini", LocalFile(update));
    }
    // Runs the dispatcher now instead of waiting for the 2 s timer.
    void Dispatch() { window->SendMessage(WM_TIMER, UpdateWindow::kDispatchTimer); }
    int VisibleFrames() {
        int visible = 0;
        for (int i = 1; i <= 6; ++i) {
            CControlUI* c = window->Find(QStringLiteral("foreimg") + QString::number(i));
            EXPECT_NE(c, nullptr) << i;
            visible += c != nullptr && c->IsVisible() ? 1 : 0;
        }
        return visible;
    }

    FakeDownloads server;
    UpdateWindow* window = nullptr;
    std::function<int()> stateOf;
    QStringList started;
    bool handedOver = false;
    int stateAtHandOver = -1;
    int quits = 0;
    // Shared with the check thread, which may still wait on it when a test fails.
    std::shared_ptr<std::atomic<bool>> gate = std::make_shared<std::atomic<bool>>(true);
};

TEST_F(UpdateWindowTest, ShowsTheCheckingTextAndTurnsTheSpinner) {
    WriteLocal();
    *gate = false;  // still checking while the test looks
    Open();
    EXPECT_EQ(window->GetWindowClassName(), "UpdateFrame");
    EXPECT_EQ(window->GetWindowRect().size(), QSize(800, 572));
    EXPECT_EQ(window->Find("status")->GetText(), "Checking for updates");
    QSet<int> seen;
    EXPECT_TRUE(WaitUntil(
        [&] {
            EXPECT_EQ(VisibleFrames(), 1);
            seen.insert(window->ShownFrame());
            return seen.size() >= 3;
        },
        3000))
        << "frames seen: " << seen.size();

    const QString png = dir.File("update.png");
    ASSERT_TRUE(GrabWindow(*window, png));
    const QImage picture(png);
    EXPECT_EQ(picture.size(), QSize(800, 572));
}

TEST_F(UpdateWindowTest, FailedCheckShowsTheErrorOnTheTimerThenHandsOver) {
    // No version file anywhere: the check fails, and the real 2 s timer acts on it.
    ModalResponder::Answer(1);
    Open();
    ASSERT_TRUE(WaitUntil([this] { return handedOver; }, 6000));
    EXPECT_EQ(stateAtHandOver, kUpdateFailed);
    const auto boxes = ModalResponder::Seen_();
    ASSERT_EQ(boxes.size(), 1);
    EXPECT_EQ(boxes[0].description, "ok|Check failed");
    EXPECT_TRUE(started.isEmpty());
    EXPECT_FALSE(QFile::exists(dir.File("state/update.ini")));
}

TEST_F(UpdateWindowTest, DispatcherWaitsForAFinalState) {
    WriteLocal();
    server.Serve(kVersionUrl, RemoteFile({}));
    *gate = false;
    Open();
    Dispatch();
    Settle();
    EXPECT_FALSE(handedOver);
    EXPECT_FALSE(window->AnimationStopped());
    *gate = true;
    ASSERT_TRUE(WaitUntil([this] { return state() == kUpdateDone; }, 5000));
    Dispatch();
    EXPECT_TRUE(handedOver);
    EXPECT_TRUE(ModalResponder::Seen_().isEmpty()) << "no box when nothing was wrong";
    EXPECT_EQ(quits, 0);
}

TEST_F(UpdateWindowTest, UpdateNeededAsksAndStartsTheUpdaterOnlyWhenAccepted) {
    const struct {
        UINT answer;
        bool starts;
    } cases[] = {{1, true}, {2, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.answer);
        started.clear();
        quits = 0;
        WriteLocal({{"rideze.exe", "1"}});
        server.Serve(kVersionUrl, RemoteFile({{"rideze.exe", "2"}}));
        ModalResponder::Reset();
        ModalResponder::Answer(c.answer);
        Open();
        ASSERT_TRUE(WaitUntil([this] { return state() == kUpdateNeedsUpdater; }, 5000));
        Dispatch();
        const auto boxes = ModalResponder::Seen_();
        ASSERT_EQ(boxes.size(), 1);
        EXPECT_EQ(boxes[0].description, "update_now|Update needed");
        EXPECT_EQ(started, c.starts ? QStringList{"eng"} : QStringList{});
        EXPECT_EQ(quits, 1) << "the client ends either way";
        EXPECT_FALSE(handedOver);
        EXPECT_TRUE(window->AnimationStopped());
        EXPECT_TRUE(QFile::exists(dir.File("state/update.ini")));
        window->Close(0);
        Settle();
        window = nullptr;
    }
}

TEST_F(UpdateWindowTest, StartsTheUpdaterProgramWithASafeLanguageCode) {
    const QString out = dir.File("args.txt");
    dir.Write("rideze-update", "#!/bin/sh\nprintf '%s|' \"$@\" > '" + out.toUtf8() + ".tmp'\nmv '" +
                                   out.toUtf8() + ".tmp' '" + out.toUtf8() + "'\n");
    QFile::setPermissions(dir.File("rideze-update"), QFile::ReadOwner | QFile::ExeOwner);
    const struct {
        const char* code;
        const char* passed;
    } cases[] = {{"cht", "cht|"}, {"eng", "eng|"}, {"x; rm -rf /", "eng|"}, {"", "eng|"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        QFile::remove(out);
        ASSERT_TRUE(StartUpdaterProgram(QString::fromUtf8(c.code)));
        ASSERT_TRUE(WaitUntil([&] { return QFile::exists(out); }, 5000));
        EXPECT_EQ(dir.Read("args.txt"), c.passed);
    }
    QFile::remove(dir.File("rideze-update"));
    EXPECT_FALSE(StartUpdaterProgram("eng")) << "a missing program is reported";
}

}  // namespace
}  // namespace rideze
