/*
 * Stores each message box text in order under a lock; shown returns a copy.
 */
#include "platform/fake/FakeMisc.h"

namespace rideze {

void FakeMessageBox::Show(const QString& text) {
    std::lock_guard lock(mutex_);
    shown_.append(text);
}

QStringList FakeMessageBox::shown() const {
    std::lock_guard lock(mutex_);
    return shown_;
}

}  // namespace rideze
