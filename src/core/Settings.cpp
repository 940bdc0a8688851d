/*
 * Reads and writes the client settings as keys of the "Setting" section of ConfigIniPath(). When a
 * keyring answers, the remembered password lives there and the file's password key holds only the
 * marker. Without a keyring, the file holds the password Base64-encoded. LoadSettings reads each
 * key through ReadSettingKey and resolves the password last with LoadPassword, which may move a
 * Base64 value from the file into the keyring. SaveSettings first runs SavePassword, which lines
 * up the keyring and chooses the password value for the file, then writes every field in one
 * WriteStrings call, leaving out any field that holds a line break or NUL.
 */
#include "core/Settings.h"

#include <QString>
#include <cstdlib>

#include "core/Log.h"
#include "core/Workspace.h"
#include "platform/Platform.h"
#include "platform/Profile.h"
#include "platform/SecretStore.h"

namespace rideze {

namespace {

constexpr int kValueBufferBytes = 1024;
const QByteArray kSection = QByteArrayLiteral("Setting");
// The default passed for a missing key. ReadSettingKey maps it to empty, so a stored value that is
// literally this text also reads as empty.
const QByteArray kNotFound = QByteArrayLiteral("not found");
const QByteArray kMarker = QByteArray(kPasswordInKeyring);

QString SecretKey() {
    return QString::fromLatin1(kPasswordSecretKey);
}

// A password the settings can hold: what one line of the file could have held.
bool IsRememberable(const QByteArray& password) {
    return !password.isEmpty() && password.size() <= kMaxRememberedPasswordBytes &&
           !password.contains('\0') && !password.contains('\r') && !password.contains('\n');
}

void NoteNoKeyring(SecretStore& store, const SecretResult& result) {
    // Logs only when FirstAbsenceReport returns true.
    if (store.FirstAbsenceReport()) {
        WriteLog(QStringLiteral("no keyring (") + result.error +
                 QStringLiteral("): the remembered password stays in config.ini, Base64-encoded"));
    }
}

// Rewrites the password key alone, atomically.
bool WriteStoredPassword(const QByteArray& value) {
    const QString path = ConfigIniPath();
    return PreparePrivateFile(path) &&
           platform::profile().WriteStrings(
               QString::fromLatin1(kSection),
               {{QStringLiteral("password"), QString::fromLatin1(value)}}, path);
}

// The password the file's value `stored` stands for. A Base64 value leaves the file while a
// keyring answers.
QByteArray LoadPassword(const QByteArray& stored, bool remember) {
    if (stored.isEmpty()) {
        return {};
    }
    SecretStore& store = platform::secrets();
    // The marker means the password itself is kept in the keyring. Every case but a valid kOk
    // secret gives an empty password. kFailed leaves the switch to reach the shared log line
    // below.
    if (stored == kMarker) {
        const SecretResult read = store.Read(SecretKey());
        switch (read.status) {
            case SecretResult::Status::kOk:
                if (IsRememberable(read.secret)) {
                    return read.secret;
                }
                WriteLog(QStringLiteral("the keyring's remembered password is damaged: ignored"));
                return {};
            case SecretResult::Status::kNotFound:
                WriteLog(QStringLiteral("the keyring holds no remembered password any more"));
                return {};
            case SecretResult::Status::kNoService:
                NoteNoKeyring(store, read);
                WriteLog(
                    QStringLiteral("the remembered password is in a keyring that this "
                                   "session lacks: it is typed again"));
                return {};
            case SecretResult::Status::kFailed:
                break;
        }
        WriteLog(QStringLiteral("cannot read the remembered password from the keyring: ") +
                 read.error);
        return {};
    }

    const QByteArray password = DecodeStoredPassword(stored);
    // Remember off, with an old Base64 value in the file: the keyring entry is removed and the
    // file's key cleared, yet this run still gets the decoded password.
    const bool keep = remember && IsRememberable(password);
    const SecretResult moved =
        keep ? store.Write(SecretKey(), password) : store.Remove(SecretKey());
    // No keyring at all leaves the file as it is and uses its password.
    if (moved.status == SecretResult::Status::kNoService) {
        NoteNoKeyring(store, moved);
        return password;
    }
    if (!moved.Reached()) {
        // The file keeps it until a keyring takes it.
        WriteLog(QStringLiteral("cannot move the remembered password into the keyring: ") +
                 moved.error);
        return password;
    }
    // Rewritten only once the keyring was reached: marker when kept, empty when removed.
    if (!WriteStoredPassword(keep ? kMarker : QByteArray())) {
        // The save at the end tries again.
        WriteLog(QStringLiteral("cannot remove the password from ") + ConfigIniPath());
    } else if (keep) {
        WriteLog(QStringLiteral("the remembered password moved from config.ini into the keyring"));
    }
    return password;
}

// The value SaveSettings writes for the password key, after the keyring was brought in line.
QByteArray SavePassword(const ClientSettings& s) {
    SecretStore& store = platform::secrets();
    const QByteArray inFile = ReadSettingKey("password");
    // Exactly "1" counts here, unlike AsBool.
    if (s.remember_pw == "1" && IsRememberable(s.password)) {
        const SecretResult wrote = store.Write(SecretKey(), s.password);
        if (wrote.status == SecretResult::Status::kOk) {
            return kMarker;
        }
        if (wrote.status == SecretResult::Status::kNoService) {
            NoteNoKeyring(store, wrote);
            return EncodeStoredPassword(s.password);
        }
        WriteLog(QStringLiteral("cannot keep the remembered password in the keyring: ") +
                 wrote.error);
        // A keyring that fails never sends the password into the file: only what the file
        // held already stays.
        const bool held =
            inFile == kMarker || (!inFile.isEmpty() && DecodeStoredPassword(inFile) == s.password);
        return held ? inFile : QByteArray();
    }
    if (s.remember_pw == "1" && !s.password.isEmpty()) {
        WriteLog(QStringLiteral("the password is too long or has a line break: not remembered"));
    }
    // Nothing to remember: nothing stays in the keyring either.
    const SecretResult removed = store.Remove(SecretKey());
    // Reached means the keyring answered the removal, so the file's key is cleared.
    if (removed.Reached()) {
        return {};
    }
    if (removed.status == SecretResult::Status::kNoService) {
        NoteNoKeyring(store, removed);
    } else {
        WriteLog(QStringLiteral("cannot remove the remembered password from the keyring: ") +
                 removed.error);
    }
    // A run that could not reach the keyring and had no password keeps the marker for the
    // next run that can.
    return s.remember_pw == "1" && s.password.isEmpty() && inFile == kMarker ? kMarker
                                                                             : QByteArray();
}

}  // namespace

bool ClientSettings::AsBool(const QByteArray& value) {
    // As atoi: optional blanks, optional sign, digits; anything else stops the number.
    const QByteArray t = value.trimmed();
    qsizetype i = 0;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) {
        ++i;
    }
    for (; i < t.size() && t[i] >= '0' && t[i] <= '9'; ++i) {
        if (t[i] != '0') {
            return true;
        }
    }
    return false;
}

QByteArray ReadSettingKey(const QByteArray& name) {
    QByteArray value;
    const int n = platform::profile().ReadStringA(kSection, name, kNotFound, value,
                                                  kValueBufferBytes, ConfigIniPath());
    // A read of zero characters and a missing key both give empty.
    if (n == 0 || value == kNotFound) {
        return {};
    }
    return value;
}

QByteArray EncodeStoredPassword(const QByteArray& password, bool lineBreaks) {
    const QByteArray text = password.toBase64();
    if (!lineBreaks) {
        return text;
    }
    // A line holds 19 full groups: 57 bytes, 76 characters. A padded last group never ends
    // a line.
    constexpr qsizetype kLineChars = 76;
    // Each 57 bytes encode to exactly 76 characters with no padding. A 60-byte password gives 80
    // characters: the first 76, then "\r\n", then the last 4.
    const qsizetype fullLines = password.size() / 57;
    QByteArray out;
    out.reserve(text.size() + fullLines * 2);
    for (qsizetype line = 0; line < fullLines; ++line) {
        out += text.mid(line * kLineChars, kLineChars) + "\r\n";
    }
    out += text.mid(fullLines * kLineChars);
    return out;
}

QByteArray DecodeStoredPassword(const QByteArray& stored) {
    const auto inAlphabet = [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
               c == '+' || c == '/';
    };
    QByteArray chars;
    chars.reserve(stored.size());
    // Line ends are dropped first, so values written with lineBreaks decode too.
    for (const char c : stored) {
        if (c != '\r' && c != '\n') {
            chars += c;
        }
    }
    // Decoding each group on its own keeps an "=" inside the text from shifting the groups
    // after it, as one decoding of the whole text would.
    QByteArray out;
    for (qsizetype at = 0; at < chars.size(); at += 4) {
        QByteArray group = chars.mid(at, 4);
        // Example: "QQ==" is cut to "QQ" and gives "A". "QUJD" gives "ABC". A group shorter than 2
        // characters, such as a lone trailing "Q", adds nothing.
        if (const qsizetype pad = group.indexOf('='); pad >= 0) {
            group.truncate(pad);
        }
        for (char& c : group) {
            // Each byte is masked to 7 bits, and anything outside the alphabet becomes 'A', so
            // damaged text still decodes to the same number of bytes.
            const char plain = static_cast<char>(c & 0x7F);
            c = inAlphabet(plain) ? plain : 'A';
        }
        if (group.size() >= 2) {
            out += QByteArray::fromBase64(group);
        }
    }
    return out;
}

void LoadSettings(ClientSettings& s) {
    s.source = ReadSettingKey("source");
    s.refer = ReadSettingKey("refer");
    s.username = ReadSettingKey("username");
    s.auto_login = ReadSettingKey("auto_login");
    s.remember_pw = ReadSettingKey("rember_pw");
    s.reconn = ReadSettingKey("reconn");
    s.hide = ReadSettingKey("hide");
    s.autorun = ReadSettingKey("autorun");
    s.proxy_mode = ReadSettingKey("proxy_mode");
    s.proxy_addr = ReadSettingKey("proxy_addr");
    s.proxy_port = ReadSettingKey("proxy_port");
    s.language = ReadSettingKey("language");
    s.defaultdns = ReadSettingKey("defaultdns");
    s.use_dns = ReadSettingKey("use_dns");
    s.block_outside = ReadSettingKey("block_outside");
    s.allow_lan = ReadSettingKey("allow_lan");
    s.connect_at_start = ReadSettingKey("connect_at_start");
    s.last_server = ReadSettingKey("last_server");
    s.connect_untrusted = ReadSettingKey("connect_untrusted");
    s.trusted_networks = ReadSettingKey("trusted_networks");
    s.app_programs = ReadSettingKey("app_programs");
    // An empty defaultdns splits into one empty entry, which TunnelDns skips.
    s.DnsList = s.defaultdns.split(',');
    // Read last, because LoadPassword needs remember_pw.
    s.password = LoadPassword(ReadSettingKey("password"), s.remember_pw == "1");
}

QStringList ClientSettings::TunnelDns() const {
    QStringList servers;
    // Only the exact text "true" turns the tunnel's DNS list on.
    if (use_dns != "true") {
        return servers;
    }
    for (const QByteArray& entry : DnsList) {
        if (const QByteArray server = entry.trimmed(); !server.isEmpty()) {
            servers.append(QString::fromLatin1(server));
        }
    }
    return servers;
}

bool SaveSettings(const ClientSettings& s) {
    // Runs before any file write, so the keyring is updated even when the file write fails later.
    const QByteArray password = SavePassword(s);
    // "source" and "refer", which LoadSettings reads, are not in this list and so are not written
    // here.
    const std::pair<const char*, const QByteArray*> fields[] = {
        {"username", &s.username},
        {"password", &password},
        {"auto_login", &s.auto_login},
        {"rember_pw", &s.remember_pw},
        {"reconn", &s.reconn},
        {"hide", &s.hide},
        {"autorun", &s.autorun},
        {"proxy_mode", &s.proxy_mode},
        {"proxy_addr", &s.proxy_addr},
        {"proxy_port", &s.proxy_port},
        {"language", &s.language},
        {"defaultdns", &s.defaultdns},
        {"use_dns", &s.use_dns},
        {"block_outside", &s.block_outside},
        {"allow_lan", &s.allow_lan},
        {"connect_at_start", &s.connect_at_start},
        {"last_server", &s.last_server},
        {"connect_untrusted", &s.connect_untrusted},
        {"trusted_networks", &s.trusted_networks},
        {"app_programs", &s.app_programs},
    };
    QList<std::pair<QString, QString>> values;
    for (const auto& [key, value] : fields) {
        // A value with CR, LF or NUL is left out of this write.
        if (value->contains('\n') || value->contains('\r') || value->contains('\0')) {
            WriteLog(QStringLiteral("配置项 %1 含有换行，未保存").arg(QLatin1String(key)));
            continue;
        }
        // Values go to the profile as local 8-bit text converted to QString.
        values.append({QString::fromLatin1(key), QString::fromLocal8Bit(*value)});
    }
    const QString path = ConfigIniPath();
    // Nothing is written when the file cannot be made private.
    if (!PreparePrivateFile(path)) {
        WriteLog(QStringLiteral("cannot make ") + path + QStringLiteral(" private"));
        return false;
    }
    if (!platform::profile().WriteStrings(QString::fromLatin1(kSection), values, path)) {
        // The old file stays as it was (a full disk, a read-only folder).
        WriteLog(QStringLiteral("cannot save the settings into ") + path);
        return false;
    }
    return true;
}

}  // namespace rideze
