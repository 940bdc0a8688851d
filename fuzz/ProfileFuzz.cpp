// The INI reader and writer: a file parses and writes back byte for byte; a value written is
// read back as written and every other value stays as it was; a section replaced reads back as
// the lines given; the profile's buffer rules hold for any file.
#include <fuzzer/FuzzedDataProvider.h>

#include <QRegularExpression>
#include <QStringList>
#include <functional>
#include <utility>

#include "FuzzEnvironment.h"
#include "FuzzSupport.h"
#include "platform/IniDocument.h"

using rideze::IniDocument;
using namespace rideze::fuzz;

namespace {

const QString kPath = QStringLiteral("/fuzz/profile.ini");

bool SameName(const QString& a, const QString& b) {
    return a.trimmed().compare(b.trimmed(), Qt::CaseInsensitive) == 0;
}

QString Text(FuzzedDataProvider& in, std::size_t maxBytes) {
    return QString::fromUtf8(QByteArray::fromStdString(in.ConsumeRandomLengthString(maxBytes)));
}

// Section names as a reader would find them in the text: enough to probe the file with.
QStringList SectionNamesIn(const IniDocument& doc, const QByteArray& bytes) {
    QString text;
    if (doc.encoding() == IniDocument::Encoding::Utf16Le) {
        const QByteArray body = bytes.mid(2);
        text = QString::fromUtf16(reinterpret_cast<const char16_t*>(body.constData()),
                                  body.size() / 2);
    } else {
        text = QString::fromLocal8Bit(bytes);
    }
    QStringList names;
    for (QString line : text.split(QRegularExpression(QStringLiteral("[\r\n]")))) {
        line = line.left(line.indexOf(QChar(u'\0')) < 0 ? line.size() : line.indexOf(QChar(u'\0')))
                   .trimmed();
        if (line.startsWith(u'[') && names.size() < 16) {
            const qsizetype close = line.indexOf(u']');
            names.append((close < 0 ? line.mid(1) : line.mid(1, close - 1)).trimmed());
        }
    }
    return names;
}

struct Probe {
    QString section;
    QString key;
    std::optional<QString> value;
};

// Every key of every section the file has, with its value.
QList<Probe> ProbeAll(const IniDocument& doc, const QStringList& sections) {
    QList<Probe> probes;
    for (const QString& section : sections) {
        const std::optional<QStringList> entries = doc.SectionEntries(section);
        if (!entries) {
            continue;
        }
        for (const QString& entry : *entries) {
            const QString key =
                entry.left(entry.indexOf(u'=') < 0 ? entry.size() : entry.indexOf(u'='));
            if (probes.size() < 64) {
                probes.append({section, key, doc.Value(section, key)});
            }
        }
    }
    return probes;
}

// What a section read reports for a line that was written into the section.
std::optional<QString> EntryOf(const QString& line) {
    const QString t = line.trimmed();
    if (t.isEmpty() || t.startsWith(u';')) {
        return std::nullopt;
    }
    const qsizetype eq = t.indexOf(u'=');
    if (eq < 0) {
        return t;
    }
    const QString name = t.left(eq).trimmed();
    if (name.isEmpty()) {
        return std::nullopt;
    }
    return name + u'=' + t.mid(eq + 1).trimmed();
}

void CheckOthersUnchanged(const IniDocument& after, const QList<Probe>& before,
                          const std::function<bool(const Probe&)>& touched) {
    for (const Probe& p : before) {
        if (!touched(p)) {
            FUZZ_CHECK(after.Value(p.section, p.key) == p.value);
        }
    }
}

void CheckPackedSection(const QString& block, int count, int bufferChars,
                        const QStringList& entries) {
    FUZZ_CHECK(count >= 0 && block.size() <= std::max(bufferChars, 0));
    if (bufferChars < 2) {
        FUZZ_CHECK(count == 0);
        return;
    }
    FUZZ_CHECK(count <= bufferChars - 2 && block.size() > count && block[count] == QChar(u'\0'));
    // The lines come in order; only the last may be cut.
    const QStringList got = block.left(count).split(QChar(u'\0'), Qt::SkipEmptyParts);
    FUZZ_CHECK(got.size() <= entries.size());
    for (qsizetype i = 0; i < got.size(); ++i) {
        FUZZ_CHECK(i + 1 == got.size() ? entries[i].startsWith(got[i]) : got[i] == entries[i]);
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    Environment::Get();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider in(data, size);
    const QString section = Text(in, 24);
    const QString key = Text(in, 24);
    const QString value = Text(in, 48);
    QStringList lines;
    for (int n = in.ConsumeIntegralInRange(0, 4); n > 0; --n) {
        lines.append(Text(in, 32));
    }
    const int bufferChars = in.ConsumeIntegralInRange(0, 300);
    const QByteArray bytes = QByteArray::fromStdString(in.ConsumeRemainingBytesAsString());

    // Parsed and written back unchanged: the same bytes (UTF-16 loses only an odd last byte).
    const IniDocument doc = IniDocument::FromBytes(bytes);
    const bool utf16 = doc.encoding() == IniDocument::Encoding::Utf16Le;
    FUZZ_CHECK(doc.ToBytes() == (utf16 ? bytes.left(bytes.size() - (bytes.size() % 2)) : bytes));

    QStringList sections = SectionNamesIn(doc, bytes);
    sections.append(section);
    const QList<Probe> before = ProbeAll(doc, sections);

    // One value written: it reads back trimmed, and nothing else changed.
    IniDocument written = doc;
    if (written.SetValue(section, key, value)) {
        const IniDocument again = IniDocument::FromBytes(written.ToBytes());
        FUZZ_CHECK(again.encoding() == doc.encoding());
        FUZZ_CHECK(again.Value(section, key) == value.trimmed());
        CheckOthersUnchanged(again, before, [&](const Probe& p) {
            return SameName(p.section, section) && SameName(p.key, key);
        });
    }

    // A section replaced: it holds exactly the lines given; the other sections keep theirs.
    IniDocument replaced = doc;
    if (replaced.ReplaceSection(section, lines)) {
        const IniDocument again = IniDocument::FromBytes(replaced.ToBytes());
        QStringList expected;
        for (const QString& line : lines) {
            if (const std::optional<QString> entry = EntryOf(line)) {
                expected.append(*entry);
            }
        }
        FUZZ_CHECK(again.SectionEntries(section) == expected);
        CheckOthersUnchanged(again, before,
                             [&](const Probe& p) { return SameName(p.section, section); });
    }

    // Through the profile: the buffer rules, and writes that are all or nothing.
    Environment& env = Environment::Get();
    env.profile().SetFile(kPath, bytes);
    QString out;
    const int n =
        env.profile().ReadString(section, key, QStringLiteral("dflt "), out, bufferChars, kPath);
    FUZZ_CHECK(n == out.size() && (bufferChars <= 0 ? n == 0 : n < bufferChars));
    int count = -1;
    const QString block = env.profile().ReadSection(section, bufferChars, count, kPath);
    CheckPackedSection(block, count, bufferChars,
                       doc.SectionEntries(section).value_or(QStringList{}));

    const QList<std::pair<QString, QString>> pairs = {{key, value}, {lines.value(0), value}};
    const bool both = env.profile().WriteStrings(section, pairs, kPath);
    if (!both) {
        FUZZ_CHECK(env.profile().File(kPath) == bytes);
    } else {
        // The value read back loses its blanks and one pair of surrounding quotes.
        QString read;
        env.profile().ReadString(section, key, QString(), read, 4096, kPath);
        QString want = value.trimmed();
        if (want.size() >= 2 && (want.front() == u'"' || want.front() == u'\'') &&
            want.back() == want.front()) {
            want = want.mid(1, want.size() - 2);
        }
        // A second key of the same name (case-insensitively) wrote the same value again.
        FUZZ_CHECK(read == want);
    }
    return 0;
}
