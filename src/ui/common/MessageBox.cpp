#include "ui/common/MessageBox.h"

#include "core/Language.h"

namespace rideze {

namespace {

// What each mode fills in: the title key, whether the message shows, the "ok" and "cancel"
// button keys (empty: not touched).
struct ModeTexts {
    const char* mode;
    const char* title;
    const char* ok;
    const char* cancel;
};

constexpr ModeTexts kModes[] = {
    {"ok", "msg_title", "ok", nullptr},
    {"okcancel", "msg_title", "ok", "cancel"},
    {"update_now", "update_tip", "update_now", nullptr},
    {"restart", "msg_title", "restart", "notrestart"},
};

}  // namespace

MessageBox::MessageBox(QString mode, QString message)
    : WindowBase(QStringLiteral("PopBox"), mode + QStringLiteral(".xml"), Kind::Framed),
      mode_(std::move(mode)),
      message_(std::move(message)) {}

QString MessageBox::WindowTitle() const {
    for (const ModeTexts& m : kModes) {
        if (mode_ == QLatin1String(m.mode)) {
            return Lang(QString::fromLatin1(m.title));
        }
    }
    return WindowBase::WindowTitle();
}

void MessageBox::FillTexts() {
    for (const ModeTexts& m : kModes) {
        if (mode_ != QLatin1String(m.mode)) {
            continue;
        }
        const auto set = [this](const char* control, const QString& text) {
            if (CControlUI* c = Find(QString::fromLatin1(control))) {
                c->SetText(text);
            }
        };
        set("title", Lang(QString::fromLatin1(m.title)));
        set("text", message_);
        set("ok", Lang(QString::fromLatin1(m.ok)));
        if (m.cancel != nullptr) {
            set("cancel", Lang(QString::fromLatin1(m.cancel)));
        }
        return;
    }
    // Other modes (the DNS failure box) show their layout as it is.
}

void MessageBox::Notify(TNotifyUI& msg) {
    if (msg.sType == QLatin1String("windowinit")) {
        FillTexts();
        // The box opens on its answer: Enter takes it, Tab goes on to the other choices.
        CControlUI* ok = Find(QStringLiteral("ok"));
        pm_.SetTabOrder({ok, Find(QStringLiteral("cancel")), Find(QStringLiteral("closebtn"))});
        pm_.SetFocusNeeded(ok != nullptr ? ok : Find(QStringLiteral("closebtn")));
    } else if (msg.sType == QLatin1String("click")) {
        const QString name = msg.pSender->GetName();
        if (name == QLatin1String("ok")) {
            Close(1);
        } else if (name == QLatin1String("cancel") || name == QLatin1String("closebtn")) {
            Close(2);
        }
    }
}

bool MessageBox::OnEscape() {
    Close(2);
    return true;
}

UINT MessageBox::Ask(CWindowWnd* owner, const QString& mode, const QString& message) {
    auto* box = new MessageBox(mode, message);
    return box->RunModal(owner);
}

}  // namespace rideze
