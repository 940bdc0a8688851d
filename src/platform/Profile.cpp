#include "platform/Profile.h"

namespace rideze {

namespace {

// Cuts `bytes` to at most `limit` bytes without splitting a UTF-8 sequence.
QByteArray CutUtf8(const QByteArray& bytes, qsizetype limit) {
    if (bytes.size() <= limit) {
        return bytes;
    }
    qsizetype n = limit;
    while (n > 0 && (static_cast<unsigned char>(bytes[n]) & 0xC0) == 0x80) {
        --n;
    }
    return bytes.left(n);
}

}  // namespace

int Profile::ReadStringA(const QByteArray& section, const QByteArray& key,
                         const QByteArray& defaultValue, QByteArray& out, int bufferBytes,
                         const QString& path) {
    out.clear();
    if (bufferBytes <= 0) {
        return 0;
    }
    QString wide;
    // Every character takes at least one byte, so this many characters always suffice.
    ReadString(QString::fromLocal8Bit(section), QString::fromLocal8Bit(key),
               QString::fromLocal8Bit(defaultValue), wide, bufferBytes, path);
    out = CutUtf8(wide.toLocal8Bit(), bufferBytes - 1);
    return static_cast<int>(out.size());
}

bool Profile::WriteStringA(const QByteArray& section, const QByteArray& key,
                           const QByteArray& value, const QString& path) {
    return WriteString(QString::fromLocal8Bit(section), QString::fromLocal8Bit(key),
                       QString::fromLocal8Bit(value), path);
}

}  // namespace rideze
