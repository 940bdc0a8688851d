#include "platform/IniDocument.h"

#include <QStringDecoder>
#include <QStringEncoder>

namespace rideze {

namespace {

// How one line reads as INI. Names and values are trimmed; `hasValue` is false for a line
// without "=".
struct Parsed {
    enum Kind { Blank, Comment, Section, Entry } kind = Blank;
    QString name;
    QString value;
    bool hasValue = false;
};

// A NUL ends the line for matching, as it would end a C string.
QString UpToNul(const QString& text) {
    const qsizetype nul = text.indexOf(QChar(u'\0'));
    return nul < 0 ? text : text.left(nul);
}

Parsed ParseLine(const QString& raw) {
    Parsed p;
    const QString text = UpToNul(raw).trimmed();
    if (text.isEmpty()) {
        return p;
    }
    if (text.startsWith(u';')) {
        p.kind = Parsed::Comment;
        return p;
    }
    if (text.startsWith(u'[')) {
        p.kind = Parsed::Section;
        const qsizetype close = text.indexOf(u']');
        p.name = (close < 0 ? text.mid(1) : text.mid(1, close - 1)).trimmed();
        return p;
    }
    p.kind = Parsed::Entry;
    const qsizetype eq = text.indexOf(u'=');
    if (eq < 0) {
        p.name = text;
        return p;
    }
    p.name = text.left(eq).trimmed();
    p.value = text.mid(eq + 1).trimmed();
    p.hasValue = true;
    return p;
}

bool SameName(const QString& a, const QString& b) {
    return a.compare(b, Qt::CaseInsensitive) == 0;
}

bool HasLineBreakOrNul(const QString& s) {
    return s.contains(u'\n') || s.contains(u'\r') || s.contains(QChar(u'\0'));
}

bool ValidSectionName(const QString& section) {
    const QString t = section.trimmed();
    return !t.isEmpty() && !HasLineBreakOrNul(section) && !section.contains(u']');
}

bool ValidKey(const QString& key) {
    const QString t = key.trimmed();
    return !t.isEmpty() && !HasLineBreakOrNul(key) && !key.contains(u'=') && !t.startsWith(u'[') &&
           !t.startsWith(u';');
}

bool ValidEntryLine(const QString& line) {
    if (HasLineBreakOrNul(line)) {
        return false;
    }
    const Parsed p = ParseLine(line);
    return p.kind != Parsed::Section;
}

// Where the line that starts at `start` ends: at "\n", "\r\n" or a lone "\r" (files saved
// with old Mac line ends), or at the end of the text.
template <typename Text>
qsizetype LineEnd(const Text& text, qsizetype start) {
    qsizetype end = start;
    while (end < text.size() && text[end] != '\n' && text[end] != '\r') {
        ++end;
    }
    return end;
}

// The line end found at `end`: "\r\n", "\r", "\n", or none at the end of the text.
template <typename Text>
QString EndingAt(const Text& text, qsizetype end) {
    if (end >= text.size()) {
        return {};
    }
    if (text[end] == '\r') {
        return end + 1 < text.size() && text[end + 1] == '\n' ? QStringLiteral("\r\n")
                                                              : QStringLiteral("\r");
    }
    return QStringLiteral("\n");
}

}  // namespace

IniDocument IniDocument::FromBytes(const QByteArray& bytes) {
    IniDocument doc;
    if (bytes.startsWith("\xFF\xFE")) {
        doc.encoding_ = Encoding::Utf16Le;
        const QByteArray body = bytes.mid(2);
        // An odd last byte cannot be a character; it is dropped. Taken as code units, not
        // through fromUtf16, which reads a further mark at the start of the text as a byte-order
        // mark: it would drop it, or read the whole file big-endian.
        const QString text(reinterpret_cast<const QChar*>(body.constData()), body.size() / 2);
        qsizetype start = 0;
        while (start < text.size()) {
            const qsizetype end = LineEnd(text, start);
            Line line;
            line.text = text.mid(start, end - start);
            line.ending = EndingAt(text, end);
            start = end + line.ending.size();
            doc.lines_.append(line);
        }
        return doc;
    }

    QByteArray body = bytes;
    if (bytes.startsWith("\xEF\xBB\xBF")) {
        doc.encoding_ = Encoding::Utf8Bom;
        body = bytes.mid(3);
    }
    // Each line decodes on its own, and a mark at the start of a line is text: only the file's
    // first bytes can be a byte-order mark (fromLocal8Bit would drop it from every line).
    QStringDecoder decode(QStringConverter::System, QStringConverter::Flag::Stateless |
                                                        QStringConverter::Flag::ConvertInitialBom);
    qsizetype start = 0;
    while (start < body.size()) {
        const qsizetype end = LineEnd(body, start);
        Line line;
        line.text = decode(body.mid(start, end - start));
        line.ending = EndingAt(body, end);
        const qsizetype next = end + line.ending.size();
        line.raw = body.mid(start, next - start);
        doc.lines_.append(line);
        start = next;
    }
    return doc;
}

QByteArray IniDocument::ToBytes() const {
    QByteArray out;
    if (encoding_ == Encoding::Utf16Le) {
        QString all;
        for (const Line& l : lines_) {
            all += l.text + l.ending;
        }
        out = "\xFF\xFE";
        for (const QChar c : all) {
            const char16_t u = c.unicode();
            out.append(static_cast<char>(u & 0xFF));
            out.append(static_cast<char>(u >> 8));
        }
        return out;
    }
    if (encoding_ == Encoding::Utf8Bom) {
        out = "\xEF\xBB\xBF";
    }
    for (const Line& l : lines_) {
        if (!l.raw.isEmpty()) {
            out += l.raw;
        } else {
            out += (l.text + l.ending).toLocal8Bit();
        }
    }
    return out;
}

qsizetype IniDocument::FindSection(const QString& section) const {
    const QString want = section.trimmed();
    for (qsizetype i = 0; i < lines_.size(); ++i) {
        const Parsed p = ParseLine(lines_[i].text);
        if (p.kind == Parsed::Section && SameName(p.name, want)) {
            return i;
        }
    }
    return -1;
}

qsizetype IniDocument::SectionEnd(qsizetype header) const {
    qsizetype i = header + 1;
    while (i < lines_.size() && ParseLine(lines_[i].text).kind != Parsed::Section) {
        ++i;
    }
    return i;
}

std::optional<QString> IniDocument::Value(const QString& section, const QString& key) const {
    const qsizetype header = FindSection(section);
    if (header < 0) {
        return std::nullopt;
    }
    const QString want = key.trimmed();
    const qsizetype end = SectionEnd(header);
    for (qsizetype i = header + 1; i < end; ++i) {
        const Parsed p = ParseLine(lines_[i].text);
        if (p.kind == Parsed::Entry && p.hasValue && SameName(p.name, want)) {
            return p.value;
        }
    }
    return std::nullopt;
}

std::optional<QStringList> IniDocument::SectionEntries(const QString& section) const {
    const qsizetype header = FindSection(section);
    if (header < 0) {
        return std::nullopt;
    }
    QStringList entries;
    const qsizetype end = SectionEnd(header);
    for (qsizetype i = header + 1; i < end; ++i) {
        const Parsed p = ParseLine(lines_[i].text);
        if (p.kind != Parsed::Entry || p.name.isEmpty()) {
            continue;
        }
        entries.append(p.hasValue ? p.name + u'=' + p.value : p.name);
    }
    return entries;
}

QString IniDocument::NewLineEnding() const {
    // Follow the file's own convention; a new file gets the platform's "\n".
    for (const Line& l : lines_) {
        if (!l.ending.isEmpty()) {
            return l.ending;
        }
    }
    return QStringLiteral("\n");
}

void IniDocument::EnsureLastLineEnded() {
    if (!lines_.isEmpty() && lines_.last().ending.isEmpty()) {
        Line& last = lines_.last();
        last.ending = NewLineEnding();
        if (!last.raw.isEmpty()) {
            last.raw += last.ending.toLatin1();
        }
    }
}

void IniDocument::Insert(qsizetype at, const QString& text) {
    Line line;
    line.text = text;
    line.ending = NewLineEnding();
    if (at == lines_.size()) {
        EnsureLastLineEnded();
    }
    lines_.insert(at, line);
}

bool IniDocument::SetValue(const QString& section, const QString& key, const QString& value) {
    if (!ValidSectionName(section) || !ValidKey(key) || HasLineBreakOrNul(value)) {
        return false;
    }
    const QString name = key.trimmed();
    const qsizetype header = FindSection(section);
    if (header < 0) {
        Insert(lines_.size(), u'[' + section.trimmed() + u']');
        Insert(lines_.size(), name + u'=' + value);
        return true;
    }
    const qsizetype end = SectionEnd(header);
    qsizetype lastNonBlank = header;
    for (qsizetype i = header + 1; i < end; ++i) {
        const Parsed p = ParseLine(lines_[i].text);
        if (p.kind == Parsed::Entry && p.hasValue && SameName(p.name, name)) {
            // Keep the stored spelling of the name; only the value changes.
            lines_[i].text = p.name + u'=' + value;
            lines_[i].raw.clear();
            return true;
        }
        if (p.kind != Parsed::Blank) {
            lastNonBlank = i;
        }
    }
    Insert(lastNonBlank + 1, name + u'=' + value);
    return true;
}

bool IniDocument::ReplaceSection(const QString& section, const QStringList& lines) {
    if (!ValidSectionName(section)) {
        return false;
    }
    for (const QString& l : lines) {
        if (!ValidEntryLine(l)) {
            return false;
        }
    }
    qsizetype header = FindSection(section);
    if (header < 0) {
        Insert(lines_.size(), u'[' + section.trimmed() + u']');
        header = lines_.size() - 1;
    }
    const qsizetype end = SectionEnd(header);
    // Blank lines that separate this section from the next one stay.
    qsizetype bodyEnd = end;
    while (bodyEnd > header + 1 && ParseLine(lines_[bodyEnd - 1].text).kind == Parsed::Blank) {
        --bodyEnd;
    }
    lines_.remove(header + 1, bodyEnd - header - 1);
    qsizetype at = header + 1;
    for (const QString& l : lines) {
        Insert(at++, l);
    }
    return true;
}

}  // namespace rideze
