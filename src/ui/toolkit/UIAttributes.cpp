/*
 * Turns the text of layout markup into values. ParseAttributeList splits a `name=value` list, and
 * the value readers turn single values into colors, margins, rectangles, sizes, integers and
 * flags. The readers of several numbers share one comma splitter that demands an exact count of
 * integers. Every reader returns nullopt on text it cannot read, with three exceptions: ParseBool
 * is false for anything but "true", and the two image helpers return strings.
 */
#include "ui/toolkit/UIAttributes.h"

#include <QStringList>
#include <limits>

namespace rideze {

// Scans once with a cursor: blanks, then a name up to "=" or a blank, optional blanks around "=",
// then a quoted or bare value. Empty or blank text gives an empty list, not nullopt. Quotes have
// no escape, so a value ends at the next matching quote. The next name may follow a closing quote
// with no blank, so `a="1"b="2"` gives two pairs.
std::optional<QList<UIAttribute>> ParseAttributeList(const QString& text, QString* error) {
    QList<UIAttribute> out;
    const auto fail = [&](const QString& why) -> std::optional<QList<UIAttribute>> {
        if (error != nullptr) {
            *error = why;
        }
        return std::nullopt;
    };
    qsizetype i = 0;
    const qsizetype n = text.size();
    while (true) {
        while (i < n && text[i].isSpace()) {
            ++i;
        }
        if (i >= n) {
            break;
        }
        const qsizetype nameStart = i;
        while (i < n && text[i] != u'=' && !text[i].isSpace()) {
            ++i;
        }
        const QString name = text.mid(nameStart, i - nameStart);
        while (i < n && text[i].isSpace()) {
            ++i;
        }
        if (name.isEmpty() || i >= n || text[i] != u'=') {
            return fail(QStringLiteral("attribute without value near \"%1\"").arg(name));
        }
        ++i;  // "="
        while (i < n && text[i].isSpace()) {
            ++i;
        }
        QString value;
        if (i < n && (text[i] == u'"' || text[i] == u'\'')) {
            const QChar quote = text[i];
            const qsizetype close = text.indexOf(quote, i + 1);
            if (close < 0) {
                return fail(QStringLiteral("unclosed quote in \"%1\"").arg(name));
            }
            value = text.mid(i + 1, close - i - 1);
            i = close + 1;
        } else {
            const qsizetype start = i;
            while (i < n && !text[i].isSpace()) {
                ++i;
            }
            value = text.mid(start, i - start);
        }
        out.append({name, value});
    }
    return out;
}

// Takes the hex digits after "#". Eight digits give alpha then RGB ("#80FFFFFF" has alpha 0x80),
// and six give an opaque color. Any other count, a missing "#" or a non-hex digit gives nullopt.
std::optional<QColor> ParseColor(const QString& text) {
    QString t = text.trimmed();
    if (!t.startsWith(u'#')) {
        return std::nullopt;
    }
    t.remove(0, 1);
    bool ok = false;
    const uint v = t.toUInt(&ok, 16);
    if (!ok) {
        return std::nullopt;
    }
    if (t.size() == 8) {
        return QColor::fromRgba(v);  // AARRGGBB
    }
    if (t.size() == 6) {
        return QColor::fromRgb(v);
    }
    return std::nullopt;
}

namespace {
// Splits on commas and trims each part. Asking for four numbers from "1,2,3", or any text with an
// empty part such as "1,,2,3", gives nullopt.
std::optional<QList<int>> Ints(const QString& text, qsizetype count) {
    const QStringList parts = text.split(u',');
    if (parts.size() != count) {
        return std::nullopt;
    }
    QList<int> out;
    for (const QString& p : parts) {
        bool ok = false;
        const int v = p.trimmed().toInt(&ok);
        if (!ok) {
            return std::nullopt;
        }
        out.append(v);
    }
    return out;
}
}  // namespace

std::optional<QMargins> ParseMargins(const QString& text) {
    const auto v = Ints(text, 4);
    if (!v) {
        return std::nullopt;
    }
    return QMargins((*v)[0], (*v)[1], (*v)[2], (*v)[3]);
}

std::optional<QRect> ParseRect(const QString& text) {
    const auto v = Ints(text, 4);
    if (!v) {
        return std::nullopt;
    }
    // The right and bottom are exclusive: the smallest int has no inclusive coordinate.
    if ((*v)[2] == std::numeric_limits<int>::min() || (*v)[3] == std::numeric_limits<int>::min()) {
        return std::nullopt;
    }
    // Example: "0,0,10,20" becomes corners (0,0) and (9,19), a 10×20 rectangle.
    return QRect(QPoint((*v)[0], (*v)[1]), QPoint((*v)[2] - 1, (*v)[3] - 1));
}

std::optional<QSize> ParseSize(const QString& text) {
    const auto v = Ints(text, 2);
    if (!v) {
        return std::nullopt;
    }
    return QSize((*v)[0], (*v)[1]);
}

std::optional<int> ParseInt(const QString& text) {
    bool ok = false;
    const int v = text.trimmed().toInt(&ok);
    return ok ? std::optional<int>(v) : std::nullopt;
}

bool ParseBool(const QString& text) {
    return text.trimmed().compare(QLatin1String("true"), Qt::CaseInsensitive) == 0;
}

QString ImageSpecOf(const QString& value) {
    QString v = value.trimmed();
    if (v.size() >= 2 && (v.front() == u'"' || v.front() == u'\'') && v.back() == v.front()) {
        v = v.mid(1, v.size() - 2).trimmed();
    }
    return v;
}

// A value containing "=" is read as an attribute list, and only its file entry is kept:
// `file='x.png' corner='2,2,2,2'` gives "x.png". A list that fails to parse or has no file entry
// gives an empty string.
QString ImageFileOf(const QString& value) {
    QString v = value.trimmed();
    if (v.size() >= 2 && (v.front() == u'"' || v.front() == u'\'') && v.back() == v.front()) {
        v = v.mid(1, v.size() - 2).trimmed();
    }
    if (v.contains(u'=')) {
        const auto attrs = ParseAttributeList(v);
        if (attrs) {
            for (const UIAttribute& a : *attrs) {
                if (a.name == QLatin1String("file")) {
                    return a.value;
                }
            }
        }
        return {};
    }
    return v;
}

}  // namespace rideze
