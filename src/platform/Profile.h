#pragma once

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>
#include <utility>

namespace rideze {

// INI files with the semantics of the Windows private-profile functions:
// section and key names compare case-insensitively, blanks around names and values are
// trimmed, a value read by ReadString loses one pair of surrounding quotes, the first of
// duplicate sections or keys wins, comment lines (";") and other lines are kept on write.
// Files are read as UTF-16 when they start with the UTF-16LE byte-order mark, otherwise as
// 8-bit text in the locale's encoding (UTF-8); a write keeps the file's encoding.
class Profile {
public:
    virtual ~Profile() = default;

    // Copies the value of `key` in `section`, or `defaultValue` when either is absent, into
    // `out`, truncated to `bufferChars - 1` characters. Returns the number of characters
    // copied. A buffer of 0 characters copies nothing and returns 0.
    virtual int ReadString(const QString& section, const QString& key, const QString& defaultValue,
                           QString& out, int bufferChars, const QString& path) = 0;

    // Returns the lines of `section` as written ("key=value", names and values trimmed,
    // values not unquoted; a line without "=" comes back whole; comments and blank lines
    // are skipped), each terminated by a NUL, the block ended by a second NUL. `count` is
    // the number of characters before the final NUL; when the buffer is too small, the
    // last line is cut, still ends in two NULs, and `count` is bufferChars - 2.
    virtual QString ReadSection(const QString& section, int bufferChars, int& count,
                                const QString& path) = 0;

    // Sets `key` in `section`, creating the file and the section as needed and keeping
    // every other line. Returns false when the file cannot be read or written; the file is
    // then left as it was.
    virtual bool WriteString(const QString& section, const QString& key, const QString& value,
                             const QString& path) = 0;

    // Sets several keys of `section` in one rewrite of the file: all of them or none.
    virtual bool WriteStrings(const QString& section,
                              const QList<std::pair<QString, QString>>& keyValues,
                              const QString& path) = 0;

    // Replaces every key of `section` with `lines` ("key=value" each), keeping the rest.
    virtual bool WriteSection(const QString& section, const QStringList& lines,
                              const QString& path) = 0;

    // The 8-bit forms: values travel as bytes in the locale's encoding and the buffer
    // limits count bytes (a multi-byte character is never cut in half).
    int ReadStringA(const QByteArray& section, const QByteArray& key,
                    const QByteArray& defaultValue, QByteArray& out, int bufferBytes,
                    const QString& path);
    bool WriteStringA(const QByteArray& section, const QByteArray& key, const QByteArray& value,
                      const QString& path);
};

}  // namespace rideze
