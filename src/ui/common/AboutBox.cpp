/*
 * On window init, the about box gives each listed label the language text keyed by its own name.
 * It moves focus to the close button and fills the version label with ProgramVersion in its
 * placeholder. The close button and Escape both close it with code 1.
 */
#include "ui/common/AboutBox.h"

#include "core/Language.h"
#include "core/ProgramVersion.h"

namespace rideze {

AboutBox::AboutBox()
    : WindowBase(QStringLiteral("AboutFrame"), QStringLiteral("about.xml"), Kind::Framed) {}

void AboutBox::Notify(TNotifyUI& msg) {
    if (msg.sType == QLatin1String("windowinit")) {
        for (const char* key :
             {"about_title", "des1", "des2", "des3", "des4", "copyright1", "copyright2"}) {
            // Labels absent from the layout are skipped.
            if (CControlUI* c = Find(QString::fromLatin1(key))) {
                c->SetText(Lang(QString::fromLatin1(key)));
            }
        }
        pm_.SetFocusNeeded(Find(QStringLiteral("closebtn")));
        if (CControlUI* version = Find(QStringLiteral("about_version"))) {
            version->SetText(
                FillPlaceholder(TextOr(Lang(QStringLiteral("about_version")), QStringLiteral("#")),
                                ProgramVersion()));
        }
    } else if (msg.sType == QLatin1String("click") &&
               msg.pSender->GetName() == QLatin1String("closebtn")) {
        Close(1);
    }
}

bool AboutBox::OnEscape() {
    Close(1);
    return true;
}

}  // namespace rideze
