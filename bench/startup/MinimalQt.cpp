// The peer of the start-up benchmark: the least a Qt Widgets program does to show a window of
// the client's size. Writes "window <wall clock ns> <resident kB>" when the window is shown
// and "window+1s …" a second later to the file named by its argument, then ends.

#include <time.h>

#include <QApplication>
#include <QEvent>
#include <QFile>
#include <QTimer>
#include <QWidget>

#include "PeerRecord.h"

namespace {

using peer::Append;

class Window : public QWidget {
public:
    explicit Window(QString path) : path_(std::move(path)) { resize(800, 572); }

protected:
    void showEvent(QShowEvent* event) override {
        QWidget::showEvent(event);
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
    QApplication app(argc, argv);
    if (argc != 2) {
        return 2;
    }
    Window window(QString::fromLocal8Bit(argv[1]));
    window.show();
    return app.exec();
}
