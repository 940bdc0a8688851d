#pragma once

#include <QString>
#include <QStringList>
#include <functional>
#include <mutex>

#include "platform/ExternalWindow.h"

namespace rideze {

// A stand-in for an external client's connection window, laid out as the IPsec engine expects
// it: a top-level window (class `className`) whose first child's first child is followed by a
// pane holding a "RICHEDIT" log, the connect "Button" and, after it, a second "Button" that
// closes the program. The test plays the program: it opens and closes the window and sets the
// connect button's caption and the log's text; clicks and minimise requests are recorded, and
// a click can run a reaction of the test's (outside the fake's lock, so it may change the
// window). Thread-safe.
class FakeExternalWindow final : public ExternalWindow {
public:
    static constexpr ExternalWindowId kTop = 1;
    static constexpr ExternalWindowId kFrame = 2;
    static constexpr ExternalWindowId kToolbar = 3;
    static constexpr ExternalWindowId kPane = 4;
    static constexpr ExternalWindowId kLog = 5;
    static constexpr ExternalWindowId kConnectButton = 6;
    static constexpr ExternalWindowId kCloseButton = 7;
    using Reaction = std::function<void(FakeExternalWindow&)>;

    explicit FakeExternalWindow(QString className = QStringLiteral("SHREWSOFT_CON"));

    // The window exists from Open until Close (closed at first). Closing keeps the texts.
    void Open();
    void Close();
    bool IsOpen() const;
    void SetCaption(const QString& caption);
    void SetLog(const QString& log);
    void AppendLog(const QString& text);
    // Run after each click on the connect button / the second button. The second button's
    // default reaction closes the window.
    void OnConnectClick(Reaction reaction);
    void OnCloseClick(Reaction reaction);

    // The clicks the program saw, in order: "click connect", "click close".
    QStringList Events() const;
    // How often it was asked to minimise itself.
    int Minimises() const;
    // How often the log was read: lets a test wait for the reader's next passes.
    int LogReads() const;

    ExternalWindowId FindTopLevel(const QString& className) override;
    ExternalWindowId FirstChild(ExternalWindowId parent) override;
    ExternalWindowId NextSibling(ExternalWindowId window) override;
    ExternalWindowId FindChild(ExternalWindowId parent, const QString& className) override;
    QString Text(ExternalWindowId window, int maxChars) override;
    bool Click(ExternalWindowId button) override;
    bool Minimise(ExternalWindowId window) override;

private:
    bool ExistsLocked(ExternalWindowId window) const;

    const QString className_;
    mutable std::mutex mutex_;
    bool open_ = false;
    QString caption_;
    QString log_;
    Reaction onConnect_;
    Reaction onClose_;
    QStringList events_;
    int logReads_ = 0;
    int minimises_ = 0;
};

}  // namespace rideze
