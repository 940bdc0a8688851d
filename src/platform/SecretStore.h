#pragma once

#include <QByteArray>
#include <QString>
#include <atomic>

namespace rideze {

// How one call to a SecretStore ended.
struct SecretResult {
    enum class Status {
        kOk,         // done; for Read, `secret` holds the value
        kNotFound,   // Read or Remove: no secret under that key
        kNoService,  // no keyring to ask: no session bus, or nothing on it keeps secrets
        kFailed,     // a keyring is there but the call failed (locked, refused, no answer)
    };
    Status status = Status::kFailed;
    QByteArray secret;
    QString error;  // kNoService and kFailed: why, for the log

    bool Reached() const { return status == Status::kOk || status == Status::kNotFound; }
};

// The user's keyring, one secret per key. Calls block until the keyring answers or a bounded
// wait ends; they run on the thread of the application object, whose event loop the keyring's
// answers need.
class SecretStore {
public:
    SecretStore() = default;
    virtual ~SecretStore() = default;
    SecretStore(const SecretStore&) = delete;
    SecretStore& operator=(const SecretStore&) = delete;

    virtual SecretResult Read(const QString& key) = 0;
    // Replaces whatever was stored under `key`.
    virtual SecretResult Write(const QString& key, const QByteArray& secret) = 0;
    virtual SecretResult Remove(const QString& key) = 0;

    // True on the first call only. A missing keyring is logged once per store, and a program
    // has one store for its whole run.
    bool FirstAbsenceReport() { return !absenceReported_.exchange(true); }

private:
    std::atomic<bool> absenceReported_{false};
};

// The store of programs that keep no secrets of a desktop user (the root service, the
// updater): every call answers kNoService.
class NoSecretStore final : public SecretStore {
public:
    SecretResult Read(const QString& key) override;
    SecretResult Write(const QString& key, const QByteArray& secret) override;
    SecretResult Remove(const QString& key) override;
};

}  // namespace rideze
