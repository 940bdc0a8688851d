/*
 * Runs the start-up version check behind a spinner and then routes the client onward. The
 * constructor fills every hook left empty with its default. The "windowinit" notification calls
 * Start, which starts the native dispatch timer, the toolkit frame timer and two worker threads.
 * Those threads write only to the shared atomic record. Dispatch polls that record until the check
 * ends, then either offers the external updater and quits, or hands over to the login window.
 * StartUpdaterProgram checks the language code before spawning the updater.
 */
#include "ui/update/UpdateWindow.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <chrono>
#include <thread>

#include "core/Language.h"
#include "core/Log.h"
#include "core/Workspace.h"
#include "platform/Process.h"
#include "platform/Worker.h"
#include "ui/common/MessageBox.h"
#include "ui/login/LoginWindow.h"

namespace rideze {

namespace {

// Accepts 1 to 16 characters, each an ASCII letter or digit, "_" or "-": "pt-BR" passes, while ""
// and "fr;rm" fail.
bool IsLanguageCode(const QString& code) {
    if (code.isEmpty() || code.size() > 16) {
        return false;
    }
    for (const QChar c : code) {
        if (!(c.isLetterOrNumber() && c.unicode() < 0x80) && c != u'_' && c != u'-') {
            return false;
        }
    }
    return true;
}

}  // namespace

bool StartUpdaterProgram(const QString& languageCode) {
    QString code = languageCode;
    if (!IsLanguageCode(code)) {
        WriteLog(QStringLiteral("refused the language code for the updater; using eng"));
        code = QStringLiteral("eng");
    }
    SpawnRequest request;
    request.program = AppDir() + QString::fromLatin1(kUpdaterProgram);
    request.arguments = {code};
    request.workingDir = AppDir();
    int error = 0;
    // A null result means the spawn failed, and `error` holds the reason to log.
    if (SpawnProcess(request, &error) == nullptr) {
        WriteLog(QStringLiteral("cannot start ") + request.program + QStringLiteral(": errno ") +
                 QString::number(error));
        return false;
    }
    return true;
}

UpdateWindow::UpdateWindow(AppContext& context) : UpdateWindow(context, Hooks{}) {}

UpdateWindow::UpdateWindow(AppContext& context, Hooks hooks)
    : WindowBase(QStringLiteral("UpdateFrame"), QStringLiteral("update.xml"), Kind::Framed),
      context_(context),
      hooks_(std::move(hooks)),
      shared_(std::make_shared<Shared>()) {
    // Tests pass only the hooks they replace; each empty member falls back to its default here,
    // and an empty stateDir marks the paths as unset.
    if (!hooks_.download) {
        hooks_.download = HttpDownloader(context_.http);
    }
    if (!hooks_.startUpdater) {
        hooks_.startUpdater = StartUpdaterProgram;
    }
    if (!hooks_.openLogin) {
        // Captures the context by reference, which relies on the context outliving the window.
        hooks_.openLogin = [&context = context_] { OpenLoginWindow(context); };
    }
    if (!hooks_.quit) {
        hooks_.quit = [] { CPaintManagerUI::PostQuit(0); };
    }
    if (hooks_.paths.stateDir.isEmpty()) {
        hooks_.paths = VersionCheck::Paths::Current();
    }
}

void UpdateWindow::Open(const QString& title) {
    Create(nullptr, title, UI_WNDSTYLE_FRAME, 0, 0, 0, 800, 572);
    CenterWindow();
    ShowWindow(true, true);
}

LRESULT UpdateWindow::HandleMessage(UINT msg, WPARAM wParam, LPARAM lParam) {
    // Only the dispatch timer is handled here; the frame timer is a toolkit timer and arrives
    // through Notify.
    if (msg == WM_TIMER && wParam == kDispatchTimer) {
        Dispatch();
        return 0;
    }
    if (msg == WM_DESTROY) {
        // The spinner thread ends with the window; the check thread finishes on its own.
        StopAnimation();
    }
    return WindowBase::HandleMessage(msg, wParam, lParam);
}

void UpdateWindow::Notify(TNotifyUI& msg) {
    if (msg.sType == QLatin1String("windowinit")) {
        Start();
    } else if (msg.sType == QLatin1String("timer") && msg.wParam == kFrameTimer) {
        ShowFrame(shared_->frame.load());
    }
}

void UpdateWindow::Start() {
    // Guards against a repeated "windowinit" starting a second pair of threads.
    if (started_) {
        return;
    }
    started_ = true;
    if (CControlUI* status = Find(QStringLiteral("status"))) {
        status->SetText(Lang(QStringLiteral("str_checking")));
    }
    ShowFrame(0);
    SetTimer(kDispatchTimer, kDispatchPeriodMs);
    if (CControlUI* root = pm_.GetRoot()) {
        pm_.SetTimer(root, kFrameTimer, kFramePeriodMs);
    }

    // Each thread holds its own share of the record, so it never reaches into the window.
    StartWorker([shared = shared_] {
        // Advances every 200 ms and wraps (5 becomes 0). The 50 ms sampling in Notify therefore
        // sees each frame about four times, and ShowFrame ignores the repeats.
        int counter = 0;
        while (!shared->stopAnimation.load()) {
            shared->frame.store(counter);
            std::this_thread::sleep_for(std::chrono::milliseconds(kFrameStepMs));
            counter = (counter + 1) % kFrameCount;
        }
    });
    StartWorker([shared = shared_, login = context_.login, download = hooks_.download,
                 paths = hooks_.paths] {
        VersionCheck check(download, paths);
        // Runs on the check thread and writes the addresses through the captured login handle, not
        // through the window.
        check.OnLoginAddresses(
            [&login](const LoginAddresses& addresses) { login->SetAddresses(addresses); });
        // Run leaves its outcome in shared->state, which Dispatch polls on the window thread.
        check.Run(shared->state);
    });
}

void UpdateWindow::ShowFrame(int frame) {
    // shownFrame_ starts at -1, so the first ShowFrame(0) from Start always takes effect.
    if (frame == shownFrame_ || frame < 0 || frame >= kFrameCount) {
        return;
    }
    // Exactly one of the six frames is visible at a time.
    for (int i = 0; i < kFrameCount; ++i) {
        if (CControlUI* image = Find(QStringLiteral("foreimg") + QString::number(i + 1))) {
            image->SetVisible(i == frame);
        }
    }
    shownFrame_ = frame;
}

void UpdateWindow::StopAnimation() {
    shared_->stopAnimation.store(true);
    if (CControlUI* root = pm_.GetRoot()) {
        pm_.KillTimer(root, kFrameTimer);
    }
}

void UpdateWindow::Dispatch() {
    const int state = shared_->state.load();
    // While the check is still running, the timer stays alive and the next tick 2 s later looks
    // again.
    if (!IsFinalUpdateState(state)) {
        return;
    }
    // The state stays final once reached, so any later tick would act on it a second time.
    KillTimer(kDispatchTimer);
    switch (state) {
        case kUpdateNeedsUpdater: {
            const UINT answer = MessageBox::Ask(this, QStringLiteral("update_now"),
                                                Lang(QStringLiteral("msg_need_update")));
            StopAnimation();
            // Only an answer of 1 starts the updater; any other answer just ends the client.
            if (answer == 1) {
                hooks_.startUpdater(CurrentLanguageCode());
            }
            // The client ends whether the update was accepted or not.
            hooks_.quit();
            return;
        }
        case kUpdateFailed:
        case kUpdateNoVersionFile:
            // The failure is shown and waited for, so it can be read before the window goes.
            StopAnimation();
            MessageBox::Ask(this, QStringLiteral("ok"),
                            Lang(QStringLiteral("msg_checkupdate_err")));
            HandOver();
            return;
        default:
            StopAnimation();
            HandOver();
            return;
    }
}

void UpdateWindow::HandOver() {
    // The login window opens before this one is gone (Close is posted), so the program never
    // passes through a moment without a window.
    hooks_.openLogin();
    Close(0);
}

}  // namespace rideze
