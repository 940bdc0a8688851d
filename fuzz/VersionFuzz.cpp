// The version file, as fetched from the update host: its [URL] addresses decode and encode
// back, an address the client would use has no blank or control character, the fetched [URL]
// section copies into the user's file unchanged, and the [UPDATE] names that pass the file
// name check name a plain file and go into the updater's work list and read back the same.
#include <QStringList>
#include <algorithm>
#include <map>

#include "FuzzEnvironment.h"
#include "FuzzSupport.h"
#include "core/UpdateSignature.h"
#include "core/VersionCheck.h"
#include "core/VersionFile.h"

using namespace rideze;
using namespace rideze::fuzz;

namespace {

const QString kFetched = QStringLiteral("/fuzz/temp_version.ini");
const QString kUserCopy = QStringLiteral("/fuzz/version.ini");
const QString kUpdateList = QStringLiteral("/fuzz/update.ini");
// The check's buffers.
constexpr int kValueBufferChars = 4096;
constexpr int kSectionBufferChars = 4096;
constexpr int kUrlSectionBufferChars = 32767;

// The signature check on any bytes: the first byte says how much of the rest is the detached
// signature (so wrong lengths come too), the remainder is the file. Nothing the fuzzer makes
// may pass for a file the deployment's key signed.
void CheckSignatureOf(const QByteArray& input) {
    if (input.isEmpty()) {
        FUZZ_CHECK(CheckSignature(input, QByteArray()) == SignatureCheck::kMissing);
        return;
    }
    const qsizetype length =
        std::min<qsizetype>(static_cast<unsigned char>(input[0]), input.size() - 1);
    const QByteArray signature = input.mid(1, length);
    const QByteArray file = input.mid(1 + length);
    const SignatureCheck check = CheckSignature(file, signature);
    FUZZ_CHECK(check != SignatureCheck::kValid);
    FUZZ_CHECK(signature.size() == 64 || check != SignatureCheck::kMismatch);
}

bool EncodableChar(QChar c) {
    const char16_t u = c.unicode();
    return u > 0x20 && u < 0x7F && u != u'"' && u != u'\'' && u != u';' && u != u'=';
}

void CheckAddress(const QString& raw) {
    const QString decoded = DecodeUrlValue(raw);
    const QString encoded = EncodeUrlValue(decoded);
    for (const QChar c : encoded) {
        FUZZ_CHECK(EncodableChar(c));
    }
    FUZZ_CHECK(DecodeUrlValue(encoded) == decoded);
    if (IsUsableAddress(decoded)) {
        for (const QChar c : decoded) {
            FUZZ_CHECK(!c.isSpace() && c.unicode() >= 0x20 && c != QChar::ReplacementCharacter);
        }
    }
    for (const QString& address : SplitAddressList(decoded)) {
        FUZZ_CHECK(!address.isEmpty() && !address.contains(u';'));
    }
}

QStringList SectionLines(const QString& path, const QString& section, int bufferChars) {
    int count = 0;
    const QString block = platform::profile().ReadSection(section, bufferChars, count, path);
    return block.left(count).split(QChar(u'\0'), Qt::SkipEmptyParts);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    Environment::Get();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const QByteArray file = Bytes(data, size);
    CheckSignatureOf(file);
    FakeProfile& profile = Environment::Get().profile();
    profile.SetFile(kFetched, file);

    for (const char* key : {"versionURL", "downloadURL", "loginURL"}) {
        QString raw;
        profile.ReadString(QStringLiteral("URL"), QLatin1String(key), QStringLiteral("not found"),
                           raw, kValueBufferChars, kFetched);
        CheckAddress(raw);
    }

    // The fetched [URL] section into the user's copy: when written, it reads back the same.
    const QStringList urlLines =
        SectionLines(kFetched, QStringLiteral("URL"), kUrlSectionBufferChars);
    profile.SetFile(kUserCopy, QByteArrayLiteral("[URL]\nloginURL=kept\n[Other]\nx=1\n"));
    if (!urlLines.isEmpty() && profile.WriteSection(QStringLiteral("URL"), urlLines, kUserCopy)) {
        FUZZ_CHECK(SectionLines(kUserCopy, QStringLiteral("URL"), kUrlSectionBufferChars) ==
                   urlLines);
        QString other;
        profile.ReadString(QStringLiteral("Other"), QStringLiteral("x"), QString(), other, 16,
                           kUserCopy);
        FUZZ_CHECK(other == QLatin1String("1"));
    }

    // [UPDATE]: the names that may name a file, and the work list made of them.
    int count = 0;
    const QString block =
        profile.ReadSection(QStringLiteral("UPDATE"), kSectionBufferChars, count, kFetched);
    const std::map<QString, QString> versions = ParseVersionSection(block, count);
    std::map<QString, QString> accepted;
    QStringList work;
    for (const auto& [name, version] : versions) {
        FUZZ_CHECK(!name.isEmpty() && !name.contains(QChar(u'\0')));
        if (!IsSafeFileName(name) || !IsSafeVersion(version)) {
            continue;
        }
        const QString installed = InstalledFileName(name);
        FUZZ_CHECK(!installed.contains(u'/') && installed != QLatin1String("..") &&
                   installed != QLatin1String("."));
        accepted.emplace(name, version);
        work.append(name + u'=' + version);
    }
    profile.SetFile(kUpdateList, QByteArray());
    FUZZ_CHECK(profile.WriteSection(QStringLiteral("UPDATE"), work, kUpdateList));
    const QStringList written = SectionLines(kUpdateList, QStringLiteral("UPDATE"), 1 << 20);
    FUZZ_CHECK(ParseVersionSection(written.join(QChar(u'\0')) + QChar(u'\0'),
                                   static_cast<int>(written.join(QChar(u'\0')).size() + 1)) ==
               accepted);
    return 0;
}
