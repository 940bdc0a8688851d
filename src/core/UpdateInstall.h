#pragma once

#include <QByteArray>
#include <QString>
#include <functional>
#include <optional>
#include <vector>

namespace rideze {

// Whether `name` may name a file an update puts into the application directory: a plain name
// directly inside it. Refused: empty names, ".", any "/" or "..", control characters and
// names longer than a file name may be.
bool IsPlainFileName(const QString& name);

// The most files one update installs: a message on the system bus carries at most 16 file
// descriptors, and the version file takes one of them.
inline constexpr int kMaxUpdateFiles = 15;

// The permission bits the new `name` of the application directory `appDir` (ending in "/")
// gets: the old file's (through a link: its target's), 0644 for a new file, and always
// executable for the client and the updater. nullopt with `why` when `name` exists there as
// something else than a file or a link to one, or cannot be looked at.
std::optional<unsigned> InstalledMode(const QString& appDir, const QString& name, QString& why);

// One file of an update: its name in the application directory and a descriptor open for
// reading its new content (read from its start whatever its offset; the caller closes it).
struct UpdateFile {
    QString name;
    int fd = -1;
};

// Puts `files` into `appDir` (ending in "/") and the content of `versionFd` as
// config/version.ini, all or nothing: copies of every new file and of the version file go
// beside their targets first, with their final permission bits (InstalledMode; 0644 or the
// old bits for version.ini) and on the disk; then each copy is renamed over its target, the
// version file last, so a crash in between leaves the old version.ini and the next check
// fetches the files again. When a step fails every old file is put back and no copy stays
// behind. Links among the targets are replaced, never written through.
//
// Nothing of the caller is trusted: the version file is read once, and its bytes must carry
// `signature` (detached Ed25519, UpdateSignature.h) by the deployment's key; those bytes are
// what is installed. Names go by the service's names (InstalledFileName). The signed file
// says which release it is ([RELEASE] serial), which files it has ([UPDATE]), their SHA-256
// ([SHA256]) and sizes ([SIZE]):
// - the release must be newer than the installed config/version.ini's and than the one
//   recorded in `releaseFloor` (a file of the caller's, empty: none), which a successful
//   install raises to it, so no older release comes back;
// - each offered file must be one of the release's, its descriptor of the listed size before
//   a byte is read, and the bytes copied (exactly that many, within a minute) must have the
//   listed digest;
// - each file of the release that is not offered must already be installed as it lists it,
//   so that releases never mix.
//
// Refuses, changing nothing: a name that is not a plain file name or that comes twice, more
// than kMaxUpdateFiles files, a descriptor that is not of a regular file or lies on a pseudo,
// FUSE or network file system, a version file without a valid signature, anything the rules
// above refuse. The reasons name files, never their digests. Returns an empty text on
// success, else why it failed. `log`, when given, hears of an old file that could not be put
// back (and where it is kept).
QString InstallIntoApplicationDirectory(const QString& appDir, const std::vector<UpdateFile>& files,
                                        int versionFd, const QByteArray& signature,
                                        const std::function<void(const QString&)>& log = {},
                                        const QString& releaseFloor = {});

}  // namespace rideze
