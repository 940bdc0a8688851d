#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

namespace rideze {

// The programs the settings window starts around the tunnel or alone through it.

// Whether `program` may be started so: a command name looked up in PATH ("firefox") or an
// absolute path ("/opt/app/bin/app"), of names made of letters, digits and "._+-" (none "."
// or "..", none starting with "-"), at most 255 bytes. Arguments are not taken.
bool IsProgramToRoute(const QString& program);

inline constexpr qsizetype kMaxAppPrograms = 12;

// The setting "app_programs": programs joined by ",". What fails the check or comes twice is
// left out, and so is what comes after the first kMaxAppPrograms.
QStringList ParseAppPrograms(const QByteArray& stored);
QByteArray FormatAppPrograms(const QStringList& programs);

// The command line that starts `program` with its traffic around the tunnel (or, `through`,
// alone through it): rideze-cli's run command, `cli` being its path.
QStringList RouteProgramCommand(const QString& cli, const QString& program, bool through);

}  // namespace rideze
