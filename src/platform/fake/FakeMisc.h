/*
 * Small platform fakes whose answers the test sets through public fields or setters. The adapter,
 * proxy and OS fakes only return what was set and use no lock. The message box and restart fakes
 * record their calls under a mutex of their own, so they can be called from any thread.
 */
#pragma once

#include <QHash>
#include <QStringList>
#include <mutex>

#include "platform/BrowserProxySettings.h"
#include "platform/NetworkAdapters.h"
#include "platform/OsInfo.h"
#include "platform/RestartMachine.h"
#include "platform/SystemMessageBox.h"

namespace rideze {

class FakeNetworkAdapters : public NetworkAdapters {
public:
    // Setting an address for a name that is already there replaces the earlier one.
    void Set(const QString& name, const QString& address) { addresses_.insert(name, address); }
    // An unknown adapter name gives an empty string.
    QString FirstIpv4Address(const QString& name) override { return addresses_.value(name); }

private:
    QHash<QString, QString> addresses_;
};

class FakeBrowserProxy : public BrowserProxySettings {
public:
    std::optional<BrowserProxyConfig> config;  // nullopt: the read fails
    std::optional<BrowserProxyConfig> CurrentUser() override { return config; }
};

class FakeOsInfo : public OsInfo {
public:
    // By default the system reports major version 10, a process that is not WOW64, and a 64-bit
    // system.
    std::optional<int> major = 10;
    std::optional<bool> wow64 = false;
    bool system64 = true;
    std::optional<int> MajorVersion() override { return major; }
    std::optional<bool> IsWow64Process() override { return wow64; }
    bool Is64BitSystem() override { return system64; }
};

// Records the texts of system message boxes instead of showing them.
class FakeMessageBox : public SystemMessageBox {
public:
    void Show(const QString& text) override;
    QStringList shown() const;

private:
    mutable std::mutex mutex_;
    QStringList shown_;
};

// Counts restart requests instead of restarting.
class FakeRestartMachine : public RestartMachine {
public:
    bool Restart() override {
        std::lock_guard lock(mutex_);
        ++calls_;
        // Each request is counted and always reported as successful.
        return true;
    }
    int calls() const {
        std::lock_guard lock(mutex_);
        return calls_;
    }

private:
    mutable std::mutex mutex_;
    int calls_ = 0;
};

}  // namespace rideze
