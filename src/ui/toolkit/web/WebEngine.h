#pragma once

// The seam between a web pane (CWebBrowserUI) and the web engine. The engine lives in a plugin
// of its own (rideze-web.so beside the program), loaded when the first pane makes its view, so
// a process that shows no page never maps QtWebEngine. This header names no QtWebEngine type.

#include <QString>
#include <QUrl>
#include <QtPlugin>

class QWidget;

namespace rideze::web {

// How a page came to ask for an address.
enum class PageRequest {
    OwnLoad,     // the pane's own Load()
    Navigation,  // a link, a form, a script or a redirect of the page
    Reload,
    NewWindow,  // a window the user asked the page to open
};

// The pane's side of a view: its policy and where the view's events go. Called on the window
// thread only.
class WebViewHost {
public:
    virtual ~WebViewHost() = default;

    // Whether the view may go to `url`. The host hands addresses it does not show to the
    // browser, and logs what it refuses.
    virtual bool AcceptRequest(const QUrl& url, PageRequest request, bool mainFrame) = 0;
    // A page tried to open a window without the user asking.
    virtual void PopupBlocked(const QUrl& url) = 0;
    // The certificate of `url` was refused for `why` (the engine's words) and `check` (the
    // deployment's authorities' verdict, empty when none were given); for the log.
    virtual void CertificateRefused(const QUrl& url, const QString& why, const QString& check) = 0;
    virtual void UrlChanged(const QUrl& url) = 0;
    // A load ended; one cut short by the next load is not reported.
    virtual void LoadFinished(const QUrl& url, bool ok) = 0;
    virtual void TitleChanged(const QString& title) = 0;
};

// One view in a pane. Its widget belongs to the parent it was made in; the view goes with it.
class WebView {
public:
    virtual ~WebView() = default;

    virtual QWidget* Widget() = 0;
    virtual void Load(const QUrl& url) = 0;
    virtual void SetScrollBars(bool on) = 0;
    // The host is going: nothing more reaches it, and the page loads nothing more.
    virtual void Detach() = 0;
};

// The plugin's root object.
class WebEngine {
public:
    virtual ~WebEngine() = default;

    // A view inside `parent`, its page on the one off-the-record profile every pane shares,
    // with the sandbox as the process prepared it.
    virtual WebView* CreateView(WebViewHost& host, QWidget* parent) = 0;
    // Pages the engine refuses for an unknown authority alone are taken when their chain
    // verifies for the page's host and is anchored at one of the authorities of the PEM file
    // `pemFile`; every other certificate error is refused. The file's authorities replace
    // those of an earlier call, an empty name drops them. Returns how many the file held.
    virtual int TrustAuthorities(const QString& pemFile) = 0;
};

}  // namespace rideze::web

#define RIDEZE_WEB_ENGINE_IID "net.rideze.WebEngine/2"
Q_DECLARE_INTERFACE(rideze::web::WebEngine, RIDEZE_WEB_ENGINE_IID)
