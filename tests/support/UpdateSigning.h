#pragma once

// Signing as the service does, for tests of signed updates: with the demo key the client
// trusts by default, or with a key of no deployment.

#include <QByteArray>
#include <QFile>
#include <QString>
#include <map>

#include "core/UpdateSignature.h"

namespace rideze::test {

// The demo key (data/account/update-signing-demo.pem).
inline QByteArray DemoSigningKey() {
    QFile file(QStringLiteral(RIDEZE_DEMO_SIGNING_KEY));
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// An Ed25519 key that signs nothing any client trusts.
inline QByteArray StrangerSigningKey() {
    return "-----BEGIN PRIVATE KEY-----\n"
           "MC4CAQAwBQYDK2VwBCIEIEAXP5MgvKWXqsr4BYke+BxCPK2MbKo/VrerZVTagJ4j\n"
           "-----END PRIVATE KEY-----\n";
}

inline QByteArray SignedByDemoKey(const QByteArray& data) {
    return SignDetached(DemoSigningKey(), data);
}

// What a signed version file says of a release's files: its serial ([RELEASE]), the SHA-256
// ([SHA256]) and the size ([SIZE]) of each content by name. The file's [UPDATE] list is the
// test's own.
inline QByteArray ReleaseSections(const std::map<QString, QByteArray>& files, qint64 serial = 1) {
    QByteArray text = "[RELEASE]\nserial=" + QByteArray::number(serial) + "\n[SHA256]\n";
    for (const auto& [name, content] : files) {
        text += name.toUtf8() + '=' + Sha256Hex(content).toLatin1() + '\n';
    }
    text += "[SIZE]\n";
    for (const auto& [name, content] : files) {
        text += name.toUtf8() + '=' + QByteArray::number(content.size()) + '\n';
    }
    return text;
}

}  // namespace rideze::test
