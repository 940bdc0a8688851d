#include "TextWidth.h"

#include <locale.h>
#include <algorithm>

#include <clocale>
#include <cwchar>

namespace rideze::cli {

namespace {

// wcwidth answers by the thread's character type; C.UTF-8 is built into the C library, so it
// does not depend on the locales the machine has generated.
locale_t Utf8CharacterType() {
    static const locale_t kLocale = newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t{});
    return kLocale;
}

QString Padding(int columns) {
    return columns > 0 ? QString(columns, QLatin1Char(' ')) : QString();
}

}  // namespace

int DisplayWidth(const QString& text) {
    const locale_t utf8 = Utf8CharacterType();
    if (utf8 == locale_t{}) {
        return static_cast<int>(text.toUcs4().size());
    }
    const locale_t previous = uselocale(utf8);
    int width = 0;
    for (const char32_t c : text.toUcs4()) {
        const int columns = wcwidth(static_cast<wchar_t>(c));
        // Unassigned code points: a terminal shows them in one column.
        width += columns < 0 ? 1 : columns;
    }
    uselocale(previous);
    return width;
}

QStringList AlignColumns(const QList<QStringList>& rows, const QList<bool>& rightAligned) {
    QList<int> widths;
    for (const QStringList& row : rows) {
        for (qsizetype i = 0; i < row.size(); ++i) {
            if (widths.size() <= i) {
                widths.append(0);
            }
            widths[i] = std::max(widths[i], DisplayWidth(row[i]));
        }
    }
    QStringList lines;
    for (const QStringList& row : rows) {
        QString line;
        for (qsizetype i = 0; i < row.size(); ++i) {
            const QString padding = Padding(widths[i] - DisplayWidth(row[i]));
            const bool right = rightAligned.value(i, false);
            if (i > 0) {
                line += QStringLiteral("  ");
            }
            if (right) {
                line += padding + row[i];
            } else if (i + 1 < row.size()) {
                line += row[i] + padding;
            } else {
                line += row[i];
            }
        }
        lines.append(line);
    }
    return lines;
}

}  // namespace rideze::cli
