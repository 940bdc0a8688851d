/*
 * Maps the Windows service names that dial-up tunnels ask for onto checks of local files: a
 * service counts as running when the programs or devices it stands for are present, and starting
 * it only re-checks them. KindOf picks the kind, Usable tests the paths in paths_, and refusals go
 * to log_.
 */
#include <cstdio>
#include <utility>

#include "platform/linux/LinuxFiles.h"
#include "platform/linux/LinuxServices.h"

namespace rideze {

namespace {

void LogToStderr(const QString& line) {
    std::fprintf(stderr, "%s\n", line.toLocal8Bit().constData());
}

}  // namespace

LinuxServiceControl::LinuxServiceControl() : LinuxServiceControl(Paths{}) {}

LinuxServiceControl::LinuxServiceControl(Paths paths, Log log)
    : paths_(std::move(paths)), log_(log ? std::move(log) : Log(LogToStderr)) {}

// The match ignores case: "ikeext" gives IpsecKeying, and any name not in the table gives None.
LinuxServiceControl::Kind LinuxServiceControl::KindOf(const QString& name) {
    static const struct {
        const char* windows;
        Kind kind;
    } kKinds[] = {
        {"RasAuto", Kind::DialupBackEnd}, {"Netman", Kind::DialupBackEnd},
        {"TapiSrv", Kind::Line},          {"PolicyAgent", Kind::IpsecKeying},
        {"IKEEXT", Kind::IpsecKeying},
    };
    for (const auto& k : kKinds) {
        if (name.compare(QLatin1String(k.windows), Qt::CaseInsensitive) == 0) {
            return k.kind;
        }
    }
    return Kind::None;
}

bool LinuxServiceControl::Usable(Kind kind, QString& missing) const {
    // Both checks run for every kind, even for a kind that reads only one of them.
    const bool pppd = IsExecutableFile(paths_.pppd);
    const bool ipsec = IsExecutableFile(paths_.charon) && IsExecutableFile(paths_.swanctl);
    switch (kind) {
        case Kind::DialupBackEnd:
            // missing is filled even when the check succeeds; it only matters when false is
            // returned.
            missing = paths_.pppd + QStringLiteral(", or ") + paths_.charon +
                      QStringLiteral(" and ") + paths_.swanctl;
            return pppd || ipsec;
        case Kind::Line:
            missing = paths_.devPpp + QStringLiteral(" or ") + paths_.devTun;
            return IsCharacterDevice(paths_.devPpp) || IsCharacterDevice(paths_.devTun);
        case Kind::IpsecKeying:
            missing = paths_.charon + QStringLiteral(" and ") + paths_.swanctl;
            return ipsec;
        case Kind::None:
            break;
    }
    return false;
}

bool LinuxServiceControl::Open(const QString& name) {
    if (KindOf(name) == Kind::None) {
        // Only the first 64 characters of the name go into the log line.
        log_(QStringLiteral("service %1: nothing on this system stands for it").arg(name.left(64)));
        return false;
    }
    return true;
}

std::optional<ServiceState> LinuxServiceControl::QueryState(const QString& name) {
    const Kind kind = KindOf(name);
    if (kind == Kind::None) {
        return std::nullopt;
    }
    QString missing;
    // Absent prerequisites give Stopped rather than an error; only an unknown name gives nullopt.
    return Usable(kind, missing) ? ServiceState::Running : ServiceState::Stopped;
}

bool LinuxServiceControl::SetAutomaticStart(const QString& name) {
    return KindOf(name) != Kind::None;
}

bool LinuxServiceControl::Start(const QString& name) {
    const Kind kind = KindOf(name);
    if (kind == Kind::None) {
        return false;
    }
    QString missing;
    if (Usable(kind, missing)) {
        return true;
    }
    log_(QStringLiteral("service %1: cannot run without %2").arg(name, missing));
    return false;
}

}  // namespace rideze
