/*
 * Converts bytes to and from Base64 text. The constructor fills reverse_, a table from character
 * byte to six-bit value, which only Decode uses. Encode packs every three input bytes into four
 * characters and pads the tail with "=". Decode drops line breaks and reads groups of four.
 */
#include "core/Base64.h"

namespace rideze {

namespace {
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr unsigned char kInvalid = 255;
}  // namespace

Base64::Base64() {
    // Bytes outside the alphabet keep kInvalid (255); Decode masks what it builds from them, so
    // they still yield bytes.
    reverse_.fill(kInvalid);
    for (unsigned i = 0; i < 64; ++i) {
        const auto c = static_cast<unsigned char>(kAlphabet[i]);
        reverse_[c] = static_cast<unsigned char>(i);
        // A byte with its top bit set decodes like the same byte without it, so 0xC1 reads as 'A'.
        reverse_[c | 0x80U] = static_cast<unsigned char>(i);
    }
}

QByteArray Base64::Encode(const char* bytes, qsizetype length, bool lineBreaks) const {
    QByteArray out;
    // Four characters per started group of three, plus two for each "\r\n": 57 bytes give 76
    // characters and one break.
    out.reserve((length + 2) / 3 * 4 + length / 57 * 2);
    const auto* in = reinterpret_cast<const unsigned char*>(bytes);
    qsizetype i = 0;
    int groups = 0;
    for (; i + 3 <= length; i += 3) {
        const unsigned v = (unsigned{in[i]} << 16) | (unsigned{in[i + 1]} << 8) | in[i + 2];
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += kAlphabet[(v >> 6) & 63];
        out += kAlphabet[v & 63];
        // 19 groups make a 76-character line; the break also follows a final full line, so exactly
        // 57 bytes end with "\r\n".
        if (lineBreaks && ++groups == 19) {
            out += "\r\n";
            groups = 0;
        }
    }
    const qsizetype rest = length - i;
    if (rest == 1) {
        const unsigned v = unsigned{in[i]} << 16;
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += "==";
    } else if (rest == 2) {
        const unsigned v = (unsigned{in[i]} << 16) | (unsigned{in[i + 1]} << 8);
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += kAlphabet[(v >> 6) & 63];
        out += '=';
    }
    return out;
}

QByteArray Base64::Decode(const char* text, qsizetype length) const {
    QByteArray chars;
    chars.reserve(length);
    for (qsizetype i = 0; i < length; ++i) {
        if (text[i] != '\r' && text[i] != '\n') {
            chars += text[i];
        }
    }
    QByteArray out;
    out.reserve(chars.size() / 4 * 3 + 3);
    for (qsizetype g = 0; g < chars.size(); g += 4) {
        // A short last group is padded, so "QQ" decodes like "QQ==".
        char c[4] = {'=', '=', '=', '='};
        for (int k = 0; k < 4 && g + k < chars.size(); ++k) {
            c[k] = chars[g + k];
        }
        if (c[0] == '=' || c[1] == '=') {
            continue;
        }
        const auto t = [this](char ch) {
            return unsigned{reverse_[static_cast<unsigned char>(ch)]};
        };
        // Example: "QQ==" gives t('Q') = 16, so (16 << 2) | (16 >> 4) = 65, the byte 'A'; the mask
        // keeps one byte when 255 is shifted in.
        out += static_cast<char>(((t(c[0]) << 2) | (t(c[1]) >> 4)) & 0xFF);
        if (c[2] == '=') {
            continue;
        }
        out += static_cast<char>(((t(c[1]) << 4) | (t(c[2]) >> 2)) & 0xFF);
        if (c[3] == '=') {
            continue;
        }
        out += static_cast<char>(((t(c[2]) << 6) | t(c[3])) & 0xFF);
    }
    return out;
}

}  // namespace rideze
