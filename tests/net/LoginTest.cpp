/*
 * Tests the login exchange end to end against local test servers. It covers how the request body
 * is built from a captured request, how the answer's verdict and failure text are split at the
 * first bar, and how each URL of the remote list and then the local list is tried until one
 * decides. It also covers how the final result becomes a status, when the working address's stored
 * form is written into the user's version file, and that results stay whole while another thread
 * reads them. The fixture seeds both version files and checks the installed one is unchanged after
 * each test. Most tests drive the exchange through Run, which sets the running status first, as
 * the login window does.
 */
#include <gtest/gtest.h>

#include <QDir>
#include <QStringList>
#include <mutex>
#include <ostream>
#include <thread>

#include "core/HttpObjects.h"
#include "core/Language.h"
#include "core/Login.h"
#include "core/Settings.h"
#include "core/VersionFile.h"
#include "platform/Platform.h"
#include "platform/Profile.h"
#include "support/AppFixture.h"
#include "support/LoginTestServers.h"

// gtest looks up PrintTo by the argument's type, so a failed comparison of QStrings prints the
// text in quotes instead of raw object bytes.
void PrintTo(const QString& text, std::ostream* os) {
    *os << '"' << text.toStdString() << '"';
}

namespace rideze {
namespace {

using namespace std::chrono_literals;
using test::CannedServer;
using test::LoginServer;
using test::RefusingPort;
using test::SilentPort;

// Indexed by the numeric status value, so the order must follow the login_status values; 16 bytes
// holds the longest name plus its terminator.
constexpr char kStatusNames[][16] = {"idle",     "running", "succeeded", "refused",
                                     "neterror", "noname",  "timeout"};

class LoginTest : public test::AppFixture {
protected:
    // The user's copy of the version file, where the address that worked is stored, and the
    // installed one, which the client never writes.
    LoginTest() {
        // "before" is the marker that no address was stored, and site=kept is an unrelated key
        // that storing must leave in place.
        dir.Write("state/version.ini", "[URL]\nloginURL=before\nsite=kept\n");
        dir.Write("config/version.ini", kInstalled);
    }
    // Runs after every test, so any test that writes the installed copy fails here even if its own
    // checks pass.
    ~LoginTest() override { EXPECT_EQ(dir.Read("config/version.ini"), kInstalled); }

    // The [UPDATE] section gives StoredFormThatWouldNotReadBackIsNotWritten something it can look
    // for if a stored value tries to open that section in the user copy.
    static constexpr char kInstalled[] = "[URL]\nloginURL=built-in\n[UPDATE]\nrideze.exe=1\n";

    static LoginRequest Alice() {
        return LoginRequest{"alice", "secret", "web", QStringLiteral("chs"), {}};
    }

    // Sets the version check's addresses; each stored form is the real encoding of its list.
    void SetLists(const QString& local, const QString& remote) {
        // The four values are the local list, its stored form, the remote list and its stored
        // form; an empty list keeps an empty stored form, so a missing list stays missing instead
        // of becoming the encoding of nothing.
        context.login->SetAddresses({local, local.isEmpty() ? QString() : EncodeUrlValue(local),
                                     remote,
                                     remote.isEmpty() ? QString() : EncodeUrlValue(remote)});
    }

    // Runs the exchange as the login window does: status 1, then the worker.
    int Run(const LoginRequest& request = Alice()) {
        // RunLogin replaces this value with the final status. Setting it first matches the window,
        // and lets the threaded test poll for the change.
        context.login->status = login_status::kRunning;
        RunLogin(*context.login, LoginUi{}, request);
        return context.login->status.load();
    }

    QString StoredLoginUrl() {
        QString value;
        // "missing" as the default lets an absent key be told apart from the seeded "before"; 4096
        // is the read buffer size, which the 5000-character stored form exceeds.
        platform::profile().ReadString(QStringLiteral("URL"), QStringLiteral("loginURL"),
                                       QStringLiteral("missing"), value, 4096,
                                       dir.File("state/version.ini"));
        return value;
    }

    QString Log() { return QString::fromUtf8(dir.Read("state/err.log")); }
};

QString Join(const QStringList& urls) {
    // A semicolon separates the entries of an address list, as SetAddresses expects.
    return urls.join(u';');
}

LoginServer::Reply Answer(const QByteArray& body) {
    return {200, body, 0ms};
}

// The status names make failures readable.
::testing::AssertionResult StatusIs(int actual, int expected) {
    if (actual == expected) {
        return ::testing::AssertionSuccess();
    }
    // A status outside 0..6 prints "?" instead of indexing past the table; for example, 4 prints
    // "neterror".
    auto name = [](int s) { return s >= 0 && s <= 6 ? kStatusNames[s] : "?"; };
    return ::testing::AssertionFailure()
           << "status " << actual << " (" << name(actual) << "), expected " << expected << " ("
           << name(expected) << ")";
}

// --- The request body ---------------------------------------------------------------------

TEST_F(LoginTest, BodyIsTheFieldsInOrderWithoutEncoding) {
    // The fields are username, the password's digest, a fixed version of 2014, the locale and the
    // source, in that order. The last case shows that spaces, &, = and % pass through raw.
    const struct {
        const char* what;
        LoginRequest request;
        QByteArray body;
    } cases[] = {
        {"plain",
         {"alice", "secret", "web", QStringLiteral("chs"), {}},
         "username=alice&password=5eb65d433a752f20d1da4eb86c784c8a&version=2014&locale=chs"
         "&source=web"},
        {"empty password is the digest of no bytes",
         {"bob", "", "", QStringLiteral("eng"), {}},
         "username=bob&password=d47674ac2c7e54972b55dccb0338e717&version=2014&locale=eng"
         "&source="},
        {"non-ASCII user and password travel as their locale bytes",
         {"张三", "pässwörd", "cd", QStringLiteral("cht"), {}},
         "username=张三&password=1213a0aa8c6468a229ede7928e94c2ca&version=2014&locale=cht"
         "&source=cd"},
        {"reserved characters are not percent-encoded",
         {"a b&c=d%", "x", "s+/?", QStringLiteral("chs"), {}},
         "username=a b&c=d%&password=9de9aa791dbd268d501b119870872ffe&version=2014&locale=chs"
         "&source=s+/?"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(BuildLoginBody(c.request), c.body) << c.what;
    }
}

TEST_F(LoginTest, RequestIsCopiedFromTheSettingsAndTheLanguage) {
    // refer is set but is absent from the expected body below, so it is never sent.
    settings.username = "张三";
    settings.password = "";
    settings.source = "bundle7";
    settings.refer = "not sent";
    SelectLanguage(QStringLiteral("cht"));
    const LoginRequest request = CaptureLoginRequest(settings, {});

    // Later changes of the settings do not reach a running exchange.
    settings.username = "changed";
    // The request is a copy made at capture time, so changing settings.username afterwards leaves
    // the body as it was.
    EXPECT_EQ(BuildLoginBody(request),
              "username=张三&password=d47674ac2c7e54972b55dccb0338e717&version=2014&locale=cht"
              "&source=bundle7");
}

TEST_F(LoginTest, ServerReceivesTheBodyAsAForm) {
    LoginServer server(Answer("yes|payload"));
    // One call with a single URL yields kLoginAccepted directly, without the status mapping Run
    // goes through.
    EXPECT_EQ(TryLoginUrls(*context.login, server.Url(), Alice()), kLoginAccepted);
    const auto requests = server.Requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].body, BuildLoginBody(Alice()).toStdString());
    EXPECT_EQ(requests[0].contentType, "application/x-www-form-urlencoded");
}

// --- Verdicts --------------------------------------------------------------------------------

TEST_F(LoginTest, VerdictGrantsWhenItContainsYes) {
    // The verdict is the part before the first bar, and it grants only if it contains the exact
    // bytes "yes". For example, "no|yes" has the verdict "no" and is refused, and "y\xff" + "es"
    // breaks the match, while a stray byte before "yes" does not.
    const struct {
        QByteArray answer;
        bool granted;
    } cases[] = {
        {"yes|data", true},
        {"xxyesxx|data", true},
        {"ok yes!|", true},
        {"\xc3yes|broken byte before the verdict", true},
        {"no|yes", false},  // "yes" after the first bar is payload, not verdict
        {"|yes", false},
        {"Yes|data", false},  // the verdict is matched case-sensitively
        {"ye s|data", false},
        {"y\xff"
         "es|data",
         false},
    };
    LoginServer server;
    for (const auto& c : cases) {
        server.SetReply(Answer(c.answer));
        // A fresh LoginResults for each case keeps one case's active URL and answer from leaking
        // into the next; a refusal leaves the default address in place.
        LoginResults results;
        const int result = TryLoginUrls(results, server.Url(), Alice());
        EXPECT_EQ(result, c.granted ? kLoginAccepted : kLoginRefused) << c.answer.constData();
        // Only a grant moves the active URL to the server that answered.
        EXPECT_EQ(results.ActiveUrl(),
                  c.granted ? server.Url() : "https://login.rideze.net/windows/login.php")
            << c.answer.constData();
        // Whatever the verdict, an answer with a bar is kept whole.
        EXPECT_EQ(results.Answer(), QString::fromUtf8(c.answer)) << c.answer.constData();
    }
}

TEST_F(LoginTest, RefusalStopsAtTheFirstUrl) {
    // Within one list, an answer with a bar ends the search even when it refuses, so the second
    // server sees no request.
    LoginServer first(Answer("no|密码错误"));
    LoginServer second(Answer("yes|never asked"));
    SetLists(Join({first.Url(), second.Url()}), QString());

    EXPECT_TRUE(StatusIs(Run(), login_status::kRefused));
    EXPECT_EQ(context.login->FailureText(), QStringLiteral("密码错误"));
    EXPECT_EQ(first.Hits(), 1);
    EXPECT_EQ(second.Hits(), 0);
}

TEST_F(LoginTest, FailureTextIsEverythingAfterTheFirstBar) {
    const struct {
        QByteArray answer;
        QString failure;
    } cases[] = {
        {"no|a|b||c|", QStringLiteral("a|b||c|")},
        {"no|", QString()},
        {"||", QStringLiteral("|")},
        {"no|line one\r\nline two", QStringLiteral("line one\r\nline two")},
    };
    LoginServer server;
    for (const auto& c : cases) {
        server.SetReply(Answer(c.answer));
        EXPECT_EQ(TryLoginUrls(*context.login, server.Url(), Alice()), kLoginRefused)
            << c.answer.constData();
        EXPECT_EQ(context.login->FailureText(), c.failure) << c.answer.constData();
    }
}

// --- Answers that are odd ----------------------------------------------------------------------

TEST_F(LoginTest, HugeAnswerIsKeptWhole) {
    // The answer is 4 MiB plus a short tail, and it must come back with the same length and the
    // tail intact. The 1 MiB refusal's failure text is its size minus the three bytes of "no|".
    QByteArray answer = "yes|";
    answer += QByteArray(4 * 1024 * 1024, 'x');
    answer += "|tail|";
    LoginServer server(Answer(answer));
    SetLists(server.Url(), QString());

    EXPECT_TRUE(StatusIs(Run(), login_status::kSucceeded));
    EXPECT_EQ(context.login->Answer().size(), answer.size());
    EXPECT_TRUE(context.login->Answer().endsWith(QStringLiteral("|tail|")));

    QByteArray refusal = "no|";
    refusal += QByteArray(1024 * 1024, 'r');
    server.SetReply(Answer(refusal));
    EXPECT_TRUE(StatusIs(Run(), login_status::kRefused));
    EXPECT_EQ(context.login->FailureText().size(), refusal.size() - 3);
}

// The first bar is still found despite undecodable bytes around it: the failure text has no bar
// and does not start with the verdict's "n".
TEST_F(LoginTest, InvalidUtf8IsDecodedWithoutLosingTheSplit) {
    LoginServer server(
        Answer("no|\xff\xfe"
               "abc\xe4\xb8"));  // garbage, then a cut character
    EXPECT_EQ(TryLoginUrls(*context.login, server.Url(), Alice()), kLoginRefused);
    const QString failure = context.login->FailureText();
    EXPECT_FALSE(failure.contains(u'|'));
    EXPECT_TRUE(failure.contains(QStringLiteral("abc")));
    EXPECT_FALSE(failure.startsWith(u'n'));

    server.SetReply(Answer("yes|\xc0\x80|\xed\xa0\x80|end"));  // overlong form, lone surrogate
    EXPECT_EQ(TryLoginUrls(*context.login, server.Url(), Alice()), kLoginAccepted);
    EXPECT_TRUE(context.login->Answer().startsWith(QStringLiteral("yes|")));
    EXPECT_TRUE(context.login->Answer().endsWith(QStringLiteral("|end")));
}

// An answer without any bar carries no verdict: on the last URL it is a refusal with an empty
// explanation, and the answer of an earlier login is neither kept as "the" answer nor reused.
TEST_F(LoginTest, AnswerWithoutBarOnTheLastUrlIsARefusal) {
    // Stale values from an earlier login are preset to show that an answer without a bar clears
    // the failure text but leaves the active URL untouched.
    context.login->SetAnswer(QStringLiteral("yes|stale answer of an earlier login"));
    context.login->SetActiveUrl(QStringLiteral("old.example/windows/login.php"));
    LoginServer server(Answer("maintenance, please come back later"));
    SetLists(server.Url(), QString());

    EXPECT_TRUE(StatusIs(Run(), login_status::kRefused));
    EXPECT_EQ(context.login->FailureText(), QString());
    EXPECT_EQ(context.login->ActiveUrl(), QStringLiteral("old.example/windows/login.php"));
}

TEST_F(LoginTest, AnswerWithoutBarMovesOnToTheNextUrl) {
    // An answer without a bar on a URL that is not the last only moves the search on.
    LoginServer first(Answer("no verdict here"));
    LoginServer second(Answer("yes|from the second"));
    SetLists(Join({first.Url(), second.Url()}), QString());

    EXPECT_TRUE(StatusIs(Run(), login_status::kSucceeded));
    EXPECT_EQ(context.login->Answer(), QStringLiteral("yes|from the second"));
    EXPECT_EQ(context.login->ActiveUrl(), second.Url());
}

TEST_F(LoginTest, AnswerBrokenOffIsNotASuccess) {
    // The raw reply announces 100 bytes but sends fewer. The result is a network error, and the
    // active URL keeps its default.
    CannedServer server(
        "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 100\r\n\r\nyes|only a "
        "part");
    SetLists(server.Url(), QString());

    // A body that ends before its announced length is a broken connection, not an answer.
    EXPECT_TRUE(StatusIs(Run(), login_status::kNetworkError));
    EXPECT_EQ(context.login->ActiveUrl(),
              QStringLiteral("https://login.rideze.net/windows/login.php"));
}

// --- Empty answers and transport failures --------------------------------------------------

TEST_F(LoginTest, EmptyOrNon200OnEveryUrlIsARefusalWithoutExplanation) {
    // A 404 carrying "yes|", an empty 200 and a 500 each count as no answer, and all three URLs
    // are tried once. The stale failure text is cleared, and the answer stays empty.
    context.login->SetFailureText(QStringLiteral("left from an earlier attempt"));
    LoginServer missing({404, "yes|not a verdict: the status was not 200", 0ms});
    LoginServer empty(Answer(""));
    LoginServer broken({500, "", 0ms});
    SetLists(Join({missing.Url(), empty.Url(), broken.Url()}), QString());

    EXPECT_TRUE(StatusIs(Run(), login_status::kRefused));
    EXPECT_EQ(context.login->FailureText(), QString());
    EXPECT_EQ(context.login->Answer(), QString());
    EXPECT_EQ(missing.Hits() + empty.Hits() + broken.Hits(), 3);
}

TEST_F(LoginTest, RefusedConnectionOnTheLastUrlIsANetworkError) {
    // The last attempt decides the status, so the refused connection on the second URL outweighs
    // the empty answer before it.
    LoginServer empty(Answer(""));
    RefusingPort refusing;
    SetLists(Join({empty.Url(), refusing.Url()}), QString());

    EXPECT_TRUE(StatusIs(Run(), login_status::kNetworkError));
    EXPECT_EQ(empty.Hits(), 1);
}

// The last attempt decides: a time-out on the last URL is status 6, an earlier one is
// forgotten once a later URL answers.
TEST_F(LoginTest, TimeOutCountsOnlyOnTheLastUrl) {
    // The 300 ms receive limit makes the silent port time out quickly. Swapping the order shows
    // that only the outcome of the last URL counts, and the empty server is hit once per run.
    LoginRequest shortWait = Alice();
    shortWait.limits.connectTimeoutMs = 2000;
    shortWait.limits.sendTimeoutMs = 2000;
    shortWait.limits.receiveTimeoutMs = 300;
    SilentPort silent;
    LoginServer empty(Answer(""));

    SetLists(Join({empty.Url(), silent.Url()}), QString());
    EXPECT_TRUE(StatusIs(Run(shortWait), login_status::kTimedOut));

    SetLists(Join({silent.Url(), empty.Url()}), QString());
    EXPECT_TRUE(StatusIs(Run(shortWait), login_status::kRefused));
    EXPECT_EQ(empty.Hits(), 2);
}

TEST_F(LoginTest, FailedUrlIsSkippedForTheNextOne) {
    RefusingPort refusing;
    LoginServer server(Answer("yes|second"));
    // " ;" adds blank entries to the list, and they are skipped without an attempt. The log names
    // every URL that was actually tried.
    SetLists(Join({refusing.Url(), QStringLiteral(" ;"), server.Url()}), QString());

    EXPECT_TRUE(StatusIs(Run(), login_status::kSucceeded));
    EXPECT_EQ(context.login->ActiveUrl(), server.Url());
    EXPECT_TRUE(Log().contains(QStringLiteral("登录服务器 ") + refusing.Url()));
    EXPECT_TRUE(Log().contains(QStringLiteral("登录服务器 ") + server.Url()));
}

TEST_F(LoginTest, UrlWithAControlCharacterIsNeitherSentNorLogged) {
    LoginServer server(Answer("yes|"));
    // A URL with a line break gets no request and no log line. Alone it ends in a network error;
    // followed by a valid URL, the login still succeeds with one hit.
    const QString forged = server.Url() + QStringLiteral("\nforged log line");
    SetLists(forged, QString());
    EXPECT_TRUE(StatusIs(Run(), login_status::kNetworkError));
    EXPECT_EQ(server.Hits(), 0);
    EXPECT_FALSE(Log().contains(QStringLiteral("forged")));

    SetLists(Join({forged, server.Url()}), QString());
    EXPECT_TRUE(StatusIs(Run(), login_status::kSucceeded));
    EXPECT_EQ(server.Hits(), 1);
}

TEST_F(LoginTest, ResultOfTheLocalListMapsToAStatus) {
    // Accepted and refused map directly, and the listed codes map as shown. Every other value,
    // including negatives and 2, becomes a network error.
    const struct {
        int result;
        int status;
    } cases[] = {
        {kLoginAccepted, login_status::kSucceeded}, {kLoginRefused, login_status::kRefused},
        {12002, login_status::kTimedOut},           {12007, login_status::kNameNotResolved},
        {12029, login_status::kNetworkError},       {12030, login_status::kNetworkError},
        {-1, login_status::kNetworkError},          {-2, login_status::kNetworkError},
        {2, login_status::kNetworkError},
    };
    for (const auto& c : cases) {
        EXPECT_TRUE(StatusIs(LoginStatusForResult(c.result), c.status)) << "result " << c.result;
    }
}

// --- The two lists and the stored address ----------------------------------------------------

TEST_F(LoginTest, NoAddressAtAll) {
    int tips = 0;
    context.login->status = login_status::kRunning;
    // With no list at all, the result is a refusal and a log line. The tip callback is never
    // called, and the stored address is left as "before".
    RunLogin(*context.login, LoginUi{[&](const QString&) { ++tips; }}, Alice());

    EXPECT_TRUE(StatusIs(context.login->status, login_status::kRefused));
    EXPECT_TRUE(Log().contains(QStringLiteral("无法获取任何loginUrl信息")));
    EXPECT_EQ(tips, 0);
    EXPECT_EQ(StoredLoginUrl(), QStringLiteral("before"));
}

TEST_F(LoginTest, ShowsTheLoggingInTextOnce) {
    // The tip is looked up in the loaded language table and shown exactly once per run.
    WriteLanguage(QStringLiteral("eng"), "str_loging=Logging in...\n");
    SelectLanguage(QStringLiteral("eng"));
    LoadLanguageTable();
    LoginServer server(Answer("yes|"));
    SetLists(server.Url(), QString());

    QStringList tips;
    context.login->status = login_status::kRunning;
    RunLogin(*context.login, LoginUi{[&](const QString& text) { tips << text; }}, Alice());
    EXPECT_EQ(tips, QStringList{QStringLiteral("Logging in...")});
}

TEST_F(LoginTest, RemoteEqualToLocalIsTriedOnceAsLocal) {
    LoginServer server(Answer("yes|"));
    const QString list = server.Url();
    // The remote list equals the local one, so it is tried only once, and the local stored form is
    // written, not "RemoteForm".
    context.login->SetAddresses({list, EncodeUrlValue(list), list, QStringLiteral("RemoteForm")});

    EXPECT_TRUE(StatusIs(Run(), login_status::kSucceeded));
    EXPECT_EQ(server.Hits(), 1);
    EXPECT_EQ(StoredLoginUrl(), EncodeUrlValue(list));
}

TEST_F(LoginTest, RemoteListIsTriedFirstAndStoredWhenItWorks) {
    // The remote list goes first and wins here: the local server is never hit, and the remote
    // list's stored form replaces "before" while site=kept survives.
    LoginServer remote(Answer("yes|remote"));
    LoginServer local(Answer("yes|local"));
    SetLists(local.Url(), remote.Url());

    EXPECT_TRUE(StatusIs(Run(), login_status::kSucceeded));
    EXPECT_EQ(local.Hits(), 0);
    EXPECT_EQ(context.login->Answer(), QStringLiteral("yes|remote"));
    EXPECT_EQ(context.login->ActiveUrl(), remote.Url());
    EXPECT_EQ(DecodeUrlValue(StoredLoginUrl()), remote.Url());
    // The rest of the file stays.
    EXPECT_TRUE(dir.Read("state/version.ini").contains("site=kept"));
}

TEST_F(LoginTest, TheFirstStoredAddressMakesTheUsersOwnCopy) {
    // With the state folder gone, storing creates it with mode 0700 and creates the file with mode
    // 0600.
    QDir(dir.File("state")).removeRecursively();
    LoginServer server(Answer("yes|"));
    SetLists(server.Url(), QString());
    EXPECT_TRUE(StatusIs(Run(), login_status::kSucceeded));
    EXPECT_EQ(StoredLoginUrl(), EncodeUrlValue(server.Url()));
    EXPECT_EQ(dir.Mode("state"), 0700);
    EXPECT_EQ(dir.Mode("state/version.ini"), 0600);
}

TEST_F(LoginTest, LocalListIsStoredWhenOnlyItWorks) {
    // A refusal by the remote list does not end the login; the local list is still tried, and its
    // stored form is written when it works.
    const struct {
        const char* what;
        LoginServer::Reply remoteReply;
    } cases[] = {
        {"remote answers 404", {404, "", 0ms}},
        {"remote refuses the login", {200, "no|try the other list", 0ms}},
    };
    for (const auto& c : cases) {
        LoginServer remote(c.remoteReply);
        LoginServer local(Answer("yes|local"));
        SetLists(local.Url(), remote.Url());

        EXPECT_TRUE(StatusIs(Run(), login_status::kSucceeded)) << c.what;
        EXPECT_EQ(remote.Hits(), 1) << c.what;
        EXPECT_EQ(context.login->ActiveUrl(), local.Url()) << c.what;
        EXPECT_EQ(StoredLoginUrl(), EncodeUrlValue(local.Url())) << c.what;
    }
}

TEST_F(LoginTest, RemoteListIsStoredWhenBothFail) {
    // When both lists fail, the remote list's stored form is still written, and the status comes
    // from the local list's refused port.
    LoginServer remote({404, "", 0ms});
    RefusingPort local;
    SetLists(local.Url(), remote.Url());

    EXPECT_TRUE(StatusIs(Run(), login_status::kNetworkError));
    EXPECT_EQ(StoredLoginUrl(), EncodeUrlValue(remote.Url()));
}

TEST_F(LoginTest, MissingLocalListAfterAFailedRemoteStoresNothing) {
    // A missing local list after a failed remote list logs its absence, stores nothing and ends as
    // a refusal.
    LoginServer remote({404, "", 0ms});
    SetLists(QString(), remote.Url());

    EXPECT_TRUE(StatusIs(Run(), login_status::kRefused));
    EXPECT_TRUE(Log().contains(QStringLiteral("无法获取本地LoginUrl信息")));
    EXPECT_EQ(StoredLoginUrl(), QStringLiteral("before"));
}

TEST_F(LoginTest, StoredFormThatWouldNotReadBackIsNotWritten) {
    // None of these stored forms would read back unchanged as a key value: a line break, padding,
    // quotes, a semicolon, non-ASCII text, and a value longer than the 4096-byte read buffer. The
    // login still succeeds, but "before" stays.
    const QString bad[] = {
        QStringLiteral("abc\n[UPDATE]\nrideze.exe=9"),
        QStringLiteral(" padded "),
        QStringLiteral("\"quoted\""),
        QStringLiteral("a;comment"),
        QStringLiteral("ünicode"),
        QString(5000, u'A'),
    };
    LoginServer server(Answer("yes|"));
    for (const QString& stored : bad) {
        context.login->SetAddresses({server.Url(), stored, QString(), QString()});
        EXPECT_TRUE(StatusIs(Run(), login_status::kSucceeded));
        EXPECT_EQ(StoredLoginUrl(), QStringLiteral("before")) << stored.left(40).toStdString();
    }
    EXPECT_FALSE(dir.Read("state/version.ini").contains("UPDATE"));
}

// --- Threads ---------------------------------------------------------------------------------

// The login window reads the shared results from its own thread while the worker runs.
TEST_F(LoginTest, ResultsCanBeReadWhileTheWorkerRuns) {
    QByteArray answer = "yes|";
    answer += QByteArray(256 * 1024, 'p');
    // The delays keep the worker busy long enough for the polling loop below to read several
    // times.
    LoginServer empty({200, "", 20ms});
    LoginServer server({200, answer, 30ms});
    SetLists(Join({empty.Url(), server.Url()}), QString());

    std::mutex tipsMutex;
    QStringList tips;
    // The callback runs on the worker thread, so tips is guarded by a mutex that the final check
    // also takes.
    LoginUi ui{[&](const QString& text) {
        std::lock_guard lock(tipsMutex);
        tips << text;
    }};
    context.login->status = login_status::kRunning;
    // ui is captured by copy, so the worker does not depend on the local object's lifetime.
    std::thread worker([this, ui] { RunLogin(*context.login, ui, Alice()); });

    int reads = 0;
    // Every value read while running must be either its old or its final form, never a partial
    // copy of the 256 KiB answer.
    while (context.login->status.load() == login_status::kRunning) {
        const QString url = context.login->ActiveUrl();
        const QString text = context.login->Answer();
        const QString failure = context.login->FailureText();
        // Never half of a value: either the old or the new one.
        EXPECT_TRUE(url == QStringLiteral("https://login.rideze.net/windows/login.php") ||
                    url == server.Url());
        EXPECT_TRUE(text.isEmpty() || text.size() == answer.size());
        EXPECT_TRUE(failure.isEmpty());
        ++reads;
        std::this_thread::sleep_for(1ms);
    }
    // Seen from here, status 2 comes after the texts it announces (read before the join).
    EXPECT_TRUE(StatusIs(context.login->status, login_status::kSucceeded));
    // These reads happen before the join, so once the status shows success, the active URL and the
    // full answer must already be visible.
    EXPECT_EQ(context.login->ActiveUrl(), server.Url());
    EXPECT_EQ(context.login->Answer().size(), answer.size());
    worker.join();
    // At least one poll must have seen the running status; otherwise the concurrent reads were
    // never exercised.
    EXPECT_GT(reads, 0);
    std::lock_guard lock(tipsMutex);
    EXPECT_EQ(tips.size(), 1);
}

}  // namespace
}  // namespace rideze
