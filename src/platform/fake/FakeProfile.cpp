/*
 * Backs DocumentProfile's Load and Store with a hash from path to bytes under one mutex. Tests
 * seed files with SetFile and read them back with File.
 */
#include "platform/fake/FakeProfile.h"

namespace rideze {

void FakeProfile::SetFile(const QString& path, const QByteArray& bytes) {
    std::lock_guard lock(mutex_);
    files_.insert(path, bytes);
}

std::optional<QByteArray> FakeProfile::File(const QString& path) const {
    std::lock_guard lock(mutex_);
    const auto it = files_.constFind(path);
    if (it == files_.constEnd()) {
        return std::nullopt;
    }
    return *it;
}

DocumentProfile::LoadStatus FakeProfile::Load(const QString& path, QByteArray& bytes) {
    std::lock_guard lock(mutex_);
    // A path marked unreadable fails even when its bytes are held, so this check comes before the
    // lookup.
    if (unreadable_.contains(path)) {
        return LoadStatus::Failed;
    }
    const auto it = files_.constFind(path);
    if (it == files_.constEnd()) {
        return LoadStatus::Missing;
    }
    bytes = *it;
    return LoadStatus::Ok;
}

bool FakeProfile::Store(const QString& path, const QByteArray& bytes) {
    std::lock_guard lock(mutex_);
    if (unwritable_.contains(path)) {
        return false;
    }
    files_.insert(path, bytes);
    // Only successful stores count; a refused write changes neither the file nor the count.
    ++writes_;
    return true;
}

}  // namespace rideze
