#include "engines/dialup/Phonebook.h"

#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

#include "core/Allowlists.h"
#include "core/Deployment.h"
#include "core/HostsFile.h"
#include "core/Log.h"
#include "core/Workspace.h"
#include "platform/Dialup.h"
#include "platform/Platform.h"
#include "platform/Profile.h"

namespace rideze {

namespace {

// A phonebook is a few hundred bytes; anything near this is not one.
constexpr qint64 kMaxTemplateBytes = 1024 * 1024;
// The phone number as the dial-up entry holds it.
constexpr qsizetype kMaxPhoneNumberChars = 1024;

// Replaces `to` with the bytes of `from` in one step, readable by its owner only.
bool CopyOver(const QString& from, const QString& to) {
    QFile in(from);
    if (!in.open(QIODevice::ReadOnly)) {
        return false;
    }
    const QByteArray bytes = in.read(kMaxTemplateBytes + 1);
    if (in.error() != QFileDevice::NoError || bytes.size() > kMaxTemplateBytes) {
        return false;
    }
    QSaveFile out(to);
    if (!out.open(QIODevice::WriteOnly)) {
        return false;
    }
    out.setPermissions(QFile::ReadOwner | QFile::WriteOwner);
    // commit() does not see a buffered write that fails to reach the disk: flushed first.
    if (out.write(bytes) != bytes.size() || !out.flush() || !out.commit()) {
        out.cancelWriting();
        return false;
    }
    return true;
}

void ShowBox(const PhonebookEnvironment& environment, const QString& text) {
    if (environment.showModal) {
        environment.showModal({QStringLiteral("ok"), text, {}});
    }
}

}  // namespace

QString PhonebookEntryName(Protocol protocol) {
    switch (protocol) {
        case Protocol::Pptp:
            return QStringLiteral("rideze-pptp");
        case Protocol::L2tp:
            return QStringLiteral("rideze-l2tp");
        case Protocol::Ipsec:
            return QStringLiteral("rideze-ikev2");
        default:
            return {};
    }
}

QString DefaultPhonebookTemplate() {
    return AppDir() + QStringLiteral("config/") + QLatin1String(kPhonebookTemplateName);
}

QString DefaultPhonebook() {
    return AppDir() + QStringLiteral("config/") + QLatin1String(kPhonebookName);
}

PhonebookStatus CreatePhonebook(Protocol protocol, const QString& serverAddress, bool useDns,
                                QString& entryName, const PhonebookEnvironment& environment) {
    const QString templatePath =
        environment.templatePath.isEmpty() ? DefaultPhonebookTemplate() : environment.templatePath;
    const QString phonebookPath =
        environment.phonebookPath.isEmpty() ? DefaultPhonebook() : environment.phonebookPath;

    // The address reaches the phonebook, the hosts file and the tunnel programs.
    if (!IsDottedIpv4(serverAddress)) {
        WriteLog(QStringLiteral("拨号服务器地址不合法: ") + Quoted(serverAddress));
        return PhonebookStatus::kRefused;
    }
    const QString entry = PhonebookEntryName(protocol);
    if (entry.isEmpty()) {
        WriteLog(QStringLiteral("拨号协议无对应条目: ") + ProtocolName(protocol));
        return PhonebookStatus::kRefused;
    }

    if (!QFileInfo(templatePath).isFile()) {
        ShowBox(environment, QStringLiteral("template.dll not exist"));
        return PhonebookStatus::kTemplateMissing;
    }
    if (!CopyOver(templatePath, phonebookPath)) {
        WriteLog(QStringLiteral("创建配置文件") + phonebookPath + QStringLiteral("失败"));
        return PhonebookStatus::kCopyFailed;
    }
    if (!QFileInfo(phonebookPath).isFile()) {
        ShowBox(environment, QStringLiteral("rideze.dll is not exist"));
        return PhonebookStatus::kPhonebookMissing;
    }

    entryName = entry;
    Profile& profile = platform::profile();
    if (useDns) {
        // A failure leaves the template's DNS settings, which still work.
        profile.WriteString(entry, QLatin1String(dialentry::kDnsAddress),
                            QLatin1String(kDnsOnLoopback), phonebookPath);
    }
    QString phoneNumber;
    if (protocol == Protocol::Ipsec) {
        // The entry dials the service's name, which the hosts file points at the server.
        if (environment.writeHostsEntry) {
            environment.writeHostsEntry(serverAddress);
        } else {
            WriteHostsEntry(serverAddress);
        }
        phoneNumber = QString::fromLatin1(deployment::kServiceHostName);
    } else {
        phoneNumber = serverAddress.left(kMaxPhoneNumberChars);
    }
    if (!profile.WriteString(entry, QLatin1String(dialentry::kPhoneNumber), phoneNumber,
                             phonebookPath)) {
        WriteLog(QStringLiteral("写入配置文件") + phonebookPath + QStringLiteral("失败"));
        return PhonebookStatus::kWriteFailed;
    }
    return PhonebookStatus::kReady;
}

}  // namespace rideze
