#pragma once

#include <QString>
#include <functional>

namespace rideze::test {

// Runs `body` in a child process with a mount namespace of its own in which `folder` is
// read-only and only `file` inside it stays writable, as the root service's sandbox leaves
// /etc around the hosts file and resolv.conf. Root needs no permission bits, so only a
// read-only mount shows whether code writes beside such a file. Returns body's answer; false
// when the namespace could not be made (the failure is reported to GoogleTest). Nothing of the
// namespace outlives the child.
bool InReadOnlyFolder(const QString& folder, const QString& file,
                      const std::function<bool()>& body);

}  // namespace rideze::test
