/*
 * Keeps a plain-text record of the routes a tunnel added, so that they can be deleted later by
 * whoever ends it. Each route is one line of four decimal numbers: destination, prefix length,
 * gateway and device index. AddRecordedRoutes writes the intended routes to the record before
 * netlink adds them, then rewrites the record with only those the kernel took.
 * RemoveRecordedRoutes reads the record back, deletes those routes and removes the file.
 * ServerRoute and HalvesThrough build the routes, and DeviceName turns a device index into a
 * checked name.
 */
#include "platform/tunnels/TunnelRoutes.h"

#include <arpa/inet.h>
#include <net/if.h>

#include <QByteArray>
#include <QFile>
#include <QList>
#include <QLoggingCategory>
#include <cerrno>
#include <cstring>
#include <string>

#include "platform/tunnels/DialTunnel.h"
#include "platform/linux/LinuxNetlink.h"

namespace rideze::tunnelroutes {

Q_LOGGING_CATEGORY(lcTunnelRoutes, "rideze.dialup")

namespace {

// Fields go in the order ReadRecord parses them. Addresses are written as their raw stored 32-bit
// values, not dotted.
QByteArray RecordLine(const netlink::Ipv4Route& route) {
    return QByteArray::number(route.destination) + ' ' + QByteArray::number(route.prefixLength) +
           ' ' + QByteArray::number(route.gateway) + ' ' + QByteArray::number(route.oif) + '\n';
}

// A missing or unreadable file gives an empty list. Lines that are not four numbers, or that have
// a prefix outside 0..32 or a non-positive device index, are skipped, so the empty piece after the
// final newline drops out.
std::vector<netlink::Ipv4Route> ReadRecord(const QString& record) {
    std::vector<netlink::Ipv4Route> routes;
    QFile file(record);
    if (!file.open(QIODevice::ReadOnly)) {
        return routes;
    }
    const QList<QByteArray> lines = file.readAll().split('\n');
    for (const QByteArray& line : lines) {
        const QList<QByteArray> fields = line.split(' ');
        if (fields.size() != 4) {
            continue;
        }
        bool ok[4] = {};
        netlink::Ipv4Route route;
        route.destination = fields[0].toUInt(&ok[0]);
        route.prefixLength = fields[1].toInt(&ok[1]);
        route.gateway = fields[2].toUInt(&ok[2]);
        route.oif = fields[3].toInt(&ok[3]);
        if (ok[0] && ok[1] && ok[2] && ok[3] && route.prefixLength >= 0 &&
            route.prefixLength <= 32 && route.oif > 0) {
            routes.push_back(route);
        }
    }
    return routes;
}

// Fails when the file cannot be opened, is written short or cannot be flushed. An empty list
// leaves an empty file.
bool WriteRecord(const QString& record, const std::vector<netlink::Ipv4Route>& routes) {
    QByteArray text;
    for (const netlink::Ipv4Route& route : routes) {
        text += RecordLine(route);
    }
    QFile file(record);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) &&
           file.write(text) == text.size() && file.flush();
}

}  // namespace

netlink::Ipv4Route ServerRoute(std::uint32_t server, const netlink::Gateway& toServer) {
    netlink::Ipv4Route host;
    host.destination = server;
    // A gateway of 0 means on-link: when the lookup gives the server itself as the next hop, no
    // gateway is set.
    host.gateway = toServer.address == server ? 0 : toServer.address;
    host.oif = toServer.oif;
    return host;
}

std::vector<netlink::Ipv4Route> HalvesThrough(int oif) {
    netlink::Ipv4Route low;
    low.destination = 0;
    low.prefixLength = 1;
    low.oif = oif;
    netlink::Ipv4Route high = low;
    high.destination = htonl(0x80000000u);
    return {low, high};
}

bool AddRecordedRoutes(const QString& record, const std::vector<netlink::Ipv4Route>& routes,
                       std::uint32_t source) {
    // Written before the routes go in, so a kill in between still leaves their record; a
    // route some other program holds is never written down.
    std::vector<netlink::Ipv4Route> absent;
    for (const netlink::Ipv4Route& route : routes) {
        if (!netlink::HasRoute(route.destination, route.prefixLength)) {
            absent.push_back(route);
        } else {
            char text[INET_ADDRSTRLEN] = {};
            inet_ntop(AF_INET, &route.destination, text, sizeof text);
            qCDebug(lcTunnelRoutes).nospace() << "a route to " << text << "/" << route.prefixLength
                                              << " is there already; left alone";
        }
    }
    // Starting from what is already recorded means a second call appends to the record instead of
    // replacing it.
    std::vector<netlink::Ipv4Route> recorded = ReadRecord(record);
    std::vector<netlink::Ipv4Route> intended = recorded;
    intended.insert(intended.end(), absent.begin(), absent.end());
    if (!WriteRecord(record, intended)) {
        qCWarning(lcTunnelRoutes) << "cannot record the tunnel's routes in" << record;
        return false;
    }
    std::vector<int> errors;
    std::string error;
    if (!netlink::ApplyRoutesFrom(true, absent, source, errors, error)) {
        qCWarning(lcTunnelRoutes) << "cannot add the tunnel's routes:" << error.c_str();
        // When netlink fails as a whole, the record goes back to what it was, dropping the routes
        // written above.
        WriteRecord(record, recorded);
        return false;
    }
    bool all = true;
    // errors is indexed alongside absent. EEXIST means the route appeared after the HasRoute
    // check: it is neither recorded nor counted as a failure.
    for (std::size_t i = 0; i < absent.size(); ++i) {
        if (errors[i] == 0) {
            recorded.push_back(absent[i]);
        } else if (errors[i] != EEXIST) {
            all = false;
            qCWarning(lcTunnelRoutes) << "cannot add a tunnel route:" << std::strerror(errors[i]);
        }
    }
    // Still false when this rewrite fails, even if every route went in.
    return WriteRecord(record, recorded) && all;
}

void RemoveRecordedRoutes(const QString& record) {
    const std::vector<netlink::Ipv4Route> routes = ReadRecord(record);
    if (!routes.empty()) {
        std::vector<int> errors;
        std::string error;
        // Each with its gateway and device, so only the very route we added matches; one
        // through the tunnel's device may have gone with it (ENODEV, ESRCH).
        if (!netlink::ApplyRoutes(false, routes, errors, error)) {
            qCWarning(lcTunnelRoutes) << "cannot remove the tunnel's routes:" << error.c_str();
            // The record file stays, so the routes are still listed for a later call.
            return;
        }
        for (const int err : errors) {
            if (err != 0 && err != ESRCH && err != ENODEV) {
                qCWarning(lcTunnelRoutes) << "cannot remove a tunnel route:" << std::strerror(err);
            }
        }
    }
    QFile::remove(record);
}

QString DeviceName(int index) {
    char name[IF_NAMESIZE] = {};
    // An index of 0 or below gives an empty name without asking the kernel.
    if (index <= 0 || ::if_indextoname(static_cast<unsigned>(index), name) == nullptr) {
        return {};
    }
    const QString device = QString::fromLatin1(name);
    return dialcheck::IsInterfaceName(device) ? device : QString();
}

}  // namespace rideze::tunnelroutes
