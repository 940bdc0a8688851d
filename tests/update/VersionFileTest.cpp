/*
 * Checks the URL value encoding against an independent decoder, and checks that login address
 * records are read whole while another thread writes them. ReferenceDecode walks byte pairs with a
 * running key seeded from deployment constants. The tests compare the product's encoder and
 * decoder with it on fixed, random and malformed input. IniSafe and a length check hold the
 * encoded form to two INI-safe printable characters per UTF-8 byte.
 */
#include <gtest/gtest.h>

#include <QRandomGenerator>
#include <QString>
#include <cstdint>
#include <thread>

#include "core/Deployment.h"
#include "core/Login.h"
#include "core/VersionFile.h"

namespace rideze {
namespace {

// The decoding rule written out with plain signed arithmetic, independent of the product
// code: catches a sign or wrap-around slip that an encoder built the same way would mirror.
QByteArray ReferenceDecode(const QByteArray& a) {
    QByteArray out;
    // The key is held in 64 bits and folded back into the signed 32-bit range after each step,
    // matching a 32-bit signed key without relying on overflow.
    std::int64_t k = deployment::kUrlStartKey;
    // Pairs are read while two bytes remain, so an odd trailing byte is ignored.
    for (qsizetype i = 0; i + 1 < a.size(); i += 2) {
        const int t =
            (31 * static_cast<unsigned char>(a[i]) + static_cast<unsigned char>(a[i + 1]) + 96) %
            256;
        // Bits 8 to 15 of the signed key are XORed into t to give the output byte.
        const std::int64_t shifted = static_cast<std::int32_t>(k) >> 8;
        out.append(static_cast<char>(t ^ static_cast<int>(shifted & 0xFF)));
        // t is added to the key as a signed byte, so values from 128 up count as negative.
        const int signedT = t >= 128 ? t - 256 : t;
        k = ((k + signedT) * static_cast<std::int64_t>(deployment::kUrlMultiplier) +
             deployment::kUrlIncrement) &
            0xFFFFFFFF;
        if (k >= 0x80000000LL) {
            k -= 0x100000000LL;
        }
    }
    return out;
}

bool IniSafe(const QString& encoded) {
    for (const QChar c : encoded) {
        const char16_t u = c.unicode();
        // Rejects spaces, control characters, non-ASCII and the quote, semicolon and equals
        // characters an INI reader treats specially.
        if (u <= 0x20 || u >= 0x7F || u == '"' || u == '\'' || u == ';' || u == '=') {
            return false;
        }
    }
    return true;
}

QString AllPrintableAscii() {
    QString s;
    for (char16_t c = 0x20; c < 0x7F; ++c) {
        s.append(QChar(c));
    }
    return s;
}

TEST(DecodeUrlValue, RoundTripsThroughTheEncoder) {
    const QString cases[] = {
        QString(),
        QStringLiteral("h"),
        QStringLiteral("update.rideze.net/windows/version.ini"),
        QStringLiteral("http://127.0.0.1:8080/windows/login.php;https://a.example/x?y=1&z=2"),
        AllPrintableAscii(),
        QStringLiteral("加速器 登录"),
        QStringLiteral("https://例え.jp/パス?q=été"),
        QStringLiteral("emoji \U0001F680 and \U0001F30F"),
        QStringLiteral("tab\tnewline\n NUL-free controls \x01\x7f"),
    };
    for (const QString& url : cases) {
        SCOPED_TRACE(url.toStdString());
        const QString encoded = EncodeUrlValue(url);
        EXPECT_TRUE(IniSafe(encoded)) << encoded.toStdString();
        // Each UTF-8 byte becomes two characters; a three-byte CJK character encodes to six.
        EXPECT_EQ(encoded.size(), url.toUtf8().size() * 2);
        EXPECT_EQ(DecodeUrlValue(encoded), url);
        EXPECT_EQ(ReferenceDecode(encoded.toLatin1()), url.toUtf8()) << "follows the rule";
    }
}

TEST(DecodeUrlValue, RoundTripsRandomPrintableAndUnicodeText) {
    // The fixed seed gives the same random cases on every run.
    QRandomGenerator rng(20261212);
    for (int round = 0; round < 400; ++round) {
        QString url;
        const int length = static_cast<int>(rng.bounded(1, 120));
        for (int i = 0; i < length; ++i) {
            const quint32 kind = rng.bounded(4);
            char32_t cp = 0;
            if (kind < 2) {
                // The ranges leave out control characters and surrogates while mixing ASCII, BMP
                // and supplementary-plane code points.
                cp = rng.bounded(0x20, 0x7F);
            } else if (kind == 2) {
                cp = rng.bounded(0xA0, 0xD800);
            } else {
                cp = rng.bounded(0x10000, 0x10FFFF);
            }
            url += QString::fromUcs4(&cp, 1);
        }
        const QString encoded = EncodeUrlValue(url);
        ASSERT_TRUE(IniSafe(encoded));
        ASSERT_EQ(DecodeUrlValue(encoded), url) << url.toStdString();
    }
}

TEST(DecodeUrlValue, FollowsTheRuleOnAnyInput) {
    // Odd lengths drop the last byte; non-ASCII values are taken as their UTF-8 bytes; bytes
    // that decode to no text become replacement characters, never a crash.
    const QString cases[] = {
        QStringLiteral("a"),
        QStringLiteral("abc"),
        QStringLiteral("加速"),
        QStringLiteral("\U0001F680x"),
        QStringLiteral("~~~~~~~~~~~~~~~~~"),
        QString::fromLatin1("\x01\x02\x03\x04\x7f\x7f"),
    };
    for (const QString& value : cases) {
        SCOPED_TRACE(value.toStdString());
        EXPECT_EQ(DecodeUrlValue(value), QString::fromUtf8(ReferenceDecode(value.toUtf8())));
    }
    // abc and ab decode alike because the odd last character is dropped.
    EXPECT_EQ(DecodeUrlValue(QStringLiteral("abc")), DecodeUrlValue(QStringLiteral("ab")));
}

TEST(LoginAddresses, ReadersSeeWholeRecords) {
    const LoginAddresses a{"la", "lra", "ra", "rra"};
    const LoginAddresses b{"lb", "lrb", "rb", "rrb"};
    LoginResults results;
    // The writer alternates two records while the reader checks that a seen local address always
    // arrives with its own remoteRaw, never a mix of both.
    std::thread writer([&] {
        for (int i = 0; i < 2000; ++i) {
            results.SetAddresses(i % 2 == 0 ? a : b);
        }
    });
    for (int i = 0; i < 2000; ++i) {
        const LoginAddresses seen = results.Addresses();
        if (seen.local == "la") {
            ASSERT_EQ(seen.remoteRaw, "rra");
        } else if (seen.local == "lb") {
            ASSERT_EQ(seen.remoteRaw, "rrb");
        }
    }
    writer.join();
}

}  // namespace
}  // namespace rideze
