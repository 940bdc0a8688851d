#pragma once

#include <QString>
#include <QStringList>
#include <QUrl>
#include <cstdint>
#include <functional>
#include <memory>

#include "core/WebLink.h"
#include "ui/toolkit/UIControl.h"

// Kept free of QtWidgets and QtWebEngine headers: program entries include this file for
// PrepareWebEngine before any application object exists.
class QWidget;

namespace rideze {

namespace web {
class WebView;
}

// Call once, before the QApplication is constructed, in every program that may show a web
// pane. The engine's sandbox stays on; it cannot run as root, so only a process that runs as
// root anyway (the tests) switches it off. The OpenGL context the engine shares with the
// windows is made when the first pane loads the engine, not at start-up.
void PrepareWebEngine();

// Pages of the deployment's own authorities, those in the PEM file `pemFile`, are shown as if
// the system trusted them: the engine's unknown-authority error is overridden when the chain
// verifies for the page's host and ends at one of them; no other certificate error is. A
// missing or empty file names none. Called on the window thread, normally before the first
// pane loads; a later call replaces the authorities, for the panes already made too.
void TrustPaneCertificateAuthorities(const QString& pemFile);

// What a pane's host answers about how the page is shown, in the classic document-host layout.
struct DocHostUiInfo {
    std::uint32_t cbSize = 20;
    std::uint32_t dwFlags = 0;
    std::uint32_t dwDoubleClick = 0;
};

inline constexpr std::uint32_t kDocHostFlagNo3DBorder = 4;
inline constexpr std::uint32_t kDocHostFlagScrollNo = 8;

class CWebBrowserUI;

// Receives a pane's questions and events. Every operation has a default, so a window
// overrides only what it cares about.
class CWebBrowserEventHandler {
public:
    virtual ~CWebBrowserEventHandler() = default;

    // Asked when the pane's widget is made, before any page is shown, and again when the
    // handler is set later. Fill `info` and return true to have it applied; false keeps the
    // defaults.
    virtual bool GetHostInfo(DocHostUiInfo& info) {
        (void)info;
        return false;
    }
    // A page finished loading at `url` (after redirects).
    virtual void NavigateComplete(CWebBrowserUI* browser, const QString& url) {
        (void)browser;
        (void)url;
    }
    // A load failed (one cut short by the next navigation is not reported).
    virtual void NavigateError(CWebBrowserUI* browser, const QString& url) {
        (void)browser;
        (void)url;
    }
    virtual void TitleChange(CWebBrowserUI* browser, const QString& title) {
        (void)browser;
        (void)title;
    }
};

// A web pane. Its widget is a frame; the engine's view inside is made at the first load, so a
// pane never navigated costs no renderer. The engine is a plugin beside the program
// (rideze-web.so), loaded by the first view a process makes: a process that shows no page
// never maps QtWebEngine. Without the plugin the pane says so in its frame and in the log,
// and reports the load as failed. Navigation asked for before the widget exists is
// remembered and done when it is made.
class CWebBrowserUI : public CControlUI {
public:
    CWebBrowserUI();
    ~CWebBrowserUI() override;

    QString GetClass() const override { return QStringLiteral("WebBrowserUI"); }
    void SetAttribute(const QString& name, const QString& value) override;

    // Loads `address`; one without a scheme is taken as http ("host/x.php" → http://host/x.php).
    // An address the link check refuses (see AddressToUrl) is logged and not loaded; returns
    // whether the pane goes there.
    bool NavigateUrl(const QString& address);
    // The address of the page shown, or the one asked for while it is not loaded yet.
    QString CurrentUrl() const;

    // A home page the link check refuses is logged and dropped.
    void SetHomePage(const QString& address);
    QString GetHomePage() const { return homePage_; }
    // With auto navigation on, the home page is loaded once, when the widget is made.
    void SetAutoNavigation(bool on) { autoNavigate_ = on; }
    bool IsAutoNavigation() const { return autoNavigate_; }

    // The hosts (lower case) the page may move the pane to by itself; a page asking for any
    // other web address, or for a new window, has it opened by the browser opener instead.
    // None by default: the window that owns the pane gives them.
    void SetAllowedHosts(const QStringList& hosts) { allowedHosts_ = hosts; }
    const QStringList& AllowedHosts() const { return allowedHosts_; }
    // What opens an address in the user's browser; default OpenWebLink.
    void SetBrowserOpener(std::function<bool(const QString&)> opener);

    // The handler is not owned; it must outlive the pane or be cleared first.
    void SetWebBrowserEventHandler(CWebBrowserEventHandler* handler);
    CWebBrowserEventHandler* GetWebBrowserEventHandler() const { return handler_; }

    // The host information in force (the handler's answer, or the defaults).
    DocHostUiInfo HostInfo() const { return hostInfo_; }
    // The engine's view widget (a QWebEngineView), or nullptr while none is made (under a
    // navigation recorder, or without the engine plugin, never).
    QWidget* View() const { return viewWidget_; }

    // The URL an address stands for: "about:blank" stays as it is, an empty address is the
    // blank page, the rest goes through the link check (ParseWebLink); an empty URL when
    // refused.
    static QUrl AddressToUrl(const QString& address);

protected:
    QWidget* CreateWidget() override;
    void SyncWidget() override;

private:
    class Host;

    bool EnsureView();
    void ShowEngineMissing();
    void QueryHostInfo();
    void ApplyHostInfo();
    void LoadPending();
    // The page's own wish to go to `url`, decided by the pane's policy. Whether it may load.
    bool AcceptPageRequest(const QUrl& url, PaneRequest request, bool mainFrame);

    QString homePage_;
    bool autoNavigate_ = false;
    bool autoNavigated_ = false;
    CWebBrowserEventHandler* handler_ = nullptr;
    DocHostUiInfo hostInfo_;
    web::WebView* view_ = nullptr;  // goes with its widget
    QWidget* viewWidget_ = nullptr;
    std::unique_ptr<Host> host_;        // the view's questions and events
    bool engineMissing_ = false;        // the plugin could not be loaded: said once
    QUrl url_;                          // last asked for, updated to what the view shows
    bool pending_ = false;              // url_ still to be loaded once the view exists
    bool asked_ = false;                // NavigateUrl has been called
    std::unique_ptr<QObject> context_;  // receiver of the view widget's end
    QStringList allowedHosts_;
    std::function<bool(const QString&)> openInBrowser_;
};

}  // namespace rideze
