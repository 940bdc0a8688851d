/*
 * Sets up and tears down the test workspace. The constructor saves AppDir, points AppDir and the
 * current directory at the temporary directory, and installs the fakes and workspace paths as a
 * PlatformOverride. The destructor undoes this in reverse and also resets the selected language.
 * UseShippedLanguages and WriteLanguage put language files under language/ in the same directory.
 */
#include "support/AppFixture.h"

#include <QDir>
#include <QFile>

#include "core/IpsecPolicy.h"
#include "core/Language.h"
#include "core/Settings.h"
#include "core/Workspace.h"

namespace rideze::test {

AppFixture::AppFixture() : savedAppDir_(AppDir()) {
    SetAppDir(dir.Path());
    cwd_ = std::make_unique<ScopedCurrentDir>(dir.Path());
    PlatformServices o;
    o.registry = &registry;
    o.services = &services;
    o.icmp = &icmp;
    o.browserProxy = &browserProxy;
    o.os = &os;
    o.messageBox = &messageBox;
    o.restart = &restart;
    // Every keyring call answers with kNoService until a test sets another answer.
    secrets.SetAnswer(SecretResult::Status::kNoService, QStringLiteral("no session bus"));
    o.secrets = &secrets;
    o.paths.hostsFile = dir.File("etc/hosts");
    o.paths.configDir = dir.File("user-config");
    o.paths.stateDir = dir.File("state");
    o.paths.runtimeDir = dir.File("run");
    o.paths.autostartDir = dir.File("autostart");
    platform_ = std::make_unique<PlatformOverride>(o);
}

AppFixture::~AppFixture() {
    platform_.reset();
    cwd_.reset();
    SelectLanguage(QString());
    LoadLanguageTable();
    SetAppDir(savedAppDir_);
}

void AppFixture::UseShippedLanguages(const QString& sourceDir, const QString& code) {
    QDir().mkpath(dir.File(QStringLiteral("language")));
    for (const char* shipped : {"chs", "cht", "eng"}) {
        const QString name = QString::fromLatin1(shipped) + QStringLiteral(".lng");
        // QFile::copy does not overwrite, so a file a test already wrote under the same name
        // stays.
        QFile::copy(sourceDir + u'/' + name, dir.File(QStringLiteral("language/") + name));
    }
    SelectLanguage(code);
    LoadLanguageTable();
}

void AppFixture::WriteLanguage(const QString& code, const QByteArray& body) {
    dir.Write(QStringLiteral("language/") + code + QStringLiteral(".lng"), "[String]\n" + body);
}

}  // namespace rideze::test
