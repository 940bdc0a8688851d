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

// A [SHA256] section listing the digest of each content by name.
inline QByteArray Sha256Section(const std::map<QString, QByteArray>& files) {
    QByteArray text = "[SHA256]\n";
    for (const auto& [name, content] : files) {
        text += name.toUtf8() + '=' + Sha256Hex(content).toLatin1() + '\n';
    }
    return text;
}

}  // namespace rideze::test
