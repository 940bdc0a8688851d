#include "update/LoginHandOver.h"

#include "ui/login/LoginFrame.h"

namespace rideze {

void OpenLoginWindow() {
    // Deletes itself when its window goes: after a successful login, or never, when its close
    // button ends the client.
    auto* login = new CLoginFrame;
    login->Open();
}

}  // namespace rideze
