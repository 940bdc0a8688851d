/*
 * A test window that, on WM_CREATE, attaches what CDialogBuilder makes from the layout text and
 * keeps its records in public fields for the test to inspect. HandleMessage appends user messages
 * and timers to messages. It then passes each message to pm's MessageHandler and after that to the
 * base class. Notify appends to log and then calls onNotify.
 */
#pragma once

#include <QStringList>

#include "ui/toolkit/UIBuilder.h"
#include "ui/toolkit/UIControl.h"
#include "ui/toolkit/UIManager.h"
#include "ui/toolkit/UIWindow.h"

namespace rideze::test {

// A window built from layout text that records every notification as "type:sender" and every
// message it is sent through PostMessage (numbers from WM_USER up).
class TestWindow : public CWindowWnd, public INotifyUI {
public:
    explicit TestWindow(QString xml, IDialogBuilderCallback* callback = nullptr)
        : xml_(std::move(xml)), callback_(callback) {}

    QString GetWindowClassName() const override { return QStringLiteral("TestFrame"); }
    QString TestDescription() const override { return QStringLiteral("test window"); }

    // WM_CREATE and Escape return early without being recorded. Escape closes with code 2 and goes
    // no further.
    LRESULT HandleMessage(UINT msg, WPARAM wParam, LPARAM lParam) override {
        if (msg == WM_CREATE) {
            pm.Init(this);
            CDialogBuilder builder;
            pm.AttachDialog(builder.CreateFromText(xml_, callback_, &pm));
            pm.AddNotifier(this);
            return 0;
        }
        if (msg == WM_KEYDOWN && wParam == VK_ESCAPE) {
            Close(2);
            return 0;
        }
        if (msg >= WM_USER || msg == WM_TIMER) {
            messages.append({msg, wParam});
        }
        LRESULT result = 0;
        if (pm.MessageHandler(msg, wParam, lParam, result)) {
            return result;
        }
        return CWindowWnd::HandleMessage(msg, wParam, lParam);
    }

    // A null sender gives "type:" with nothing after the colon. onNotify runs after the entry is
    // already in log.
    void Notify(TNotifyUI& msg) override {
        log.append(msg.sType + u':' +
                   (msg.pSender != nullptr ? msg.pSender->GetName() : QString()));
        if (onNotify) {
            onNotify(msg);
        }
    }

    // Returns nullptr when no control has that name or when it is not a T.
    template <typename T = CControlUI>
    T* Find(const QString& name) {
        return dynamic_cast<T*>(pm.FindControl(name));
    }

    CPaintManagerUI pm;
    QStringList log;
    QList<std::pair<UINT, WPARAM>> messages;
    std::function<void(TNotifyUI&)> onNotify;

private:
    QString xml_;
    IDialogBuilderCallback* callback_;
};

}  // namespace rideze::test
