#pragma once

#include <QByteArray>
#include <QString>

namespace rideze {

// The version file's addresses are stored encoded. Decoding follows the client's published
// rule with the deployment's key and constants (app/Deployment.h).
QString DecodeUrlValue(const QString& value);
// The inverse: a printable ASCII text (no blanks, quotes, ";" or "=") that DecodeUrlValue
// turns back into `url`. Used by the local account service and by tests.
QString EncodeUrlValue(const QString& url);

// The login addresses taken from the local and the fetched version file: decoded, and as
// stored. Found by the version check, used by the login exchange (LoginResults holds them).
struct LoginAddresses {
    QString local;
    QString localRaw;
    QString remote;
    QString remoteRaw;
};

}  // namespace rideze
