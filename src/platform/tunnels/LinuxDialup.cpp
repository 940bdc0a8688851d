/*
 * Runs dial-up for the root service: it loads a phonebook entry, keeps credentials in memory and
 * holds at most one tunnel, with mutex_ guarding all shared state. Dial calls LoadEntry, which
 * reads the INI file, checks each value and merges in the call's parameters and the stored
 * credentials. Dial then starts the IKEv2 or the PPP tunnel and records it under a fresh handle.
 * HangUp, the Tunnel* queries and WatchDisconnection all go through TunnelOf. TunnelOf hands out a
 * shared_ptr only for the current handle, so a tunnel stays alive while it is used outside the
 * lock.
 */
#include "platform/tunnels/LinuxDialup.h"

#include <QFile>
#include <QLoggingCategory>
#include <QRegularExpression>

#include "platform/IniDocument.h"
#include "platform/tunnels/Ikev2TunnelCharon.h"

namespace rideze {

Q_LOGGING_CATEGORY(lcDialup, "rideze.dialup")

namespace dialcheck {

namespace {
// Length is counted in QString units. A space is printable, so "a b" passes. Anything with a
// quote, such as "it's", fails, as does an empty text.
bool IsPrintableText(const QString& text, int maxLength) {
    if (text.isEmpty() || text.size() > maxLength) {
        return false;
    }
    for (const QChar c : text) {
        if (!c.isPrint() || c == QLatin1Char('"') || c == QLatin1Char('\'')) {
            return false;
        }
    }
    return true;
}
}  // namespace

bool IsEntryName(const QString& text) {
    // \A and \z anchor the whole string, so a trailing newline cannot slip through as it could
    // with $. The pattern is static, so it is compiled once.
    static const QRegularExpression name(QStringLiteral("\\A[A-Za-z0-9._-]{1,64}\\z"));
    return name.match(text).hasMatch();
}

bool IsServer(const QString& text) {
    return dialcheck::IsDottedIpv4(text) || dialcheck::IsHostName(text);
}

bool IsSecret(const QString& text) {
    return IsPrintableText(text, 256);
}

bool IsIdentity(const QString& text) {
    return IsPrintableText(text, 128) && !text.contains(QLatin1Char('\\')) &&
           !text.contains(QLatin1Char(' '));
}

}  // namespace dialcheck

namespace {

// Entry names cannot hold a newline, so the last newline splits the key unambiguously. "Work" and
// "work" in one phonebook share a slot, but the phonebook path keeps its case.
QString CredentialKey(const QString& phonebook, const QString& entryName) {
    return phonebook + QLatin1Char('\n') + entryName.toLower();
}

// An entry's value with one pair of surrounding quotes removed; empty when absent.
QString EntryValue(const IniDocument& book, const QString& section, const char* key) {
    // Example: "\"abc\"" becomes abc. A lone "\"" is kept as it is, because it is shorter than two
    // characters.
    QString value = book.Value(section, QString::fromLatin1(key)).value_or(QString());
    if (value.size() >= 2 && value.startsWith(QLatin1Char('"')) &&
        value.endsWith(QLatin1Char('"'))) {
        value = value.mid(1, value.size() - 2);
    }
    return value;
}

}  // namespace

// ServiceTunnelStarts supplies the real IKEv2 and PPP starts. The private constructor then splits
// that pair into the three-argument form.
LinuxDialupService::LinuxDialupService(DialPaths paths)
    : LinuxDialupService(paths, ServiceTunnelStarts(paths)) {}

LinuxDialupService::LinuxDialupService(DialPaths paths, DialTunnelStarts starts)
    : LinuxDialupService(std::move(paths), std::move(starts.ikev2), std::move(starts.ppp)) {}

LinuxDialupService::LinuxDialupService(DialPaths paths, DialTunnelStart ikev2, DialTunnelStart ppp)
    : paths_(std::move(paths)), ikev2_(std::move(ikev2)), ppp_(std::move(ppp)) {}

// The tunnel is taken out under the lock but hung up after the lock is released. A slow HangUp
// therefore never blocks other callers on mutex_.
LinuxDialupService::~LinuxDialupService() {
    std::shared_ptr<DialTunnel> tunnel;
    {
        std::lock_guard lock(mutex_);
        tunnel = std::move(tunnel_);
        handle_ = 0;
    }
    if (tunnel) {
        tunnel->HangUp();
    }
}

void LinuxDialupService::CleanUpLeftovers() {
    CleanUpIkev2Leftovers(paths_);
    CleanUpPppLeftovers(paths_);
}

unsigned LinuxDialupService::LoadEntry(const QString& phonebook, const DialParameters& parameters,
                                       DialEntry& entry) {
    // The name is checked before the file is opened, so a refused name never touches the disk.
    if (!dialcheck::IsEntryName(parameters.entryName)) {
        qCWarning(lcDialup) << "refused entry name" << parameters.entryName;
        return kDialErrorCannotFindPhonebookEntry;
    }
    QFile file(phonebook);
    if (!file.open(QIODevice::ReadOnly)) {
        qCWarning(lcDialup) << "cannot read the phonebook" << phonebook;
        return kDialErrorCannotLoadPhonebook;
    }
    // At most 1 MiB (1 << 20 bytes) is read. A longer phonebook is parsed only up to that point.
    const IniDocument book = IniDocument::FromBytes(file.read(1 << 20));
    const QString section = parameters.entryName;
    if (!book.SectionEntries(section)) {
        qCWarning(lcDialup) << "no entry" << section << "in" << phonebook;
        return kDialErrorCannotFindPhonebookEntry;
    }
    // Every refused value logs its key and reason and yields the same error code.
    const auto refuse = [&](const char* key, const QString& why) {
        qCWarning(lcDialup) << "entry" << section << "of" << phonebook << ": refused" << key << why;
        return kDialErrorCannotLoadPhonebook;
    };

    // The entry is reset first. On a refusal it may be left partly filled, so callers must go by
    // the return code.
    entry = DialEntry();
    entry.name = section;
    // Lower-cased, so "L2TP" or "IKEv2" in the file is accepted.
    const QString type = EntryValue(book, section, dialentry::kType).toLower();
    if (type == QLatin1String("pptp")) {
        entry.type = DialEntry::Type::Pptp;
    } else if (type == QLatin1String("l2tp")) {
        entry.type = DialEntry::Type::L2tp;
    } else if (type == QLatin1String("ikev2")) {
        entry.type = DialEntry::Type::Ikev2;
    } else {
        return refuse(dialentry::kType, QStringLiteral("(not pptp, l2tp or ikev2)"));
    }

    // A phone number passed to the call overrides the file's, and it is checked the same way.
    entry.server = !parameters.phoneNumber.isEmpty()
                       ? parameters.phoneNumber
                       : EntryValue(book, section, dialentry::kPhoneNumber);
    if (!dialcheck::IsServer(entry.server)) {
        return refuse(dialentry::kPhoneNumber, QStringLiteral("(no IPv4 address or host name)"));
    }
    entry.dnsAddress = EntryValue(book, section, dialentry::kDnsAddress);
    if (!entry.dnsAddress.isEmpty() && !dialcheck::IsDottedIpv4(entry.dnsAddress)) {
        return refuse(dialentry::kDnsAddress, QStringLiteral("(no IPv4 address)"));
    }
    entry.authentication = EntryValue(book, section, dialentry::kAuthentication).toLower();
    const bool ikev2 = entry.type == DialEntry::Type::Ikev2;
    // An empty method is allowed. Otherwise IKEv2 accepts only eap-mschapv2, and PPTP and L2TP
    // accept only mschapv2.
    if (!entry.authentication.isEmpty() &&
        entry.authentication !=
            (ikev2 ? QLatin1String("eap-mschapv2") : QLatin1String("mschapv2"))) {
        return refuse(dialentry::kAuthentication, QStringLiteral("(unknown method)"));
    }
    entry.encryption = EntryValue(book, section, dialentry::kEncryption).toLower();
    if (entry.encryption.isEmpty()) {
        entry.encryption = QStringLiteral("require");
    } else if (entry.encryption != QLatin1String("require") &&
               entry.encryption != QLatin1String("optional")) {
        return refuse(dialentry::kEncryption, QStringLiteral("(not require or optional)"));
    }
    entry.serverIdentity = EntryValue(book, section, dialentry::kServerIdentity);
    if (!entry.serverIdentity.isEmpty() && !dialcheck::IsServer(entry.serverIdentity)) {
        return refuse(dialentry::kServerIdentity, QStringLiteral("(no address or host name)"));
    }
    // The server identity defaults to the server only for IKEv2; PPP entries keep it empty.
    if (ikev2 && entry.serverIdentity.isEmpty()) {
        entry.serverIdentity = entry.server;
    }

    // The record is copied under the lock, and the checks below run without holding it.
    Stored stored;
    {
        std::lock_guard lock(mutex_);
        const auto it = credentials_.find(CredentialKey(phonebook, section));
        if (it != credentials_.end()) {
            stored = it->second;
        }
    }
    // The call's user name and password override the stored ones field by field, while the
    // pre-shared key comes only from the store. An empty user name or password fails the checks
    // below, but a missing key does not.
    entry.userName = !parameters.userName.isEmpty() ? parameters.userName : stored.userName;
    entry.password = !parameters.password.isEmpty() ? parameters.password : stored.password;
    entry.preSharedKey = stored.preSharedKey;
    if (!dialcheck::IsIdentity(entry.userName) || !dialcheck::IsSecret(entry.password)) {
        qCWarning(lcDialup) << "refused the user name or password for" << section
                            << "(empty, too long, quotes or control characters)";
        return kDialErrorAuthenticationFailure;
    }
    if (!entry.preSharedKey.isEmpty() && !dialcheck::IsSecret(entry.preSharedKey)) {
        qCWarning(lcDialup) << "refused the pre-shared key for" << section;
        return kDialErrorAuthenticationFailure;
    }
    return kDialOk;
}

// `handle` is 0 on every failure. The first tunnel check fails fast before the file is read. The
// second check holds mutex_ through the tunnel start, so every other call waits until start
// returns.
unsigned LinuxDialupService::Dial(const QString& phonebook, const DialParameters& parameters,
                                  DialNotifier notifier, DialHandle& handle) {
    handle = 0;
    if (!notifier) {
        return kDialErrorFailed;
    }
    {
        std::lock_guard lock(mutex_);
        if (tunnel_) {
            qCWarning(lcDialup) << "a tunnel is up already; refused a second dial";
            return kDialErrorPortNotAvailable;
        }
    }
    DialEntry entry;
    const unsigned loaded = LoadEntry(phonebook, parameters, entry);
    if (loaded != kDialOk) {
        return loaded;
    }

    std::lock_guard lock(mutex_);
    // Checked again: another dial may have started while the entry was read.
    if (tunnel_) {
        return kDialErrorPortNotAvailable;
    }
    unsigned error = kDialOk;
    // PPTP and L2TP both use the ppp_ start, and only IKEv2 uses ikev2_.
    const DialTunnelStart& start = entry.type == DialEntry::Type::Ikev2 ? ikev2_ : ppp_;
    std::unique_ptr<DialTunnel> tunnel = start(entry, paths_, std::move(notifier), error);
    if (!tunnel) {
        qCWarning(lcDialup) << "the tunnel of" << entry.name << "did not start, error" << error;
        // A start that returned no tunnel but left `error` at kDialOk is reported as
        // kDialErrorFailed.
        return error != kDialOk ? error : kDialErrorFailed;
    }
    tunnel_ = std::move(tunnel);
    // Handles count up from 1, so 0 can stand for no tunnel.
    handle_ = nextHandle_++;
    handle = handle_;
    return kDialOk;
}

std::shared_ptr<DialTunnel> LinuxDialupService::TunnelOf(DialHandle handle) {
    std::lock_guard lock(mutex_);
    // An old handle, from a tunnel already hung up, gets nullptr like 0 does.
    return handle != 0 && handle == handle_ ? tunnel_ : nullptr;
}

// The tunnel's HangUp runs outside the lock. The state is cleared afterwards only if the handle is
// still the current one.
unsigned LinuxDialupService::HangUp(DialHandle handle) {
    const std::shared_ptr<DialTunnel> tunnel = TunnelOf(handle);
    if (!tunnel) {
        return kDialErrorInvalidHandle;
    }
    // The tunnel is held (a new dial refused) until it has really ended.
    tunnel->HangUp();
    std::lock_guard lock(mutex_);
    if (handle_ == handle) {
        handle_ = 0;
        tunnel_.reset();
    }
    return kDialOk;
}

// Codes not listed here give an empty string.
QString LinuxDialupService::ErrorText(unsigned error) {
    switch (error) {
        case kDialOk:
            return QStringLiteral("The operation completed successfully.");
        case kDialErrorInvalidHandle:
            return QStringLiteral("The connection handle is not valid.");
        case kDialErrorCannotFindPhonebookEntry:
            return QStringLiteral("The connection entry could not be found in the phonebook.");
        case kDialErrorCannotLoadPhonebook:
            return QStringLiteral(
                "The phonebook could not be read, or its entry holds a value that is not "
                "allowed.");
        case kDialErrorPortNotAvailable:
            return QStringLiteral("Another connection is already up or being made.");
        case kDialErrorRemoteDisconnection:
            return QStringLiteral("The connection was closed by the remote computer.");
        case kDialErrorAuthenticationFailure:
            return QStringLiteral(
                "The user name or password was not accepted by the server, or is not valid.");
        case kDialErrorNoAnswer:
            return QStringLiteral("The server did not answer.");
        case kDialErrorPppNotSupported:
            return QStringLiteral(
                "The system's kernel has no PPP support (/dev/ppp is missing), so PPTP and L2TP "
                "connections cannot be made on this computer.");
        case kDialErrorStrongswanMissing:
            return QStringLiteral(
                "strongSwan, which IKEv2 and L2TP with IPsec need, is not installed or cannot be "
                "used on this system. Install the packages strongswan-charon, strongswan-swanctl, "
                "libcharon-extra-plugins and libstrongswan-standard-plugins.");
        case kDialErrorPptpMissing:
            return QStringLiteral(
                "pppd or pptp, which PPTP needs, is not installed or cannot be used on this "
                "system. Install the packages ppp and pptp-linux.");
        case kDialErrorL2tpMissing:
            return QStringLiteral(
                "pppd or xl2tpd, which L2TP needs, is not installed or cannot be used on this "
                "system. Install the packages ppp and xl2tpd.");
        case kDialErrorCharonRunning:
            return QStringLiteral(
                "Another charon (strongSwan's IKE daemon) is running on this system "
                "(/run/charon.pid), so the connection's own cannot start. Stop the strongSwan "
                "service that runs it and try again.");
        case kDialErrorKernelEspMissing:
            return QStringLiteral(
                "The system's kernel has no IPsec (ESP) support, so L2TP with IPsec cannot be "
                "used on this computer.");
        case kDialErrorCertificate:
            return QStringLiteral(
                "The server's certificate is not valid or was not issued by a trusted "
                "authority.");
        case kDialErrorFailed:
            return QStringLiteral("The connection could not be made; the tunnel programs failed.");
        default:
            return {};
    }
}

// Values are checked only when storing, not when clearing. The user name is checked only under its
// flag, but the password is always checked, since it may carry the key. On clear, a mask of 0
// clears every field.
unsigned LinuxDialupService::SetCredentials(const QString& phonebook, const QString& entryName,
                                            const DialCredentials& credentials, bool clear) {
    if (!dialcheck::IsEntryName(entryName)) {
        return kDialErrorCannotFindPhonebookEntry;
    }
    const bool psk = (credentials.mask & kCredentialPreSharedKey) != 0;
    const bool user = (credentials.mask & kCredentialUserName) != 0;
    if (!clear) {
        if (user && !credentials.userName.isEmpty() &&
            !dialcheck::IsIdentity(credentials.userName)) {
            return kDialErrorAuthenticationFailure;
        }
        if (!credentials.password.isEmpty() && !dialcheck::IsSecret(credentials.password)) {
            return kDialErrorAuthenticationFailure;
        }
    }
    std::lock_guard lock(mutex_);
    // operator[] creates the record if it is absent. The check below erases it again if it ends up
    // empty.
    Stored& stored = credentials_[CredentialKey(phonebook, entryName)];
    if (clear) {
        if (credentials.mask == 0 || psk) {
            stored.preSharedKey.clear();
        }
        if (credentials.mask == 0 || user) {
            stored.userName.clear();
            stored.password.clear();
        }
    } else if (psk) {
        // With the key's flag the password field carries the key.
        stored.preSharedKey = credentials.password;
        // Example: with both flags set, the key and the user name are stored, and the stored
        // password is left unchanged.
        if (user) {
            stored.userName = credentials.userName;
        }
    } else if (user) {
        stored.userName = credentials.userName;
        stored.password = credentials.password;
    }
    // Empty records are erased, so clearing with a mask of 0 always removes the key from the map.
    if (stored.userName.isEmpty() && stored.password.isEmpty() && stored.preSharedKey.isEmpty()) {
        credentials_.erase(CredentialKey(phonebook, entryName));
    }
    return kDialOk;
}

// An unknown handle gives std::nullopt.
std::optional<QByteArray> LinuxDialupService::TunnelAddress(DialHandle handle) {
    const std::shared_ptr<DialTunnel> tunnel = TunnelOf(handle);
    return tunnel ? tunnel->Address() : std::nullopt;
}

QStringList LinuxDialupService::TunnelDns(DialHandle handle) {
    const std::shared_ptr<DialTunnel> tunnel = TunnelOf(handle);
    return tunnel ? tunnel->DnsServers() : QStringList();
}

QString LinuxDialupService::TunnelDevice(DialHandle handle) {
    const std::shared_ptr<DialTunnel> tunnel = TunnelOf(handle);
    return tunnel ? tunnel->Device() : QString();
}

// Returns false for an unknown handle, an empty callback, or when the tunnel's Watch fails.
bool LinuxDialupService::WatchDisconnection(DialHandle handle, std::function<void()> gone) {
    const std::shared_ptr<DialTunnel> tunnel = TunnelOf(handle);
    return tunnel && gone && tunnel->Watch(std::move(gone));
}

}  // namespace rideze
