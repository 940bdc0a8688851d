#pragma once

#include <QList>
#include <QString>
#include <optional>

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

// Acts on a control as a user would: a button is clicked (an option flips after its click
// notification), a list row is selected. Returns false when no such control exists.
bool Click(CPaintManagerUI& manager, const QString& name);
// Writes a picture of the window to `path` (PNG).
bool GrabWindow(const CWindowWnd& window, const QString& path);

}  // namespace test
}  // namespace rideze
