#pragma once

#include <QByteArray>
#include <QString>

namespace rideze {

// Text conversions between the locale's 8-bit encoding (UTF-8 on Linux), UTF-8 and UTF-16.
// Bytes that do not decode become U+FFFD.
inline constexpr unsigned kCodePageAnsi = 0;
inline constexpr unsigned kCodePageUtf8 = 65001;

inline QString AnsiToWide(const QByteArray& text) {
    return QString::fromLocal8Bit(text);
}

inline QByteArray WideToMultiByte(const QString& text, unsigned codePage) {
    return codePage == kCodePageUtf8 ? text.toUtf8() : text.toLocal8Bit();
}

inline QString Utf8ToWide(const QByteArray& text) {
    return QString::fromUtf8(text);
}

}  // namespace rideze
