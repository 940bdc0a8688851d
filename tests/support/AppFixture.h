#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "core/AppContext.h"
#include "platform/Platform.h"
#include "platform/fake/FakeIcmpEcho.h"
#include "platform/fake/FakeMisc.h"
#include "platform/fake/FakeRegistry.h"
#include "platform/fake/FakeSecretStore.h"
#include "platform/fake/FakeServiceControl.h"
#include "support/TempDir.h"

namespace rideze::test {

// A client workspace in a temporary directory: AppDir points there, it is the current
// directory, the user's folders are in it ("user-config/" for config.ini, "state/" for the
// logs and the version files, "run/"), and the seams that reach beyond it (registry,
// services, echo, proxy, OS, message boxes, keyring, hosts file) are fakes owned here. Profiles
// stay real, on the temporary files. The client's shared values (settings, login results, HTTP
// limits) are the fixture's `context`.
class AppFixture : public ::testing::Test {
protected:
    AppFixture();
    ~AppFixture() override;

    // Writes the language file `code`.lng with section String holding `body` lines.
    void WriteLanguage(const QString& code, const QByteArray& body);
    // Copies the three shipped language files from `sourceDir` into the workspace and loads
    // `code`.
    void UseShippedLanguages(const QString& sourceDir, const QString& code = QStringLiteral("eng"));

    TempDir dir;
    AppContext context;
    ClientSettings& settings = context.settings;
    FakeRegistry registry;
    FakeServiceControl services;
    FakeIcmpEcho icmp;
    FakeBrowserProxy browserProxy;
    FakeOsInfo os;
    FakeMessageBox messageBox;
    // No test restarts the machine.
    FakeRestartMachine restart;
    // The user's keyring; none answers unless a test says so, as in a session without one.
    FakeSecretStore secrets;

private:
    QString savedAppDir_;
    std::unique_ptr<ScopedCurrentDir> cwd_;
    std::unique_ptr<PlatformOverride> platform_;
};

}  // namespace rideze::test
