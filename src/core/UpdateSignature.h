#pragma once

#include <QByteArray>
#include <QString>
#include <cstddef>
#include <map>
#include <memory>
#include <optional>

// The authenticity of an update. The service signs the exact bytes of the version file it
// serves with its Ed25519 key (a detached signature of 64 raw bytes, served beside the file
// as "<address>.sig") and lists the SHA-256 of every file it offers in the version file's
// section [SHA256] ("name=64 hex digits"). The client reads nothing of a version file whose
// signature does not verify against the deployment's public key, and nothing is installed
// whose digest is not the one listed. The cryptography is OpenSSL's.

namespace rideze {

inline constexpr int kUpdateKeyBytes = 32;
inline constexpr int kUpdateSignatureBytes = 64;
// The largest version file the signature is checked on (it is read whole).
inline constexpr qint64 kMaxVersionFileBytes = 1024 * 1024;

// The deployment's public key (32 raw bytes), set when the client is built.
QByteArray DeploymentUpdateKey();

enum class SignatureCheck {
    kValid,
    kMissing,    // no signature at all
    kMalformed,  // not 64 bytes
    kBadKey,     // the public key is not 32 bytes or not usable
    kMismatch,   // the signature is not of these bytes with this key
};

// Checks the detached Ed25519 `signature` of `data` against the raw `publicKey`.
SignatureCheck CheckSignature(const QByteArray& data, const QByteArray& signature,
                              const QByteArray& publicKey);
// The same against DeploymentUpdateKey().
SignatureCheck CheckSignature(const QByteArray& data, const QByteArray& signature);
// A few words for a log line: "missing", "malformed", "does not match", ...
QString SignatureCheckText(SignatureCheck check);

// The detached signature of `data` with an Ed25519 private key in PEM form (text before the
// PEM block is allowed). Empty, with `why`, when the key is not such a key.
QByteArray SignDetached(const QByteArray& privateKeyPem, const QByteArray& data,
                        QString* why = nullptr);
// The raw public key of an Ed25519 private key in PEM form; empty when unusable.
QByteArray PublicKeyOfPrivatePem(const QByteArray& privateKeyPem);

// Where the signature of the file at `address` is: ".sig" added to the path, before any
// query or fragment ("h/v.php?x=1" -> "h/v.php.sig?x=1").
QString SignatureAddress(const QString& address);

// SHA-256 in steps, for data that is read in pieces.
class Sha256 {
public:
    Sha256();
    ~Sha256();
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;

    void Add(const void* data, std::size_t size);
    // The digest of everything added, as 64 lower-case hex digits; empty when the library
    // failed. Ends the digest: add nothing after it.
    QString Hex();

private:
    struct Context;
    std::unique_ptr<Context> context_;
    bool ok_ = true;
};

// Lower-case hex SHA-256 of bytes, of a file (by path) or of what a descriptor reads from its
// start (pread: its own offset is left alone). nullopt when the file cannot be read.
QString Sha256Hex(const QByteArray& data);
std::optional<QString> Sha256HexOfFile(const QString& path);
std::optional<QString> Sha256HexOfFd(int fd);

// Whether `text` is 64 hex digits.
bool IsSha256Hex(const QString& text);

// The digests of a version file's [SHA256] section (section name in any case, blanks around
// names and values trimmed, the first of two equal names wins), digests in lower case. No
// section gives an empty map. nullopt, with `why`, when a line names no safe file name
// (IsSafeFileName) or holds no digest: a signed file is taken whole or not at all.
std::optional<std::map<QString, QString>> ParseSha256Section(const QByteArray& versionFile,
                                                             QString* why = nullptr);

// The largest file an update may carry, and the largest release serial.
inline constexpr qint64 kMaxUpdateFileBytes = 256LL * 1024 * 1024;
inline constexpr qint64 kMaxReleaseSerial = 9007199254740991LL;  // 2^53 - 1

// The sizes of a version file's [SIZE] section ("name=bytes", decimal, at most
// kMaxUpdateFileBytes), parsed as ParseSha256Section; nullopt, with `why`, for a bad line.
std::optional<std::map<QString, qint64>> ParseSizeSection(const QByteArray& versionFile,
                                                          QString* why = nullptr);
// The release's files and versions, its [UPDATE] section, parsed the same way (names as
// IsSafeFileName, versions as IsSafeVersion).
std::optional<std::map<QString, QString>> ParseUpdateList(const QByteArray& versionFile,
                                                          QString* why = nullptr);
// The release's serial number, [RELEASE] "serial" (decimal, 1 to kMaxReleaseSerial): it only
// grows from one release to the next. nullopt when there is none, it is malformed, or it is
// given twice.
std::optional<qint64> ParseReleaseSerial(const QByteArray& versionFile);

}  // namespace rideze
