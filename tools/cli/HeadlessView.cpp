/*
 * Implements the controller's view without a window, keeping control texts, disabled flags and the
 * selected radio in maps and fields that the controller later reads back. Rows come from a fixed
 * list, so row keys are just shifted indices. SetText stores every text, then passes error-label
 * and status-line texts to the callbacks the command line sets. ShowOkBox hands the refusal's key
 * to onRefused. FindServerRow picks the row a command names, or the first usable row when no name
 * is given.
 */
#include "HeadlessView.h"

#include "core/Language.h"
#include "core/Log.h"

namespace rideze::cli {

HeadlessView::HeadlessView(QList<ServerRow> rows, Account account)
    : rows_(std::move(rows)), account_(std::move(account)) {}

QString HeadlessView::Text(const QString& key) const {
    return Lang(key);
}

const ServerRow* HeadlessView::Row(int row) const {
    // An index outside the list gives null, not a row.
    return row >= 0 && row < rows_.size() ? &rows_[row] : nullptr;
}

// The list never changes, so a row's key is its index plus one.
std::uint64_t HeadlessView::RowKey(int row) const {
    // Key 0 is kept for "no row", so row 2 gives key 3 and row -1 gives 0.
    return row >= 0 && row < rows_.size() ? static_cast<std::uint64_t>(row) + 1 : 0;
}

int HeadlessView::RowIndexOfKey(std::uint64_t key) const {
    // Reverses RowKey: key 3 gives row 2, while key 0 or any key past the list gives -1.
    return key >= 1 && key <= static_cast<std::uint64_t>(rows_.size()) ? static_cast<int>(key - 1)
                                                                       : -1;
}

void HeadlessView::SetText(const QString& controlName, const QString& text) {
    // The text is stored even when no callback is set, so ControlText can still read it.
    texts_[controlName] = text;
    // Error-label texts that are empty are stored but not passed on, while status texts are passed
    // on even when empty.
    if (controlName == QLatin1String("err_lab") && !text.isEmpty() && onError) {
        onError(text);
    } else if (controlName == QLatin1String("vpnstate") && onStatus) {
        onStatus(text);
    }
}

void HeadlessView::SetEnabled(const QString& controlName, bool enabled) {
    disabled_[controlName] = !enabled;
}

bool HeadlessView::IsEnabled(const QString& controlName) const {
    // A control that was never set counts as enabled.
    return !disabled_.value(controlName, false);
}

void HeadlessView::SelectRadio(const QString& radioName) {
    // Only one radio is remembered, so selecting one deselects the one before.
    radio_ = radioName;
}

bool HeadlessView::IsRadioSelected(const QString& radioName) const {
    return radio_ == radioName;
}

void HeadlessView::ShowOkBox(const QString& key) {
    if (onRefused) {
        onRefused(key);
    }
}

void HeadlessView::Log(const QString& message) {
    WriteLog(message);
}

int FindServerRow(const QList<ServerRow>& rows, const QString& name) {
    // With no name, the first row whose IsUsable is true is chosen.
    if (name.isEmpty()) {
        for (int i = 0; i < rows.size(); ++i) {
            if (rows[i].IsUsable()) {
                return i;
            }
        }
        return -1;
    }
    for (int i = 0; i < rows.size(); ++i) {
        if (rows[i].name == name) {
            return i;
        }
    }
    // An exact match wins first: with rows "Paris" then "paris", the name "paris" picks the
    // second.
    for (int i = 0; i < rows.size(); ++i) {
        if (rows[i].name.compare(name, Qt::CaseInsensitive) == 0) {
            return i;
        }
    }
    return -1;
}

}  // namespace rideze::cli
