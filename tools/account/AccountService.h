#pragma once

#include <QByteArray>
#include <QString>
#include <map>
#include <mutex>
#include <set>
#include <string>

#include "AccountData.h"

namespace rideze::account {

struct HttpRequest {
    std::string method;  // "GET", "HEAD", "POST", …
    std::string path;    // already percent-decoded, without the query
    std::string body;
};

struct HttpReply {
    int status = 200;
    std::string contentType;
    std::string body;
    std::string note;  // what the service made of the request, for the log line (no line breaks)
};

// Largest request body the service reads; the client's forms are a few hundred bytes.
inline constexpr size_t kMaxBodyBytes = 16 * 1024;

// The service's answers, without sockets: the HTTP front end hands every request to Handle.
// Thread-safe: the session table is guarded, everything else is read-only after construction.
class AccountService {
public:
    // `self` is the host:port under which clients reach this service; it replaces "{self}"
    // in the data file's addresses. With a `selfScheme` ("https"), an address that starts
    // with "{self}", and so names no scheme, gets "SCHEME://" in front.
    AccountService(AccountData data, QString self, QString selfScheme = {});

    HttpReply Handle(const HttpRequest& request);

    // Signs the version file from now on with an Ed25519 private key in PEM form: it is then
    // served with its detached signature at /windows/version.ini.sig. False, with `why`, when
    // the key is not such a key. Without a key no signature is served. Call before serving.
    bool SetSigningKey(const QByteArray& privateKeyPem, QString* why = nullptr);

    // The version file as served at /windows/version.ini: [URL], [UPDATE], then [SHA256] with
    // the digest of every file the service offers for download.
    QByteArray VersionIni() const;
    // The detached signature of exactly those bytes; empty without a signing key.
    QByteArray VersionIniSignature(const QByteArray& versionIni) const;

    // The sessions `user` holds right now (for tests and the log).
    std::vector<SessionEntry> Sessions(const QString& user);

private:
    HttpReply Login(const std::string& body);
    HttpReply Kick(const std::string& body);
    HttpReply SoftFile(const std::string& name) const;
    HttpReply Page(const std::string& path) const;
    UserEntry* FindUserLocked(const QString& name);
    QString Expand(const QString& address) const;

    const AccountData data_;
    const QString self_;
    const QString selfScheme_;
    QByteArray signingKey_;
    std::set<QString> serverAddresses_;

    std::mutex mutex_;  // guards users_ and ended_
    std::vector<UserEntry> users_;
    std::map<QString, std::set<QString>> ended_;  // user -> servers whose sessions a kick ended
};

}  // namespace rideze::account
