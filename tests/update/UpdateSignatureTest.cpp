#include <gtest/gtest.h>

#include <QByteArray>
#include <QString>
#include <map>
#include <optional>

#include "core/UpdateSignature.h"
#include "support/TempDir.h"
#include "support/UpdateSigning.h"

namespace rideze {
namespace {

using test::DemoSigningKey;
using test::SignedByDemoKey;
using test::StrangerSigningKey;

TEST(UpdateSignature, TheDefaultKeyIsTheDemoKeysAndOnlyItsSignaturesOfTheExactBytesPass) {
    ASSERT_EQ(DeploymentUpdateKey(), PublicKeyOfPrivatePem(DemoSigningKey()));
    const QByteArray file = "[URL]\nloginURL=x\n[UPDATE]\nrideze.exe=2\n";
    const QByteArray signature = SignedByDemoKey(file);
    ASSERT_EQ(signature.size(), kUpdateSignatureBytes);
    EXPECT_EQ(CheckSignature(file, signature), SignatureCheck::kValid);

    QByteArray changedSignature = signature;
    changedSignature[0] = static_cast<char>(changedSignature[0] ^ 0x80);
    const struct {
        const char* what;
        QByteArray data;
        QByteArray signature;
        SignatureCheck expected;
    } cases[] = {
        {"one byte more", file + "\n", signature, SignatureCheck::kMismatch},
        {"a CR added", QByteArray(file).replace("\n[UPDATE]", "\r\n[UPDATE]"), signature,
         SignatureCheck::kMismatch},
        {"empty file", QByteArray(), signature, SignatureCheck::kMismatch},
        {"a flipped bit", file, changedSignature, SignatureCheck::kMismatch},
        {"another key", file, SignDetached(StrangerSigningKey(), file), SignatureCheck::kMismatch},
        {"no signature", file, QByteArray(), SignatureCheck::kMissing},
        {"63 bytes", file, signature.left(63), SignatureCheck::kMalformed},
        {"65 bytes", file, signature + 'x', SignatureCheck::kMalformed},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(CheckSignature(c.data, c.signature), c.expected);
    }
    // The stranger's own public key does accept its signature: the key is what decides.
    EXPECT_EQ(CheckSignature(file, SignDetached(StrangerSigningKey(), file),
                             PublicKeyOfPrivatePem(StrangerSigningKey())),
              SignatureCheck::kValid);
    EXPECT_EQ(CheckSignature(file, signature, QByteArray(31, 'k')), SignatureCheck::kBadKey);
}

TEST(UpdateSignature, SigningNeedsAnEd25519PrivateKey) {
    QString why;
    EXPECT_TRUE(SignDetached("not a key", "data", &why).isEmpty());
    EXPECT_FALSE(why.isEmpty());
    // An EC key is no Ed25519 key.
    const QByteArray ec =
        "-----BEGIN PRIVATE KEY-----\n"
        "MIGHAgEAMBMGByqGSM49AgEGCCqGSM49AwEHBG0wawIBAQQgBFPR4OD2/iRGgx+E\n"
        "0vFZ1FQnz8XGOtvObIiD8egmd2ahRANCAARuo7lPyIleT7jSOveCKVIBXmyu4MVK\n"
        "pMtRTBv6gniY47K+Xk2nFT+aDsOqt5xN+WYhVjEOjPeQi5IZ4ZQWg6eO\n"
        "-----END PRIVATE KEY-----\n";
    EXPECT_TRUE(SignDetached(ec, "data").isEmpty());
    EXPECT_TRUE(PublicKeyOfPrivatePem(ec).isEmpty());
}

TEST(UpdateSignature, SignatureAddressesKeepTheQuery) {
    const struct {
        const char* address;
        const char* expected;
    } cases[] = {
        {"http://h:8/windows/version.ini", "http://h:8/windows/version.ini.sig"},
        {"h/windows/version.ini", "h/windows/version.ini.sig"},
        {"https://h/v.php?x=1&y=2", "https://h/v.php.sig?x=1&y=2"},
        {"http://h/v.ini#part", "http://h/v.ini.sig#part"},
        {"http://h?x=1", "http://h.sig?x=1"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(SignatureAddress(QString::fromLatin1(c.address)), QString::fromLatin1(c.expected))
            << c.address;
    }
}

TEST(UpdateSignature, Sha256OfBytesFilesAndDescriptors) {
    // The digest of "abc" (FIPS 180-2).
    const QString abc =
        QStringLiteral("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(Sha256Hex("abc"), abc);
    test::TempDir dir;
    const QByteArray big(300000, 'z');  // more than one read
    dir.Write("big", big);
    dir.Write("abc", "abc");
    EXPECT_EQ(Sha256HexOfFile(dir.File("abc")), abc);
    EXPECT_EQ(Sha256HexOfFile(dir.File("big")), Sha256Hex(big));
    EXPECT_EQ(Sha256HexOfFile(dir.File("missing")), std::nullopt);
}

TEST(UpdateSignature, TheDigestSection) {
    const QString a(64, u'a');
    const QString b = QStringLiteral("0123456789ABCDEF").repeated(4);
    const struct {
        const char* what;
        QByteArray text;
        std::optional<std::map<QString, QString>> expected;
    } cases[] = {
        {"no section", "[URL]\nx=1\n[UPDATE]\nrideze.exe=2\n", std::map<QString, QString>{}},
        {"entries, blanks, CRs, any case of the name, first of two wins",
         "[UPDATE]\nrideze.exe=2\r\n[ sha256 ]\r\n rideze.exe = " + a.toLatin1() +
             "\r\n\r\nskin.dll=" + b.toLatin1() + "\nskin.dll=" + a.toLatin1() +
             "\n[OTHER]\nx=" + a.toLatin1() + "\n",
         std::map<QString, QString>{{"rideze.exe", a}, {"skin.dll", b.toLower()}}},
        {"a byte-order mark first", "\xEF\xBB\xBF[SHA256]\nx.dat=" + a.toLatin1() + "\n",
         std::map<QString, QString>{{"x.dat", a}}},
        {"a path", "[SHA256]\n../x=" + a.toLatin1() + "\n", std::nullopt},
        {"a short digest", "[SHA256]\nx.dat=" + a.left(63).toLatin1() + "\n", std::nullopt},
        {"not hex", "[SHA256]\nx.dat=" + QString(64, u'g').toLatin1() + "\n", std::nullopt},
        {"no value", "[SHA256]\nx.dat\n", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        QString why;
        const auto parsed = ParseSha256Section(c.text, &why);
        EXPECT_EQ(parsed, c.expected);
        EXPECT_EQ(why.isEmpty(), parsed.has_value());
    }
}

}  // namespace
}  // namespace rideze
