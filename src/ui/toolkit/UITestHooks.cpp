/*
 * Test hooks in one place. Modal windows and system boxes take queued answer codes from one
 * mutex-guarded queue, and each answer taken is logged to the "seen" list. WebNavigationRecorder
 * claims a single atomic slot, which the web pane reads through Active(). Click picks its action
 * by the control's type. GrabWindow saves a PNG.
 */
#include "ui/toolkit/UITestHooks.h"

#include <QPixmap>
#include <QWidget>
#include <atomic>
#include <mutex>
#include <stdexcept>

#include "ui/toolkit/UIControl.h"
#include "ui/toolkit/UIList.h"
#include "ui/toolkit/UIManager.h"
#include "ui/toolkit/UIWindow.h"

namespace rideze::test {

namespace {
struct ResponderState {
    std::mutex mutex;
    QList<UINT> answers;
    QList<ModalResponder::Seen> seen;
};
ResponderState& state() {
    // A function-local static is made on first use, and C++ makes that first construction
    // thread-safe.
    static ResponderState s;
    return s;
}
}  // namespace

// Answers are taken first in, first out: Answer(1) then Answer(2) gives the next modal window 1
// and the one after it 2.
void ModalResponder::Answer(UINT code) {
    std::lock_guard lock(state().mutex);
    state().answers.append(code);
}

QList<ModalResponder::Seen> ModalResponder::Seen_() {
    std::lock_guard lock(state().mutex);
    return state().seen;
}

void ModalResponder::Reset() {
    std::lock_guard lock(state().mutex);
    state().answers.clear();
    state().seen.clear();
}

std::optional<UINT> ModalResponder::TakeAnswer(const CWindowWnd& window) {
    std::lock_guard lock(state().mutex);
    if (state().answers.isEmpty()) {
        return std::nullopt;
    }
    const UINT code = state().answers.takeFirst();
    // A window is recorded only when an answer was taken for it. Windows that run normally leave
    // no trace.
    state().seen.append({window.GetWindowClassName(), window.TestDescription(), code});
    return code;
}

// This shares the queue with TakeAnswer, so modal windows and system boxes use up answers in the
// order they come.
bool ModalResponder::TakeSystemBox(const QString& caption, const QString& text) {
    std::lock_guard lock(state().mutex);
    if (state().answers.isEmpty()) {
        return false;
    }
    const UINT code = state().answers.takeFirst();
    // A caption "Error" with the text "Disk full" is recorded as "Error|Disk full".
    state().seen.append({QStringLiteral("#system"), caption + u'|' + text, code});
    return true;
}

namespace {
std::atomic<WebNavigationRecorder*> activeRecorder{nullptr};
}  // namespace

WebNavigationRecorder::WebNavigationRecorder() {
    WebNavigationRecorder* none = nullptr;
    // The empty check and the claim happen as one atomic step, so of two recorders made at once,
    // one throws.
    if (!activeRecorder.compare_exchange_strong(none, this)) {
        qCritical("WebNavigationRecorder: another recorder is still active");
        throw std::logic_error("a WebNavigationRecorder is already active");
    }
}

WebNavigationRecorder::~WebNavigationRecorder() {
    WebNavigationRecorder* self = this;
    // This clears the slot only if it still holds this recorder.
    activeRecorder.compare_exchange_strong(self, nullptr);
}

WebNavigationRecorder* WebNavigationRecorder::Active() {
    return activeRecorder.load();
}

void WebNavigationRecorder::Record(const QString& controlName, const QString& address) {
    std::lock_guard lock(mutex_);
    seen_.append({controlName, address});
}

QStringList WebNavigationRecorder::Navigations(const QString& controlName) const {
    std::lock_guard lock(mutex_);
    QStringList out;
    for (const auto& [name, address] : seen_) {
        if (name == controlName) {
            out.append(address);
        }
    }
    return out;
}

QList<std::pair<QString, QString>> WebNavigationRecorder::All() const {
    std::lock_guard lock(mutex_);
    return seen_;
}

void WebNavigationRecorder::Clear() {
    std::lock_guard lock(mutex_);
    seen_.clear();
}

bool Click(CPaintManagerUI& manager, const QString& name) {
    CControlUI* control = manager.FindControl(name);
    if (control == nullptr) {
        return false;
    }
    // Buttons are checked before list rows. A control that is neither only gets a "click"
    // notification.
    if (auto* button = dynamic_cast<CButtonUI*>(control)) {
        button->Activate();
        return true;
    }
    if (auto* row = dynamic_cast<CListContainerElementUI*>(control)) {
        // The press and the release at the same point go through the row's own mouse handling, as
        // a user's click would.
        row->OnMousePress(QPoint(1, 1));
        row->OnMouseRelease(QPoint(1, 1), true);
        return true;
    }
    // A control that was found still returns true here, even if nothing handles the notification.
    manager.SendNotify(control, QStringLiteral("click"));
    return true;
}

bool GrabWindow(const CWindowWnd& window, const QString& path) {
    QWidget* w = window.GetHWND();
    // Returns false when the window has no widget or the PNG cannot be written.
    return w != nullptr && w->grab().save(path, "PNG");
}

}  // namespace rideze::test
