// rideze-keyring-tool: the keyring and the settings driven as the programs drive them, in a
// process of its own, so that each run meets the session bus of its environment afresh (QtDBus
// and libsecret keep the first session bus they reach for the life of the process).
//
//   rideze-keyring-tool [--timeout-ms N] COMMAND...
//   read KEY | write KEY HEX | remove KEY   one call to the keyring: "ok [HEX]", "not-found",
//                                           "no-service" or "failed"
//   load                                    LoadSettings: "password [HEX]"
//   save HEX REMEMBER                       the settings as a login leaves them (that password,
//                                           rember_pw REMEMBER), then SaveSettings: "saved"
//   items SERVICE                           how many items the Secret Service holds for
//                                           SERVICE, asked on the bus itself: "items N"
//
// Each command answers with one line that begins with "= "; an error text follows on a line
// of its own that begins with "# ". Anything else on the output is the libraries' own.
//
// The folders are those of the environment (XDG_CONFIG_HOME, XDG_STATE_HOME).

#include <QCoreApplication>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QMap>
#include <QTextStream>
#include <cstdio>

#include "core/Settings.h"
#include "platform/Platform.h"
#include "platform/keyring/KeyringSecretStore.h"
#include "platform/linux/SessionBus.h"

namespace {

using rideze::SecretResult;

QString Shown(const SecretResult& result) {
    QString line;
    switch (result.status) {
        case SecretResult::Status::kOk:
            line = QStringLiteral("ok");
            if (!result.secret.isEmpty()) {
                line += u' ' + QString::fromLatin1(result.secret.toHex());
            }
            break;
        case SecretResult::Status::kNotFound:
            line = QStringLiteral("not-found");
            break;
        case SecretResult::Status::kNoService:
            line = QStringLiteral("no-service");
            break;
        case SecretResult::Status::kFailed:
            line = QStringLiteral("failed");
            break;
    }
    if (!result.error.isEmpty()) {
        line += QStringLiteral("\n# ") + result.error;
    }
    return line;
}

QString Password(const QByteArray& password) {
    return password.isEmpty() ? QStringLiteral("password")
                              : QStringLiteral("password ") + QString::fromLatin1(password.toHex());
}

QString Items(const QString& service) {
    QDBusMessage call = QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.secrets"), QStringLiteral("/org/freedesktop/secrets"),
        QStringLiteral("org.freedesktop.Secret.Service"), QStringLiteral("SearchItems"));
    QMap<QString, QString> attributes{{QStringLiteral("server"), service}};
    call << QVariant::fromValue(attributes);
    const QDBusMessage reply = QDBusConnection::sessionBus().call(call, QDBus::Block, 10000);
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().size() != 2) {
        return QStringLiteral("items-failed\n# ") + reply.errorMessage();
    }
    qsizetype count = 0;
    for (const QVariant& found : reply.arguments()) {
        count += qdbus_cast<QList<QDBusObjectPath>>(found).size();
    }
    return QStringLiteral("items ") + QString::number(count);
}

}  // namespace

int main(int argc, char** argv) {
    rideze::KeepSessionBusFromAutolaunch();
    QCoreApplication app(argc, argv);
    qDBusRegisterMetaType<QMap<QString, QString>>();
    QStringList args = app.arguments().mid(1);
    int timeoutMs = rideze::KeyringSecretStore::kDefaultTimeoutMs;
    if (args.size() >= 2 && args[0] == QLatin1String("--timeout-ms")) {
        timeoutMs = args[1].toInt();
        args = args.mid(2);
    }
    rideze::KeyringSecretStore keyring(QString::fromLatin1(rideze::kPasswordSecretService),
                                       timeoutMs);
    rideze::PlatformServices services;
    services.secrets = &keyring;
    const rideze::PlatformOverride scope(services);

    QTextStream out(stdout);
    const auto answer = [&out](const QString& line) { out << "= " << line << Qt::endl; };
    const auto take = [&args]() { return args.isEmpty() ? QString() : args.takeFirst(); };
    while (!args.isEmpty()) {
        const QString command = take();
        if (command == QLatin1String("read")) {
            answer(Shown(keyring.Read(take())));
        } else if (command == QLatin1String("write")) {
            const QString key = take();
            answer(Shown(keyring.Write(key, QByteArray::fromHex(take().toLatin1()))));
        } else if (command == QLatin1String("remove")) {
            answer(Shown(keyring.Remove(take())));
        } else if (command == QLatin1String("load")) {
            rideze::ClientSettings settings;
            rideze::LoadSettings(settings);
            answer(Password(settings.password));
        } else if (command == QLatin1String("save")) {
            rideze::ClientSettings settings;
            rideze::LoadSettings(settings);
            settings.password = QByteArray::fromHex(take().toLatin1());
            settings.remember_pw = take().toLatin1();
            answer(rideze::SaveSettings(settings) ? QStringLiteral("saved")
                                                  : QStringLiteral("unsaved"));
        } else if (command == QLatin1String("items")) {
            answer(Items(take()));
        } else {
            answer(QStringLiteral("unknown command ") + command);
            return 2;
        }
    }
    return 0;
}
