#pragma once

#include <QList>
#include <QString>
#include <QStringList>
#include <mutex>
#include <optional>
#include <utility>

#include "ui/toolkit/UIDefs.h"

namespace rideze {

class CWindowWnd;
class CPaintManagerUI;
class CControlUI;

namespace test {

// Answers modal windows in tests: the next ShowModal closes at once (after its window has
// initialised) with the queued code, and what the window showed is recorded. Without queued
// answers modal windows run normally.
class ModalResponder {
public:
    struct Seen {
        QString windowClass;
        QString description;  // the window's TestDescription()
        UINT code = 0;
    };

    static void Answer(UINT code);
    static QList<Seen> Seen_();
    static void Reset();
    // Used by ShowModal.
    static std::optional<UINT> TakeAnswer(const CWindowWnd& window);
    // Used by the system message box: with an answer queued, the box is recorded (window
    // class "#system", description "caption|text") instead of shown.
    static bool TakeSystemBox(const QString& caption, const QString& text);
};

// Keeps web panes from loading anything while it exists: every NavigateUrl is recorded as
// (control name, address as given), in order, and no engine view is made, so window tests
// stay fast and off the network. A fixture owns one; only one may exist at a time (a second
// throws std::logic_error).
class WebNavigationRecorder {
public:
    WebNavigationRecorder();
    ~WebNavigationRecorder();
    WebNavigationRecorder(const WebNavigationRecorder&) = delete;
    WebNavigationRecorder& operator=(const WebNavigationRecorder&) = delete;

    // The recorder in force, or nullptr. Used by the web pane.
    static WebNavigationRecorder* Active();
    void Record(const QString& controlName, const QString& address);

    QStringList Navigations(const QString& controlName) const;
    QList<std::pair<QString, QString>> All() const;
    void Clear();

private:
    mutable std::mutex mutex_;
    QList<std::pair<QString, QString>> seen_;
};

// Acts on a control as a user would: a button is clicked (an option flips after its click
// notification), a list row is selected. Returns false when no such control exists.
bool Click(CPaintManagerUI& manager, const QString& name);
// Writes a picture of the window to `path` (PNG).
bool GrabWindow(const CWindowWnd& window, const QString& path);

}  // namespace test
}  // namespace rideze
