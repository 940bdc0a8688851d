#pragma once

#include <QString>
#include <cstdint>

namespace rideze {

// Another program's windows, reached the way a client with no programming interface reaches
// them: find a top-level window by its class, walk to a control by position, read a control's
// text, click a button, minimise a window. Linux has no program the client drives this way, so
// its implementation (NoExternalWindows) finds nothing; tests steer a fake one.

// A window or control; 0 is none. Every call accepts 0 and then does nothing.
using ExternalWindowId = std::uint64_t;

// Thread-safe: several workers may drive the same window at once.
class ExternalWindow {
public:
    virtual ~ExternalWindow() = default;

    // The first top-level window of `className`, or 0.
    virtual ExternalWindowId FindTopLevel(const QString& className) = 0;
    // The first child of `parent`, or 0.
    virtual ExternalWindowId FirstChild(ExternalWindowId parent) = 0;
    // The window after `window` among its parent's children, or 0.
    virtual ExternalWindowId NextSibling(ExternalWindowId window) = 0;
    // The first child of `parent` whose class is `className`, or 0.
    virtual ExternalWindowId FindChild(ExternalWindowId parent, const QString& className) = 0;
    // The text (caption, or content of an edit control), at most `maxChars` characters of it
    // from its start; empty for 0 or a window that is gone.
    virtual QString Text(ExternalWindowId window, int maxChars) = 0;
    // Clicks a button as its owner would see a click. False when there is no such window.
    virtual bool Click(ExternalWindowId button) = 0;
    // Asks a top-level window to minimise itself. False when there is no such window.
    virtual bool Minimise(ExternalWindowId window) = 0;
};

// The Linux implementation: there is no such window.
class NoExternalWindows final : public ExternalWindow {
public:
    ExternalWindowId FindTopLevel(const QString&) override { return 0; }
    ExternalWindowId FirstChild(ExternalWindowId) override { return 0; }
    ExternalWindowId NextSibling(ExternalWindowId) override { return 0; }
    ExternalWindowId FindChild(ExternalWindowId, const QString&) override { return 0; }
    QString Text(ExternalWindowId, int) override { return {}; }
    bool Click(ExternalWindowId) override { return false; }
    bool Minimise(ExternalWindowId) override { return false; }
};

}  // namespace rideze
