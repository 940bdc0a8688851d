/*
 * Keeps the current language's code, file path and key-to-text table in one process-wide state
 * behind a mutex, and builds display texts from them. SelectLanguage sets the code and path, then
 * LoadLanguageTable reads that file's String section into a new table. Lang copies the table
 * pointer under the lock and looks up outside it. The Join helpers fetch a two-"#" pattern through
 * Lang and splice their parts into it.
 */
#include "core/Language.h"

#include <QHash>
#include <QRegularExpression>
#include <memory>
#include <mutex>
#include <utility>

#include "core/Workspace.h"
#include "platform/Platform.h"
#include "platform/Profile.h"

namespace rideze {

namespace {

constexpr int kSectionBufferChars = 40960;
constexpr int kLineBufferChars = 1024;

using Table = QHash<QString, QString>;

struct LanguageState {
    std::mutex mutex;
    QString code;
    QString filePath;
    std::shared_ptr<const Table> table = std::make_shared<const Table>();
};

LanguageState& state() {
    static LanguageState* s = new LanguageState;  // never destroyed: workers look up texts
    return *s;
}

// The language code of one locale name such as "zh_TW.UTF-8" or "en_GB@euro".
QString CodeOfLocale(const QString& locale) {
    QString name = locale;
    // Cutting at the first "." or "@" drops the encoding and modifier: "zh_TW.UTF-8" becomes
    // "zh_TW" and "en_GB@euro" becomes "en_GB".
    const qsizetype cut = name.indexOf(QRegularExpression(QStringLiteral("[.@]")));
    if (cut >= 0) {
        name.truncate(cut);
    }
    // Hyphens become underscores so "zh-CN" matches too, and the comparisons ignore case.
    name.replace(u'-', u'_');
    if (name.compare(QLatin1String("zh_TW"), Qt::CaseInsensitive) == 0) {
        return QStringLiteral("cht");
    }
    if (name.compare(QLatin1String("zh_CN"), Qt::CaseInsensitive) == 0) {
        return QStringLiteral("chs");
    }
    return QStringLiteral("eng");
}

}  // namespace

QString SystemLanguageCode() {
    // The locale for messages, as the C library decides it: LC_ALL, then LC_MESSAGES, then LANG.
    for (const char* variable : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        const QString value = qEnvironmentVariable(variable);
        // The first non-empty variable decides, even when its locale maps to "eng"; unset or empty
        // ones are skipped.
        if (!value.isEmpty()) {
            return CodeOfLocale(value);
        }
    }
    return QStringLiteral("eng");
}

bool WriteSystemLanguage() {
    // A false from PreparePrivateFile skips the profile write through the short-circuit.
    const QString path = ConfigIniPath();
    return PreparePrivateFile(path) &&
           platform::profile().WriteString(QStringLiteral("Setting"), QStringLiteral("language"),
                                           SystemLanguageCode(), path);
}

void SelectLanguage(const QString& code) {
    // The path is not checked and the table is not reloaded here; Lang answers from the previous
    // table until LoadLanguageTable runs.
    const QString path = LanguageDir() + code + QStringLiteral(".lng");
    std::lock_guard lock(state().mutex);
    state().code = code;
    state().filePath = path;
}

void LoadLanguageTable() {
    const QString path = LanguageFilePath();
    int count = 0;
    const QString block =
        platform::profile().ReadSection(QStringLiteral("String"), kSectionBufferChars, count, path);
    auto table = std::make_shared<Table>();
    qsizetype pos = 0;
    while (pos < count) {
        qsizetype end = block.indexOf(QChar(u'\0'), pos);
        // The last entry may have no terminating zero, or the next zero may lie past count; either
        // way the entry ends at count.
        if (end < 0 || end > count) {
            end = count;
        }
        // Each entry is cut to 1023 characters, one less than the line buffer size.
        const QString line = block.mid(pos, end - pos).left(kLineBufferChars - 1);
        pos = end + 1;
        if (line.isEmpty()) {
            continue;
        }
        // A line without "=" maps to itself, so "Title" gives "Title"; "a=b=c" maps "a" to "b=c".
        const qsizetype eq = line.indexOf(u'=');
        const QString key = eq < 0 ? line : line.left(eq);
        const QString value = eq < 0 ? line : line.mid(eq + 1);
        // With duplicate keys the first entry wins.
        if (!table->contains(key)) {
            table->insert(key, value);
        }
    }
    // Built aside, swapped in whole: a worker sees the old table or the new one.
    std::shared_ptr<const Table> ready = std::move(table);
    std::lock_guard lock(state().mutex);
    state().table = std::move(ready);
}

QString Lang(const QString& key) {
    std::shared_ptr<const Table> table;
    {
        std::lock_guard lock(state().mutex);
        // Only the pointer copy is locked; the copied pointer keeps this table alive even if
        // another is swapped in meanwhile.
        table = state().table;
    }
    return table->value(key);
}

QString TextOr(const QString& text, const QString& fallback) {
    return text.isEmpty() ? fallback : text;
}

QString FillPlaceholder(QString message, const QString& value) {
    return FillPlaceholders(std::move(message), {value});
}

QString FillPlaceholders(QString text, const QStringList& values) {
    qsizetype from = 0;
    for (const QString& value : values) {
        const qsizetype hash = text.indexOf(u'#', from);
        if (hash < 0) {
            break;
        }
        text.replace(hash, 1, value);
        // The search resumes after the inserted value, so "# and #" with "a#", "b" gives "a# and
        // b". Surplus values are ignored and surplus marks stay.
        from = hash + value.size();
    }
    return text;
}

namespace {

// The language's way `key` of putting two parts together, or `english` when its text does not
// hold exactly two "#".
QString JoinPattern(const char* key, const char* english) {
    const QString pattern = Lang(QString::fromLatin1(key));
    return pattern.count(u'#') == 2 ? pattern : QString::fromUtf8(english);
}

QString JoinBy(const char* key, const char* english, const QString& first, const QString& second) {
    const QString pattern = JoinPattern(key, english);
    // With "#: #", one is 0 and two is 3, so "Login failed" and "Wrong password." give "Login
    // failed: Wrong password.".
    const qsizetype one = pattern.indexOf(u'#');
    const qsizetype two = pattern.indexOf(u'#', one + 1);
    return pattern.left(one) + first + pattern.mid(one + 1, two - one - 1) + second +
           pattern.mid(two + 1);
}

bool IsColon(QChar c) {
    return c == u':' || c == u'\uFF1A';
}

}  // namespace

QString JoinDetail(const QString& head, const QString& detail) {
    QString bare = head.trimmed();
    // Colons and the spaces between them are stripped repeatedly: "Error : :" becomes "Error".
    while (!bare.isEmpty() && IsColon(bare.back())) {
        bare.chop(1);
        bare = bare.trimmed();
    }
    const QString what = detail.trimmed();
    if (bare.isEmpty() || what.isEmpty()) {
        return bare.isEmpty() ? what : bare;
    }
    return JoinBy("fmt_detail", "#: #", bare, what);
}

QString WithName(const QString& text, const QString& name) {
    return name.isEmpty() ? text : JoinBy("fmt_named", "# [#]", text, name);
}

QString JoinList(const QStringList& items) {
    QString out;
    for (const QString& item : items) {
        // The pattern is applied onto the growing result: "a", "b", "c" give "a, b", then "a, b,
        // c". Empty leading items are dropped while out stays empty.
        out = out.isEmpty() ? item : JoinBy("fmt_list", "#, #", out, item);
    }
    return out;
}

QString JoinSentences(const QString& first, const QString& second) {
    if (first.isEmpty() || second.isEmpty()) {
        return first.isEmpty() ? second : first;
    }
    return JoinBy("fmt_sentences", "# #", first, second);
}

QString CurrentLanguageCode() {
    std::lock_guard lock(state().mutex);
    return state().code;
}

QString LanguageFilePath() {
    std::lock_guard lock(state().mutex);
    return state().filePath;
}

}  // namespace rideze
