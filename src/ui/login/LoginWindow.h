#pragma once

#include <QString>
#include <QStringView>
#include <functional>

#include "core/AppContext.h"
#include "core/DesktopLaunch.h"
#include "core/Login.h"
#include "ui/base/WindowBase.h"

namespace rideze {

class MainWindow;

// The language key of the message for an account text `user` and a password `password` as
// typed, or an empty text when both may be sent: not empty, letters and digits only, more
// than three characters each. An empty field is named before any other rule.
QString LoginInputError(const QString& user, const QString& password);

// The window in which the user logs in. It starts the login worker and polls its status every
// 200 ms (native timer 1030); on success it opens the main window and closes itself, and its
// close button ends the client.
//
// Threads: the worker reaches the window only through the shared login results and a posted
// call that sets the "tips" text, so it may outlive the window.
class LoginWindow : public WindowBase {
public:
    static constexpr UINT kStatusTimer = 1030;
    static constexpr UINT kStatusPeriodMs = 200;

    // What the window reaches beyond itself; tests replace them.
    struct Hooks {
        // Runs the login exchange off the window thread; default: RunLogin on a worker that
        // writes the context's login results.
        std::function<void(LoginUi ui, LoginRequest request)> startLogin;
        // Opens a checked web address in the user's browser; default OpenWebLink.
        std::function<OpenResult(const QString&)> openUrl;
        std::function<void()> quit;  // ends the message loop; default: a queued application exit
        // Makes the main window for the login answer and the site address; the login window
        // creates, places and shows it. Default: a MainWindow of the same context with its own
        // defaults.
        std::function<MainWindow*(const QString& answer, const QString& site)> makeMain;
    };

    // `context` must outlive the window.
    explicit LoginWindow(AppContext& context);
    LoginWindow(AppContext& context, Hooks hooks);

    // Creates the window as the update window hands over: no parent, 800 × 572, centred and
    // shown.
    void Open();

    LRESULT HandleMessage(UINT msg, WPARAM wParam, LPARAM lParam) override;
    void Notify(TNotifyUI& msg) override;

    // The service's web site: the built-in one, or the version file's once the window is up.
    QString Site() const { return site_; }
    // The registration and lost-password pages of Site().
    QString RegisterUrl() const;
    QString LostPasswordUrl() const;

protected:
    bool IsClientClass(const QString& controlClass) const override;

private:
    void Init();
    void ReadSite();
    // Opens `link` through openUrl when the link check passes it; says so when it cannot.
    void OpenLink(const QString& link, QStringView what);
    void OnClick(const QString& sender);
    void OptionClicked(const QString& sender);
    void StartLogin();
    void PollStatus();
    void HandOver();
    // Shows `text` in "tips", in the error colour when `error`.
    void ShowTip(const QString& text, bool error);
    void SetText(const QString& name, const QString& text);
    bool IsSelected(const QString& name) const;
    void Select(const QString& name, bool selected);
    void EnableLogin(bool enabled);
    void ShowPlaceholderLook();

    AppContext& context_;
    Hooks hooks_;
    QString site_;
    bool hintShown_ = false;
    bool handedOver_ = false;
};

// Opens the login window after the update window has finished (nothing to update, files
// fetched, or the check failed). Runs on the window thread; the update window is already
// closing when it is called. `context` must outlive the window.
void OpenLoginWindow(AppContext& context);

}  // namespace rideze
