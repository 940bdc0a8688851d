#include "ui/toolkit/UISystem.h"

#include <QApplication>
#include <QMessageBox>
#include <QThread>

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
    QMetaObject::invokeMethod(
        qApp, [text] { ShowSystemMessageBox(text); }, Qt::BlockingQueuedConnection);
}

}  // namespace rideze
