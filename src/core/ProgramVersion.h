#pragma once

#include <QByteArray>
#include <QString>
#include <optional>

namespace rideze {

// The version of the client's programs: the project's version in the build (CMake's project
// version, the one place it is set).
QString ProgramVersion();

// The line "<program> <version>" when the command line (`argc`, `argv` as main got them) is
// "--version" alone, nullopt otherwise. Asked before anything starts: it needs no application
// object, display or bus.
std::optional<QByteArray> VersionRequested(int argc, char** argv, const char* program);

}  // namespace rideze
