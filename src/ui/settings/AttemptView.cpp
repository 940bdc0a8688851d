/*
 * Shows the steps of the last connection attempt as a list, one translated line per step, and
 * reads them again every second while the window is open. The constructor fills in a default step
 * source when none is given. `OnCreated` gives the list control a row factory that builds rows on
 * demand from `lines_`. `windowinit` sets the fixed texts, runs the first `Refresh` and starts the
 * timer, and each tick runs `Refresh` again. Escape, the title bar's close button and
 * "attempt_close" all go through `Finish`, which stops the timer before the window closes.
 */
#include "ui/settings/AttemptView.h"

#include "core/Language.h"
#include "ui/toolkit/UIList.h"

namespace rideze {

namespace {

constexpr char kLineAttributes[] =
    "height=\"22\" font=\"0\" align=\"left\" textpadding=\"8,0,8,0\" endellipsis=\"true\" "
    "textcolor=\"#FF333333\"";

// Passes the key itself to `TextOr` as the fallback for its translated text.
QString LangOrKey(const QString& key) {
    return TextOr(Lang(key), key);
}

}  // namespace

AttemptView::AttemptView(Hooks hooks)
    : WindowBase(QStringLiteral("AttemptView"), QStringLiteral("attempt.xml"), Kind::Framed),
      hooks_(std::move(hooks)) {
    // When the record file gives no value, the default source yields an empty list rather than
    // failing.
    if (!hooks_.steps) {
        hooks_.steps = [] {
            return AttemptRecord::ReadFile(AttemptRecord::DefaultPath())
                .value_or(QList<AttemptStep>{});
        };
    }
}

AttemptView::~AttemptView() = default;

void AttemptView::OnCreated() {
    list_ = Find(QStringLiteral("attempt_lines"));
    if (auto* list = dynamic_cast<CListUI*>(list_)) {
        // Rows are built only when the list draws them, so `lines_` must be filled before
        // `SetRowCount` announces how many there are.
        list->SetRowFactory([this](int index) { return MakeLine(index); });
    }
}

bool AttemptView::OnEscape() {
    Finish();
    return true;
}

void AttemptView::Finish() {
    if (list_ != nullptr) {
        // The timer is stopped first so that no tick calls `Refresh` while the window closes.
        pm_.KillTimer(list_, kRefreshTimer);
    }
    Close(1);
}

void AttemptView::Notify(TNotifyUI& msg) {
    if (msg.sType == QLatin1String("windowinit")) {
        for (const char* name : {"attempt_title", "attempt_note", "attempt_close"}) {
            if (CControlUI* c = Find(QString::fromLatin1(name))) {
                c->SetText(LangOrKey(QString::fromLatin1(name)));
            }
        }
        Refresh();
        if (list_ != nullptr) {
            pm_.SetTimer(list_, kRefreshTimer, kRefreshMs);
        }
    } else if (msg.sType == QLatin1String("timer")) {
        if (msg.pSender == list_ && msg.wParam == kRefreshTimer) {
            Refresh();
        }
    } else if (msg.sType == QLatin1String("click") && msg.pSender != nullptr) {
        const QString name = msg.pSender->GetName();
        if (name == QLatin1String("closebtn") || name == QLatin1String("attempt_close")) {
            Finish();
        }
    }
}

void AttemptView::Refresh() {
    QList<AttemptStep> steps = hooks_.steps();
    // The first call always rebuilds, because `lines_` starts empty. Example: with no steps,
    // `steps` equals `steps_` (both empty) but `lines_` is empty, so it goes on and adds the
    // "none" line; on the next tick, nothing has changed and `lines_` holds one line, so it
    // returns.
    if (steps == steps_ && !lines_.isEmpty()) {
        return;  // nothing new: the list keeps its place
    }
    steps_ = std::move(steps);
    lines_ = AttemptLines(steps_, [](const QString& key) { return Lang(key); });
    // A placeholder line keeps the list from being empty, which also makes the early return above
    // possible.
    if (lines_.isEmpty()) {
        lines_ << Lang(QStringLiteral("str_attempt_none"));
    }
    if (auto* list = dynamic_cast<CListUI*>(list_)) {
        list->SetRowCount(static_cast<int>(lines_.size()));
        // The newest step in sight: an attempt under way is read as it goes.
        list->EnsureVisible(static_cast<int>(lines_.size()) - 1);
    }
}

CListContainerElementUI* AttemptView::MakeLine(int index) const {
    // An index outside `lines_` gives no row.
    if (index < 0 || index >= lines_.size()) {
        return nullptr;
    }
    auto* row = new CListContainerElementUI;
    row->ApplyAttributeList(QStringLiteral("height=\"22\""));
    auto* label = new CLabelUI;
    label->SetName(QStringLiteral("attempt_line"));
    label->ApplyAttributeList(QString::fromLatin1(kLineAttributes));
    label->SetText(lines_[index]);
    row->Add(label);
    return row;
}

}  // namespace rideze
