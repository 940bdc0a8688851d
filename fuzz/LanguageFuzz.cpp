// The language file: every text of section String that fits the reader's buffer is found by
// its key, the first of equal keys wins, and a message's placeholder takes one value.
#include <QHash>
#include <QStringList>

#include "FuzzEnvironment.h"
#include "FuzzSupport.h"
#include "core/Language.h"
#include "platform/IniDocument.h"

using namespace rideze;
using namespace rideze::fuzz;

namespace {
// The reader's limits: the section buffer and the longest line it keeps.
constexpr qsizetype kSectionBufferChars = 40960;
constexpr qsizetype kLineBufferChars = 1024;
}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    Environment::Get();
    SelectLanguage(QStringLiteral("eng"));
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const QByteArray bytes = Bytes(data, size);
    Environment::Get().profile().SetFile(LanguageFilePath(), bytes);
    LoadLanguageTable();

    // The table the reader should have built, from the lines that fit its buffer whole.
    const QStringList entries = IniDocument::FromBytes(bytes)
                                    .SectionEntries(QStringLiteral("String"))
                                    .value_or(QStringList{});
    QHash<QString, QString> expected;
    qsizetype used = 0;
    for (const QString& entry : entries) {
        used += entry.size() + 1;
        if (used > kSectionBufferChars - 2) {
            break;
        }
        const QString line = entry.left(kLineBufferChars - 1);
        const qsizetype eq = line.indexOf(u'=');
        const QString key = eq < 0 ? line : line.left(eq);
        if (!expected.contains(key)) {
            expected.insert(key, eq < 0 ? line : line.mid(eq + 1));
        }
    }
    for (auto it = expected.cbegin(); it != expected.cend(); ++it) {
        const QString text = Lang(it.key());
        FUZZ_CHECK(text == it.value());
        // One "#" is filled; any further one stays text.
        const QString filled = FillPlaceholder(text, QStringLiteral("<v>"));
        if (text.contains(u'#')) {
            FUZZ_CHECK(filled.size() == text.size() + 2 && filled.contains(QLatin1String("<v>")) &&
                       filled.count(u'#') == text.count(u'#') - 1);
        } else {
            FUZZ_CHECK(filled == text);
        }
        FUZZ_CHECK(TextOr(text, QStringLiteral("k")) ==
                   (text.isEmpty() ? QStringLiteral("k") : text));
    }
    return 0;
}
