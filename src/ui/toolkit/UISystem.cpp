/*
 * CApplicationUI keeps the QApplication behind a private Impl, so the header needs no Qt
 * application include. WatchFirstWindowShows hangs an application-wide event filter that reports
 * each named top-level window the first time a window with that name is shown.
 * ShowSystemMessageBox first offers the box to the test responder and otherwise runs a modal
 * QMessageBox. QtSystemMessageBox sends calls from other threads to the application's thread.
 */
#include "ui/toolkit/UISystem.h"

#include <QApplication>
#include <QGuiApplication>
#include <QMessageBox>
#include <QSet>
#include <QThread>
#include <QWidget>

#include "ui/toolkit/UITestHooks.h"
#include "ui/toolkit/UIWindow.h"

namespace rideze {

struct CApplicationUI::Impl {
    Impl(int& argc, char** argv) : app(argc, argv) {}
    QApplication app;
};

CApplicationUI::CApplicationUI(int& argc, char** argv)
    : impl_(std::make_unique<Impl>(argc, argv)) {}

CApplicationUI::~CApplicationUI() = default;

namespace {

class FirstShowWatcher : public QObject {
public:
    FirstShowWatcher(std::function<void(const QString&)> shown, QObject* parent)
        : QObject(parent), shown_(std::move(shown)) {}

protected:
    // Returning false lets every event reach its target. A second window named "ChatWnd" shown
    // later gives no call, and windows with an empty object name are never reported.
    bool eventFilter(QObject* object, QEvent* event) override {
        if (event->type() == QEvent::Show && object->isWidgetType() &&
            static_cast<QWidget*>(object)->isWindow() && !object->objectName().isEmpty() &&
            !seen_.contains(object->objectName())) {
            seen_.insert(object->objectName());
            shown_(object->objectName());
        }
        return false;
    }

private:
    std::function<void(const QString&)> shown_;
    QSet<QString> seen_;
};

}  // namespace

bool CompositorPlacesWindows() {
    return QGuiApplication::platformName().startsWith(QLatin1String("wayland"));
}

void WatchFirstWindowShows(std::function<void(const QString& className)> shown) {
    // Parenting the filter to qApp lets the application delete it.
    qApp->installEventFilter(new FirstShowWatcher(std::move(shown), qApp));
}

void ShowSystemMessageBox(const QString& text, const QString& caption, CWindowWnd* owner) {
    if (test::ModalResponder::TakeSystemBox(caption, text)) {
        return;
    }
    QMessageBox box(QMessageBox::NoIcon,
                    caption.isEmpty() ? QApplication::applicationDisplayName() : caption, text,
                    QMessageBox::Ok, owner != nullptr ? owner->GetHWND() : nullptr);
    box.exec();
}

void QtSystemMessageBox::Show(const QString& text) {
    // Boxes asked for from a worker are shown by the window thread, and the worker waits.
    if (QThread::currentThread() == qApp->thread()) {
        ShowSystemMessageBox(text);
        return;
    }
    // BlockingQueuedConnection holds the worker until the lambda returns, that is until exec()
    // ends when the box is closed. `text` is captured by value.
    QMetaObject::invokeMethod(
        qApp, [text] { ShowSystemMessageBox(text); }, Qt::BlockingQueuedConnection);
}

}  // namespace rideze
