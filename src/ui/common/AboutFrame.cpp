/*
 * On window init, each listed label that the layout holds gets the language text keyed by its own
 * name. The close button and Escape both close the window with code 1, and OnEscape reports Escape
 * as handled.
 */
#include "ui/common/AboutFrame.h"

#include "app/Language.h"

namespace rideze {

CAboutFrame::CAboutFrame()
    : CUIBase(QStringLiteral("AboutFrame"), QStringLiteral("about.xml"), Kind::Framed) {}

void CAboutFrame::Notify(TNotifyUI& msg) {
    if (msg.sType == QLatin1String("windowinit")) {
        for (const char* key :
             {"about_title", "des1", "des2", "des3", "des4", "copyright1", "copyright2"}) {
            if (CControlUI* c = Find(QString::fromLatin1(key))) {
                c->SetText(Lang(QString::fromLatin1(key)));
            }
        }
    } else if (msg.sType == QLatin1String("click") &&
               msg.pSender->GetName() == QLatin1String("closebtn")) {
        Close(1);
    }
}

bool CAboutFrame::OnEscape() {
    Close(1);
    return true;
}

}  // namespace rideze
