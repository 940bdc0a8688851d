/*
 * Holds registry keys as a hash from normalised key path to a hash of lower-cased value names, so
 * key paths match as NormaliseRegistryKey makes them and value names match without regard to case.
 * Test helpers and overrides share one mutex; broken_ fails every override, and failWrites_ fails
 * only SetValue and DeleteValue.
 */
#include "platform/fake/FakeRegistry.h"

namespace rideze {

void FakeRegistry::CreateKey(const QString& key) {
    std::lock_guard lock(mutex_);
    // operator[] inserts an empty value table when the key is absent and leaves an existing one
    // untouched.
    keys_[NormaliseRegistryKey(key)];
}

std::optional<RegValue> FakeRegistry::Value(const QString& key, const QString& name) const {
    std::lock_guard lock(mutex_);
    const auto k = keys_.constFind(NormaliseRegistryKey(key));
    if (k == keys_.constEnd() || !k->contains(name.toLower())) {
        return std::nullopt;
    }
    return k->value(name.toLower());
}

RegStatus FakeRegistry::OpenKey(const QString& key, bool create) {
    std::lock_guard lock(mutex_);
    if (broken_) {
        return RegStatus::Failed;
    }
    const QString id = NormaliseRegistryKey(key);
    if (keys_.contains(id)) {
        return RegStatus::Ok;
    }
    if (!create) {
        return RegStatus::NotFound;
    }
    // Creating a key adds only an empty value table; values still need SetValue.
    keys_[id];
    return RegStatus::Ok;
}

RegStatus FakeRegistry::QueryValue(const QString& key, const QString& name, RegValue& out) {
    std::lock_guard lock(mutex_);
    if (broken_) {
        return RegStatus::Failed;
    }
    const auto k = keys_.constFind(NormaliseRegistryKey(key));
    if (k == keys_.constEnd() || !k->contains(name.toLower())) {
        return RegStatus::NotFound;
    }
    out = k->value(name.toLower());
    return RegStatus::Ok;
}

RegStatus FakeRegistry::SetValue(const QString& key, const QString& name, const RegValue& value) {
    std::lock_guard lock(mutex_);
    if (broken_ || failWrites_) {
        return RegStatus::Failed;
    }
    const auto k = keys_.find(NormaliseRegistryKey(key));
    // SetValue never creates a key: a write under a missing key reports NotFound.
    if (k == keys_.end()) {
        return RegStatus::NotFound;
    }
    k->insert(name.toLower(), value);
    return RegStatus::Ok;
}

RegStatus FakeRegistry::DeleteValue(const QString& key, const QString& name) {
    std::lock_guard lock(mutex_);
    if (broken_ || failWrites_) {
        return RegStatus::Failed;
    }
    const auto k = keys_.find(NormaliseRegistryKey(key));
    // remove returns how many entries went, so zero means the name was not there.
    if (k == keys_.end() || k->remove(name.toLower()) == 0) {
        return RegStatus::NotFound;
    }
    return RegStatus::Ok;
}

}  // namespace rideze
