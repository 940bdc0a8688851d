/*
 * Checks and makes detached Ed25519 signatures with OpenSSL, computes SHA-256 digests and parses
 * the sections of a version file. CheckSignature builds a key from raw public key bytes and
 * verifies in one shot, while SignDetached and PublicKeyOfPrivatePem read a PEM private key
 * through ReadPrivatePem, which drops any key that is not Ed25519. Sha256 wraps one digest context
 * whose ok_ flag stays false after any failure or after Hex has finished it, so Hex then yields an
 * empty text. Every section parser goes through SectionLines, and the [SHA256], [SIZE] and
 * [UPDATE] parsers refuse the whole file over one bad line. OpenSSL's error queue is cleared after
 * the calls that can fill it.
 */
#include "core/UpdateSignature.h"

#include <algorithm>
#include <vector>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <unistd.h>

#include <QFile>
#include <QStringList>
#include <cerrno>

#include "UpdateKey.h"
#include "core/VersionCheck.h"

namespace rideze {

namespace {

// Deleters so that each unique_ptr frees its OpenSSL object on every return path, including the
// early failures.
struct PkeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct MdCtxFree {
    void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};
struct BioFree {
    void operator()(BIO* bio) const { BIO_free(bio); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;

// The pointer goes into `data` itself and is valid only while that array lives unchanged.
const auto* Bytes(const QByteArray& data) {
    return reinterpret_cast<const unsigned char*>(data.constData());
}

Pkey ReadPrivatePem(const QByteArray& pem) {
    const std::unique_ptr<BIO, BioFree> bio(
        BIO_new_mem_buf(pem.constData(), static_cast<int>(pem.size())));
    if (!bio) {
        return {};
    }
    Pkey key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
    // A failed parse leaves entries in the thread's OpenSSL error queue; clearing them keeps them
    // from showing up with a later, unrelated call.
    ERR_clear_error();
    // A key of any other type is dropped, so signing and key extraction work only with Ed25519 and
    // return empty otherwise.
    if (key && EVP_PKEY_get_id(key.get()) != EVP_PKEY_ED25519) {
        key.reset();
    }
    return key;
}

}  // namespace

QByteArray DeploymentUpdateKey() {
    // Decoded once, on the first call; each later call returns the same bytes.
    static const QByteArray key = QByteArray::fromBase64(deployment::kUpdatePublicKeyBase64);
    return key;
}

SignatureCheck CheckSignature(const QByteArray& data, const QByteArray& signature,
                              const QByteArray& publicKey) {
    // The order decides the verdict: an empty signature is kMissing rather than kMalformed, and a
    // signature of the wrong size is reported before the key is looked at.
    if (signature.isEmpty()) {
        return SignatureCheck::kMissing;
    }
    if (signature.size() != kUpdateSignatureBytes) {
        return SignatureCheck::kMalformed;
    }
    if (publicKey.size() != kUpdateKeyBytes) {
        return SignatureCheck::kBadKey;
    }
    // The key is taken as raw public key bytes, not DER or PEM.
    const Pkey key(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, Bytes(publicKey),
                                               static_cast<size_t>(publicKey.size())));
    if (!key) {
        ERR_clear_error();
        return SignatureCheck::kBadKey;
    }
    const MdCtx ctx(EVP_MD_CTX_new());
    // Ed25519 signs the message itself: one-shot, no digest of our choosing.
    const bool valid =
        ctx && EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) == 1 &&
        EVP_DigestVerify(ctx.get(), Bytes(signature), static_cast<size_t>(signature.size()),
                         Bytes(data), static_cast<size_t>(data.size())) == 1;
    ERR_clear_error();
    return valid ? SignatureCheck::kValid : SignatureCheck::kMismatch;
}

SignatureCheck CheckSignature(const QByteArray& data, const QByteArray& signature) {
    return CheckSignature(data, signature, DeploymentUpdateKey());
}

QString SignatureCheckText(SignatureCheck check) {
    switch (check) {
        case SignatureCheck::kValid:
            return QStringLiteral("valid");
        case SignatureCheck::kMissing:
            return QStringLiteral("missing");
        case SignatureCheck::kMalformed:
            return QStringLiteral("malformed (not 64 bytes)");
        case SignatureCheck::kBadKey:
            return QStringLiteral("cannot be checked: the public key is unusable");
        case SignatureCheck::kMismatch:
            return QStringLiteral("does not match the file and the deployment's key");
    }
    // Reached only for a value outside the enumeration.
    return {};
}

QByteArray SignDetached(const QByteArray& privateKeyPem, const QByteArray& data, QString* why) {
    const Pkey key = ReadPrivatePem(privateKeyPem);
    if (!key) {
        if (why) {
            *why = QStringLiteral("not an Ed25519 private key in PEM form");
        }
        return {};
    }
    const MdCtx ctx(EVP_MD_CTX_new());
    QByteArray signature(kUpdateSignatureBytes, '\0');
    // The length goes in as the buffer's size and comes back as what was written; any length other
    // than kUpdateSignatureBytes fails the signing.
    size_t length = static_cast<size_t>(signature.size());
    const bool ok = ctx &&
                    EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) == 1 &&
                    EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(signature.data()),
                                   &length, Bytes(data), static_cast<size_t>(data.size())) == 1 &&
                    length == static_cast<size_t>(kUpdateSignatureBytes);
    ERR_clear_error();
    if (!ok) {
        if (why) {
            *why = QStringLiteral("signing failed");
        }
        return {};
    }
    return signature;
}

QByteArray PublicKeyOfPrivatePem(const QByteArray& privateKeyPem) {
    const Pkey key = ReadPrivatePem(privateKeyPem);
    QByteArray raw(kUpdateKeyBytes, '\0');
    // The same in-and-out length: a key whose raw form is not kUpdateKeyBytes long yields an empty
    // result.
    size_t length = static_cast<size_t>(raw.size());
    if (!key ||
        EVP_PKEY_get_raw_public_key(key.get(), reinterpret_cast<unsigned char*>(raw.data()),
                                    &length) != 1 ||
        length != static_cast<size_t>(kUpdateKeyBytes)) {
        ERR_clear_error();
        return {};
    }
    return raw;
}

QString SignatureAddress(const QString& address) {
    // The path ends at the first "?" or "#" after the scheme's "//".
    const qsizetype scheme = address.indexOf(QLatin1String("://"));
    qsizetype end = address.size();
    for (qsizetype i = scheme < 0 ? 0 : scheme + 3; i < address.size(); ++i) {
        if (address[i] == u'?' || address[i] == u'#') {
            end = i;
            break;
        }
    }
    return address.left(end) + QStringLiteral(".sig") + address.mid(end);
}

struct Sha256::Context {
    // If allocation fails the pointer is null and the constructor leaves ok_ false.
    MdCtx ctx{EVP_MD_CTX_new()};
};

Sha256::Sha256() : context_(std::make_unique<Context>()) {
    ok_ = context_->ctx && EVP_DigestInit_ex(context_->ctx.get(), EVP_sha256(), nullptr) == 1;
}

Sha256::~Sha256() = default;

void Sha256::Add(const void* data, std::size_t size) {
    // Once ok_ is false, later data is skipped instead of passed to OpenSSL, so a failed update
    // cannot yield a digest of part of the data.
    ok_ = ok_ && EVP_DigestUpdate(context_->ctx.get(), data, size) == 1;
}

QString Sha256::Hex() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    ok_ = ok_ && EVP_DigestFinal_ex(context_->ctx.get(), digest, &length) == 1;
    if (!ok_) {
        ERR_clear_error();
        return {};
    }
    // The finalized context cannot be used again: a second Hex or any further Add leads to an
    // empty text.
    ok_ = false;  // finished
    // toHex writes lowercase, 64 characters for a SHA-256; ParseSha256Section lowercases listed
    // digests, so the two compare as plain strings.
    return QString::fromLatin1(
        QByteArray(reinterpret_cast<const char*>(digest), static_cast<qsizetype>(length)).toHex());
}

QString Sha256Hex(const QByteArray& data) {
    Sha256 sha;
    sha.Add(data.constData(), static_cast<std::size_t>(data.size()));
    return sha.Hex();
}

// Reads with pread from offset 0, so the descriptor's own offset neither matters nor moves; there
// is no size limit, and reading stops only at end of file or on an error.
std::optional<QString> Sha256HexOfFd(int fd) {
    Sha256 sha;
    char buffer[65536];
    off_t offset = 0;
    for (;;) {
        const ssize_t n = ::pread(fd, buffer, sizeof buffer, offset);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            return std::nullopt;
        }
        if (n == 0) {
            break;
        }
        sha.Add(buffer, static_cast<std::size_t>(n));
        offset += n;
    }
    QString hex = sha.Hex();
    // A digest failure is reported like a read error, as nullopt, never as an empty string.
    return hex.isEmpty() ? std::nullopt : std::optional<QString>(std::move(hex));
}

std::optional<QString> Sha256HexOfFile(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        return std::nullopt;
    }
    // The handle is valid only while `file` is open; `file` closes it on return, after the
    // hashing.
    return Sha256HexOfFd(file.handle());
}

bool IsSha256Hex(const QString& text) {
    if (text.size() != 64) {
        return false;
    }
    for (const QChar c : text) {
        // Both cases pass; callers that compare digests rely on ParseSha256Section lowercasing.
        if (!((c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f') || (c >= u'A' && c <= u'F'))) {
            return false;
        }
    }
    return true;
}

namespace {

// The lines of every [section] block of a version file, trimmed, empty ones skipped, as name
// and value (a line without "=" is a name with no value, flagged by `hasValue`).
struct SectionLine {
    QString name;
    QString value;
    bool hasValue = false;
};

std::vector<SectionLine> SectionLines(const QByteArray& versionFile, QLatin1String section) {
    QByteArray text = versionFile;
    // A leading UTF-8 byte order mark would otherwise stick to the first line and hide a header
    // there.
    if (text.startsWith("\xEF\xBB\xBF")) {
        text.remove(0, 3);
    }
    std::vector<SectionLine> lines;
    bool inSection = false;
    for (const QByteArray& rawLine : text.split('\n')) {
        const QString line = QString::fromUtf8(rawLine).trimmed();  // also drops a CR
        if (line.startsWith(u'[')) {
            const qsizetype close = line.indexOf(u']');
            // Header names are trimmed and compared regardless of case, so "[ sha256 ]" opens the
            // SHA256 section; "[]", a header with no "]" and any other header close it. Lines
            // before the first header are skipped, and every block with the name adds its lines.
            inSection = close > 0 &&
                        line.mid(1, close - 1).trimmed().compare(section, Qt::CaseInsensitive) == 0;
            continue;
        }
        if (!inSection || line.isEmpty()) {
            continue;
        }
        const qsizetype eq = line.indexOf(u'=');
        // The split is at the first "=": "a = b=c" gives name "a" and value "b=c".
        lines.push_back({eq < 0 ? line : line.left(eq).trimmed(),
                         eq < 0 ? QString() : line.mid(eq + 1).trimmed(), eq >= 0});
    }
    return lines;
}

// A decimal number of digits only, in [low, high].
std::optional<qint64> DecimalIn(const QString& text, qint64 low, qint64 high) {
    // At most 18 digits keeps toLongLong below the qint64 maximum, so it cannot overflow; leading
    // zeros pass, while a sign or inner spaces do not.
    if (text.isEmpty() || text.size() > 18 ||
        !std::all_of(text.begin(), text.end(), [](QChar c) { return c >= u'0' && c <= u'9'; })) {
        return std::nullopt;
    }
    const qint64 value = text.toLongLong();
    if (value < low || value > high) {
        return std::nullopt;
    }
    return value;
}

}  // namespace

std::optional<std::map<QString, QString>> ParseSha256Section(const QByteArray& versionFile,
                                                             QString* why) {
    const auto fail = [why](const QString& text) {
        if (why) {
            *why = text;
        }
        return std::nullopt;
    };
    std::map<QString, QString> digests;
    for (const SectionLine& line : SectionLines(versionFile, QLatin1String("SHA256"))) {
        if (!IsSafeFileName(line.name)) {
            return fail(QStringLiteral("[SHA256] names something else than a plain file name"));
        }
        if (!IsSha256Hex(line.value)) {
            return fail(QStringLiteral("[SHA256] holds no SHA-256 for ") + line.name);
        }
        // emplace keeps the first line for a name; a later digest for the same name is ignored,
        // not refused.
        digests.emplace(line.name, line.value.toLower());
    }
    return digests;
}

std::optional<std::map<QString, qint64>> ParseSizeSection(const QByteArray& versionFile,
                                                          QString* why) {
    std::map<QString, qint64> sizes;
    for (const SectionLine& line : SectionLines(versionFile, QLatin1String("SIZE"))) {
        // A size of 0 is accepted; as with digests, the first line for a name wins.
        const std::optional<qint64> size = DecimalIn(line.value, 0, kMaxUpdateFileBytes);
        if (!IsSafeFileName(line.name) || !size) {
            if (why) {
                *why = QStringLiteral("[SIZE] holds a line that is no plain file name and size");
            }
            return std::nullopt;
        }
        sizes.emplace(line.name, *size);
    }
    return sizes;
}

std::optional<std::map<QString, QString>> ParseUpdateList(const QByteArray& versionFile,
                                                          QString* why) {
    std::map<QString, QString> versions;
    for (const SectionLine& line : SectionLines(versionFile, QLatin1String("UPDATE"))) {
        if (!IsSafeFileName(line.name) || !IsSafeVersion(line.value)) {
            if (why) {
                *why = QStringLiteral("[UPDATE] holds a line that is no file name and version");
            }
            return std::nullopt;
        }
        versions.emplace(line.name, line.value);
    }
    return versions;
}

// Lines of [RELEASE] other than "serial" (any case) are ignored. With no serial line the result is
// nullopt; so too with two serial lines or one outside [1, kMaxReleaseSerial], e.g. "serial=0".
std::optional<qint64> ParseReleaseSerial(const QByteArray& versionFile) {
    std::optional<qint64> serial;
    for (const SectionLine& line : SectionLines(versionFile, QLatin1String("RELEASE"))) {
        if (line.name.compare(QLatin1String("serial"), Qt::CaseInsensitive) != 0) {
            continue;
        }
        if (serial) {
            return std::nullopt;  // two serials: neither counts
        }
        serial = DecimalIn(line.value, 1, kMaxReleaseSerial);
        if (!serial) {
            return std::nullopt;
        }
    }
    return serial;
}

}  // namespace rideze
