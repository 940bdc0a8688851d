/*
 * Gives the program version from the build macro RIDEZE_PROGRAM_VERSION, and the reply line for a
 * lone "--version" argument.
 */
#include "core/ProgramVersion.h"

#include <cstring>

namespace rideze {

QString ProgramVersion() {
    return QStringLiteral(RIDEZE_PROGRAM_VERSION);
}

std::optional<QByteArray> VersionRequested(int argc, char** argv, const char* program) {
    if (argc != 2 || argv == nullptr || argv[1] == nullptr ||
        std::strcmp(argv[1], "--version") != 0) {
        return std::nullopt;
    }
    return QByteArray(program) + ' ' + QByteArray(RIDEZE_PROGRAM_VERSION) + '\n';
}

}  // namespace rideze
