#pragma once

#include <QString>
#include <optional>

#include "platform/SecretStore.h"

namespace QKeychain {
class Job;
}

namespace rideze {

// The desktop user's keyring through QtKeychain, which speaks the Secret Service API on the
// session bus (GNOME Keyring, KeePassXC, KWallet's Secret Service). Only the programs of a
// desktop session link it; the root service has no user and no keyring.
//
// Whether a keyring is there is asked once, at the first call: a session bus, and on it the
// name org.freedesktop.secrets owned or activatable. Without them every call answers
// kNoService. Each call then waits for the keyring's answer in a local event loop for at most
// `timeoutMs`; once a call ran out of time, later calls fail at once instead of queueing
// behind it.
class KeyringSecretStore final : public SecretStore {
public:
    // A keyring answers within milliseconds; the bound keeps a start or an exit from hanging on
    // one that never does. An unlock prompt that takes longer than that fails the call, and
    // the password is typed again.
    static constexpr int kDefaultTimeoutMs = 5000;

    // `service` names the entries, as the keyring's manager shows them.
    explicit KeyringSecretStore(QString service, int timeoutMs = kDefaultTimeoutMs);

    SecretResult Read(const QString& key) override;
    SecretResult Write(const QString& key, const QByteArray& secret) override;
    SecretResult Remove(const QString& key) override;

private:
    // kNoService or kFailed when no call should be made; nullopt when the keyring may be asked.
    std::optional<SecretResult> Unusable();
    QString Probe() const;
    // Starts `job` for `key` and waits for its end; a read's value lands in `secret`.
    SecretResult Run(QKeychain::Job* job, const QString& key);

    const QString service_;
    const int timeoutMs_;
    std::optional<QString> absence_;  // after the first call: empty when a keyring is there
    bool stalled_ = false;
};

}  // namespace rideze
