/*
 * Implements the store without a keyring: each operation, whatever its key or secret, returns
 * kNoService with one fixed reason for the log.
 */
#include "platform/SecretStore.h"

namespace rideze {

namespace {

SecretResult NoService() {
    return {SecretResult::Status::kNoService,
            {},
            QStringLiteral("this program keeps no secrets in a keyring")};
}

}  // namespace

SecretResult NoSecretStore::Read(const QString&) {
    return NoService();
}

SecretResult NoSecretStore::Write(const QString&, const QByteArray&) {
    return NoService();
}

SecretResult NoSecretStore::Remove(const QString&) {
    return NoService();
}

}  // namespace rideze
