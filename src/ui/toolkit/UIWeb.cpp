#include "ui/toolkit/UIWeb.h"

#include <unistd.h>

#include <QCoreApplication>
#include <QFileInfo>
#include <QFrame>
#include <QLabel>
#include <QOpenGLContext>
#include <QPluginLoader>
#include <QSurfaceFormat>
#include <QVBoxLayout>

#include "core/DesktopLaunch.h"
#include "core/Log.h"
#include "core/WebLink.h"
#include "ui/toolkit/UIAttributes.h"
#include "ui/toolkit/UITestHooks.h"
#include "ui/toolkit/web/WebEngine.h"

// QtGui's own setter of the context every shared OpenGL context shares with; the web engine's
// modules declare it the same way.
QT_BEGIN_NAMESPACE
Q_GUI_EXPORT void qt_gl_set_global_share_context(QOpenGLContext* context);
QT_END_NAMESPACE

namespace rideze {

namespace {

// The deployment's authorities' file, handed to the engine when it loads (window thread only).
QString& AuthoritiesFile() {
    static QString file;
    return file;
}

// The engine plugin once loaded, else nullptr (window thread only).
web::WebEngine*& LoadedEngine() {
    static web::WebEngine* engine = nullptr;
    return engine;
}

void HandAuthorities(web::WebEngine& engine) {
    const QString& pem = AuthoritiesFile();
    if (engine.TrustAuthorities(pem) == 0 && !pem.isEmpty()) {
        WriteLog(QStringLiteral("web: no certificate in ") + Quoted(pem, 300));
    }
}

// The engine plugin beside the program, loaded by the first view and kept to the end: the
// engine cannot be unloaded. nullptr when it cannot be loaded (window thread only, like
// every pane).
web::WebEngine* Engine() {
    static bool tried = false;
    web::WebEngine*& engine = LoadedEngine();
    if (!tried) {
        tried = true;
        // The engine hands its frames over through Qt's global shared OpenGL context. Qt makes
        // that context at start-up when Qt::AA_ShareOpenGLContexts is set before the
        // application object, which loads the OpenGL driver (a software one: some 50 MB) into
        // every process, pages or not. It is made here instead, as the engine's own set-up
        // makes it, before the engine's library loads and looks for it.
        if (QOpenGLContext::globalShareContext() == nullptr) {
            auto* shared = new QOpenGLContext;
            shared->setFormat(QSurfaceFormat::defaultFormat());
            shared->create();
            qt_gl_set_global_share_context(shared);
            // Registered before the engine's clean-up, so it runs after it.
            qAddPostRoutine([] {
                QOpenGLContext* context = QOpenGLContext::globalShareContext();
                qt_gl_set_global_share_context(nullptr);
                delete context;
            });
        }
        QPluginLoader loader(QCoreApplication::applicationDirPath() +
                             QStringLiteral("/rideze-web.so"));
        engine = qobject_cast<web::WebEngine*>(loader.instance());
        if (engine == nullptr) {
            WriteLog(QStringLiteral("web: the web engine cannot be loaded: ") +
                     Quoted(loader.errorString(), 500));
        } else if (!AuthoritiesFile().isEmpty()) {
            HandAuthorities(*engine);
        }
    }
    return engine;
}

}  // namespace

// The pane's answers to its view's questions, and where the view's events go.
class CWebBrowserUI::Host : public web::WebViewHost {
public:
    explicit Host(CWebBrowserUI& pane) : pane_(pane) {}

    bool AcceptRequest(const QUrl& url, web::PageRequest request, bool mainFrame) override {
        PaneRequest kind = PaneRequest::Navigation;
        switch (request) {
            case web::PageRequest::OwnLoad:
                kind = PaneRequest::OwnLoad;
                break;
            case web::PageRequest::Navigation:
                kind = PaneRequest::Navigation;
                break;
            case web::PageRequest::Reload:
                kind = PaneRequest::Reload;
                break;
            case web::PageRequest::NewWindow:
                kind = PaneRequest::NewWindow;
                break;
        }
        return pane_.AcceptPageRequest(url, kind, mainFrame);
    }

    void PopupBlocked(const QUrl& url) override {
        WriteLog(QStringLiteral("web: %1 blocked a pop-up to %2")
                     .arg(pane_.GetName(),
                          Quoted(url.toString(QUrl::RemoveQuery | QUrl::RemoveUserInfo), 300)));
    }

    void CertificateRefused(const QUrl& url, const QString& why, const QString& check) override {
        WriteLog(
            QStringLiteral("web: certificate of %1 refused: %2").arg(Quoted(url.host(), 300), why) +
            (check.isEmpty() ? QString() : QStringLiteral(" (%1)").arg(check)));
    }

    void UrlChanged(const QUrl& url) override {
        if (!url.isEmpty()) {
            pane_.url_ = url;
        }
    }

    void LoadFinished(const QUrl& url, bool ok) override {
        if (pane_.handler_ == nullptr) {
            return;
        }
        if (ok) {
            pane_.handler_->NavigateComplete(&pane_, url.toString());
        } else {
            pane_.handler_->NavigateError(&pane_, url.toString());
        }
    }

    void TitleChanged(const QString& title) override {
        if (pane_.handler_ != nullptr) {
            pane_.handler_->TitleChange(&pane_, title);
        }
    }

private:
    CWebBrowserUI& pane_;
};

void TrustPaneCertificateAuthorities(const QString& pemFile) {
    // Kept for the engine, which reads it when the first pane loads it: reading certificates
    // here would load the TLS libraries into every process, pages or not.
    AuthoritiesFile() = !pemFile.isEmpty() && QFileInfo(pemFile).isFile() ? pemFile : QString();
    if (web::WebEngine* engine = LoadedEngine(); engine != nullptr) {
        HandAuthorities(*engine);
    }
}

void PrepareWebEngine() {
    if (::geteuid() == 0 && !qEnvironmentVariableIsSet("QTWEBENGINE_DISABLE_SANDBOX")) {
        qputenv("QTWEBENGINE_DISABLE_SANDBOX", "1");
    }
}

CWebBrowserUI::CWebBrowserUI()
    : host_(std::make_unique<Host>(*this)),
      context_(std::make_unique<QObject>()),
      openInBrowser_([](const QString& address) {
          return OpenWebLink(address, u"web page") == OpenResult::Opened;
      }) {}

// The base destructor deletes the widget and the view in it: the view is told first, so
// nothing it says on its way out reaches this half-gone pane.
CWebBrowserUI::~CWebBrowserUI() {
    if (view_ != nullptr) {
        view_->Detach();
    }
}

void CWebBrowserUI::SetAttribute(const QString& name, const QString& value) {
    if (name == QLatin1String("homepage")) {
        SetHomePage(value);
    } else if (name == QLatin1String("autonavi")) {
        autoNavigate_ = ParseBool(value);
    } else {
        CControlUI::SetAttribute(name, value);
    }
}

void CWebBrowserUI::SetHomePage(const QString& address) {
    homePage_.clear();
    if (address.isEmpty() || !AddressToUrl(address).isEmpty()) {
        homePage_ = address;
    } else {
        WriteLog(
            QStringLiteral("web: %1 home page refused: %2").arg(GetName(), Quoted(address, 300)));
    }
}

void CWebBrowserUI::SetBrowserOpener(std::function<bool(const QString&)> opener) {
    openInBrowser_ = std::move(opener);
}

QUrl CWebBrowserUI::AddressToUrl(const QString& address) {
    const QString trimmed = address.trimmed();
    if (trimmed.isEmpty() ||
        trimmed.compare(QLatin1String("about:blank"), Qt::CaseInsensitive) == 0) {
        return QUrl(QStringLiteral("about:blank"));
    }
    return ParseWebLink(trimmed).value_or(QUrl());
}

bool CWebBrowserUI::NavigateUrl(const QString& address) {
    const QUrl url = AddressToUrl(address);
    if (url.isEmpty()) {
        WriteLog(QStringLiteral("web: %1 refused to open %2").arg(GetName(), Quoted(address, 300)));
        return false;
    }
    url_ = url;
    asked_ = true;
    if (auto* recorder = test::WebNavigationRecorder::Active()) {
        recorder->Record(GetName(), address);
        pending_ = false;
        return true;
    }
    pending_ = true;
    if (WidgetIfCreated() != nullptr) {
        LoadPending();
    }
    return true;
}

bool CWebBrowserUI::AcceptPageRequest(const QUrl& url, PaneRequest request, bool mainFrame) {
    // Addresses in the log lose their query: a portal address carries the session key.
    const QString shown = Quoted(url.toString(QUrl::RemoveQuery | QUrl::RemoveUserInfo), 300);
    switch (DecidePaneNavigation(url, request, mainFrame, allowedHosts_)) {
        case PaneDecision::Show:
            return true;
        case PaneDecision::OpenInBrowser:
            WriteLog(QStringLiteral("web: %1 hands %2 to the browser").arg(GetName(), shown));
            if (openInBrowser_) {
                openInBrowser_(url.toString(QUrl::FullyEncoded));
            }
            return false;
        case PaneDecision::Refuse:
            break;
    }
    WriteLog(QStringLiteral("web: %1 refused %2").arg(GetName(), shown));
    return false;
}

QString CWebBrowserUI::CurrentUrl() const {
    return url_.toString();
}

void CWebBrowserUI::SetWebBrowserEventHandler(CWebBrowserEventHandler* handler) {
    handler_ = handler;
    // A window usually sets itself after its layout is built; its answer still counts.
    if (WidgetIfCreated() != nullptr) {
        QueryHostInfo();
        ApplyHostInfo();
    }
}

QWidget* CWebBrowserUI::CreateWidget() {
    auto* host = new QFrame;
    // The sunken frame is the page's 3-D border, which the host may turn off.
    host->setFrameStyle(QFrame::StyledPanel | QFrame::Sunken);
    auto* layout = new QVBoxLayout(host);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    return host;
}

void CWebBrowserUI::SyncWidget() {
    CControlUI::SyncWidget();
    QueryHostInfo();
    ApplyHostInfo();
    // The home page is for a pane nobody has told where to go yet.
    if (autoNavigate_ && !autoNavigated_) {
        autoNavigated_ = true;
        if (!asked_ && !homePage_.isEmpty()) {
            NavigateUrl(homePage_);
        }
    }
    if (pending_) {
        LoadPending();
    }
}

void CWebBrowserUI::QueryHostInfo() {
    DocHostUiInfo info;
    hostInfo_ = handler_ != nullptr && handler_->GetHostInfo(info) ? info : DocHostUiInfo{};
}

bool CWebBrowserUI::EnsureView() {
    if (view_ != nullptr) {
        return true;
    }
    QWidget* host = WidgetIfCreated();
    if (host == nullptr || test::WebNavigationRecorder::Active() != nullptr) {
        return false;
    }
    web::WebEngine* engine = Engine();
    if (engine == nullptr) {
        ShowEngineMissing();
        return false;
    }
    view_ = engine->CreateView(*host_, host);
    viewWidget_ = view_->Widget();
    host->layout()->addWidget(viewWidget_);
    QObject::connect(viewWidget_, &QObject::destroyed, context_.get(), [this] {
        view_ = nullptr;
        viewWidget_ = nullptr;
    });
    ApplyHostInfo();
    return true;
}

void CWebBrowserUI::ShowEngineMissing() {
    pending_ = false;
    if (!engineMissing_) {
        engineMissing_ = true;
        WriteLog(QStringLiteral("web: %1 cannot show pages without the web engine").arg(GetName()));
        if (QWidget* host = WidgetIfCreated()) {
            auto* note = new QLabel(QStringLiteral("This page cannot be shown: the web engine "
                                                   "of this program is missing."),
                                    host);
            note->setAlignment(Qt::AlignCenter);
            note->setWordWrap(true);
            host->layout()->addWidget(note);
        }
    }
    if (handler_ != nullptr) {
        handler_->NavigateError(this, url_.toString());
    }
}

void CWebBrowserUI::ApplyHostInfo() {
    if (auto* host = qobject_cast<QFrame*>(WidgetIfCreated())) {
        host->setFrameShape((hostInfo_.dwFlags & kDocHostFlagNo3DBorder) != 0
                                ? QFrame::NoFrame
                                : QFrame::StyledPanel);
    }
    if (view_ != nullptr) {
        view_->SetScrollBars((hostInfo_.dwFlags & kDocHostFlagScrollNo) == 0);
    }
}

void CWebBrowserUI::LoadPending() {
    if (!EnsureView()) {
        return;
    }
    pending_ = false;
    // Portal addresses carry the session key in their query; the log gets the page only.
    WriteLog(QStringLiteral("web: %1 opens %2")
                 .arg(GetName(), url_.toString(QUrl::RemoveQuery | QUrl::RemoveUserInfo)));
    view_->Load(url_);
}

}  // namespace rideze
