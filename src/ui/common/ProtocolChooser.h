#pragma once

#include <QStringList>

#include "ui/base/WindowBase.h"

namespace rideze {

// The drop-up list of tunnel protocols. The choice goes to the owner control's window as an
// asynchronous notification whose type is the protocol's name; the window then hides and is
// reused.
class ProtocolChooser : public WindowBase {
public:
    ProtocolChooser(QString current, QStringList names);

    // Records the owner control and creates the window hidden, owned by the owner's window.
    void Init(CControlUI* owner);
    // Shows the window with its bottom-left corner at (x - 18, y + 9), kept on screen.
    void ShowAt(QPoint anchor);
    void Notify(TNotifyUI& msg) override;
    // A popup menu by its class, but a list of protocols.
    QString WindowTitle() const override;

protected:
    void OnCreated() override;

private:
    CControlUI* owner_ = nullptr;
    QString current_;
    QStringList names_;
};

}  // namespace rideze
