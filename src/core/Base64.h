#pragma once

#include <QByteArray>
#include <array>

namespace rideze {

// Base64 with the standard alphabet and "=" padding, as the configuration file stores the
// remembered password.
class Base64 {
public:
    Base64();

    // Encodes `length` bytes. With `lineBreaks`, "\r\n" follows every 76 characters of
    // output; without, the text is one line (what an INI value can hold).
    QByteArray Encode(const char* bytes, qsizetype length, bool lineBreaks = true) const;
    QByteArray Encode(const QByteArray& bytes, bool lineBreaks = true) const {
        return Encode(bytes.constData(), bytes.size(), lineBreaks);
    }

    // Decodes `length` characters. Line breaks are skipped; a group of four ends at its first
    // "="; characters outside the alphabet are not rejected (they decode to unspecified but
    // deterministic bytes); a short last group yields the bytes its characters hold.
    QByteArray Decode(const char* text, qsizetype length) const;
    QByteArray Decode(const QByteArray& text) const {
        return Decode(text.constData(), text.size());
    }

private:
    std::array<unsigned char, 256> reverse_{};
};

}  // namespace rideze
