#pragma once

#include <QString>
#include <QStringList>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace rideze::account {

// A server as the catalogue lists it. Every text has been checked at load time so that the
// record the client reads back yields exactly these values.
struct ServerEntry {
    QString area;
    QString name;
    QString address;  // dotted IPv4
    QString description;
    int allow = 0;  // -1: the server may not be used
    int online = 0;
    int max = 0;
    std::vector<std::pair<QString, QString>> protocols;  // name, port text ("N" or "LO-HI")
};

// A tunnel session the account holds on a server. A session recorded by a login has no
// server yet (empty `server`).
struct SessionEntry {
    QString server;
    QString tunnel;
};

struct UserEntry {
    QString name;
    QString password;  // as given; the client sends its MD5
    QString type;      // "free" restricts the client to PPTP and L2TP
    QString expires;   // shown in the account header; may be empty
    bool expired = false;
    std::vector<SessionEntry> sessions;
};

// Addresses may contain "{self}", replaced by the service's own host:port when it answers.
struct Addresses {
    QString site;
    QString portal;
    QString news;
    QString navigation;
    QString credit;
    QString game;
    QStringList login;    // tried in order by the client
    QStringList version;  // tried in order by the client
    QString download;     // base of /windows/soft/
};

struct AccountData {
    Addresses addresses;
    QString softDir;                      // absolute directory of the downloadable files
    std::map<QString, QString> versions;  // file name -> version, for [UPDATE]
    qint64 release = 1;                   // [RELEASE] serial
    std::vector<UserEntry> users;
    std::vector<ServerEntry> servers;
};

// Reads and checks a data file (format: tools/account/README.md). On failure returns nullopt
// and a one-line reason in *error.
std::optional<AccountData> LoadAccountData(const QString& path, QString* error);
// The same from JSON text; relative directories resolve against `baseDir`.
std::optional<AccountData> ParseAccountData(const QByteArray& json, const QString& baseDir,
                                            QString* error);

// The protocol names a server may offer, in the client's protocol-index order.
const QStringList& ProtocolNames();

// The value of `key` in a "key,value|key,value" text read the way the client reads it: the
// first occurrence of the key anywhere, then the first "," after it, up to the next "|".
QString ReadKeyValue(const QString& text, const QString& key);

// The catalogue texts the login answer carries.
QString AccountHeader(const UserEntry& user);
QString ServerRecord(const ServerEntry& server);

}  // namespace rideze::account
