#pragma once

#include "ui/base/WindowBase.h"

namespace rideze {

// The client's message box. The mode picks the layout (mode + ".xml") and which texts the box
// fills in; the close code is 1 for "ok", 2 for "cancel", "closebtn" or Escape.
class MessageBox : public WindowBase {
public:
    MessageBox(QString mode, QString message);

    void Notify(TNotifyUI& msg) override;
    QString TestDescription() const override { return mode_ + u'|' + message_; }

    QString Mode() const { return mode_; }
    // The box's title, as its layout shows it: "update_tip" for "update_now", else "msg_title".
    QString WindowTitle() const override;
    QString Message() const { return message_; }

    // Shows a box modally over `owner` and returns its close code.
    static UINT Ask(CWindowWnd* owner, const QString& mode, const QString& message);

protected:
    bool OnEscape() override;

private:
    void FillTexts();

    QString mode_;
    QString message_;
};

}  // namespace rideze
