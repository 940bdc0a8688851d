/*
 * Turns [URL] values to and from a text of two characters per byte, maps names of the [UPDATE]
 * section to installed programs, and reads [URL] keys from the user's copy with the installed file
 * as fallback. Both directions run the same keystream. A key starts at kUrlStartKey, each byte is
 * masked by KeyByte(k), and NextKey advances k from the masked byte t. Encoder and decoder
 * therefore stay in step only while they see the same sequence of t. Combine folds a character
 * pair into t, and PairTable inverts it for EncodeUrlValue.
 */
#include "core/VersionFile.h"

#include <QFileInfo>
#include <array>
#include <cstdint>

#include "core/Deployment.h"
#include "core/Workspace.h"
#include "platform/Platform.h"
#include "platform/Profile.h"

namespace rideze {

namespace {

// One step of the keystream: the byte that masks the next character.
std::uint8_t KeyByte(std::uint32_t k) {
    // Bits 8..15 of k; the sign extension of the shift never reaches the low byte.
    return static_cast<std::uint8_t>(k >> 8);
}

// Adds t as a signed char, so t = 0x80 adds -128 (k - 128 modulo 2^32) and t = 0x7F adds 127. The
// arithmetic is unsigned, so any overflow wraps as defined.
std::uint32_t NextKey(std::uint32_t k, std::uint8_t t) {
    const auto signedT = static_cast<std::int32_t>(static_cast<std::int8_t>(t));
    return (k + static_cast<std::uint32_t>(signedT)) * deployment::kUrlMultiplier +
           deployment::kUrlIncrement;
}

// Works modulo 256: Combine('a', 'a') = 31*97 + 97 + 96 = 3200, whose low byte is 128. Many pairs
// share one byte.
std::uint8_t Combine(std::uint8_t first, std::uint8_t second) {
    return static_cast<std::uint8_t>(31U * first + second + 96U);
}

// Characters an encoded value may use: printable ASCII that an INI value keeps as it is.
bool EncodableChar(int c) {
    return c > 0x20 && c < 0x7F && c != '"' && c != '\'' && c != ';' && c != '=';
}

// For each byte value t, holds the first encodable pair whose Combine gives t. This lets
// EncodeUrlValue write two characters for each masked byte.
struct PairTable {
    std::array<std::array<char, 2>, 256> pairs{};
    PairTable() {
        // Letters and digits first, so that values read well in a file.
        static constexpr char kPreferred[] =
            "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
        std::array<bool, 256> found{};
        const auto tryFirst = [&](int first) {
            for (int second = 0x21; second < 0x7F; ++second) {
                if (!EncodableChar(second)) {
                    continue;
                }
                const std::uint8_t t =
                    Combine(static_cast<std::uint8_t>(first), static_cast<std::uint8_t>(second));
                // The first pair found is kept, so pairs from the letter-and-digit pass win. The
                // later pass over every encodable character only fills values still open.
                if (!found[t]) {
                    found[t] = true;
                    pairs[t] = {static_cast<char>(first), static_cast<char>(second)};
                }
            }
        };
        for (const char* p = kPreferred; *p != '\0'; ++p) {
            tryFirst(*p);
        }
        for (int first = 0x21; first < 0x7F; ++first) {
            if (EncodableChar(first)) {
                tryFirst(first);
            }
        }
    }
};

}  // namespace

QString DecodeUrlValue(const QString& value) {
    const QByteArray a = value.toLocal8Bit();
    const qsizetype n = a.size() / 2;  // an odd last byte is ignored
    QByteArray out(n, '\0');
    auto k = static_cast<std::uint32_t>(deployment::kUrlStartKey);
    // t is the combined byte before unmasking, the same value EncodeUrlValue passed to NextKey,
    // which keeps both keystreams aligned.
    for (qsizetype i = 0; i < n; ++i) {
        const std::uint8_t t =
            Combine(static_cast<std::uint8_t>(a[2 * i]), static_cast<std::uint8_t>(a[2 * i + 1]));
        out[i] = static_cast<char>(t ^ KeyByte(k));
        k = NextKey(k, t);
    }
    return QString::fromLocal8Bit(out);
}

QString EncodeUrlValue(const QString& url) {
    // Built once, on the first call.
    static const PairTable table;
    const QByteArray plain = url.toLocal8Bit();
    QByteArray out;
    out.reserve(plain.size() * 2);
    auto k = static_cast<std::uint32_t>(deployment::kUrlStartKey);
    for (const char c : plain) {
        const auto t = static_cast<std::uint8_t>(static_cast<std::uint8_t>(c) ^ KeyByte(k));
        out.append(table.pairs[t][0]);
        out.append(table.pairs[t][1]);
        k = NextKey(k, t);
    }
    // Every pair character is printable ASCII, which Latin-1 holds unchanged.
    return QString::fromLatin1(out);
}

QString InstalledFileName(const QString& listedName) {
    // Both comparisons are exact and case-sensitive.
    if (listedName == QLatin1String(kListedClientName)) {
        return QString::fromLatin1(kClientProgram);
    }
    if (listedName == QLatin1String(kListedUpdaterName)) {
        return QString::fromLatin1(kUpdaterProgram);
    }
    return listedName;
}

VersionUrlFiles VersionUrlFiles::Current() {
    return VersionUrlFiles{UserVersionIni(), InstalledVersionIni()};
}

bool VersionUrlFiles::AnyExists() const {
    return QFileInfo(user).isFile() || QFileInfo(installed).isFile();
}

int VersionUrlFiles::ReadUrl(const QString& key, const QString& defaultText, QString& out,
                             int bufferChars) const {
    const QString section = QStringLiteral("URL");
    Profile& profile = platform::profile();
    const int n = profile.ReadString(section, key, defaultText, out, bufferChars, user);
    // The user's copy is used only for a non-empty result without defaultText in it. For example,
    // with defaultText "none" and the key absent there, out is "none", so the installed file is
    // read instead. With an empty defaultText the test is just n > 0.
    if (n > 0 && (defaultText.isEmpty() || !out.contains(defaultText))) {
        return n;
    }
    return profile.ReadString(section, key, defaultText, out, bufferChars, installed);
}

}  // namespace rideze
