/*
 * Each operation first records itself through Answers. Unless the scripted answer is kOk, it
 * returns that status with the scripted error and leaves secrets_ untouched; otherwise it acts on
 * the map in memory.
 */
#include "platform/fake/FakeSecretStore.h"

namespace rideze {

void FakeSecretStore::SetAnswer(SecretResult::Status status, const QString& error) {
    answer_ = status;
    error_ = error;
}

bool FakeSecretStore::Answers(const char* call, const QString& key, SecretResult& result) {
    // Recorded before the answer is checked, so calls that fail appear in Calls too.
    calls_.append(QLatin1String(call) + u' ' + key);
    if (answer_ == SecretResult::Status::kOk) {
        return true;
    }
    result = {answer_, {}, error_};
    return false;
}

SecretResult FakeSecretStore::Read(const QString& key) {
    SecretResult result;
    if (!Answers("read", key, result)) {
        return result;
    }
    const auto it = secrets_.constFind(key);
    if (it == secrets_.constEnd()) {
        return {SecretResult::Status::kNotFound, {}, {}};
    }
    return {SecretResult::Status::kOk, *it, {}};
}

SecretResult FakeSecretStore::Write(const QString& key, const QByteArray& secret) {
    SecretResult result;
    if (!Answers("write", key, result)) {
        return result;
    }
    secrets_[key] = secret;
    return {SecretResult::Status::kOk, {}, {}};
}

SecretResult FakeSecretStore::Remove(const QString& key) {
    SecretResult result;
    if (!Answers("remove", key, result)) {
        return result;
    }
    // Removing a key that is not held reports kNotFound, as a Read of it does.
    return {secrets_.remove(key) > 0 ? SecretResult::Status::kOk : SecretResult::Status::kNotFound,
            {},
            {}};
}

}  // namespace rideze
