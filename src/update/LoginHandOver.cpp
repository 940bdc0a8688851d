#include "update/LoginHandOver.h"

#include "app/Log.h"
#include "ui/toolkit/UIManager.h"

namespace rideze {

// Stand-in until the login window exists: with the update window gone nothing else is open,
// so the message loop is ended here, or the program would run on without a window.
void OpenLoginWindow() {
    WriteLog(QStringLiteral("update check finished; no login window in this build"));
    CPaintManagerUI::PostQuit(0);
}

}  // namespace rideze
