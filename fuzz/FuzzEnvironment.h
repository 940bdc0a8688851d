#pragma once

#include <QTemporaryDir>

#include "platform/Platform.h"
#include "platform/fake/FakeProfile.h"

namespace rideze::fuzz {

// For the whole run: INI files in memory, and the per-user folders and the hosts file in a
// temporary folder, so that nothing a target does reaches a real home or the system. Set up
// once, from LLVMFuzzerInitialize; the folder goes when the run ends normally.
class Environment {
public:
    static Environment& Get() {
        static Environment environment;
        return environment;
    }
    FakeProfile& profile() { return profile_; }
    QString folder() const { return dir_.path(); }

private:
    Environment() : override_(Services(dir_.path(), &profile_)) {}

    static PlatformServices Services(const QString& base, Profile* profile) {
        PlatformServices s;
        s.profile = profile;
        s.paths.hostsFile = base + QStringLiteral("/hosts");
        s.paths.configDir = base + QStringLiteral("/config");
        s.paths.stateDir = base + QStringLiteral("/state");
        s.paths.runtimeDir = base + QStringLiteral("/runtime");
        s.paths.autostartDir = base + QStringLiteral("/autostart");
        return s;
    }

    QTemporaryDir dir_;
    FakeProfile profile_;
    PlatformOverride override_;
};

}  // namespace rideze::fuzz
