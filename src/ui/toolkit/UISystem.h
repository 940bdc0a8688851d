#pragma once

#include <QString>

#include "platform/SystemMessageBox.h"

namespace rideze {

class CWindowWnd;

// The platform's own message box: caption (the default one when empty), text, an OK button.
void ShowSystemMessageBox(const QString& text, const QString& caption = {},
                          CWindowWnd* owner = nullptr);

// Routes the platform seam's message boxes (service failures and the like) to real boxes.
class QtSystemMessageBox : public SystemMessageBox {
public:
    void Show(const QString& text) override;
};

}  // namespace rideze
