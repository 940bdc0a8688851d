#pragma once

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>
#include <optional>

namespace rideze {

// The text of one INI file, parsed line by line so that a change rewrites only the lines it
// touches: every other line, comment, blank, encoding quirk and line end stays byte for byte.
// Matching follows the Windows private-profile rules (see Profile.h).
class IniDocument {
public:
    enum class Encoding { Local8Bit, Utf8Bom, Utf16Le };

    // Parses file bytes: a UTF-16LE byte-order mark selects UTF-16, a UTF-8 one is kept,
    // anything else is 8-bit text. Never fails: unreadable bytes simply match nothing.
    static IniDocument FromBytes(const QByteArray& bytes);
    QByteArray ToBytes() const;

    // Value of the first `key` in the first `section` (names trimmed, case-insensitive),
    // trimmed but still quoted; nullopt when absent. A line without "=" is no value.
    std::optional<QString> Value(const QString& section, const QString& key) const;
    // The lines of the first `section` as the section read reports them: "key=value", or
    // the trimmed line where it has no "=". Blank lines and ";" comments are left out.
    std::optional<QStringList> SectionEntries(const QString& section) const;

    // Sets `key`, appending the key to the section (after its last non-blank line) or the
    // section to the file when absent. Returns false, changing nothing, when a name or the
    // value would break the file's structure (line breaks, NUL, "=" in a key, "]" in a
    // section name, a key starting with "[" or ";", empty names).
    bool SetValue(const QString& section, const QString& key, const QString& value);
    // Replaces the body of `section` with `lines` (appending the section when absent).
    bool ReplaceSection(const QString& section, const QStringList& lines);

    Encoding encoding() const { return encoding_; }

private:
    struct Line {
        QString text;    // decoded, without the line end
        QString ending;  // "\n", "\r\n" or "" (last line without a line end)
        QByteArray raw;  // original bytes of text + ending for 8-bit files; empty once changed
    };

    // Index of the first section header named `section`, or -1.
    qsizetype FindSection(const QString& section) const;
    // One past the last line of the section whose header is at `header`.
    qsizetype SectionEnd(qsizetype header) const;
    QString NewLineEnding() const;
    void EnsureLastLineEnded();
    void Insert(qsizetype at, const QString& text);

    Encoding encoding_ = Encoding::Local8Bit;
    QList<Line> lines_;
};

}  // namespace rideze
