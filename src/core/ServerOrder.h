#pragma once

#include <QList>
#include <QString>
#include <QStringView>
#include <cstdint>
#include <optional>
#include <vector>

#include "core/Catalogue.h"

namespace rideze {

// The order the server list shows its rows in, and the "fastest server" rule the window and
// the command line share.

// A row's latency figure for ordering and picking: the delay as the row shows it (the free
// servers' penalty included), 0 when there is none (never measured, or no answer).
using LatencyFigures = std::vector<std::uint32_t>;

enum class ServerSortKey { Catalogue, Latency, Load };

// Where each row goes: entry i is the index, in `rows`, of the row shown at i. Ascending or
// descending by the key; rows without a latency figure go last in both directions when
// sorting by latency; rows that compare equal keep their catalogue order. A `latency` shorter
// than `rows` counts the missing rows as without a figure.
std::vector<int> SortedRowOrder(const QList<ServerRow>& rows, const LatencyFigures& latency,
                                ServerSortKey key, bool descending);

// The window's row order: which catalogue row each shown row is, and back. Shown indexes are
// what the list, its selection and the connection controller count in.
class ServerListOrder {
public:
    ServerSortKey Key() const { return key_; }
    bool Descending() const { return descending_; }
    // A click on a column header: a new key sorts ascending, the same key again reverses.
    void Toggle(ServerSortKey key);
    // Sorts by `key` ascending, whatever came before.
    void Set(ServerSortKey key);

    // Orders `rows` by the current key. Returns whether any row moved.
    bool Apply(const QList<ServerRow>& rows, const LatencyFigures& latency);

    int Count() const { return static_cast<int>(order_.size()); }
    // The catalogue row shown at `shown`; -1 outside the list.
    int RowAt(int shown) const;
    // Where catalogue row `row` is shown; -1 outside the list.
    int ShownAt(int row) const;

private:
    ServerSortKey key_ = ServerSortKey::Catalogue;
    bool descending_ = false;
    std::vector<int> order_;  // shown -> catalogue
    std::vector<int> shown_;  // catalogue -> shown
};

// ---- The fastest server ------------------------------------------------------------------

// How long a measured latency counts as current for picking the fastest server. A server's
// answer time moves with its load and with the user's own network over minutes, not seconds;
// a batch takes several seconds of waiting on time-outs, so probing again on every choice
// within a few minutes would only make the user wait.
inline constexpr std::int64_t kLatencyFreshSeconds = 5 * 60;

// Whether a figure measured at `measuredAt` (seconds on a steady clock) is still current at
// `now`. A figure from "the future" (a clock that went back) is not.
bool IsLatencyFresh(std::optional<std::int64_t> measuredAt, std::int64_t now);

// Whether a record's "allow" value turns every account away: it reads as the number -1 (as the
// C library reads an integer: blanks, a sign, the leading digits).
bool AllowRefused(QStringView allow);

// Whether the account may use the row's server: it has an IPv4 address the probes may reach,
// its "allow" is not -1 (the connect refuses those), and it offers a protocol this program has
// an engine for; for a free account, one of the two protocols a free account may use.
bool AccountMayUse(const ServerRow& row, bool freeAccount);

// The row with the lowest latency figure among those the account may use; the earlier row
// wins a tie. -1 when none of them has a figure.
int PickFastest(const QList<ServerRow>& rows, const LatencyFigures& latency, bool freeAccount);

}  // namespace rideze
