// The web peer of the start-up benchmark: the least a Qt program does to show one web view of
// the page the client's main window shows, in a window of that window's size, with the
// client's profile settings (one off-the-record profile; the sandbox off only under root, as
// the client does). Writes "window <wall clock ns> <resident kB>" when the window is shown
// and "window+1s …" a second later to the file named by its first argument, then ends.
//
//   rideze-minimal-web TIMES_FILE URL

#include <time.h>
#include <unistd.h>

#include <QApplication>
#include <QFile>
#include <QTimer>
#include <QUrl>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineView>

#include "PeerRecord.h"

namespace {

using peer::Append;

class Window : public QWebEngineView {
public:
    Window(QString path, QWebEngineProfile* profile) : path_(std::move(path)) {
        setPage(new QWebEnginePage(profile, this));
        resize(800, 572);
    }

protected:
    void showEvent(QShowEvent* event) override {
        QWebEngineView::showEvent(event);
        if (!shown_) {
            shown_ = true;
            Append(path_, QStringLiteral("window"));
            QTimer::singleShot(1000, this, [this] {
                Append(path_, QStringLiteral("window+1s"));
                QApplication::quit();
            });
        }
    }

private:
    QString path_;
    bool shown_ = false;
};

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    if (::geteuid() == 0 && !qEnvironmentVariableIsSet("QTWEBENGINE_DISABLE_SANDBOX")) {
        qputenv("QTWEBENGINE_DISABLE_SANDBOX", "1");
    }
    QApplication app(argc, argv);
    if (argc != 3) {
        return 2;
    }
    // Off the record, like the client's panes: nothing kept on disk.
    QWebEngineProfile profile;
    {
        Window window(QString::fromLocal8Bit(argv[1]), &profile);
        window.load(QUrl(QString::fromLocal8Bit(argv[2])));
        window.show();
        app.exec();
    }
    return 0;
}
