#pragma once

#include <QString>

namespace rideze {

// The platform's own message box: no owner window, the default caption, an OK button.
// The window toolkit installs the real one; without it the text goes to standard error.
class SystemMessageBox {
public:
    virtual ~SystemMessageBox() = default;
    virtual void Show(const QString& text) = 0;
};

}  // namespace rideze
