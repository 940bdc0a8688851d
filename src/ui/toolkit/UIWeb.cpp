#include "ui/toolkit/UIWeb.h"

#include <unistd.h>

#include <QCoreApplication>
#include <QFileInfo>
#include <QFrame>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslError>
#include <QVBoxLayout>
#include <QWebEngineCertificateError>
#include <QWebEngineLoadingInfo>
#include <QWebEngineNewWindowRequest>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineSettings>
#include <QWebEngineView>

#include "core/DesktopLaunch.h"
#include "core/Log.h"
#include "core/WebLink.h"
#include "ui/toolkit/UIAttributes.h"
#include "ui/toolkit/UITestHooks.h"

namespace rideze {

namespace {

// One in-memory profile for every pane: the portal and news pages need no history, cookies
// or cache kept on disk between runs.
QWebEngineProfile* profile = nullptr;

void DeleteProfile() {
    delete profile;
    profile = nullptr;
}

// Whether TrustPaneCertificateAuthorities added any authority (window thread only).
bool deploymentAuthorities = false;

QWebEngineProfile* PaneProfile() {
    if (profile == nullptr) {
        profile = new QWebEngineProfile;
        // Registered after the engine's own clean-up (which the first profile starts), so it
        // runs before it: a profile must go while the engine still exists.
        qAddPostRoutine(DeleteProfile);
    }
    return profile;
}

}  // namespace

// The pane's page: the pane's own loads go through, every other navigation and every new
// window is decided by the pane's policy. Pages keep the shared profile (and the sandbox).
class PanePage : public QWebEnginePage {
public:
    PanePage(CWebBrowserUI& pane, QObject* parent)
        : QWebEnginePage(PaneProfile(), parent), pane_(&pane) {
        // The engine trusts the system's authorities only; a chain that verifies against those
        // and the deployment's own (TrustPaneCertificateAuthorities) is taken, any other
        // certificate error refuses the page.
        QObject::connect(
            this, &QWebEnginePage::certificateError, this,
            [](const QWebEngineCertificateError& error) {
                QWebEngineCertificateError answer = error;
                const QList<QSslError> problems =
                    deploymentAuthorities
                        ? QSslCertificate::verify(answer.certificateChain(), answer.url().host())
                        : QList<QSslError>{QSslError(QSslError::UnableToGetLocalIssuerCertificate)};
                if (problems.isEmpty()) {
                    answer.acceptCertificate();
                    return;
                }
                WriteLog(QStringLiteral("web: certificate of %1 refused: %2 (%3)")
                             .arg(Quoted(answer.url().host(), 300), answer.description(),
                                  problems.first().errorString()));
                answer.rejectCertificate();
            });
        // A new window never opens here: its address goes to the policy, no page is made.
        QObject::connect(
            this, &QWebEnginePage::newWindowRequested, this,
            [this](QWebEngineNewWindowRequest& request) {
                if (pane_ == nullptr) {
                    return;
                }
                if (!request.isUserInitiated()) {
                    WriteLog(QStringLiteral("web: %1 blocked a pop-up to %2")
                                 .arg(pane_->GetName(),
                                      Quoted(request.requestedUrl().toString(QUrl::RemoveQuery |
                                                                             QUrl::RemoveUserInfo),
                                             300)));
                    return;
                }
                pane_->AcceptPageRequest(request.requestedUrl(), PaneRequest::NewWindow, true);
            });
    }

    // The pane is going: nothing more is loaded or handed on in its name.
    void Detach() { pane_ = nullptr; }

protected:
    bool acceptNavigationRequest(const QUrl& url, NavigationType type, bool isMainFrame) override {
        if (pane_ == nullptr) {
            return false;
        }
        PaneRequest request = PaneRequest::Navigation;
        // Only load() asks with "typed": the page cannot.
        if (type == NavigationTypeTyped) {
            request = PaneRequest::OwnLoad;
        } else if (type == NavigationTypeReload) {
            request = PaneRequest::Reload;
        }
        return pane_->AcceptPageRequest(url, request, isMainFrame);
    }

    QWebEnginePage* createWindow(WebWindowType) override { return nullptr; }

private:
    CWebBrowserUI* pane_;
};

void TrustPaneCertificateAuthorities(const QString& pemFile) {
    if (pemFile.isEmpty() || !QFileInfo(pemFile).isFile()) {
        return;
    }
    const QList<QSslCertificate> authorities = QSslCertificate::fromPath(pemFile);
    if (authorities.isEmpty()) {
        WriteLog(QStringLiteral("web: no certificate in ") + Quoted(pemFile, 300));
        return;
    }
    QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
    configuration.addCaCertificates(authorities);
    QSslConfiguration::setDefaultConfiguration(configuration);
    deploymentAuthorities = true;
}

void PrepareWebEngine() {
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    if (::geteuid() == 0 && !qEnvironmentVariableIsSet("QTWEBENGINE_DISABLE_SANDBOX")) {
        qputenv("QTWEBENGINE_DISABLE_SANDBOX", "1");
    }
}

CWebBrowserUI::CWebBrowserUI()
    : context_(std::make_unique<QObject>()),
      openInBrowser_([](const QString& address) { return OpenWebLink(address, u"web page"); }) {}

// The connections to the view hang on `context_`, which goes before the base destructor
// deletes the widget: nothing the view says on its way out reaches this half-gone pane.
CWebBrowserUI::~CWebBrowserUI() {
    if (view_ != nullptr) {
        if (auto* page = dynamic_cast<PanePage*>(view_->page())) {
            page->Detach();
        }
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
    view_ = new QWebEngineView(host);
    view_->setPage(new PanePage(*this, view_));
    view_->setContextMenuPolicy(Qt::NoContextMenu);
    host->layout()->addWidget(view_);
    QObject::connect(view_, &QObject::destroyed, context_.get(), [this] { view_ = nullptr; });
    QObject::connect(view_, &QWebEngineView::urlChanged, context_.get(), [this](const QUrl& url) {
        if (!url.isEmpty()) {
            url_ = url;
        }
    });
    // A load replaced by the next one (the blank page a tab switch asks for first) ends as
    // stopped and is nobody's business.
    QObject::connect(view_->page(), &QWebEnginePage::loadingChanged, context_.get(),
                     [this](const QWebEngineLoadingInfo& info) {
                         if (handler_ == nullptr) {
                             return;
                         }
                         if (info.status() == QWebEngineLoadingInfo::LoadSucceededStatus) {
                             handler_->NavigateComplete(this, info.url().toString());
                         } else if (info.status() == QWebEngineLoadingInfo::LoadFailedStatus) {
                             handler_->NavigateError(this, info.url().toString());
                         }
                     });
    QObject::connect(view_, &QWebEngineView::titleChanged, context_.get(),
                     [this](const QString& title) {
                         if (handler_ != nullptr) {
                             handler_->TitleChange(this, title);
                         }
                     });
    ApplyHostInfo();
    return true;
}

void CWebBrowserUI::ApplyHostInfo() {
    if (auto* host = qobject_cast<QFrame*>(WidgetIfCreated())) {
        host->setFrameShape((hostInfo_.dwFlags & kDocHostFlagNo3DBorder) != 0
                                ? QFrame::NoFrame
                                : QFrame::StyledPanel);
    }
    if (view_ != nullptr) {
        view_->page()->settings()->setAttribute(QWebEngineSettings::ShowScrollBars,
                                                (hostInfo_.dwFlags & kDocHostFlagScrollNo) == 0);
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
    view_->load(url_);
}

}  // namespace rideze
