#pragma once

#include <QString>
#include <functional>

#include "CliArgs.h"

namespace rideze::cli {

// The control group of this process as /proc/self/cgroup names it in the unified hierarchy
// ("0::/a/b"), without the leading '/'; empty when there is none or it is the root.
QString OwnCgroupFrom(const QByteArray& procCgroup);

// `run`: without --in-group, starts itself again as the program of a transient scope of the
// user's systemd (systemd-run --user --scope), which is a control group of the user's own;
// with it, asks the root service to route this process's group the way asked for and then
// becomes the program. Returns only when it could not: the exit code, why on `err`.
int RunInGroup(const Arguments& arguments, const std::function<void(const QString&)>& err);

}  // namespace rideze::cli
