#pragma once

#include <QByteArray>
#include <QList>
#include <QStringList>

namespace rideze {

// The user's settings, mirroring section Setting of config/config.ini. Every field holds the
// bytes read from the file (locale encoding); an absent key is empty. Booleans are "1"/"0".
// Read and changed on the window thread; workers copy what they need before they start.
struct ClientSettings {
    QByteArray source;  // read only: installers place it, the client never writes it
    QByteArray refer;   // read only, as above
    QByteArray username;
    QByteArray password;  // in clear here; in the keyring, or Base64 in the file without one
    QByteArray auto_login;
    QByteArray remember_pw;  // stored as "rember_pw"
    QByteArray reconn;
    QByteArray hide;
    QByteArray autorun;
    QByteArray proxy_mode;
    QByteArray proxy_addr;
    QByteArray proxy_port;
    QByteArray language;
    QByteArray defaultdns;
    QByteArray use_dns;
    // The kill switch: only the tunnel passes from the start of an attempt until the user
    // disconnects; with allow_lan, the local networks as well.
    QByteArray block_outside;
    QByteArray allow_lan;
    // What to connect to after the login ("0" off, "1" the last server, "2" the fastest; see
    // core/AutoConnect.h), and the address of the server the last tunnel came up on.
    QByteArray connect_at_start;
    QByteArray last_server;
    // Connect by itself on a network that is not in trusted_networks ("UUID:NAME,…").
    QByteArray connect_untrusted;
    QByteArray trusted_networks;
    // The programs the settings start around the tunnel or through it ("firefox,…"; see
    // core/AppPrograms.h).
    QByteArray app_programs;
    QList<QByteArray> DnsList;  // defaultdns split at ","; never written back

    bool AutoLogin() const { return AsBool(auto_login); }
    void SetAutoLogin(bool on) { auto_login = On(on); }
    bool RememberPassword() const { return AsBool(remember_pw); }
    void SetRememberPassword(bool on) { remember_pw = On(on); }
    bool Reconnect() const { return AsBool(reconn); }
    void SetReconnect(bool on) { reconn = On(on); }
    bool Hide() const { return AsBool(hide); }
    void SetHide(bool on) { hide = On(on); }
    bool Autorun() const { return AsBool(autorun); }
    void SetAutorun(bool on) { autorun = On(on); }
    bool BlockOutside() const { return AsBool(block_outside); }
    void SetBlockOutside(bool on) { block_outside = On(on); }
    bool AllowLan() const { return AsBool(allow_lan); }
    void SetAllowLan(bool on) { allow_lan = On(on); }
    bool ConnectUntrusted() const { return AsBool(connect_untrusted); }
    void SetConnectUntrusted(bool on) { connect_untrusted = On(on); }

    QByteArray Source() const { return source; }
    QByteArray Refer() const { return refer; }
    QByteArray Username() const { return username; }
    QByteArray Password() const { return password; }
    QByteArray UseDns() const { return use_dns; }
    void SetUseDns(const QByteArray& value) { use_dns = value; }
    // The user's name servers for the tunnel: DnsList's non-empty entries when use_dns is
    // exactly "true", otherwise none (the tunnel's own then).
    QStringList TunnelDns() const;

    // A boolean field is true when its text reads as a non-zero integer (as atoi would).
    static bool AsBool(const QByteArray& value);

private:
    static QByteArray On(bool on) { return on ? QByteArrayLiteral("1") : QByteArrayLiteral("0"); }
};

// The value of one key of section Setting, or empty when it is missing, empty or literally
// "not found".
QByteArray ReadSettingKey(const QByteArray& name);

// The remembered password as the file stores it: Base64 (standard alphabet, "=" padding) on
// one line, which an INI value can hold. With `lineBreaks`, "\r\n" follows every 76
// characters, as older files hold it.
QByteArray EncodeStoredPassword(const QByteArray& password, bool lineBreaks = false);
// Reads both forms. Line breaks are skipped; the text is read in groups of four characters,
// each ending at its first "="; a short last group yields the bytes its characters hold. A
// letter with its top bit set reads as the letter; other characters outside the alphabet are
// not refused and decode to some bytes, always the same ones.
QByteArray DecodeStoredPassword(const QByteArray& stored);

// Where the remembered password is kept. While a keyring answers (platform::secrets(), the
// Secret Service), it holds the password under the service and the fixed key below,
// and the file's password key holds only kPasswordInKeyring. "<" and ">" are outside the
// Base64 alphabet, so no stored password ever reads as the marker. One fixed key rather than
// one per account: the file remembers one account's password at a time, so a login as another
// account replaces the entry and none of an earlier account stays behind. Without a keyring
// (no session bus, nothing on it keeps secrets) the file keeps the password in Base64 as
// before, and the log says so once per run.
inline constexpr char kPasswordInKeyring[] = "<keyring>";
inline constexpr char kPasswordSecretService[] = "rideze";
inline constexpr char kPasswordSecretKey[] = "remembered-password";
// Longest password the keyring's value is taken as (longer ones are refused as damaged).
inline constexpr qsizetype kMaxRememberedPasswordBytes = 1024;

// The file is ConfigIniPath() (core/Workspace.h), in the user's config folder.
// Fills `settings` from the file, and the password from the keyring when the file holds the
// marker. A Base64 password found in the file while a keyring answers is moved: into the
// keyring with remember_pw "1" (the file then holds the marker), else only out of the file.
// Either rewrites the password key alone, atomically; the password stays in `settings`.
void LoadSettings(ClientSettings& settings);
// Writes `settings` back in one atomic rewrite of the file, keeping source, refer and every
// other line. The password is kept only when remember_pw ("rember_pw" in the file) is exactly
// "1": in the keyring, with the marker in the file, or in Base64 in the file when no keyring
// runs. Otherwise, or when the password is empty, the keyring's entry is removed too. A keyring
// that is there but fails puts no password into the file that was not there already. A value
// that cannot stand in an INI line (line break, NUL) is not written and is logged. The file is
// the user's alone (0600 in a 0700 folder), wider modes left on it are taken away. Returns
// false when the file could not be written.
bool SaveSettings(const ClientSettings& settings);

}  // namespace rideze
