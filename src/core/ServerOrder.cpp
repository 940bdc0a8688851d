/*
 * Orders the server list's rows by catalogue position, latency figure or load, keeps the order the
 * window shows together with its inverse, and picks the fastest server an account may use.
 * SortedRowOrder builds the permutation. ServerListOrder keeps a key and a direction, set through
 * Toggle or Set, but only Apply rebuilds order_ and shown_, which RowAt and ShownAt then read.
 * PickFastest scans the rows once, taking only those that AccountMayUse accepts, and that check in
 * turn relies on AllowRefused.
 */
#include "core/ServerOrder.h"

#include <algorithm>
#include <numeric>

#include "core/Connection.h"
#include "core/LatencyProbe.h"

namespace rideze {

namespace {

// An index past the end of `latency` reads as 0, the "no figure" value, so a short figure list
// never goes out of bounds.
std::uint32_t FigureOf(const LatencyFigures& latency, int row) {
    return row >= 0 && static_cast<std::size_t>(row) < latency.size()
               ? latency[static_cast<std::size_t>(row)]
               : 0;
}

}  // namespace

std::vector<int> SortedRowOrder(const QList<ServerRow>& rows, const LatencyFigures& latency,
                                ServerSortKey key, bool descending) {
    // Starts as the identity 0…n-1, which the Catalogue key returns untouched.
    std::vector<int> order(static_cast<std::size_t>(rows.size()));
    std::iota(order.begin(), order.end(), 0);
    if (key == ServerSortKey::Catalogue) {
        return order;
    }
    // Strictly "a before b"; equal rows keep their places through the stable sort.
    auto before = [&](int a, int b) {
        if (key == ServerSortKey::Latency) {
            const std::uint32_t fa = FigureOf(latency, a);
            const std::uint32_t fb = FigureOf(latency, b);
            // Worked cases: fa=30, fb=0 gives true; fa=0, fb=30 gives false; both 0 gives false,
            // so unmeasured rows compare equal and sit at the end whichever way the rest is
            // sorted.
            if (fa == 0 || fb == 0) {
                return fa != 0 && fb == 0;  // rows without a figure last either way
            }
            return descending ? fa > fb : fa < fb;
        }
        // Both indexes come from `order`, built from rows.size(), so rows[a] and rows[b] are in
        // range.
        const int la = rows[a].loadPercent;
        const int lb = rows[b].loadPercent;
        return descending ? la > lb : la < lb;
    };
    // The comparison returns false for equal keys, as stable_sort needs, so ties keep their
    // catalogue order.
    std::stable_sort(order.begin(), order.end(), before);
    return order;
}

// ---- ServerListOrder ---------------------------------------------------------------------

void ServerListOrder::Toggle(ServerSortKey key) {
    // Descending only when the same non-catalogue key is clicked while ascending: Latency gives
    // ascending, Latency again gives descending, a third click goes back to ascending. Any other
    // key, and Catalogue at all times, gives ascending.
    descending_ = key == key_ && key != ServerSortKey::Catalogue && !descending_;
    key_ = key;
}

void ServerListOrder::Set(ServerSortKey key) {
    key_ = key;
    descending_ = false;
}

bool ServerListOrder::Apply(const QList<ServerRow>& rows, const LatencyFigures& latency) {
    std::vector<int> order = SortedRowOrder(rows, latency, key_, descending_);
    // An unchanged order returns false and leaves both maps as they are, so the caller can skip
    // redrawing.
    if (order == order_) {
        return false;
    }
    order_ = std::move(order);
    // Inverts the permutation: order_={2,0,1} gives shown_={1,2,0}. Each entry is overwritten,
    // because order_ holds every index exactly once.
    shown_.assign(order_.size(), -1);
    for (std::size_t i = 0; i < order_.size(); ++i) {
        shown_[static_cast<std::size_t>(order_[i])] = static_cast<int>(i);
    }
    return true;
}

int ServerListOrder::RowAt(int shown) const {
    return shown >= 0 && static_cast<std::size_t>(shown) < order_.size()
               ? order_[static_cast<std::size_t>(shown)]
               : -1;
}

int ServerListOrder::ShownAt(int row) const {
    return row >= 0 && static_cast<std::size_t>(row) < shown_.size()
               ? shown_[static_cast<std::size_t>(row)]
               : -1;
}

// ---- The fastest server ------------------------------------------------------------------

bool IsLatencyFresh(std::optional<std::int64_t> measuredAt, std::int64_t now) {
    // With kLatencyFreshSeconds at 300: measured at 100, fresh at 399, stale at 400. A measuredAt
    // of 500 at now 400 is not fresh.
    return measuredAt.has_value() && *measuredAt <= now && now - *measuredAt < kLatencyFreshSeconds;
}

bool AllowRefused(QStringView allow) {
    // Read as the C library reads an integer: blanks, a sign, the leading digits.
    qsizetype i = 0;
    // Only spaces and tabs are skipped, so "-1" and " -001x" are refused, while "-10", "-0", "1"
    // and "+1" are not.
    while (i < allow.size() && (allow[i] == u' ' || allow[i] == u'\t')) {
        ++i;
    }
    if (i >= allow.size() || allow[i] != u'-') {
        return false;
    }
    ++i;
    while (i < allow.size() && allow[i] == u'0') {
        ++i;
    }
    return i < allow.size() && allow[i] == u'1' &&
           (i + 1 >= allow.size() || allow[i + 1] < u'0' || allow[i + 1] > u'9');
}

bool AccountMayUse(const ServerRow& row, bool freeAccount) {
    // A row without an address never qualifies, whatever it offers.
    if (!row.address || !IsProbeTarget(*row.address) || AllowRefused(row.allow)) {
        return false;
    }
    // One usable offer is enough. With a free account, the protocol must also be one that TraitsOf
    // marks for free accounts.
    for (const ProtocolOffer& offer : row.offers) {
        const std::optional<Protocol> protocol = ProtocolFromName(offer.name);
        if (protocol && IsDialable(*protocol) &&
            (!freeAccount || TraitsOf(*protocol).freeAccount)) {
            return true;
        }
    }
    return false;
}

int PickFastest(const QList<ServerRow>& rows, const LatencyFigures& latency, bool freeAccount) {
    int best = -1;
    std::uint32_t bestFigure = 0;
    for (int i = 0; i < rows.size(); ++i) {
        const std::uint32_t figure = FigureOf(latency, i);
        // The strict "<" keeps the earlier row on a tie. AccountMayUse runs only for rows with a
        // figure that would win. Figures {40,0,40,25}, all usable, give row 3.
        if (figure != 0 && (best < 0 || figure < bestFigure) &&
            AccountMayUse(rows[i], freeAccount)) {
            best = i;
            bestFigure = figure;
        }
    }
    return best;
}

}  // namespace rideze
