#pragma once

#include <QList>
#include <QString>
#include <QStringList>
#include <cstdint>
#include <functional>
#include <unordered_map>
#include <vector>

#include "core/Catalogue.h"
#include "core/LatencyProbe.h"
#include "core/ServerOrder.h"

namespace rideze {

// The option that shows every server the account may use, the quickest first, instead of a
// region.
inline constexpr char kFastestOptionName[] = "fastestopt";

// The server list as the window shows it, and as the command line reads it: the rows of the
// chosen region, where each is shown, the latency each shows, the delays measured so far and
// the fastest server. Rows are counted in catalogue order ("row") or as shown ("shown");
// Order() maps one to the other. The owner decides when the rows are put in order again.
class ServerList {
public:
    // `timeoutText` is what a row without an answer shows; default: the language's text.
    explicit ServerList(std::function<QString()> timeoutText = {});

    // Shows the rows of region option `optionName` ("allopt", …), or for kFastestOptionName
    // every server of the catalogue the account may use, sorted by latency from then on. The
    // connected server's row is the last one named `connectedServerName`. No row has a latency
    // yet. Returns false, and changes nothing, for a name that is neither.
    bool Show(const ServerCatalogue& catalogue, const QString& optionName,
              const QString& connectedServerName);
    // No rows: a new catalogue, before a region is shown.
    void Clear();

    // The option last shown ("allopt" before any).
    const QString& Region() const { return region_; }
    bool IsFastest() const { return region_ == QLatin1String(kFastestOptionName); }
    // Bumped by Show and Clear: a key of an earlier list names no row.
    std::uint64_t Generation() const { return generation_; }

    const QList<ServerRow>& Rows() const { return rows_.rows; }
    int Count() const { return static_cast<int>(rows_.rows.size()); }
    // The row shown at `shown`; nullptr outside the list.
    const ServerRow* ShownRow(int shown) const;
    // The connected server's row (catalogue order); -1 when it is not among them.
    int ConnectedRow() const { return rows_.connectedRow; }
    // Address -> the row (catalogue order) its probe results go to.
    const RowIndexByAddress& IndexByAddress() const { return rows_.indexByAddress; }

    // A key that names the server shown at `shown` through any sort of this list; 0 outside
    // it.
    std::uint64_t KeyOf(int shown) const;
    // Where the server of `key` is shown now; -1 when the key is of another list or none.
    int ShownOfKey(std::uint64_t key) const;

    // ---- Order ---------------------------------------------------------------------------

    const ServerListOrder& Order() const { return order_; }
    // A click on a column header: sorts by `key`, or reverses. The rows move at ApplyOrder.
    void SortBy(ServerSortKey key) { order_.Toggle(key); }
    // Puts the rows in the order of the current key and latency figures. Returns whether any
    // row moved.
    bool ApplyOrder() { return order_.Apply(rows_.rows, figures_); }

    // ---- Latency -------------------------------------------------------------------------

    // The row's latency text: empty until the row has a result.
    QString LatencyText(int row) const;
    // The row's figure for ordering and picking: the delay as shown, 0 for none.
    std::uint32_t Figure(int row) const;
    const LatencyFigures& Figures() const { return figures_; }

    struct ProbePlan {
        std::vector<std::uint32_t> addresses;  // each probe target once, in row order
        bool unprobedRows = false;             // some rows show the time-out without a probe
    };
    // What a probe of the list sends to. A row without a probe target shows the time-out at
    // once.
    ProbePlan PlanProbe();
    // A probe result, measured at `now` (seconds on a steady clock): remembered for its
    // address, and shown in every row of that address (a server may be listed more than once,
    // as "All" lists every region's). Returns those rows; none when no row has the address,
    // and then nothing is remembered.
    std::vector<int> ApplyResult(const EchoResult& result, std::int64_t now);
    // Shows `result` in `row` only; nothing is remembered.
    void ShowResult(int row, const EchoResult& result);
    // Every row shows the delay last remembered for its address, as measured (free servers
    // without their penalty): while a tunnel is up no echo is sent.
    void ShowRememberedDelays();
    // When every row has a remembered result no older than kLatencyFreshSeconds at `now`,
    // shows those and returns true; otherwise changes nothing.
    bool TakeFreshFigures(std::int64_t now);
    const DelayByAddress& Delays() const { return delays_; }

    // The row (catalogue order) with the lowest figure among those the account may use; the
    // earlier row wins a tie. -1 when none has a figure.
    int PickFastest() const;

private:
    void SetLatency(int row, const QString& text, std::uint32_t figure);

    std::function<QString()> timeoutText_;
    QString region_ = QStringLiteral("allopt");
    RegionRows rows_;
    // Address -> every row (catalogue order) that has it.
    std::unordered_map<std::uint32_t, std::vector<int>> rowsOfAddress_;
    bool freeAccount_ = false;
    std::uint64_t generation_ = 0;
    ServerListOrder order_;
    QStringList texts_;       // catalogue order
    LatencyFigures figures_;  // catalogue order
    DelayByAddress delays_;
    std::unordered_map<std::uint32_t, std::int64_t> measuredAt_;
};

}  // namespace rideze
