#pragma once

#include <QMap>
#include <QStringList>

#include "platform/SecretStore.h"

namespace rideze {

// A keyring in memory, every call recorded. By default it answers as an unlocked keyring
// does; SetAnswer makes every later call end another way. Owned by the test's fixture.
class FakeSecretStore : public SecretStore {
public:
    // kOk: calls act on the secrets in memory; kNoService or kFailed: every call ends so,
    // with `error`, and changes nothing.
    void SetAnswer(SecretResult::Status status, const QString& error = {});

    // What the keyring holds; SetSecrets replaces all of it.
    QMap<QString, QByteArray> Secrets() const { return secrets_; }
    void SetSecrets(const QMap<QString, QByteArray>& secrets) { secrets_ = secrets; }
    // "read KEY", "write KEY", "remove KEY" per call, in order.
    QStringList Calls() const { return calls_; }

    SecretResult Read(const QString& key) override;
    SecretResult Write(const QString& key, const QByteArray& secret) override;
    SecretResult Remove(const QString& key) override;

private:
    bool Answers(const char* call, const QString& key, SecretResult& result);

    SecretResult::Status answer_ = SecretResult::Status::kOk;
    QString error_;
    QMap<QString, QByteArray> secrets_;
    QStringList calls_;
};

}  // namespace rideze
