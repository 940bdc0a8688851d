#pragma once

#include <QDBusConnection>
#include <QString>
#include <functional>
#include <memory>

#include "core/HostsFile.h"
#include "engines/remote/RemoteTools.h"
#include "ui/base/WindowBase.h"

namespace rideze {

class CListContainerElementUI;

// The hosts file editor of the settings' tools: the file as it is, read only (it is root's),
// and the one line the client may change, the address of its service's host name, which the
// root service writes (WriteHostsEntry). An address the service would refuse is refused here,
// saying why, and never sent.
class HostsEditor : public WindowBase {
public:
    struct Hooks {
        // Writes the entry; default: the root service on `helperBus`. Answers once, on the
        // window thread, or never when the window is gone first.
        std::function<void(const QString& address, ToolAnswer done)> writeEntry;
        // The root service's bus for the default; default: the system bus.
        std::function<QDBusConnection()> helperBus;
    };

    explicit HostsEditor(Hooks hooks);
    ~HostsEditor() override;

    void Notify(TNotifyUI& msg) override;
    // The file it shows.
    QString TestDescription() const override { return path_; }

    const HostsView& View() const { return view_; }

protected:
    void OnCreated() override;
    bool OnEscape() override;

private:
    void Load();
    void Save();
    void ShowStatus(const QString& text, bool error);
    CListContainerElementUI* MakeLine(int index) const;

    Hooks hooks_;
    std::unique_ptr<RemoteTools> tools_;
    QString path_;
    HostsView view_;
};

}  // namespace rideze
