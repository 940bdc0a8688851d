/*
 * Converts registry values between Qt types and the raw bytes Windows stores: text as UTF-16LE
 * code units ending in NULs, a DWORD as four little-endian bytes. The From* factories build that
 * layout and the As* readers parse it back, stopping at NULs. NormaliseRegistryKey reduces a key
 * path to one form that compares as plain text.
 */
#include "platform/Registry.h"

#include <QtEndian>

namespace rideze {

namespace {

// Writes each UTF-16 code unit low byte first, with no terminator; callers append the NULs, so "A"
// gives the bytes 0x41 0x00.
QByteArray Utf16LeBytes(const QString& s) {
    QByteArray out;
    out.reserve((s.size() + 1) * 2);
    for (const QChar c : s) {
        out.append(static_cast<char>(c.unicode() & 0xFF));
        out.append(static_cast<char>(c.unicode() >> 8));
    }
    return out;
}

QString FromUtf16LeBytes(const QByteArray& data) {
    QString s;
    // An odd trailing byte is ignored, because the loop needs a full pair.
    for (qsizetype i = 0; i + 1 < data.size(); i += 2) {
        const char16_t u = static_cast<char16_t>(static_cast<unsigned char>(data[i]) |
                                                 (static_cast<unsigned char>(data[i + 1]) << 8));
        s.append(QChar(u));
    }
    return s;
}

}  // namespace

QString NormaliseRegistryKey(const QString& key) {
    QString k = key.trimmed().toLower();
    while (k.startsWith(u'\\')) {
        k.remove(0, 1);
    }
    while (k.endsWith(u'\\')) {
        k.chop(1);
    }
    return k;
}

RegValue RegValue::FromDword(std::uint32_t v) {
    RegValue r;
    r.type = RegType::Dword;
    r.data.resize(4);
    qToLittleEndian(v, r.data.data());
    return r;
}

RegValue RegValue::FromString(const QString& s) {
    RegValue r;
    r.type = RegType::String;
    // One NUL code unit (two zero bytes) ends the string, so "ab" becomes six bytes.
    r.data = Utf16LeBytes(s) + QByteArray(2, '\0');
    return r;
}

RegValue RegValue::FromMultiString(const QStringList& items) {
    RegValue r;
    r.type = RegType::MultiString;
    for (const QString& item : items) {
        r.data += Utf16LeBytes(item) + QByteArray(2, '\0');
    }
    // The extra NUL ends the list: ["a"] gives 61 00 00 00 00 00, and an empty list gives just two
    // zero bytes.
    r.data += QByteArray(2, '\0');
    return r;
}

std::optional<std::uint32_t> RegValue::AsDword() const {
    // Bytes past the first four are ignored.
    if (type != RegType::Dword || data.size() < 4) {
        return std::nullopt;
    }
    return qFromLittleEndian<std::uint32_t>(data.constData());
}

QString RegValue::AsString() const {
    QString s = FromUtf16LeBytes(data);
    // The type is not checked; text after the first NUL is dropped, and data without a NUL comes
    // back whole.
    const qsizetype nul = s.indexOf(QChar(u'\0'));
    return nul < 0 ? s : s.left(nul);
}

QStringList RegValue::AsMultiString() const {
    QStringList items;
    const QString all = FromUtf16LeBytes(data);
    for (const QString& item : all.split(QChar(u'\0'))) {
        // The first empty item ends the list, which is where the double NUL lands; an empty string
        // inside the list ends it there as well.
        if (item.isEmpty()) {
            break;
        }
        items.append(item);
    }
    return items;
}

}  // namespace rideze
