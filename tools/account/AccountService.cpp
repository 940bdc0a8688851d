/*
 * Answers the client's HTTP requests from an AccountData held in memory. Handle routes by method
 * and path to five places. Two POST routes, Login and Kick, parse the client's unencoded form
 * bodies and change per-user session lists while holding mutex_. The GET routes serve version.ini
 * and its signature, the files of the download directory, and a few fixed HTML pages. Login adds
 * one session with no server and returns the catalogue of server records. Kick removes sessions
 * for a server and records the server in ended_, so a repeated kick can be told apart from a kick
 * with no session. VersionIni rebuilds the ini on every call, and a signature is only made after
 * SetSigningKey has accepted a key.
 */
#include "AccountService.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QStringDecoder>
#include <optional>

#include "Validate.h"
#include "core/Login.h"
#include "core/UpdateSignature.h"
#include "core/VersionCheck.h"
#include "core/VersionFile.h"

namespace rideze::account {

namespace {

constexpr char kTextType[] = "text/plain; charset=utf-8";
constexpr char kHtmlType[] = "text/html; charset=utf-8";
// The four characters between the verdict's "|" and the account header: the client starts
// reading the header at the ninth character.
constexpr char kFiller[] = "0000";
// The same cap is used by VersionIni and SoftFile, so a file too large to serve is also left out
// of the digest and size lists.
constexpr qint64 kMaxFileBytes = 64 * 1024 * 1024;

// Kick answers: status 1 = ended; status 0 with one of these codes otherwise. The codes'
// texts are in the client's language files (str_kill_code_N).
enum KickCode {
    kKickBadCredentials = 0,
    kKickNoSession = 1,
    kKickUnknownServer = 2,
    kKickIncomplete = 4,
    kKickExpired = 6,
    kKickAlreadyEnded = 7,
};

// `body` goes to the client and `note` only describes the outcome for the caller's log.
HttpReply Reply(int status, std::string body, std::string note,
                std::string contentType = kTextType) {
    return HttpReply{status, std::move(contentType), std::move(body), std::move(note)};
}

// The client always gets the same fixed body; the reason appears only in the note.
HttpReply BadRequest(const std::string& why) {
    return Reply(400, "bad request\n", "bad request: " + why);
}

std::string Utf8(const QString& text) {
    const QByteArray bytes = text.toUtf8();
    return std::string(bytes.constData(), static_cast<size_t>(bytes.size()));
}

std::string LogText(const QString& text) {
    return Utf8(SafeForLog(text, 64));
}

using Form = std::map<std::string, QString>;

// The client's form bodies: name=value pairs joined by "&", values neither percent-encoded
// nor "+"-encoded, UTF-8. Anything else is refused as a whole.
std::optional<Form> ParseForm(const std::string& body, std::string* why) {
    if (body.empty()) {
        *why = "empty form";
        return std::nullopt;
    }
    // A stateless decoder treats the body as one complete piece, and invalid UTF-8 sets hasError.
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    const QString text = decoder(QByteArrayView(body.data(), static_cast<qsizetype>(body.size())));
    if (decoder.hasError()) {
        *why = "form is not UTF-8";
        return std::nullopt;
    }
    if (!IsPlainText(text)) {
        *why = "form holds a control character";
        return std::nullopt;
    }
    static const QRegularExpression nameRe(QStringLiteral("^[a-z]{1,32}$"));
    Form form;
    // The value is everything after the first "=", so "password=ab=c" gives "ab=c"; an empty value
    // such as "locale=" is accepted. A trailing "&" leaves an empty pair, which has no "=" and
    // refuses the whole form.
    for (const QString& pair : text.split('&')) {
        const qsizetype eq = pair.indexOf('=');
        const QString name = pair.left(eq);
        if (eq < 0 || !nameRe.match(name).hasMatch()) {
            *why = "form field is not name=value";
            return std::nullopt;
        }
        if (!form.emplace(Utf8(name), pair.mid(eq + 1)).second) {
            *why = "form field " + Utf8(name) + " given twice";
            return std::nullopt;
        }
    }
    return form;
}

bool IsDigest(const QString& text) {
    // Exactly 32 lowercase hex digits; an uppercase digest is refused.
    static const QRegularExpression re(QStringLiteral("^[0-9a-f]{32}$"));
    return re.match(text).hasMatch();
}

// Only the exact texts "chs" and "cht" select Chinese; any other locale, including an empty one,
// gets English.
QString Refusal(const QString& locale, const char* eng, const char* chs, const char* cht) {
    if (locale == "chs") {
        return QString::fromUtf8(chs);
    }
    if (locale == "cht") {
        return QString::fromUtf8(cht);
    }
    return QString::fromUtf8(eng);
}

QString HtmlEscaped(const QString& text) {
    return text.toHtmlEscaped();
}

// Title and text are both HTML-escaped before they go into the page.
std::string HtmlPage(const QString& title, const QString& text) {
    return Utf8("<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>" +
                HtmlEscaped(title) + "</title></head>\n<body><h1>" + HtmlEscaped(title) +
                "</h1><p>" + HtmlEscaped(text) + "</p></body></html>\n");
}

}  // namespace

AccountService::AccountService(AccountData data, QString self, QString selfScheme)
    : data_(std::move(data)),
      self_(std::move(self)),
      selfScheme_(std::move(selfScheme)),
      users_(data_.users) {
    // The set of server addresses that Kick checks against; addresses listed twice fold into one
    // entry.
    for (const ServerEntry& s : data_.servers) {
        serverAddresses_.insert(s.address);
    }
}

QString AccountService::Expand(const QString& address) const {
    const QString expanded = QString(address).replace(QStringLiteral("{self}"), self_);
    // An address without a scheme means http to the client.
    if (!selfScheme_.isEmpty() && address.startsWith(QStringLiteral("{self}"))) {
        return selfScheme_ + QStringLiteral("://") + expanded;
    }
    return expanded;
}

QByteArray AccountService::VersionIni() const {
    const Addresses& a = data_.addresses;
    const auto list = [this](const QStringList& addresses) {
        QStringList expanded;
        for (const QString& address : addresses) {
            expanded << Expand(address);
        }
        // Joined with ";", which is why the loader refuses ";" inside an address.
        return expanded.join(';');
    };
    const std::pair<const char*, QString> urls[] = {
        {"versionURL", list(a.version)},     {"loginURL", list(a.login)},
        {"downloadURL", Expand(a.download)}, {"site", Expand(a.site)},
        {"adURL", Expand(a.portal)},         {"qexDaily", Expand(a.news)},
        {"qexNav", Expand(a.navigation)},    {"qexCredit", Expand(a.credit)},
        {"qexGame", Expand(a.game)},
    };
    QByteArray out = "[URL]\n";
    for (const auto& [key, url] : urls) {
        // An address left out of the data file is left out here, so the client keeps its own.
        if (!url.isEmpty()) {
            out += QByteArray(key) + "=" + EncodeUrlValue(url).toLatin1() + "\n";
        }
    }
    // Sections always come in the order [URL], [RELEASE], [UPDATE], [SHA256], [SIZE].
    out += "\n[RELEASE]\nserial=" + QByteArray::number(data_.release) + "\n";
    out += "\n[UPDATE]\n";
    for (const auto& [name, version] : data_.versions) {
        out += name.toUtf8() + "=" + version.toUtf8() + "\n";
    }
    // Every file SoftFile would serve, so that the client can tell it got that very file.
    QByteArray digests = "\n[SHA256]\n";
    QByteArray sizes = "\n[SIZE]\n";
    // Lists only the regular files at the top of the directory, sorted by name. A file whose
    // digest cannot be computed is left out of both [SHA256] and [SIZE], so the two lists always
    // name the same files.
    const QFileInfoList files = QDir(data_.softDir).entryInfoList(QDir::Files, QDir::Name);
    for (const QFileInfo& info : files) {
        if (!IsSafeFileName(info.fileName()) || info.size() > kMaxFileBytes) {
            continue;
        }
        const std::optional<QString> digest = Sha256HexOfFile(info.absoluteFilePath());
        if (digest) {
            digests += info.fileName().toUtf8() + "=" + digest->toLatin1() + "\n";
            sizes += info.fileName().toUtf8() + "=" + QByteArray::number(info.size()) + "\n";
        }
    }
    return out + digests + sizes;
}

bool AccountService::SetSigningKey(const QByteArray& privateKeyPem, QString* why) {
    // Signing empty data tests the key first; if that fails, the earlier key, if any, stays in
    // use.
    if (SignDetached(privateKeyPem, QByteArray(), why).isEmpty()) {
        return false;
    }
    signingKey_ = privateKeyPem;
    return true;
}

QByteArray AccountService::VersionIniSignature(const QByteArray& versionIni) const {
    // An empty result means no key has been set, and Handle answers that with 404.
    return signingKey_.isEmpty() ? QByteArray() : SignDetached(signingKey_, versionIni);
}

HttpReply AccountService::Handle(const HttpRequest& request) {
    const std::string& path = request.path;
    const bool get = request.method == "GET" || request.method == "HEAD";
    const bool post = request.method == "POST";
    // Form routes are matched before the method check, so a GET on them gets 405, not 404.
    const bool formRoute = path == "/windows/login.php" || path == "/windows/WinClientKillUser.php";
    if (formRoute) {
        if (!post) {
            return Reply(405, "method not allowed\n", "only POST here");
        }
        // The size is checked before any parsing of the body.
        if (request.body.size() > kMaxBodyBytes) {
            return Reply(413, "request too large\n", "body too large");
        }
        return path == "/windows/login.php" ? Login(request.body) : Kick(request.body);
    }
    if (!get) {
        return Reply(404, "not found\n", "no such route");
    }
    if (path == "/windows/version.ini") {
        const QByteArray ini = VersionIni();
        return Reply(200, std::string(ini.constData(), static_cast<size_t>(ini.size())),
                     "version file", kTextType);
    }
    if (path == "/windows/version.ini.sig") {
        // The signature of the bytes the file's address answers with: the file is made the
        // same way for every request.
        const QByteArray signature = VersionIniSignature(VersionIni());
        if (signature.isEmpty()) {
            return Reply(404, "not found\n", "no signing key");
        }
        return Reply(200, std::string(signature.constData(), static_cast<size_t>(signature.size())),
                     "version file signature", "application/octet-stream");
    }
    static const std::string soft = "/windows/soft/";
    // A prefix match: everything after "/windows/soft/" goes to SoftFile as the name, further
    // slashes included.
    if (path.compare(0, soft.size(), soft) == 0) {
        return SoftFile(path.substr(soft.size()));
    }
    return Page(path);
}

// The caller must hold mutex_; the lookup is a linear scan with exact, case-sensitive comparison,
// and the returned pointer is only used while the lock is held.
UserEntry* AccountService::FindUserLocked(const QString& name) {
    for (UserEntry& u : users_) {
        if (u.name == name) {
            return &u;
        }
    }
    return nullptr;
}

HttpReply AccountService::Login(const std::string& body) {
    std::string why;
    const std::optional<Form> form = ParseForm(body, &why);
    if (!form) {
        return BadRequest(why);
    }
    // The catalogue refresh sends the login form without "source"; both forms carry these.
    for (const char* field : {"username", "password", "version", "locale"}) {
        if (!form->contains(field)) {
            return BadRequest(std::string("login without ") + field);
        }
    }
    const QString name = form->at("username");
    const QString digest = form->at("password");
    const QString locale = form->at("locale");
    // A malformed digest gets 400 here, while Kick folds the same case into a wrong-password
    // answer.
    if (name.isEmpty() || !IsDigest(digest)) {
        return BadRequest("login without a user name or a 32-digit lowercase digest");
    }
    // The log label is built before the lock is taken, so the locked part only does the lookup and
    // the session change.
    const std::string who = "login " + LogText(name) + " (" + LogText(locale) + ")";

    const std::lock_guard lock(mutex_);
    UserEntry* user = FindUserLocked(name);
    // An unknown name and a wrong password get the same refusal, so the answer does not show which
    // names exist.
    if (!user || PasswordDigest(user->password.toUtf8()) != digest.toLatin1()) {
        return Reply(200,
                     Utf8("no|" + Refusal(locale, "Wrong user name or password.",
                                          "用户名或密码错误。", "用戶名或密碼錯誤。")),
                     who + ": refused, wrong name or password");
    }
    if (user->expired) {
        return Reply(200,
                     Utf8("no|" + Refusal(locale, "This account has expired.", "该账号已过期。",
                                          "該帳號已過期。")),
                     who + ": refused, expired");
    }
    // One login session per account: a repeated login (or a catalogue refresh) keeps it.
    const bool hadLogin = std::any_of(user->sessions.begin(), user->sessions.end(),
                                      [](const SessionEntry& s) { return s.server.isEmpty(); });
    if (!hadLogin) {
        user->sessions.push_back(SessionEntry{});
    }
    QStringList records;
    for (const ServerEntry& s : data_.servers) {
        records << ServerRecord(s);
    }
    // Example answer: "yes|0000srvtype,free|expire,DATE_IP,...;IP,...", with the server records
    // joined by ";", which is why ";" is refused in server fields.
    const QString answer =
        "yes|" + QString(kFiller) + AccountHeader(*user) + "_" + records.join(';');
    return Reply(200, Utf8(answer),
                 who + ": accepted, " + Utf8(user->type) + ", " +
                     std::to_string(data_.servers.size()) + " servers" +
                     (hadLogin ? ", already logged in" : ""));
}

HttpReply AccountService::Kick(const std::string& body) {
    std::string why;
    const std::optional<Form> form = ParseForm(body, &why);
    if (!form) {
        return BadRequest(why);
    }
    const auto answer = [](int status, int code, const std::string& note) {
        return Reply(200, std::to_string(status) + "|" + std::to_string(code), note);
    };
    // A missing field is answered with code 4 in the normal "status|code" form rather than with a
    // 400.
    for (const char* field : {"username", "password", "nasip", "framedip"}) {
        if (!form->contains(field)) {
            return answer(0, kKickIncomplete, std::string("kick without ") + field);
        }
    }
    const QString name = form->at("username");
    const QString digest = form->at("password");
    const QString server = form->at("nasip");
    const QString tunnel = form->at("framedip");
    const std::string who = "kick " + LogText(name) + " on " + LogText(server) + " from " +
                            (tunnel.isEmpty() ? std::string("-") : LogText(tunnel));

    const std::lock_guard lock(mutex_);
    UserEntry* user = FindUserLocked(name);
    if (!user || !IsDigest(digest) ||
        PasswordDigest(user->password.toUtf8()) != digest.toLatin1()) {
        return answer(0, kKickBadCredentials, who + ": wrong name or password");
    }
    if (user->expired) {
        return answer(0, kKickExpired, who + ": account expired");
    }
    // The client sends an empty server address before its first connect attempt.
    if (!IsDottedIpv4(server) || (!tunnel.isEmpty() && !IsDottedIpv4(tunnel))) {
        return answer(0, kKickIncomplete, who + ": no usable server or tunnel address");
    }
    // Only servers from the catalogue can be kicked; an unknown address gets code 2 even when the
    // user holds sessions.
    if (!serverAddresses_.contains(server)) {
        return answer(0, kKickUnknownServer, who + ": unknown server");
    }
    // The tunnel address only tells which attempt the client means; a stale session is
    // ended whatever address it had. A login session belongs to no server yet and ends too.
    const auto ends = [&server](const SessionEntry& s) {
        return s.server.isEmpty() || s.server == server;
    };
    const auto ended = std::erase_if(user->sessions, ends);
    if (ended > 0) {
        // Recording the server lets a second kick on the same server answer code 7 instead of code
        // 1.
        ended_[user->name].insert(server);
        return answer(1, 0, who + ": ended " + std::to_string(ended) + " session(s)");
    }
    if (ended_[user->name].contains(server)) {
        return answer(0, kKickAlreadyEnded, who + ": already ended");
    }
    return answer(0, kKickNoSession, who + ": no session");
}

// Returns a copy taken under the lock, or an empty list for an unknown user.
std::vector<SessionEntry> AccountService::Sessions(const QString& user) {
    const std::lock_guard lock(mutex_);
    const UserEntry* u = FindUserLocked(user);
    return u ? u->sessions : std::vector<SessionEntry>{};
}

HttpReply AccountService::SoftFile(const std::string& rawName) const {
    // The client joins the download base and the name with "/", so a base ending in "/"
    // gives a doubled slash.
    std::string trimmed = rawName;
    // Strips every leading slash, so "//setup.exe" becomes "setup.exe"; a name made only of
    // slashes becomes empty.
    trimmed.erase(0, trimmed.find_first_not_of('/'));
    const QString name = QString::fromUtf8(trimmed.data(), static_cast<qsizetype>(trimmed.size()));
    // The UTF-8 round trip refuses names whose bytes are not valid UTF-8, because they decode with
    // replacement characters and then differ from the bytes sent.
    if (!IsSafeRelativeName(name) || name.toUtf8().toStdString() != trimmed) {
        return BadRequest("download name refused: " + LogText(name));
    }
    // If the download directory is missing, its canonical path is empty and every download gets
    // 404.
    const QString root = QFileInfo(data_.softDir).canonicalFilePath();
    const QFileInfo info(data_.softDir + "/" + name);
    const QString real = info.canonicalFilePath();
    // Canonical paths also catch a symbolic link that leads out of the directory.
    if (root.isEmpty() || real.isEmpty() || !real.startsWith(root + "/") || !info.isFile()) {
        return Reply(404, "not found\n", "no download " + LogText(name));
    }
    QFile file(real);
    if (info.size() > kMaxFileBytes || !file.open(QIODevice::ReadOnly)) {
        return Reply(404, "not found\n", "download " + LogText(name) + " not readable");
    }
    // The size was checked against the cap above, so this read takes the whole file.
    const QByteArray bytes = file.read(kMaxFileBytes);
    return Reply(200, std::string(bytes.constData(), static_cast<size_t>(bytes.size())),
                 "download " + LogText(name), "application/octet-stream");
}

HttpReply AccountService::Page(const std::string& path) const {
    struct PageText {
        const char* path;
        const char* title;
        const char* text;
    };
    // The web pages the client opens: home, member pages, the portal pane and the main
    // window's news and navigation panes.
    static const PageText pages[] = {
        {"/", "rideze", "The rideze accelerator service (local account service)."},
        {"/index.html", "rideze", "The rideze accelerator service (local account service)."},
        {"/member.php", "Members", "Registration and lost passwords are not offered here."},
        {"/windows/right.php", "Portal", "Your account at a glance."},
        {"/news.html", "News", "No news today."},
        {"/nav.html", "Navigation", "Useful addresses will appear here."},
        {"/credit.html", "Credit", "Credit balance: nothing to show."},
        {"/game.html", "Games", "Game servers: nothing to show."},
    };
    // Paths must match exactly; anything else gets the same 404 as an unknown route.
    for (const PageText& p : pages) {
        if (path == p.path) {
            return Reply(200, HtmlPage(p.title, p.text), std::string("page ") + p.path, kHtmlType);
        }
    }
    return Reply(404, "not found\n", "no such route");
}

}  // namespace rideze::account
