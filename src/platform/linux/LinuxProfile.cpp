#include "platform/linux/LinuxProfile.h"

#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

namespace rideze {

namespace {
constexpr qint64 kMaxProfileBytes = 16 * 1024 * 1024;
}

DocumentProfile::LoadStatus LinuxProfile::Load(const QString& path, QByteArray& bytes) {
    bytes.clear();
    const QFileInfo info(path);
    if (!info.exists()) {
        return LoadStatus::Missing;
    }
    if (!info.isFile() || info.size() > kMaxProfileBytes) {
        return LoadStatus::Failed;
    }
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) {
        return LoadStatus::Failed;
    }
    bytes = f.read(kMaxProfileBytes + 1);
    if (bytes.size() > kMaxProfileBytes || f.error() != QFileDevice::NoError) {
        bytes.clear();
        return LoadStatus::Failed;
    }
    return LoadStatus::Ok;
}

bool LinuxProfile::Store(const QString& path, const QByteArray& bytes) {
    QSaveFile f(path);
    if (!f.open(QIODevice::WriteOnly)) {
        return false;
    }
    // The write is buffered, and commit() does not see a flush that fails (a full disk): it
    // would rename an empty file over the old one. The flush is checked here.
    if (f.write(bytes) != bytes.size() || !f.flush()) {
        f.cancelWriting();
        return false;
    }
    return f.commit();
}

}  // namespace rideze
