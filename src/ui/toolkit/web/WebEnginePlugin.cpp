// The web engine's part of the web pane, built as a plugin: only this file uses QtWebEngine.

#include <QCoreApplication>
#include <QObject>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QWebEngineCertificateError>
#include <QWebEngineLoadingInfo>
#include <QWebEngineNewWindowRequest>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineSettings>
#include <QWebEngineView>
#include <optional>

#include "ui/toolkit/web/PaneCertificates.h"
#include "ui/toolkit/web/WebEngine.h"

namespace rideze::web {

namespace {

// One in-memory profile for every pane: the portal and news pages need no history, cookies
// or cache kept on disk between runs.
QWebEngineProfile* profile = nullptr;

void DeleteProfile() {
    delete profile;
    profile = nullptr;
}

// The deployment's authorities TrustAuthorities was given (window thread only).
QList<QSslCertificate>& DeploymentAuthorities() {
    static QList<QSslCertificate> authorities;
    return authorities;
}

QWebEngineProfile* PaneProfile() {
    if (profile == nullptr) {
        profile = new QWebEngineProfile;
        // Registered after the engine's own clean-up (which the first profile starts), so it
        // runs before it: a profile must go while the engine still exists.
        qAddPostRoutine(DeleteProfile);
    }
    return profile;
}

// A pane's page: the pane's own loads go through, every other navigation and every new window
// is decided by the host. Pages keep the shared profile (and the sandbox).
class PanePage : public QWebEnginePage {
public:
    PanePage(WebViewHost& host, QObject* parent)
        : QWebEnginePage(PaneProfile(), parent), host_(&host) {
        // The engine trusts the system's authorities only: see JudgeCertificateError.
        QObject::connect(
            this, &QWebEnginePage::certificateError, this,
            [this](const QWebEngineCertificateError& error) {
                QWebEngineCertificateError answer = error;
                const CertificateVerdict verdict =
                    JudgeCertificateError(answer.type(), answer.certificateChain(),
                                          answer.url().host(), DeploymentAuthorities());
                if (verdict.accept) {
                    answer.acceptCertificate();
                    return;
                }
                answer.rejectCertificate();
                if (host_ != nullptr) {
                    host_->CertificateRefused(answer.url(), answer.description(), verdict.problem);
                }
            });
        // A new window never opens here: its address goes to the host, no page is made.
        QObject::connect(this, &QWebEnginePage::newWindowRequested, this,
                         [this](QWebEngineNewWindowRequest& request) {
                             if (host_ == nullptr) {
                                 return;
                             }
                             if (!request.isUserInitiated()) {
                                 host_->PopupBlocked(request.requestedUrl());
                                 return;
                             }
                             host_->AcceptRequest(request.requestedUrl(), PageRequest::NewWindow,
                                                  true);
                         });
    }

    void Detach() { host_ = nullptr; }

protected:
    bool acceptNavigationRequest(const QUrl& url, NavigationType type, bool isMainFrame) override {
        if (host_ == nullptr) {
            return false;
        }
        PageRequest request = PageRequest::Navigation;
        // Only load() asks with "typed": the page cannot.
        if (type == NavigationTypeTyped) {
            request = PageRequest::OwnLoad;
        } else if (type == NavigationTypeReload) {
            request = PageRequest::Reload;
        }
        return host_->AcceptRequest(url, request, isMainFrame);
    }

    QWebEnginePage* createWindow(WebWindowType) override { return nullptr; }

private:
    WebViewHost* host_;
};

class PaneView : public QWebEngineView, public WebView {
public:
    PaneView(WebViewHost& host, QWidget* parent)
        : QWebEngineView(parent), host_(&host), page_(new PanePage(host, this)) {
        setPage(page_);
        setContextMenuPolicy(Qt::NoContextMenu);
        QObject::connect(this, &QWebEngineView::urlChanged, this, [this](const QUrl& url) {
            if (host_ != nullptr) {
                host_->UrlChanged(url);
            }
        });
        // A load replaced by the next one (the blank page a tab switch asks for first) ends as
        // stopped and is nobody's business.
        QObject::connect(page_, &QWebEnginePage::loadingChanged, this,
                         [this](const QWebEngineLoadingInfo& info) {
                             if (host_ == nullptr) {
                                 return;
                             }
                             if (info.status() == QWebEngineLoadingInfo::LoadSucceededStatus) {
                                 host_->LoadFinished(info.url(), true);
                             } else if (info.status() == QWebEngineLoadingInfo::LoadFailedStatus) {
                                 host_->LoadFinished(info.url(), false);
                             }
                         });
        QObject::connect(this, &QWebEngineView::titleChanged, this, [this](const QString& title) {
            if (host_ != nullptr) {
                host_->TitleChanged(title);
            }
        });
    }

    QWidget* Widget() override { return this; }
    void Load(const QUrl& url) override { load(url); }
    void SetScrollBars(bool on) override {
        page_->settings()->setAttribute(QWebEngineSettings::ShowScrollBars, on);
    }
    void Detach() override {
        host_ = nullptr;
        page_->Detach();
    }

private:
    WebViewHost* host_;
    PanePage* page_;
};

class WebEnginePlugin : public QObject, public WebEngine {
    Q_OBJECT
    Q_PLUGIN_METADATA(IID RIDEZE_WEB_ENGINE_IID)
    Q_INTERFACES(rideze::web::WebEngine)

public:
    WebView* CreateView(WebViewHost& host, QWidget* parent) override {
        return new PaneView(host, parent);
    }

    int TrustAuthorities(const QString& pemFile) override {
        const QList<QSslCertificate> authorities =
            pemFile.isEmpty() ? QList<QSslCertificate>() : QSslCertificate::fromPath(pemFile);
        // verify() knows only Qt's default configuration: the authorities go there too, in
        // place of those of an earlier file.
        if (!original_) {
            original_ = QSslConfiguration::defaultConfiguration();
        }
        QSslConfiguration configuration = *original_;
        if (!authorities.isEmpty()) {
            configuration.addCaCertificates(authorities);
        }
        QSslConfiguration::setDefaultConfiguration(configuration);
        DeploymentAuthorities() = authorities;
        return static_cast<int>(authorities.size());
    }

private:
    // The default configuration before the first file.
    std::optional<QSslConfiguration> original_;
};

}  // namespace

}  // namespace rideze::web

#include "WebEnginePlugin.moc"
