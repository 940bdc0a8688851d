#pragma once

#include <QList>
#include <QStringList>
#include <functional>

#include "core/AttemptRecord.h"
#include "ui/base/WindowBase.h"

namespace rideze {

class CListContainerElementUI;

// "What is happening": the steps of the last connection attempt, one line each in the user's
// language with its time, read again while the window is open so that an attempt under way
// shows its steps as they come.
class AttemptView : public WindowBase {
public:
    struct Hooks {
        // The steps to show; default: the record's file (AttemptRecord::DefaultPath()).
        std::function<QList<AttemptStep>()> steps;
    };

    explicit AttemptView(Hooks hooks);
    ~AttemptView() override;

    void Notify(TNotifyUI& msg) override;

    // The lines shown now.
    const QStringList& Lines() const { return lines_; }

    static constexpr UINT kRefreshTimer = 1;
    static constexpr UINT kRefreshMs = 1000;

protected:
    void OnCreated() override;
    bool OnEscape() override;

private:
    void Refresh();
    void Finish();
    CListContainerElementUI* MakeLine(int index) const;

    Hooks hooks_;
    QList<AttemptStep> steps_;
    QStringList lines_;
    CControlUI* list_ = nullptr;
};

}  // namespace rideze
