/*
 * Simulates an external program's window as a fixed tree of seven ids that exists only while open_
 * is set. FirstChild, NextSibling and FindChild walk it from the top window to its frame and
 * toolbar, then from the toolbar to the pane, whose children are the log and the two buttons.
 * Every member reads or writes state under the single mutex_. Click is the one exception: it
 * copies the test's reaction under the lock and runs it afterwards. Texts are stored and returned
 * as fresh copies.
 */
#include "platform/fake/FakeExternalWindow.h"

#include <algorithm>
#include <utility>

namespace rideze {

FakeExternalWindow::FakeExternalWindow(QString className)
    : className_(std::move(className)), onClose_([](FakeExternalWindow& w) { w.Close(); }) {}

void FakeExternalWindow::Open() {
    std::lock_guard lock(mutex_);
    open_ = true;
}

void FakeExternalWindow::Close() {
    std::lock_guard lock(mutex_);
    open_ = false;
}

bool FakeExternalWindow::IsOpen() const {
    std::lock_guard lock(mutex_);
    return open_;
}

void FakeExternalWindow::SetCaption(const QString& caption) {
    std::lock_guard lock(mutex_);
    // Building the string from its raw characters gives the stored caption a buffer of its own,
    // never shared with the caller's string.
    caption_ = QString(caption.constData(), caption.size());
}

void FakeExternalWindow::SetLog(const QString& log) {
    std::lock_guard lock(mutex_);
    log_ = QString(log.constData(), log.size());
}

void FakeExternalWindow::AppendLog(const QString& text) {
    std::lock_guard lock(mutex_);
    log_.append(text);
}

void FakeExternalWindow::OnConnectClick(Reaction reaction) {
    std::lock_guard lock(mutex_);
    onConnect_ = std::move(reaction);
}

void FakeExternalWindow::OnCloseClick(Reaction reaction) {
    std::lock_guard lock(mutex_);
    onClose_ = std::move(reaction);
}

QStringList FakeExternalWindow::Events() const {
    std::lock_guard lock(mutex_);
    QStringList out;
    for (const QString& e : events_) {
        // Each event is copied in the same way, so the returned list shares no data with events_.
        out.append(QString(e.constData(), e.size()));
    }
    return out;
}

int FakeExternalWindow::Minimises() const {
    std::lock_guard lock(mutex_);
    return minimises_;
}

int FakeExternalWindow::LogReads() const {
    std::lock_guard lock(mutex_);
    return logReads_;
}

// The caller must hold mutex_. While open, only ids kTop to kCloseButton (1 to 7) exist; 0 and any
// other id never do. Once closed, no id exists.
bool FakeExternalWindow::ExistsLocked(ExternalWindowId window) const {
    return open_ && window >= kTop && window <= kCloseButton;
}

ExternalWindowId FakeExternalWindow::FindTopLevel(const QString& className) {
    std::lock_guard lock(mutex_);
    // The class name must match exactly, and a closed window is never found.
    return open_ && className == className_ ? kTop : 0;
}

ExternalWindowId FakeExternalWindow::FirstChild(ExternalWindowId parent) {
    std::lock_guard lock(mutex_);
    if (!ExistsLocked(parent)) {
        return 0;
    }
    // Only the top window, the frame and the pane have children. For example,
    // FirstChild(FirstChild(kTop)) gives kToolbar, whose own FirstChild is 0.
    switch (parent) {
        case kTop:
            return kFrame;
        case kFrame:
            return kToolbar;
        case kPane:
            return kLog;
        default:
            return 0;
    }
}

ExternalWindowId FakeExternalWindow::NextSibling(ExternalWindowId window) {
    std::lock_guard lock(mutex_);
    if (!ExistsLocked(window)) {
        return 0;
    }
    // The sibling chains are toolbar to pane, and log to connect button to close button. The close
    // button ends its chain, and every other id has no sibling.
    switch (window) {
        case kToolbar:
            return kPane;
        case kLog:
            return kConnectButton;
        case kConnectButton:
            return kCloseButton;
        default:
            return 0;
    }
}

ExternalWindowId FakeExternalWindow::FindChild(ExternalWindowId parent, const QString& className) {
    std::lock_guard lock(mutex_);
    // Only the pane is searched. "Button" always yields the connect button, so the close button is
    // reachable only through NextSibling from the connect button.
    if (!ExistsLocked(parent) || parent != kPane) {
        return 0;
    }
    if (className == QLatin1String("RICHEDIT")) {
        return kLog;
    }
    if (className == QLatin1String("Button")) {
        return kConnectButton;
    }
    return 0;
}

QString FakeExternalWindow::Text(ExternalWindowId window, int maxChars) {
    std::lock_guard lock(mutex_);
    // Reads are counted before the existence check, so a read of the log while the window is
    // closed still counts.
    if (window == kLog) {
        ++logReads_;
    }
    if (!ExistsLocked(window) || maxChars <= 0) {
        return {};
    }
    // A copy of its own, never shared with the texts a test may replace meanwhile.
    const auto prefix = [maxChars](const QString& text) {
        // Keeps at most maxChars characters: a log "abcdef" read with maxChars 3 gives "abc".
        return QString(text.constData(), std::min<qsizetype>(text.size(), maxChars));
    };
    switch (window) {
        case kLog:
            return prefix(log_);
        case kConnectButton:
            return prefix(caption_);
        case kCloseButton:
            return prefix(QStringLiteral("Close"));
        default:
            return {};
    }
}

bool FakeExternalWindow::Click(ExternalWindowId button) {
    Reaction reaction;
    {
        std::lock_guard lock(mutex_);
        // Only the two buttons can be clicked; any other id, or a closed window, returns false and
        // records no event.
        if (!ExistsLocked(button) || (button != kConnectButton && button != kCloseButton)) {
            return false;
        }
        const bool connect = button == kConnectButton;
        events_.append(connect ? QStringLiteral("click connect") : QStringLiteral("click close"));
        // The reaction is copied here and run after the lock is released, because a reaction may
        // call Close or SetLog, which lock the non-recursive mutex_ again.
        reaction = connect ? onConnect_ : onClose_;
    }
    if (reaction) {
        reaction(*this);
    }
    return true;
}

bool FakeExternalWindow::Minimise(ExternalWindowId window) {
    std::lock_guard lock(mutex_);
    // Only the top window can be minimised, and only while open; each success adds one to the
    // count.
    if (!ExistsLocked(window) || window != kTop) {
        return false;
    }
    ++minimises_;
    return true;
}

}  // namespace rideze
