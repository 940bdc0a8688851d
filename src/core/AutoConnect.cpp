/*
 * Reads and writes the two connect-by-itself settings and decides when a change of network should
 * start a tunnel. The start mode is stored as one digit. The trusted networks are stored as a list
 * of "uuid:name" entries, which are checked and deduplicated when read and kept within a byte cap
 * when written. UntrustedNetworkRule remembers the current network and whether its decision still
 * waits. OnNetworkChanged and OnReady both reach the decision through Decide.
 */
#include "core/AutoConnect.h"

#include <QSet>
#include <QStringDecoder>

namespace rideze {

StartConnect StartConnectOf(const QByteArray& stored) {
    // Bytes are compared exactly, so " 1" or "01" reads as Off.
    if (stored == "1") {
        return StartConnect::LastServer;
    }
    if (stored == "2") {
        return StartConnect::Fastest;
    }
    return StartConnect::Off;
}

QByteArray StoredStartConnect(StartConnect mode) {
    switch (mode) {
        case StartConnect::LastServer:
            return QByteArrayLiteral("1");
        case StartConnect::Fastest:
            return QByteArrayLiteral("2");
        case StartConnect::Off:
            break;
    }
    return QByteArrayLiteral("0");
}

QList<TrustedNetwork> ParseTrustedNetworks(const QByteArray& stored) {
    QList<TrustedNetwork> networks;
    QSet<QString> seen;
    for (const QByteArray& entry : stored.split(',')) {
        const qsizetype colon = entry.indexOf(':');
        if (colon < 0) {
            continue;
        }
        // UUIDs are lowercased, so two entries differing only in case count as one.
        const QString uuid = QString::fromLatin1(entry.left(colon)).toLower();
        // Any character outside the URL alphabet makes decoding fail, and the entry is skipped.
        const auto decoded = QByteArray::fromBase64Encoding(
            entry.mid(colon + 1),
            QByteArray::Base64UrlEncoding | QByteArray::AbortOnBase64DecodingErrors);
        if (!decoded || !IsConnectionUuid(uuid) || seen.contains(uuid)) {
            continue;
        }
        // hasError catches invalid UTF-8 instead of letting it pass as replacement characters.
        QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
        const QString name = utf8.decode(*decoded);
        if (utf8.hasError() || !IsNetworkName(name)) {
            continue;
        }
        // A UUID is marked as seen only once its entry passes, so a later valid entry of that UUID
        // can still be kept.
        seen.insert(uuid);
        networks.append({uuid, name});
    }
    return networks;
}

QByteArray FormatTrustedNetworks(const QList<TrustedNetwork>& networks) {
    QByteArray out;
    for (const TrustedNetwork& n : networks) {
        if (!IsConnectionUuid(n.uuid) || !IsNetworkName(n.name)) {
            continue;
        }
        const QByteArray entry = n.uuid.toLower().toLatin1() + ':' +
                                 n.name.toUtf8().toBase64(QByteArray::Base64UrlEncoding);
        // The comma is counted even before the first entry, so a lone entry may take at most 999
        // bytes. The first entry that does not fit ends the list, and shorter ones after it are
        // not tried.
        if (out.size() + 1 + entry.size() > kMaxTrustedNetworksBytes) {
            break;
        }
        out += (out.isEmpty() ? QByteArray() : QByteArrayLiteral(",")) + entry;
    }
    return out;
}

QStringList TrustedUuids(const QList<TrustedNetwork>& networks) {
    QStringList uuids;
    for (const TrustedNetwork& n : networks) {
        uuids.append(n.uuid);
    }
    return uuids;
}

bool UntrustedNetworkRule::OnNetworkChanged(const QString& uuid, const State& state) {
    // A repeated report of the same network makes no new decision; it only retries a waiting one.
    if (uuid == network_) {
        return OnReady(state);
    }
    network_ = uuid;
    // A new network gets a waiting decision, while "no network" gets none.
    pending_ = !uuid.isEmpty();
    return Decide(state);
}

bool UntrustedNetworkRule::OnReady(const State& state) {
    return pending_ && Decide(state);
}

bool UntrustedNetworkRule::Decide(const State& state) {
    if (network_.isEmpty()) {
        pending_ = false;
        return false;  // no network: nothing to protect
    }
    if (!state.loggedIn || state.userBusy) {
        // pending_ stays set, so OnReady decides once the login exists and the user is free.
        return false;  // asked again when that ends
    }
    // The decision is spent even when the answer is no: a network met while the setting was off or
    // a tunnel was busy is not decided again until the network changes.
    pending_ = false;
    // UUIDs are compared without regard to case.
    return state.enabled && !state.tunnelBusy &&
           !state.trusted.contains(network_, Qt::CaseInsensitive);
}

}  // namespace rideze
