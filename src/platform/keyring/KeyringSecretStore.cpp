/*
 * Reads, writes and removes secrets through QtKeychain jobs, each run to its end in a local event
 * loop bounded by timeoutMs_. Before any job, Unusable probes the session bus once per object for
 * a Secret Service name that is owned or activatable, caching the answer in absence_. A job that
 * outlived its wait sets stalled_, after which every call fails without starting a job. StatusOf
 * maps QtKeychain's errors onto SecretResult statuses.
 */
#include "platform/keyring/KeyringSecretStore.h"

#include <qt6keychain/keychain.h>

#include <QDBusConnection>
#include <QDBusMessage>
#include <QEventLoop>
#include <QTimer>

namespace rideze {

namespace {

constexpr char kSecretServiceName[] = "org.freedesktop.secrets";

SecretResult::Status StatusOf(QKeychain::Error error) {
    switch (error) {
        case QKeychain::NoError:
            return SecretResult::Status::kOk;
        case QKeychain::EntryNotFound:
            return SecretResult::Status::kNotFound;
        case QKeychain::NoBackendAvailable:
            // QtKeychain found no way to the keyring (libsecret missing, say): as if none ran.
            return SecretResult::Status::kNoService;
        // Any other QtKeychain error becomes kFailed.
        default:
            return SecretResult::Status::kFailed;
    }
}

// A call to the bus itself, which always answers; false when it did not.
bool AskBus(const QDBusConnection& bus, const QString& method, const QVariantList& arguments,
            int timeoutMs, QVariant& answer) {
    QDBusMessage call = QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.DBus"), QStringLiteral("/org/freedesktop/DBus"),
        QStringLiteral("org.freedesktop.DBus"), method);
    call.setArguments(arguments);
    const QDBusMessage reply = bus.call(call, QDBus::Block, timeoutMs);
    // An error reply, a timeout or an answer of another shape all count as no answer.
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().size() != 1) {
        return false;
    }
    answer = reply.arguments().constFirst();
    return true;
}

}  // namespace

KeyringSecretStore::KeyringSecretStore(QString service, int timeoutMs)
    : service_(std::move(service)), timeoutMs_(timeoutMs) {}

QString KeyringSecretStore::Probe() const {
    const QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) {
        return QStringLiteral("no session bus");
    }
    const QString name = QLatin1String(kSecretServiceName);
    QVariant answer;
    // Only a bool true counts as owned; any other answer falls through to the activation check.
    if (AskBus(bus, QStringLiteral("NameHasOwner"), {name}, timeoutMs_, answer) &&
        answer.typeId() == QMetaType::Bool && answer.toBool()) {
        return {};
    }
    // A keyring the bus starts on the first call (GNOME Keyring's activation file).
    if (AskBus(bus, QStringLiteral("ListActivatableNames"), {}, timeoutMs_, answer) &&
        answer.typeId() == QMetaType::QStringList && answer.toStringList().contains(name)) {
        return {};
    }
    // A non-empty text marks the keyring absent for the rest of the object's life.
    return QStringLiteral("no Secret Service (") + name + QStringLiteral(") on the session bus");
}

std::optional<SecretResult> KeyringSecretStore::Unusable() {
    // The probe runs only on the first call; a keyring that appears later is not seen by this
    // object.
    if (!absence_) {
        absence_ = Probe();
    }
    if (!absence_->isEmpty()) {
        return SecretResult{SecretResult::Status::kNoService, {}, *absence_};
    }
    if (stalled_) {
        return SecretResult{SecretResult::Status::kFailed,
                            {},
                            QStringLiteral("the keyring did not answer earlier in this run")};
    }
    return std::nullopt;
}

SecretResult KeyringSecretStore::Run(QKeychain::Job* job, const QString& key) {
    job->setKey(key);
    // Never QtKeychain's fallback into a plain settings file.
    job->setInsecureFallback(false);
    // With auto-delete the job frees itself once finished, so Run never deletes it, not even after
    // its wait ran out.
    job->setAutoDelete(true);
    // Starts as the timeout result, so a loop ended by the timer returns it untouched.
    SecretResult result{SecretResult::Status::kFailed,
                        {},
                        QStringLiteral("the keyring did not answer within %1 ms").arg(timeoutMs_)};
    bool answered = false;
    QEventLoop loop;
    // The loop is the connections' context: a job that ends after the wait reaches nothing.
    QObject::connect(job, &QKeychain::Job::finished, &loop, [&](QKeychain::Job* done) {
        answered = true;
        result.status = StatusOf(done->error());
        result.error = result.status == SecretResult::Status::kOk ? QString() : done->errorString();
        if (const auto* read = qobject_cast<QKeychain::ReadPasswordJob*>(done);
            read != nullptr && result.status == SecretResult::Status::kOk) {
            // Only a successful read job carries a value; write and delete jobs leave secret
            // empty.
            result.secret = read->binaryData();
        }
        loop.quit();
    });
    // The timer also has the loop as context, so it cannot fire into a loop that is gone once Run
    // returns.
    QTimer::singleShot(timeoutMs_, &loop, &QEventLoop::quit);
    job->start();
    // Excluding user input keeps clicks and keys from being handled during the wait; other events
    // still run.
    loop.exec(QEventLoop::ExcludeUserInputEvents);
    if (!answered) {
        // Only a wait that got no answer marks the store stalled; an answer that reports failure
        // does not.
        stalled_ = true;
    }
    return result;
}

SecretResult KeyringSecretStore::Read(const QString& key) {
    if (std::optional<SecretResult> unusable = Unusable()) {
        return *unusable;
    }
    return Run(new QKeychain::ReadPasswordJob(service_), key);
}

SecretResult KeyringSecretStore::Write(const QString& key, const QByteArray& secret) {
    if (std::optional<SecretResult> unusable = Unusable()) {
        return *unusable;
    }
    auto* job = new QKeychain::WritePasswordJob(service_);
    job->setBinaryData(secret);
    return Run(job, key);
}

SecretResult KeyringSecretStore::Remove(const QString& key) {
    if (std::optional<SecretResult> unusable = Unusable()) {
        return *unusable;
    }
    return Run(new QKeychain::DeletePasswordJob(service_), key);
}

}  // namespace rideze
