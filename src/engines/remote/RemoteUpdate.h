#pragma once

#include <QDBusConnection>
#include <QString>
#include <vector>

#include "core/UpdateInstall.h"

namespace rideze {

// Has the root service install an update into `appDir` (ending in "/"), the application
// directory of the caller, which is the service's own in an installation; the contract of
// InstallIntoApplicationDirectory, which the service checks again (`signature` is the version
// file's detached signature). The files go by descriptor. Waits for the answer, which
// may take an administrator's password first (polkit). An empty text on success, else why
// not: the service cannot be reached, it serves another directory, it refused, or the install
// failed (nothing changed then).
QString InstallUpdateThroughService(QDBusConnection bus, const QString& appDir,
                                    const std::vector<UpdateFile>& files, int versionFd,
                                    const QByteArray& signature);

}  // namespace rideze
