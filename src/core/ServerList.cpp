/*
 * Keeps the shown region's rows, with a latency text and figure per row in catalogue order and an
 * index from address to rows. Per address it also remembers delays and measurement times, which
 * Show and Clear leave in place. Show rebuilds the rows and indexes and bumps the generation. A
 * caller then takes PlanProbe's addresses, passes each EchoResult to ApplyResult and calls
 * ApplyOrder to re-sort. KeyOf and ShownOfKey pair the generation with a row, so keys of an
 * earlier list are refused.
 */
#include "core/ServerList.h"

#include <optional>
#include <unordered_set>

#include "core/Language.h"

namespace rideze {

ServerList::ServerList(std::function<QString()> timeoutText)
    : timeoutText_(std::move(timeoutText)) {
    if (!timeoutText_) {
        // An empty function from the caller falls back to the language's time-out text.
        timeoutText_ = [] { return Lang(QStringLiteral("str_ping_timeout")); };
    }
}

bool ServerList::Show(const ServerCatalogue& catalogue, const QString& optionName,
                      const QString& connectedServerName) {
    const bool fastest = optionName == QLatin1String(kFastestOptionName);
    const int bucket = fastest ? 0 : RegionBucketOfOption(optionName);
    // An unknown option returns here, before any member changes.
    if (bucket < 0) {
        return false;
    }
    QStringList records = catalogue.buckets[static_cast<std::size_t>(bucket)];
    freeAccount_ = catalogue.IsFreeAccount();
    if (fastest) {
        // For the fastest option, records the account may not use are dropped, and ordering
        // switches to latency.
        records.removeIf([free = freeAccount_](const QString& record) {
            return !AccountMayUse(DescribeRow(record), free);
        });
        order_.Set(ServerSortKey::Latency);
    }
    region_ = optionName;
    // Bumping the generation makes every key of the previous list give -1 from ShownOfKey.
    ++generation_;
    rows_ = DescribeRegion(records, connectedServerName);
    rowsOfAddress_.clear();
    for (qsizetype i = 0; i < rows_.rows.size(); ++i) {
        if (const std::optional<std::uint32_t>& address = rows_.rows[i].address) {
            rowsOfAddress_[*address].push_back(static_cast<int>(i));
        }
    }
    // Texts and figures are sized to the rows: empty and zero until results arrive.
    texts_ = QStringList(rows_.rows.size());
    figures_.assign(static_cast<std::size_t>(rows_.rows.size()), 0);
    order_.Apply(rows_.rows, figures_);
    return true;
}

void ServerList::Clear() {
    ++generation_;
    rows_ = {};
    rowsOfAddress_.clear();
    texts_.clear();
    figures_.clear();
    order_.Apply(rows_.rows, figures_);
}

const ServerRow* ServerList::ShownRow(int shown) const {
    const int row = order_.RowAt(shown);
    return row >= 0 && row < rows_.rows.size() ? &rows_.rows[row] : nullptr;
}

// The list's generation in the high half, the row in catalogue order (plus one) in the low
// half: a sort moves the row, not the key.
std::uint64_t ServerList::KeyOf(int shown) const {
    // The row is stored plus one, so 0 never names a row. Example: generation 3 and catalogue row
    // 4 give (3 << 32) | 5, wherever the row is shown.
    return ShownRow(shown) != nullptr
               ? (generation_ << 32) | static_cast<std::uint32_t>(order_.RowAt(shown) + 1)
               : 0;
}

int ServerList::ShownOfKey(std::uint64_t key) const {
    // A zero key, or a key from another generation, names nothing in this list.
    if (key == 0 || (key >> 32) != generation_) {
        return -1;
    }
    const int shown = order_.ShownAt(static_cast<int>(key & 0xffffffffu) - 1);
    return ShownRow(shown) != nullptr ? shown : -1;
}

// ---- Latency -----------------------------------------------------------------------------

QString ServerList::LatencyText(int row) const {
    return texts_.value(row);
}

std::uint32_t ServerList::Figure(int row) const {
    return row >= 0 && static_cast<std::size_t>(row) < figures_.size()
               ? figures_[static_cast<std::size_t>(row)]
               : 0;
}

void ServerList::SetLatency(int row, const QString& text, std::uint32_t figure) {
    // `figures_` always has the same size as `texts_`, because Show and Clear size both, so one
    // bounds check covers both.
    if (row < 0 || row >= texts_.size()) {
        return;
    }
    texts_[row] = text;
    figures_[static_cast<std::size_t>(row)] = figure;
}

ServerList::ProbePlan ServerList::PlanProbe() {
    ProbePlan plan;
    plan.addresses.reserve(static_cast<std::size_t>(rows_.rows.size()));
    // Each address once: its result goes to the row the address index names anyway.
    std::unordered_set<std::uint32_t> seen;
    QString timeout;
    for (qsizetype i = 0; i < rows_.rows.size(); ++i) {
        const std::optional<std::uint32_t>& address = rows_.rows[i].address;
        // A duplicate address is skipped after its first row; ApplyResult sends the one result to
        // every row of that address.
        if (address && IsProbeTarget(*address)) {
            if (seen.insert(*address).second) {
                plan.addresses.push_back(*address);
            }
            continue;
        }
        // Not a host anybody could answer from (or this machine itself): nothing is sent.
        if (!plan.unprobedRows) {
            // The time-out text is fetched once, at the first row that gets no probe.
            timeout = timeoutText_();
            plan.unprobedRows = true;
        }
        texts_[i] = timeout;
    }
    return plan;
}

std::vector<int> ServerList::ApplyResult(const EchoResult& result, std::int64_t now) {
    const auto found = rowsOfAddress_.find(result.address);
    // An address no row has is ignored entirely: neither its delay nor its time is stored.
    if (found == rowsOfAddress_.end()) {
        return {};
    }
    for (const int row : found->second) {
        ShowResult(row, result);
    }
    delays_.Store(result.address, DelayOf(result));
    measuredAt_[result.address] = now;
    return found->second;
}

void ServerList::ShowResult(int row, const EchoResult& result) {
    if (row < 0 || row >= rows_.rows.size()) {
        return;
    }
    const std::uint32_t delay = DelayOf(result);
    const QString& name = rows_.rows[row].name;
    SetLatency(row, rideze::DelayText(delay, name, timeoutText_()),
               delay == 0 ? 0 : ShownDelay(delay, name));
}

void ServerList::ShowRememberedDelays() {
    const QString timeout = timeoutText_();
    for (qsizetype i = 0; i < rows_.rows.size(); ++i) {
        const std::optional<std::uint32_t>& address = rows_.rows[i].address;
        const std::uint32_t delay = address ? delays_.Lookup(*address) : 0;
        // The raw remembered delay is both shown and used as the figure, without ShownDelay's
        // adjustment.
        SetLatency(static_cast<int>(i), delay == 0 ? timeout : QStringLiteral("%1ms").arg(delay),
                   delay);
    }
}

bool ServerList::TakeFreshFigures(std::int64_t now) {
    for (const ServerRow& row : rows_.rows) {
        const auto found = row.address ? measuredAt_.find(*row.address) : measuredAt_.end();
        // One row without an address, or with a stale or missing time, returns before any row
        // changes, so the update is all or nothing.
        if (found == measuredAt_.end() || !IsLatencyFresh(found->second, now)) {
            return false;
        }
    }
    const QString timeout = timeoutText_();
    for (qsizetype i = 0; i < rows_.rows.size(); ++i) {
        const ServerRow& row = rows_.rows[i];
        // The address is dereferenced without a check, because the first loop already returned for
        // any row without one.
        const std::uint32_t delay = delays_.Lookup(*row.address);
        SetLatency(static_cast<int>(i), rideze::DelayText(delay, row.name, timeout),
                   delay == 0 ? 0 : ShownDelay(delay, row.name));
    }
    return true;
}

int ServerList::PickFastest() const {
    return rideze::PickFastest(rows_.rows, figures_, freeAccount_);
}

}  // namespace rideze
