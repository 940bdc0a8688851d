/*
 * Tests the language layer: choosing a code from the locale variables, loading the [String] table
 * of a .lng file into the lookup Lang serves, and the helpers that join translated parts. The
 * fixture's dir holds language/<code>.lng. Each test writes a file, calls SelectLanguage and then
 * LoadLanguageTable, and only then reads with Lang, so a selection takes effect on load. Other
 * tests run against the shipped files in RIDEZE_LANGUAGE_SOURCE_DIR and check that they agree key
 * for key with the English one.
 */
#include <gtest/gtest.h>

#include <QFile>
#include <QRegularExpression>
#include <QSet>
#include <atomic>
#include <cstdlib>
#include <thread>

#include "core/Language.h"
#include "core/Workspace.h"
#include "platform/Platform.h"
#include "platform/Profile.h"
#include "support/AppFixture.h"

namespace rideze {
namespace {

// Sets the locale variables for one case and restores them afterwards.
class ScopedLocaleEnv {
public:
    // Each of the three variables is saved before it is changed; a null pointer unsets it rather
    // than setting it empty.
    ScopedLocaleEnv(const char* all, const char* messages, const char* lang) {
        Set("LC_ALL", all);
        Set("LC_MESSAGES", messages);
        Set("LANG", lang);
    }
    // Restores every saved variable; a null saved value means it was unset before, so it is unset
    // again.
    ~ScopedLocaleEnv() {
        for (const auto& [name, value] : saved_) {
            value.isNull() ? qunsetenv(name) : qputenv(name, value);
        }
    }

private:
    void Set(const char* name, const char* value) {
        saved_.push_back({name, qEnvironmentVariableIsSet(name) ? qgetenv(name) : QByteArray()});
        value == nullptr ? qunsetenv(name) : qputenv(name, value);
    }
    std::vector<std::pair<const char*, QByteArray>> saved_;
};

// The cases expect LC_ALL to win over LC_MESSAGES and LC_MESSAGES over LANG, with empty values
// skipped. Only zh_TW gives cht and only zh_CN gives chs, whatever codeset or modifier follows.
// Other Chinese regions, C and no locale at all fall back to eng.
TEST(SystemLanguageCodeTest, FollowsTheMessageLocale) {
    const struct {
        const char* all;
        const char* messages;
        const char* lang;
        const char* code;
    } cases[] = {
        {nullptr, nullptr, "zh_TW.UTF-8", "cht"},
        {nullptr, nullptr, "zh_CN.UTF-8", "chs"},
        {nullptr, nullptr, "zh_CN", "chs"},
        {nullptr, nullptr, "zh_HK.UTF-8", "eng"},
        {nullptr, nullptr, "zh_SG.UTF-8", "eng"},
        {nullptr, nullptr, "en_US.UTF-8", "eng"},
        {nullptr, nullptr, "C", "eng"},
        {nullptr, nullptr, nullptr, "eng"},
        {"zh_TW.UTF-8", "zh_CN.UTF-8", "en_US.UTF-8", "cht"},
        {nullptr, "zh_CN.UTF-8", "zh_TW.UTF-8", "chs"},
        {"", "", "zh_TW.Big5", "cht"},
        {nullptr, nullptr, "zh_TW@euro", "cht"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.all ? c.all : "-") + "/" + (c.messages ? c.messages : "-") +
                     "/" + (c.lang ? c.lang : "-"));
        ScopedLocaleEnv env(c.all, c.messages, c.lang);
        EXPECT_EQ(SystemLanguageCode(), c.code);
    }
}

class LanguageTest : public test::AppFixture {};

TEST_F(LanguageTest, TableFollowsTheFileRules) {
    WriteLanguage("chs",
                  "login_btn=登录\n"
                  "url=http://x/?a=b\n"
                  "dup=first\n"
                  "dup=second\n"
                  "Case=upper\n"
                  "lonely line\n"
                  "spaced = two words \n"
                  "quoted=\"kept\"\n"
                  "msg_no_route_file=找不到文件 #\n");
    SelectLanguage("chs");
    EXPECT_EQ(CurrentLanguageCode(), "chs");
    EXPECT_EQ(LanguageFilePath(), dir.File("language/chs.lng"));
    LoadLanguageTable();
    // The expected rules: a value keeps any later '=', the first of two equal keys wins, and a
    // line with no '=' maps to itself. Blanks around key and value are trimmed, quotes stay, and
    // an unknown key gives an empty string rather than the key.
    EXPECT_EQ(Lang("login_btn"), "登录");
    EXPECT_EQ(Lang("url"), "http://x/?a=b");
    EXPECT_EQ(Lang("dup"), "first");
    EXPECT_EQ(Lang("Case"), "upper");
    EXPECT_EQ(Lang("case"), "");  // keys are case-sensitive
    EXPECT_EQ(Lang("lonely line"), "lonely line");
    EXPECT_EQ(Lang("spaced"), "two words");
    EXPECT_EQ(Lang("quoted"), "\"kept\"");
    EXPECT_EQ(Lang("missing_key"), "");  // not the key itself
}

TEST_F(LanguageTest, MissingFileSectionOrUnknownCodeGiveAnEmptyTable) {
    WriteLanguage("eng", "a=1\n");
    dir.Write("language/nosection.lng", "[Other]\na=1\n");
    // Each round first loads eng so the table is known to be full, then switches. An unknown code
    // or a file without a [String] section must empty the table, not keep the previous one.
    for (const char* code : {"eng", "xyz", "nosection"}) {
        SCOPED_TRACE(code);
        SelectLanguage("eng");
        LoadLanguageTable();
        ASSERT_EQ(Lang("a"), "1");
        SelectLanguage(code);
        LoadLanguageTable();
        EXPECT_EQ(Lang("a"), std::string(code) == "eng" ? "1" : "");
    }
}

TEST_F(LanguageTest, OnlyTheFirst40960CharactersAndLinesOf1023Count) {
    QByteArray body = "long=" + QByteArray(2000, 'x') + "\n";
    // Each added line is k<i>= followed by 20 v's, so the body passes 50000 characters and tail
    // lies beyond the 40960-character limit.
    for (int i = 0; body.size() < 50000; ++i) {
        body += "k" + QByteArray::number(i) + "=" + QByteArray(20, 'v') + "\n";
    }
    body += "tail=unreachable\n";
    WriteLanguage("eng", body);
    SelectLanguage("eng");
    LoadLanguageTable();
    // The long line is cut to 1023 characters; less the 5 of "long=", 1018 remain for the value.
    EXPECT_EQ(Lang("long").size(), 1023 - 5);
    EXPECT_EQ(Lang("k0"), QString(20, u'v'));
    EXPECT_EQ(Lang("tail"), "");
}

TEST_F(LanguageTest, BrokenFilesLoadWithoutCrash) {
    const struct {
        const char* name;
        QByteArray bytes;
        const char* key;
        const char* value;
    } cases[] = {
        {"empty", "", "a", ""},
        {"binary", QByteArray("\0\x01\xFF[String]\0a=1", 15), "a", ""},
        {"truncated header", "[Stri", "a", ""},
        {"truncated line", "[String]\na=1\nb=", "a", "1"},
        {"odd-sized UTF-16", QByteArray("\xFF\xFE[\0S\0", 7), "a", ""},
        {"Latin-1 bytes", "[String]\na=caf\xE9\n", "a", "caf\xEF\xBF\xBD"},
        {"only a very long line", "[String]\na=" + QByteArray(500000, 'y'), "b", ""},
    };
    // Every case reuses language/bad.lng. Loading only has to finish and give the listed value, so
    // a truncated last line still leaves a=1 readable.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        dir.Write("language/bad.lng", c.bytes);
        SelectLanguage("bad");
        LoadLanguageTable();
        EXPECT_EQ(Lang(c.key), QString::fromUtf8(c.value));
    }
}

TEST_F(LanguageTest, Utf16LanguageFileLoads) {
    const QString text = QStringLiteral("[String]\r\nlogin_btn=登錄\r\n");
    // The file is built as UTF-16 after a two-byte prefix, each character appended low byte first,
    // with CRLF line ends.
    QByteArray bytes("\xFF\xFE");
    for (QChar c : text) {
        bytes.append(static_cast<char>(c.unicode() & 0xFF));
        bytes.append(static_cast<char>(c.unicode() >> 8));
    }
    dir.Write("language/cht.lng", bytes);
    SelectLanguage("cht");
    LoadLanguageTable();
    EXPECT_EQ(Lang("login_btn"), "登錄");
}

TEST_F(LanguageTest, ReloadNeverShowsHalfATableToReaders) {
    QByteArray a;
    QByteArray b;
    for (int i = 0; i < 300; ++i) {
        a += "k" + QByteArray::number(i) + "=A\n";
        b += "k" + QByteArray::number(i) + "=B\n";
    }
    WriteLanguage("aaa", a);
    WriteLanguage("bbb", b);
    SelectLanguage("aaa");
    LoadLanguageTable();
    std::atomic<bool> stop{false};
    std::atomic<int> torn{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < 3; ++t) {
        // Three readers keep reading the first and last keys while the main thread reloads 40
        // times, alternating between the two files; either key ever coming back empty counts as a
        // table seen half built.
        readers.emplace_back([&] {
            while (!stop) {
                const QString first = Lang("k0");
                const QString last = Lang("k299");
                if (first.isEmpty() || last.isEmpty()) {
                    ++torn;
                }
            }
        });
    }
    for (int i = 0; i < 40; ++i) {
        SelectLanguage(i % 2 ? "aaa" : "bbb");
        LoadLanguageTable();
    }
    stop = true;
    for (auto& r : readers) {
        r.join();
    }
    EXPECT_EQ(torn, 0);
}

TEST_F(LanguageTest, WriteSystemLanguageWritesTheLocalesCode) {
    ScopedLocaleEnv env(nullptr, nullptr, "zh_CN.UTF-8");
    dir.Write("user-config/config.ini", "[Setting]\nusername=u\n");
    // With LANG at zh_CN, language=chs is appended to [Setting] and the username line stays.
    ASSERT_TRUE(WriteSystemLanguage());
    EXPECT_EQ(dir.Read("user-config/config.ini"), "[Setting]\nusername=u\nlanguage=chs\n");
}

// The shipped language files.
QStringList KeysOf(const QString& path, QHash<QString, QString>* values = nullptr) {
    int count = 0;
    // ReadSection fills a block of NUL-separated key=value lines from the [String] section,
    // reading at most 40960 characters, and sets count to the characters used; the block is cut to
    // count before splitting. Keys come back in file order with duplicates kept, while values
    // holds, for each key, the text after its first '=' from its last line.
    const QString block = platform::profile().ReadSection("String", 40960, count, path);
    QStringList keys;
    for (const QString& line : block.left(count).split(QChar(u'\0'), Qt::SkipEmptyParts)) {
        const QString key = line.section(u'=', 0, 0);
        keys.append(key);
        if (values != nullptr) {
            values->insert(key, line.section(u'=', 1));
        }
    }
    return keys;
}

// Texts put together from parts, in each shipped language: the separators are the language's
// own (a colon and a space in English, the full-width colon in Chinese), never a part glued
// to the next.
TEST_F(LanguageTest, PartsAreJoinedAsEachLanguageWritesThem) {
    const struct {
        const char* code;
        const char* why;
        const char* detail;  // JoinDetail(str_logfailed, why)
        const char* named;   // WithName(str_connect_ok, "美国洛杉矶01")
        const char* list;    // JoinList("美国洛杉矶01", "OpenVPN UDP", "12")
        const char* first;
        const char* second;
        const char* sentences;  // JoinSentences(first, second)
    } cases[] = {
        {"eng", "Wrong password.", "Login failed: Wrong password.", "Connected [美国洛杉矶01]",
         "美国洛杉矶01, OpenVPN UDP, 12", "One.", "Two.", "One. Two."},
        {"chs", "密码错误。", "登录失败：密码错误。", "连接成功（美国洛杉矶01）",
         "美国洛杉矶01，OpenVPN UDP，12", "一。", "二。", "一。二。"},
        {"cht", "密碼錯誤。", "登入失敗：密碼錯誤。", "連線成功（美国洛杉矶01）",
         "美国洛杉矶01，OpenVPN UDP，12", "一。", "二。", "一。二。"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        UseShippedLanguages(QStringLiteral(RIDEZE_LANGUAGE_SOURCE_DIR),
                            QString::fromLatin1(c.code));
        // UseShippedLanguages loads the real file for the code, so the expected texts below depend
        // on its translations.
        const QString failed = Lang("str_logfailed");
        // A colon the head has already is not doubled.
        for (const QString& head : {failed, failed + u':', failed + QStringLiteral("：")}) {
            EXPECT_EQ(JoinDetail(head, QString::fromUtf8(c.why)), QString::fromUtf8(c.detail));
        }
        EXPECT_EQ(WithName(Lang("str_connect_ok"), QStringLiteral("美国洛杉矶01")),
                  QString::fromUtf8(c.named));
        EXPECT_EQ(JoinList({QStringLiteral("美国洛杉矶01"), QStringLiteral("OpenVPN UDP"),
                            QStringLiteral("12")}),
                  QString::fromUtf8(c.list));
        EXPECT_EQ(JoinSentences(QString::fromUtf8(c.first), QString::fromUtf8(c.second)),
                  QString::fromUtf8(c.sentences));
    }
}

TEST_F(LanguageTest, JoiningLeavesMissingPartsAndHashesAlone) {
    WriteLanguage("eng", "fmt_detail=broken\n");
    SelectLanguage("eng");
    LoadLanguageTable();
    // A pattern without its two "#" gives way to the English one.
    EXPECT_EQ(JoinDetail("Failed:", "#1 #2"), "Failed: #1 #2");
    // An empty detail drops the head's own trailing colon, and an empty head leaves the detail
    // alone.
    EXPECT_EQ(JoinDetail("Failed:", ""), "Failed");
    EXPECT_EQ(JoinDetail("", "why"), "why");
    EXPECT_EQ(WithName("Connected", ""), "Connected");
    // A "#" in the head or in the name is left as text and not treated as a slot.
    EXPECT_EQ(WithName("A # B", "#"), "A # B [#]");
    EXPECT_EQ(JoinList({}), "");
    EXPECT_EQ(JoinList({"one"}), "one");
    EXPECT_EQ(JoinSentences("", "Two."), "Two.");
    EXPECT_EQ(JoinSentences("One.", ""), "One.");
}

TEST(ShippedLanguageFilesTest, HoldTheSameKeysWithRealTexts) {
    const QString dir = QStringLiteral(RIDEZE_LANGUAGE_SOURCE_DIR) + u'/';
    QHash<QString, QString> eng;
    const QStringList engKeys = KeysOf(dir + "eng.lng", &eng);
    ASSERT_FALSE(engKeys.isEmpty());
    EXPECT_EQ(QSet<QString>(engKeys.begin(), engKeys.end()).size(), engKeys.size())
        << "duplicate keys";
    for (const char* code : {"chs", "cht"}) {
        SCOPED_TRACE(code);
        QHash<QString, QString> values;
        const QString path = dir + code + ".lng";
        const QStringList keys = KeysOf(path, &values);
        // QStringList comparison is ordered, so each translation must list the same keys in the
        // same order as eng.lng.
        EXPECT_EQ(keys, engKeys);
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::ReadOnly));
        // The whole file must stay under the 40960 characters that ReadSection and the loader
        // take, or later keys would be lost.
        EXPECT_LT(QString::fromUtf8(f.readAll()).size(), 40960) << "section would be cut";
        for (const QString& key : keys) {
            EXPECT_FALSE(values.value(key).isEmpty()) << key.toStdString();
            // Each translation must keep as many "#" slots as the English text, so substitution
            // works the same in every language.
            EXPECT_EQ(values.value(key).count(u'#'), eng.value(key).count(u'#'))
                << key.toStdString();
        }
    }
    // Texts the code itself depends on.
    for (const char* key : {"msg_no_route_file", "str_pipe_closed", "rideze"}) {
        EXPECT_TRUE(eng.contains(key)) << key;
    }
    EXPECT_EQ(eng.value("msg_no_route_file").count(u'#'), 1);
}

}  // namespace
}  // namespace rideze
