#pragma once

#include <QList>
#include <QString>
#include <QStringList>

namespace rideze {

// Makes the hosts file map the service's host name to `address`: every line naming the host
// is dropped and "address host" appended. The file is replaced atomically. An address that
// is not a dotted IPv4 address is refused and logged. Returns whether the file was written.
bool WriteHostsEntry(const QString& address);

// A hosts file as the editor of the settings' tools shows it: its lines, which of them are the
// client's (they name the service's host name, as WriteHostsEntry finds them), and the address
// the last of those that starts with one gives the host (empty without one).
struct HostsView {
    QStringList lines;
    QList<int> clientLines;
    QString address;
};
HostsView ReadHostsView(const QByteArray& content);

}  // namespace rideze
