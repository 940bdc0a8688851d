/*
 * Drives the running client through a fixed scripted path, from the update check window to
 * exiting, by polling rather than waiting on events. A timer calls Tick every kPollMs, and Tick
 * asks the current step's poll function, which returns Wait until its window or controls reach the
 * expected state and Done to move on. Steps share per-step state (phase, the settle clock, detail)
 * that Tick resets whenever one finishes, plus pass, which tells the connection steps which of the
 * options' protocols they are at. Fail stops the timer and quits every event loop with code 1, and
 * ExitCode later turns the outcome into the process's exit code.
 */
#include "Walkthrough.h"

#include <QDir>
#include <QElapsedTimer>
#include <QProcess>
#include <QStandardPaths>
#include <QTextStream>
#include <QTimer>
#include <algorithm>
#include <functional>
#include <utility>
#include <vector>

#include "core/Connection.h"
#include "core/ConnectionController.h"
#include "core/Language.h"
#include "ui/main/MainWindow.h"
#include "ui/toolkit/UIControl.h"
#include "ui/toolkit/UIList.h"
#include "ui/toolkit/UIManager.h"
#include "ui/toolkit/UITestHooks.h"
#include "ui/toolkit/UIWindow.h"

namespace rideze {

namespace {

// Period of the timer that calls Tick.
constexpr int kPollMs = 100;
// Time a window gets to paint before its picture is taken.
constexpr int kSettleMs = 500;
// The region whose servers are shown: one server there offers OVPN-UDP and IPSEC.
const QString kRegion = QStringLiteral("japopt");
// Upper bound on fping runs within one ping step: the first run and up to four retries.
constexpr int kPingAttempts = 5;

// What a step's poll returns: Wait to be asked again on the next tick, Done to advance to the next
// step.
enum class Poll { Wait, Done };

QTextStream& Out() {
    static QTextStream out(stdout);
    return out;
}

CWindowWnd* VisibleWindow(const QString& className) {
    return CWindowWnd::FindVisibleByClass(className);
}

// A missing control reads as empty text, so callers cannot tell it apart from an empty one.
QString TextOf(CPaintManagerUI& manager, const QString& name) {
    CControlUI* control = manager.FindControl(name);
    return control != nullptr ? control->GetText() : QString();
}

// Counts as enabled only when the control exists, is enabled and is visible.
bool Enabled(CPaintManagerUI& manager, const QString& name) {
    CControlUI* control = manager.FindControl(name);
    return control != nullptr && control->IsEnabled() && control->IsVisible();
}

// The main window as the toolkit knows it, or nullptr while there is none.
MainWindow* FindMainWindow() {
    return dynamic_cast<MainWindow*>(CWindowWnd::FindByClass(QStringLiteral("QexFrame")));
}

}  // namespace

struct Walkthrough::State {
    struct Step {
        QString title;
        std::function<Poll()> poll;
    };

    WalkthroughOptions options;
    std::vector<Step> steps;
    // Index of the step being polled; equals steps.size() once every step has finished.
    std::size_t current = 0;
    QTimer timer;
    // Started by Start and again at each step change; Tick compares it with the step timeout.
    QElapsedTimer stepClock;
    // Per step: when the awaited window was first seen, how far a multi-part step has got,
    // and what the finished step reports.
    QElapsedTimer seen;
    int phase = 0;
    // Which of the options' protocols the connection steps are at.
    int pass = 0;
    QString detail;
    // Incremented for every picture, even when none is saved; with a directory it numbers the
    // files.
    int shots = 0;
    bool finished = false;
    bool failed = false;
    // The ping runs outside the window thread's way: its result is read when it ends.
    std::unique_ptr<QProcess> ping;
    // Runs of fping in the current ping step; reset when a step finishes.
    int pingAttempts = 0;

    // ---- helpers ------------------------------------------------------------------------

    // Waits kSettleMs from the first call of the step on; true once that time is over.
    bool Settled() {
        // Steps call Settled only after their other conditions hold, so the 500 ms run from the
        // first tick on which they all held, and the clock is not restarted if they later stop
        // holding.
        if (!seen.isValid()) {
            seen.start();
        }
        return seen.elapsed() >= kSettleMs;
    }

    void Picture(const CWindowWnd& window, const QString& what) {
        ++shots;
        if (options.screenshotDir.isEmpty()) {
            return;
        }
        // Example: the third picture of the walk, "login-filled", is saved as
        // "03-login-filled.png" in the screenshot directory.
        const QString path =
            QDir(options.screenshotDir)
                .filePath(
                    QStringLiteral("%1-%2.png").arg(shots, 2, 10, QLatin1Char('0')).arg(what));
        if (!test::GrabWindow(window, path)) {
            Out() << "walkthrough: could not save " << path << Qt::endl;
        }
    }

    void Fail(const QString& why) {
        // Only the first failure is reported; a failure after the walk finished is ignored.
        if (failed || finished) {
            return;
        }
        failed = true;
        timer.stop();
        const QString title = current < steps.size() ? steps[current].title : QString();
        Out() << "walkthrough: FAILED at step " << current + 1 << " (" << title << "): " << why
              << Qt::endl;
        // Ends every event loop, a modal window's included.
        CPaintManagerUI::PostQuit(1);
    }

    void Tick() {
        if (failed || finished || current >= steps.size()) {
            return;
        }
        // A message box nobody expected stops the road: say what it said.
        if (CWindowWnd* box = VisibleWindow(QStringLiteral("PopBox"))) {
            Fail(QStringLiteral("a message box appeared: ") + box->TestDescription());
            return;
        }
        Step& step = steps[current];
        // On Done the step is printed with its detail and every per-step field is reset, so the
        // next step starts with phase 0, a fresh settle clock and no ping attempts; the timeout is
        // checked only on ticks where the step did not finish.
        if (step.poll() == Poll::Done) {
            Out() << "step " << current + 1 << ": " << step.title;
            if (!detail.isEmpty()) {
                Out() << ": " << detail;
            }
            Out() << Qt::endl;
            ++current;
            stepClock.start();
            seen.invalidate();
            phase = 0;
            pingAttempts = 0;
            detail.clear();
            return;
        }
        // The seconds come from integer division, so a stepTimeoutMs of 1500 reads "within 1 s";
        // during the latency step the message ends with its "waiting for the latency of row N"
        // detail.
        if (stepClock.elapsed() > options.stepTimeoutMs) {
            Fail(QStringLiteral("nothing happened within %1 s").arg(options.stepTimeoutMs / 1000) +
                 (detail.isEmpty() ? QString() : QStringLiteral(" (") + detail + u')'));
        }
    }

    // ---- the steps ----------------------------------------------------------------------

    Poll UpdateCheckStep() {
        // Waits only for the window to be visible and to have settled.
        CWindowWnd* window = VisibleWindow(QStringLiteral("UpdateFrame"));
        if (window == nullptr || !Settled()) {
            return Poll::Wait;
        }
        Picture(*window, QStringLiteral("update-check"));
        return Poll::Done;
    }

    Poll LoginStep() {
        auto* window = dynamic_cast<WindowBase*>(VisibleWindow(QStringLiteral("LoginFrame")));
        // The window must also offer an enabled login button before its picture is taken.
        if (window == nullptr || !Enabled(window->Manager(), QStringLiteral("login_btn")) ||
            !Settled()) {
            return Poll::Wait;
        }
        Picture(*window, QStringLiteral("login"));
        return Poll::Done;
    }

    Poll LogIn() {
        auto* window = dynamic_cast<WindowBase*>(VisibleWindow(QStringLiteral("LoginFrame")));
        if (window == nullptr) {
            return Poll::Wait;
        }
        CPaintManagerUI& pm = window->Manager();
        // Focuses each field before setting its text; returns false when the named field is
        // missing.
        const auto type = [&pm](const QString& name, const QString& text) {
            CControlUI* edit = pm.FindControl(name);
            if (edit == nullptr) {
                return false;
            }
            pm.SetFocus(edit);
            edit->SetText(text);
            return true;
        };
        if (!type(QStringLiteral("username_edit"), options.user) ||
            !type(QStringLiteral("pwd_edit"), options.password)) {
            Fail(QStringLiteral("the login window has no user or password field"));
            return Poll::Wait;
        }
        Picture(*window, QStringLiteral("login-filled"));
        // Done as soon as the button is clicked; whether the login succeeded is judged by
        // MainWindowShown.
        test::Click(pm, QStringLiteral("login_btn"));
        detail = QStringLiteral("as ") + options.user;
        return Poll::Done;
    }

    Poll MainWindowShown() {
        // A refused login leaves the login window with its reason and the button enabled.
        if (auto* login = dynamic_cast<WindowBase*>(VisibleWindow(QStringLiteral("LoginFrame")))) {
            CPaintManagerUI& pm = login->Manager();
            const QString tip = TextOf(pm, QStringLiteral("tips"));
            if (Enabled(pm, QStringLiteral("login_btn")) && !tip.isEmpty()) {
                Picture(*login, QStringLiteral("login-refused"));
                Fail(QStringLiteral("login refused: ") + tip);
            }
            return Poll::Wait;
        }
        MainWindow* main = FindMainWindow();
        // Requires the main window visible with its rows complete, then the settle time.
        if (main == nullptr || !main->IsVisible() || !main->RowsComplete() || !Settled()) {
            return Poll::Wait;
        }
        Picture(*main, QStringLiteral("main"));
        return Poll::Done;
    }

    // The main window, or nullptr when it is gone (the walk then fails).
    MainWindow* MainOrFail() {
        MainWindow* main = FindMainWindow();
        if (main == nullptr) {
            Fail(QStringLiteral("the main window is gone"));
        }
        return main;
    }

    // The first phase of a step that starts with a click: clicks `name` once it is enabled
    // and moves on. True while that phase lasts (the caller waits for the next turn).
    bool ClickWhenEnabled(CPaintManagerUI& pm, const QString& name) {
        // In phase 0 it returns true both while the control is not yet usable and on the turn it
        // is clicked; from the next turn on, with phase 1, it returns false and the caller goes
        // on.
        if (phase != 0) {
            return false;
        }
        if (Enabled(pm, name)) {
            test::Click(pm, name);
            phase = 1;
        }
        return true;
    }

    static CListUI* ServerList(MainWindow& main) {
        return dynamic_cast<CListUI*>(main.Find(QStringLiteral("serverlist")));
    }

    // Empty when the list, the row or the named cell is missing.
    static QString RowText(MainWindow& main, int row, const QString& name) {
        CListUI* list = ServerList(main);
        CControlUI* element = list != nullptr ? list->GetItemAt(row) : nullptr;
        CControlUI* cell =
            element != nullptr ? main.Manager().FindSubControlByName(element, name) : nullptr;
        return cell != nullptr ? cell->GetText() : QString();
    }

    Poll ChooseServer() {
        MainWindow* main = MainOrFail();
        if (main == nullptr) {
            return Poll::Wait;
        }
        CPaintManagerUI& pm = main->Manager();
        // Phase 0 clicks the region tab once; the rows are read from the next tick on.
        if (phase == 0) {
            if (!test::Click(pm, kRegion)) {
                Fail(QStringLiteral("no region tab ") + kRegion);
                return Poll::Wait;
            }
            phase = 1;
            return Poll::Wait;
        }
        CListUI* list = ServerList(*main);
        if (list == nullptr || !main->RowsComplete() || list->GetCount() == 0) {
            return Poll::Wait;
        }
        for (int row = 0; row < list->GetCount(); ++row) {
            const QString offers = RowText(*main, row, QStringLiteral("conn_type"));
            const bool usable =
                RowText(*main, row, QStringLiteral("serv_allow")).trimmed() != QLatin1String("-1");
            // A row qualifies when its serv_allow cell is not "-1" and its conn_type text contains
            // "name=" for each requested protocol, so OVPN-UDP and IPSEC need both "OVPN-UDP=" and
            // "IPSEC="; with no protocols requested, the first usable row qualifies.
            const bool offersAll = std::all_of(
                options.protocols.begin(), options.protocols.end(),
                [&](const QString& protocol) { return offers.contains(protocol + u'='); });
            if (!usable || !offersAll) {
                continue;
            }
            // The first qualifying row is selected; while curnode does not yet show its name, the
            // next tick scans again and selects the same row.
            list->SelectItem(row, true);
            const QString name = RowText(*main, row, QStringLiteral("serv_name"));
            if (TextOf(pm, QStringLiteral("curnode")) != name) {
                return Poll::Wait;  // the selection is taken on the next turn
            }
            detail = TextOf(pm, kRegion) + QStringLiteral(", ") + name;
            return Poll::Done;
        }
        // Reached only when no row qualifies.
        Fail(QStringLiteral("no server in the region offers ") + options.protocols.join(u' '));
        return Poll::Wait;
    }

    Poll LatencyShown() {
        // Uses FindMainWindow rather than MainOrFail, so a missing main window makes this step
        // wait until its timeout instead of failing at once.
        MainWindow* main = FindMainWindow();
        CListUI* list = main != nullptr ? ServerList(*main) : nullptr;
        if (list == nullptr || list->GetCurSel() < 0) {
            return Poll::Wait;
        }
        const int row = list->GetCurSel();
        const QString delay = RowText(*main, row, QStringLiteral("serv_delay"));
        // Set before the checks so that a timeout names the row being waited for.
        detail = QStringLiteral("waiting for the latency of row %1").arg(row);
        // The test button comes back once every probe has answered or timed out.
        if (delay.isEmpty() || !Enabled(main->Manager(), QStringLiteral("btn_test")) ||
            !Settled()) {
            return Poll::Wait;
        }
        Picture(*main, QStringLiteral("main-latency"));
        detail = RowText(*main, row, QStringLiteral("serv_name")) + u' ' + delay;
        return Poll::Done;
    }

    // value returns an empty string for an index outside the list; Build only ever sets pass to a
    // valid index.
    QString Protocol() const { return options.protocols.value(pass); }

    Poll ChooseProtocol() {
        const QString protocol = Protocol();
        MainWindow* main = MainOrFail();
        if (main == nullptr) {
            return Poll::Wait;
        }
        CPaintManagerUI& pm = main->Manager();
        // Phase 0 clicks the manual protocol radio, phase 1 waits for the chooser window with a
        // row named after the protocol and activates it, and phase 2 waits for the result.
        if (ClickWhenEnabled(pm, QStringLiteral("radio_manual_protocol"))) {
            return Poll::Wait;
        }
        if (phase == 1) {
            auto* chooser = dynamic_cast<WindowBase*>(VisibleWindow(QStringLiteral("MenuWnd")));
            auto* row =
                chooser != nullptr ? dynamic_cast<CContainerUI*>(chooser->Find(protocol)) : nullptr;
            if (row == nullptr || !Settled()) {
                return Poll::Wait;
            }
            Picture(*chooser, QStringLiteral("protocol-chooser"));
            // The row's first child is taken as its button and activated directly rather than
            // clicked.
            auto* button = dynamic_cast<CButtonUI*>(row->GetItemAt(0));
            if (button == nullptr) {
                Fail(QStringLiteral("the chooser's row has no button"));
                return Poll::Wait;
            }
            button->Activate();
            phase = 2;
            return Poll::Wait;
        }
        // The choice arrives as a posted notification.
        if (TextOf(pm, QStringLiteral("curtype")) != Lang(protocol) ||
            VisibleWindow(QStringLiteral("MenuWnd")) != nullptr) {
            return Poll::Wait;
        }
        detail = protocol + QStringLiteral(" (manual)");
        return Poll::Done;
    }

    Poll ChooseRouteMode() {
        MainWindow* main = MainOrFail();
        if (main == nullptr) {
            return Poll::Wait;
        }
        CPaintManagerUI& pm = main->Manager();
        // The controls for kRouteAbroad give the radio to click and the language key of its label,
        // both as Latin-1 text.
        const RouteModeControls controls = RouteModeControlsOf(kRouteAbroad);
        const QString radioName = QString::fromLatin1(controls.radio);
        auto* radio = dynamic_cast<COptionUI*>(pm.FindControl(radioName));
        if (radio == nullptr) {
            Fail(QStringLiteral("no control ") + radioName);
            return Poll::Wait;
        }
        if (phase == 0) {
            if (!radio->IsEnabled()) {
                return Poll::Wait;
            }
            test::Click(pm, radioName);
            phase = 1;
            return Poll::Wait;
        }
        const QString label = Lang(QString::fromLatin1(controls.label));
        // Done once the radio is selected, curmode shows the translated label and the settle time
        // has passed.
        if (!radio->IsSelected() || TextOf(pm, QStringLiteral("curmode")) != label || !Settled()) {
            return Poll::Wait;
        }
        Picture(*main, QStringLiteral("main-ready"));
        detail = QStringLiteral("0 (") + label + u')';
        return Poll::Done;
    }

    Poll Connected() {
        MainWindow* main = MainOrFail();
        if (main == nullptr) {
            return Poll::Wait;
        }
        CPaintManagerUI& pm = main->Manager();
        // The same button starts the connection here and ends it in Disconnected; phase is reset
        // between the steps, so each step clicks it once.
        if (ClickWhenEnabled(pm, QStringLiteral("btn_connect"))) {
            return Poll::Wait;
        }
        const QString shown = TextOf(pm, QStringLiteral("vpnstate"));
        detail = shown;
        const ConnectionState state = main->Controller().State();
        // On any turn after the click, an Idle controller is taken as an attempt that ended;
        // err_lab's text is reported, or the vpnstate text when err_lab is empty.
        if (state == ConnectionState::Idle) {
            // The attempt ended without a tunnel.
            const QString error = TextOf(pm, QStringLiteral("err_lab"));
            Fail(QStringLiteral("the connection failed: ") + (error.isEmpty() ? shown : error));
            return Poll::Wait;
        }
        // Needs both the controller's Connected state and the translated success text.
        if (state != ConnectionState::Connected ||
            shown != Lang(QStringLiteral("str_connect_ok")) || !Settled()) {
            return Poll::Wait;
        }
        Picture(*main, QStringLiteral("main-connected"));
        return Poll::Done;
    }

    Poll PingThroughTunnel() {
        // An empty address lets the step pass without running anything.
        if (options.pingAddress.isEmpty()) {
            detail = QStringLiteral("skipped (no address given)");
            return Poll::Done;
        }
        // A running fping makes the step wait; its result is read on the first tick after it ends.
        if (ping && ping->state() != QProcess::NotRunning) {
            return Poll::Wait;
        }
        if (ping) {
            const QString output = QString::fromLocal8Bit(ping->readAll()).trimmed();
            // Success is a normal exit with code 0, and then the first line of the merged output
            // becomes the detail.
            const bool ok = ping->exitStatus() == QProcess::NormalExit && ping->exitCode() == 0;
            ping.reset();
            if (ok) {
                detail = output.section(u'\n', 0, 0);
                return Poll::Done;
            }
            // With kPingAttempts at 5, the fifth failed run fails the walk with fping's output;
            // earlier failures fall through and start another run.
            if (pingAttempts >= kPingAttempts) {
                Fail(QStringLiteral("no answer from ") + options.pingAddress +
                     QStringLiteral(": ") + output);
                return Poll::Wait;
            }
        }
        // Looked up on the PATH each time a run starts.
        const QString fping = QStandardPaths::findExecutable(QStringLiteral("fping"));
        if (fping.isEmpty()) {
            Fail(QStringLiteral("fping is not installed"));
            return Poll::Wait;
        }
        ++pingAttempts;
        ping = std::make_unique<QProcess>();
        ping->setProcessChannelMode(QProcess::MergedChannels);
        // One probe (-c 1) with a 2000 ms timeout (-t), its stdout and stderr merged.
        ping->start(fping, {QStringLiteral("-c"), QStringLiteral("1"), QStringLiteral("-t"),
                            QStringLiteral("2000"), options.pingAddress});
        return Poll::Wait;
    }

    Poll Disconnected() {
        MainWindow* main = MainOrFail();
        if (main == nullptr) {
            return Poll::Wait;
        }
        CPaintManagerUI& pm = main->Manager();
        if (ClickWhenEnabled(pm, QStringLiteral("btn_connect"))) {
            return Poll::Wait;
        }
        const QString shown = TextOf(pm, QStringLiteral("vpnstate"));
        detail = shown;
        // Done only when the controller is Idle, vpnstate shows the translated user-disconnected
        // text, the connect button is usable again and the settle time has passed.
        if (main->Controller().State() != ConnectionState::Idle ||
            shown != Lang(QStringLiteral("str_user_disconnected")) ||
            !Enabled(pm, QStringLiteral("btn_connect")) || !Settled()) {
            return Poll::Wait;
        }
        Picture(*main, QStringLiteral("main-disconnected"));
        return Poll::Done;
    }

    Poll Exit() {
        MainWindow* main = MainOrFail();
        if (main == nullptr) {
            return Poll::Wait;
        }
        // The question is answered "yes" the moment it shows; the click returns after it.
        test::ModalResponder::Reset();
        // The responder is cleared and set to answer 1 before the click; Seen_ then lists the
        // modal windows it met, and the last must be a PopBox whose description contains the
        // translated exit question.
        test::ModalResponder::Answer(1);
        test::Click(main->Manager(), QStringLiteral("closebtn"));
        const auto seenBoxes = test::ModalResponder::Seen_();
        const QString expected = Lang(QStringLiteral("msg_sure_exit"));
        if (seenBoxes.isEmpty() || seenBoxes.last().windowClass != QLatin1String("PopBox") ||
            !seenBoxes.last().description.contains(expected)) {
            test::ModalResponder::Reset();
            Fail(QStringLiteral("the exit question did not show"));
            return Poll::Wait;
        }
        detail = QStringLiteral("answered \"") + seenBoxes.last().description +
                 QStringLiteral("\" with OK");
        // The only place that sets finished; stopping the timer ends the polling.
        finished = true;
        timer.stop();
        return Poll::Done;
    }

    void Build() {
        // Each step's lambda captures this; State lives behind state_'s unique_ptr, so its address
        // stays fixed while the lambdas exist.
        const auto add = [this](const char* title, Poll (State::*poll)()) {
            steps.push_back({QString::fromLatin1(title), [this, poll] { return (this->*poll)(); }});
        };
        add("update check window", &State::UpdateCheckStep);
        add("login window", &State::LoginStep);
        add("login", &State::LogIn);
        add("main window", &State::MainWindowShown);
        add("region and server", &State::ChooseServer);
        add("latency column", &State::LatencyShown);
        // Example: with two protocols the steps are the six fixed ones, then protocol, route mode,
        // connected, ping and disconnected for the first, then protocol, connected, ping and
        // disconnected for the second, then exit, 16 in all; with none, 7.
        for (int i = 0; i < options.protocols.size(); ++i) {
            // Each step of round i sets pass to i before its poll, so it works on protocols[i];
            // route mode uses add and runs while pass is still 0.
            const auto addPass = [this, i](const char* title, Poll (State::*poll)()) {
                steps.push_back({QString::fromLatin1(title), [this, poll, i] {
                                     pass = i;
                                     return (this->*poll)();
                                 }});
            };
            addPass("protocol", &State::ChooseProtocol);
            if (i == 0) {
                add("route mode", &State::ChooseRouteMode);
            }
            addPass("connected", &State::Connected);
            addPass("ping through the tunnel", &State::PingThroughTunnel);
            addPass("disconnected", &State::Disconnected);
        }
        add("exit", &State::Exit);
    }
};

Walkthrough::Walkthrough(WalkthroughOptions options) : state_(std::make_unique<State>()) {
    state_->options = std::move(options);
    state_->Build();
    state_->timer.setInterval(kPollMs);
    // The timer is a member of State, so the connection ends with it and the captured pointer is
    // never called after State is destroyed.
    QObject::connect(&state_->timer, &QTimer::timeout, [state = state_.get()] { state->Tick(); });
}

Walkthrough::~Walkthrough() = default;

void Walkthrough::Start() {
    // Made before the first picture can be taken.
    if (!state_->options.screenshotDir.isEmpty()) {
        QDir().mkpath(state_->options.screenshotDir);
    }
    Out() << "walkthrough: " << state_->steps.size() << " steps"
          << (state_->options.screenshotDir.isEmpty()
                  ? QString()
                  : QStringLiteral(", pictures in ") + state_->options.screenshotDir)
          << Qt::endl;
    // The first step's timeout counts from here.
    state_->stepClock.start();
    state_->timer.start();
}

// loopCode is returned only after Exit finished the walk; a failure already reported by Fail, or
// any other end, yields 1, the latter printing the step the program stopped before.
int Walkthrough::ExitCode(int loopCode) const {
    if (state_->finished) {
        Out() << "walkthrough: finished" << Qt::endl;
        return loopCode;
    }
    if (!state_->failed) {
        Out() << "walkthrough: FAILED: the program ended before step " << state_->current + 1
              << Qt::endl;
    }
    return 1;
}

}  // namespace rideze
