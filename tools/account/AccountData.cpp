/*
 * Loads a JSON data file into an AccountData and checks every field on the way, so that the texts
 * later built from it read back exactly as given. The helpers OnlyKeys, ObjectAt, ArrayAt, TextAt
 * and IntAt throw DataError at the first bad value, with a "where: what" text. Parse walks the
 * document from the top: addresses, then updates, then servers, then users. ParseAccountData
 * catches the throw and returns nullopt plus the reason, and LoadAccountData adds a size cap and
 * resolves directories against the file's own directory. ParseServer builds each server record
 * with ServerRecord and reads it back with ReadKeyValue, the same reader the header describes, to
 * refuse values that would be misread.
 */
#include "AccountData.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <set>

#include "Validate.h"
#include "core/UpdateSignature.h"

namespace rideze::account {

namespace {

// Thrown inside the loader only; turned into the one-line reason LoadAccountData returns.
struct DataError {
    QString text;
};

// Never returns: the throw unwinds straight to ParseAccountData, so callers use it as a guard with
// no else branch and no cleanup.
[[noreturn]] void Fail(const QString& where, const QString& what) {
    throw DataError{where + ": " + what};
}

// Fails on the first key not in `allowed` and passes the key through SafeForLog before it goes
// into the reason; an empty object always passes, which is what lets a missing optional "updates"
// section through.
void OnlyKeys(const QJsonObject& object, const std::set<QString>& allowed, const QString& where) {
    for (auto it = object.begin(); it != object.end(); ++it) {
        if (!allowed.contains(it.key())) {
            Fail(where, "unknown key \"" + SafeForLog(it.key()) + "\"");
        }
    }
}

QJsonObject ObjectAt(const QJsonObject& parent, const QString& key, const QString& where,
                     bool required) {
    const QJsonValue v = parent.value(key);
    // Only an absent key counts as missing: a key present with JSON null is not undefined, so it
    // fails the type check even when optional.
    if (v.isUndefined() && !required) {
        return {};
    }
    if (!v.isObject()) {
        Fail(where, "\"" + key + "\" must be an object");
    }
    return v.toObject();
}

QJsonArray ArrayAt(const QJsonObject& parent, const QString& key, const QString& where,
                   bool required) {
    const QJsonValue v = parent.value(key);
    if (v.isUndefined() && !required) {
        return {};
    }
    if (!v.isArray()) {
        Fail(where, "\"" + key + "\" must be an array");
    }
    return v.toArray();
}

// A text field; `forbidden` lists characters that would break the answer format around it.
QString TextAt(const QJsonObject& parent, const QString& key, const QString& where, bool required,
               const QString& forbidden = {}, int maxLength = 256) {
    // An absent optional key yields an empty QString, but a present one must still be a string; an
    // optional field may be given as "" explicitly, while a required one may not.
    const QJsonValue v = parent.value(key);
    if (v.isUndefined() && !required) {
        return {};
    }
    if (!v.isString()) {
        Fail(where, "\"" + key + "\" must be a string");
    }
    const QString text = v.toString();
    if (required && text.isEmpty()) {
        Fail(where, "\"" + key + "\" must not be empty");
    }
    // The limit counts QString units, so a character outside the Basic Multilingual Plane counts
    // as two.
    if (text.size() > maxLength) {
        Fail(where, "\"" + key + "\" is longer than " + QString::number(maxLength));
    }
    if (!IsPlainText(text)) {
        Fail(where, "\"" + key + "\" holds a control character");
    }
    // Characters are checked one by one and the first one found decides the message.
    for (QChar c : forbidden) {
        if (text.contains(c)) {
            Fail(where, "\"" + key + "\" must not contain \"" + c + "\"");
        }
    }
    return text;
}

// Has no optional mode: an absent key is undefined, fails isDouble and is refused. Bounds are
// inclusive, so "allow" may be -1.
int IntAt(const QJsonObject& parent, const QString& key, const QString& where, int min, int max) {
    const QJsonValue v = parent.value(key);
    const double d = v.toDouble(0.5);
    // A fractional value fails the round trip through long long, e.g. 3.5 becomes 3 and no longer
    // equals 3.5.
    if (!v.isDouble() || d != static_cast<double>(static_cast<long long>(d)) || d < min ||
        d > max) {
        Fail(where, "\"" + key + "\" must be an integer from " + QString::number(min) + " to " +
                        QString::number(max));
    }
    return static_cast<int>(d);
}

// Accepts "N" or "LO-HI" with 1 to 5 digits each. "1194" gives lo = hi = 1194 and passes, "0"
// fails lo >= 1, "70000" matches the pattern but fails hi <= 65535, and "500-400" fails lo <= hi.
bool PortText(const QString& text) {
    static const QRegularExpression re(QStringLiteral("^([0-9]{1,5})(?:-([0-9]{1,5}))?$"));
    const auto m = re.match(text);
    if (!m.hasMatch()) {
        return false;
    }
    const int lo = m.captured(1).toInt();
    const int hi = m.captured(2).isEmpty() ? lo : m.captured(2).toInt();
    return lo >= 1 && hi <= 65535 && lo <= hi;
}

Addresses ParseAddresses(const QJsonObject& o) {
    const QString where = QStringLiteral("addresses");
    OnlyKeys(
        o,
        {"site", "portal", "news", "navigation", "credit", "game", "login", "version", "download"},
        where);
    // Lists are written joined by ";", so no single address may hold one.
    const QString forbidden = QStringLiteral("; ");
    Addresses a;
    a.site = TextAt(o, "site", where, false, forbidden, 1024);
    a.portal = TextAt(o, "portal", where, false, forbidden, 1024);
    a.news = TextAt(o, "news", where, false, forbidden, 1024);
    a.navigation = TextAt(o, "navigation", where, false, forbidden, 1024);
    a.credit = TextAt(o, "credit", where, false, forbidden, 1024);
    a.game = TextAt(o, "game", where, false, forbidden, 1024);
    // "download" is the only required single address; the other single addresses may be left out.
    a.download = TextAt(o, "download", where, true, forbidden, 1024);
    // Each element is wrapped in a one-key holder object so that TextAt's type, length and
    // character checks apply to it, with an indexed place such as "addresses.login[2]" in the
    // reason.
    for (const char* key : {"login", "version"}) {
        const QJsonArray list = ArrayAt(o, key, where, true);
        if (list.isEmpty()) {
            Fail(where, QString("\"%1\" must list at least one address").arg(key));
        }
        QStringList& target = QString(key) == "login" ? a.login : a.version;
        for (int i = 0; i < list.size(); ++i) {
            QJsonObject holder{{"address", list.at(i)}};
            target << TextAt(holder, "address", where + "." + key + "[" + QString::number(i) + "]",
                             true, forbidden, 1024);
        }
    }
    return a;
}

ServerEntry ParseServer(const QJsonObject& o, const QString& where) {
    OnlyKeys(o, {"area", "name", "address", "description", "allow", "online", "max", "protocols"},
             where);
    // "|" and ";" separate pairs and records; "#" and "=" structure the protocol offers.
    const QString forbidden = QStringLiteral("|;#=");
    ServerEntry s;
    s.area = TextAt(o, "area", where, true, forbidden, 64);
    s.name = TextAt(o, "name", where, true, forbidden, 64);
    s.address = TextAt(o, "address", where, true, {}, 15);
    if (!IsDottedIpv4(s.address)) {
        Fail(where, "\"address\" must be a dotted IPv4 address");
    }
    s.description = TextAt(o, "description", where, false, forbidden, 128);
    s.allow = IntAt(o, "allow", where, -1, 1000000);
    s.online = IntAt(o, "online", where, 0, 10000000);
    s.max = IntAt(o, "max", where, 0, 10000000);
    const QJsonArray offers = ArrayAt(o, "protocols", where, true);
    if (offers.isEmpty()) {
        Fail(where, "\"protocols\" must offer at least one protocol");
    }
    for (int i = 0; i < offers.size(); ++i) {
        const QString offerWhere = where + ".protocols[" + QString::number(i) + "]";
        QJsonObject holder{{"offer", offers.at(i)}};
        // An offer may hold "=", which splits name from ports, but not ",".
        const QString offer = TextAt(holder, "offer", offerWhere, true, QStringLiteral("|;#,"), 32);
        // The text is split at the first "=": "OVPN-UDP=1194" gives name "OVPN-UDP" and ports
        // "1194". Without an "=" the offer is refused by the eq < 0 test that follows.
        const qsizetype eq = offer.indexOf('=');
        const QString name = offer.left(eq);
        const QString ports = eq < 0 ? QString() : offer.mid(eq + 1);
        // The name must match an entry of ProtocolNames exactly, case included.
        if (eq < 0 || !ProtocolNames().contains(name)) {
            Fail(offerWhere, "\"" + SafeForLog(offer) + "\" is not NAME=PORTS with a known name");
        }
        if (!PortText(ports)) {
            Fail(offerWhere, "\"" + SafeForLog(ports) + "\" is not a port or a LO-HI range");
        }
        s.protocols.emplace_back(name, ports);
    }
    // The client finds each key by its first occurrence in the record: a value holding an
    // earlier-read key name would be read wrong, so refuse it here.
    const QString record = ServerRecord(s);
    // The connect_type value is cut from the record after its last "|connect_type," (14 characters
    // long), so this entry only checks that no earlier field holds that key. For example, a
    // description of "onlineusers" makes ReadKeyValue stop inside "info" and return the allow
    // value, so the server is refused unless allow equals online.
    const std::pair<const char*, QString> expected[] = {
        {"IP", s.address},
        {"area", s.area},
        {"nasname", s.name},
        {"info", s.description},
        {"allow", QString::number(s.allow)},
        {"onlineusers", QString::number(s.online)},
        {"maxusers", QString::number(s.max)},
        {"connect_type", record.mid(record.lastIndexOf("|connect_type,") + 14)},
    };
    for (const auto& [key, value] : expected) {
        if (ReadKeyValue(record, key) != value) {
            Fail(where, QString("the record would read \"%1\" wrong; a value holds the text \"%1\"")
                            .arg(key));
        }
    }
    return s;
}

UserEntry ParseUser(const QJsonObject& o, const QString& where) {
    OnlyKeys(o, {"name", "password", "type", "expires", "expired", "sessions"}, where);
    UserEntry u;
    // The client sends the name unescaped in a form body.
    u.name = TextAt(o, "name", where, true, QStringLiteral("&= "), 64);
    // The password is optional, has no character limits beyond plain text, and may be empty.
    u.password = TextAt(o, "password", where, false, {}, 128);
    // Type and expiry date go into the account header: "_" would end it early.
    static const QRegularExpression typeRe(QStringLiteral("^[A-Za-z0-9]{1,16}$"));
    u.type = TextAt(o, "type", where, true, {}, 16);
    if (!typeRe.match(u.type).hasMatch()) {
        Fail(where, "\"type\" must be 1 to 16 letters or digits");
    }
    static const QRegularExpression dateRe(QStringLiteral("^([0-9]{4}-[0-9]{2}-[0-9]{2})?$"));
    // Empty passes because the whole group is optional; only the YYYY-MM-DD shape is checked, not
    // whether the month or day exists.
    u.expires = TextAt(o, "expires", where, false, {}, 10);
    if (!dateRe.match(u.expires).hasMatch()) {
        Fail(where, "\"expires\" must be a date YYYY-MM-DD");
    }
    const QJsonValue expired = o.value("expired");
    if (!expired.isUndefined() && !expired.isBool()) {
        Fail(where, "\"expired\" must be true or false");
    }
    // An absent "expired" means false.
    u.expired = expired.toBool(false);
    const QJsonArray sessions = ArrayAt(o, "sessions", where, false);
    for (int i = 0; i < sessions.size(); ++i) {
        const QString sw = where + ".sessions[" + QString::number(i) + "]";
        if (!sessions.at(i).isObject()) {
            Fail(sw, "must be an object");
        }
        const QJsonObject so = sessions.at(i).toObject();
        OnlyKeys(so, {"server", "tunnel"}, sw);
        // "server" is required here, so a session from the data file always names a server;
        // sessions with an empty server come only from Login at run time.
        SessionEntry s{TextAt(so, "server", sw, true, {}, 15),
                       TextAt(so, "tunnel", sw, false, {}, 15)};
        if (!IsDottedIpv4(s.server) || (!s.tunnel.isEmpty() && !IsDottedIpv4(s.tunnel))) {
            Fail(sw, "\"server\" and \"tunnel\" must be dotted IPv4 addresses");
        }
        u.sessions.push_back(s);
    }
    return u;
}

// The order of the steps fixes which error is reported when several are present: JSON syntax, then
// top-level keys, addresses, updates, servers and finally users.
AccountData Parse(const QByteArray& json, const QString& baseDir) {
    QJsonParseError parseError;
    const QJsonDocument doc = QJsonDocument::fromJson(json, &parseError);
    // A syntax error yields a null document; the reason gives Qt's message and the byte offset.
    if (doc.isNull()) {
        Fail("JSON", parseError.errorString() + " at offset " + QString::number(parseError.offset));
    }
    if (!doc.isObject()) {
        Fail("JSON", "the top level must be an object");
    }
    const QJsonObject root = doc.object();
    OnlyKeys(root, {"addresses", "updates", "users", "servers"}, "top level");

    AccountData data;
    data.addresses = ParseAddresses(ObjectAt(root, "addresses", "top level", true));

    // An absent "updates" section gives an empty object, so the release keeps the struct's default
    // of 1, the directory falls back to "soft" and no versions are listed.
    const QJsonObject updates = ObjectAt(root, "updates", "top level", false);
    OnlyKeys(updates, {"directory", "versions", "release"}, "updates");
    // The release's serial: it only grows, and a client installs no release but a newer one.
    const QJsonValue release = updates.value(QStringLiteral("release"));
    if (!release.isUndefined()) {
        // The default of -1 makes a non-number fail the range test as well as isDouble.
        const double serial = release.toDouble(-1);
        if (!release.isDouble() || serial < 1 || serial > static_cast<double>(kMaxReleaseSerial) ||
            serial != static_cast<double>(static_cast<qint64>(serial))) {
            Fail("updates.release", "must be a whole number from 1 to 2^53 - 1");
        }
        data.release = static_cast<qint64>(serial);
    }
    const QString dir = TextAt(updates, "directory", "updates", false, {}, 1024);
    // Relative to the data file's directory, with "soft" as the default; an absolute directory
    // stays as it is. cleanPath folds "..", so a baseDir of /srv/data with "../files" gives
    // /srv/files.
    data.softDir = QDir::cleanPath(QDir(baseDir).absoluteFilePath(dir.isEmpty() ? "soft" : dir));
    const QJsonObject versions = ObjectAt(updates, "versions", "updates", false);
    static const QRegularExpression versionRe(QStringLiteral("^[A-Za-z0-9._+-]{1,32}$"));
    for (auto it = versions.begin(); it != versions.end(); ++it) {
        if (!IsSafeRelativeName(it.key())) {
            Fail("updates.versions", "\"" + SafeForLog(it.key()) + "\" is not a plain file name");
        }
        if (!it.value().isString() || !versionRe.match(it.value().toString()).hasMatch()) {
            Fail("updates.versions",
                 "the version of \"" + it.key() + "\" must be 1 to 32 letters, digits or ._+-");
        }
        // Held in a std::map, so VersionIni lists the names in sorted order.
        data.versions[it.key()] = it.value().toString();
    }

    // "servers" and "users" must be present as arrays but may be empty.
    const QJsonArray servers = ArrayAt(root, "servers", "top level", true);
    for (int i = 0; i < servers.size(); ++i) {
        const QString where = "servers[" + QString::number(i) + "]";
        if (!servers.at(i).isObject()) {
            Fail(where, "must be an object");
        }
        data.servers.push_back(ParseServer(servers.at(i).toObject(), where));
    }

    const QJsonArray users = ArrayAt(root, "users", "top level", true);
    std::set<QString> names;
    for (int i = 0; i < users.size(); ++i) {
        const QString where = "users[" + QString::number(i) + "]";
        if (!users.at(i).isObject()) {
            Fail(where, "must be an object");
        }
        UserEntry user = ParseUser(users.at(i).toObject(), where);
        // Names are compared exactly, case included; the second listing is the one reported.
        if (!names.insert(user.name).second) {
            Fail(where, "the name \"" + SafeForLog(user.name) + "\" is listed twice");
        }
        data.users.push_back(std::move(user));
    }
    return data;
}

}  // namespace

// The position of each name is its protocol index, so reordering or inserting in the middle
// changes what the client selects.
const QStringList& ProtocolNames() {
    static const QStringList names = {"PPTP",      "L2TP",  "OVPN-UDP", "OVPN-TCP", "OVPN-UDP+",
                                      "OVPN-TCP+", "IPSEC", "SSH",      "SSH+",     "NULL"};
    return names;
}

QString ReadKeyValue(const QString& text, const QString& key) {
    const qsizetype at = text.indexOf(key);
    if (at < 0) {
        return {};
    }
    const qsizetype comma = text.indexOf(',', at);
    if (comma < 0) {
        return {};
    }
    const qsizetype bar = text.indexOf('|', comma + 1);
    return text.mid(comma + 1, bar < 0 ? -1 : bar - comma - 1);
}

// Gives "srvtype,TYPE", with "|expire,DATE" appended only when a date is set.
QString AccountHeader(const UserEntry& user) {
    QString header = "srvtype," + user.type;
    if (!user.expires.isEmpty()) {
        header += "|expire," + user.expires;
    }
    return header;
}

QString ServerRecord(const ServerEntry& s) {
    // "IP" comes first: "IPSEC" in the offers would otherwise be found before it.
    QStringList offers;
    for (const auto& [name, ports] : s.protocols) {
        // Offers are joined by "#", e.g. "PPTP=1723#L2TP=1701", which is why "#" is refused in the
        // other server fields.
        offers << name + "=" + ports;
    }
    return "IP," + s.address + "|area," + s.area + "|nasname," + s.name + "|info," + s.description +
           "|allow," + QString::number(s.allow) + "|onlineusers," + QString::number(s.online) +
           "|maxusers," + QString::number(s.max) + "|connect_type," + offers.join('#');
}

std::optional<AccountData> ParseAccountData(const QByteArray& json, const QString& baseDir,
                                            QString* error) {
    try {
        // Only DataError is caught; `error` may be null, and then the reason is dropped.
        return Parse(json, baseDir);
    } catch (const DataError& e) {
        if (error) {
            *error = e.text;
        }
        return std::nullopt;
    }
}

// The base directory passed on is the file's absolute directory, so a relative "directory" works
// no matter where the process was started.
std::optional<AccountData> LoadAccountData(const QString& path, QString* error) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        if (error) {
            *error = "cannot read " + path + ": " + file.errorString();
        }
        return std::nullopt;
    }
    // A data file is small; anything larger is not one.
    const QByteArray json = file.read(8 * 1024 * 1024 + 1);
    if (json.size() > 8 * 1024 * 1024) {
        if (error) {
            *error = path + " is larger than 8 MiB";
        }
        return std::nullopt;
    }
    return ParseAccountData(json, QFileInfo(path).absolutePath(), error);
}

}  // namespace rideze::account
