#pragma once

#include <QByteArray>
#include <QList>
#include <QMap>
#include <QString>
#include <QStringList>
#include <functional>

#include "core/Catalogue.h"
#include "core/ConnectionController.h"
#include "core/ProxySetting.h"

namespace rideze::cli {

// The main window's controls as the connection controller drives them, without a window: the
// server list is a fixed list of rows, the radios are remembered, and what the window would
// show on its status line, its error label or in a box goes to `onStatus`, `onError` and
// `onRefused`.
class HeadlessView final : public ControllerView {
public:
    struct Account {
        QByteArray user;
        QByteArray password;
        bool freeAccount = false;
        ProxyEndpoint proxy;
        bool useDns = false;
        bool ipsecAllowed = true;
        // The kill switch, as the window's settings hold it.
        bool blockOutside = false;
        bool allowLocalNetworks = false;
        QStringList tunnelDns;  // the user's own name servers; empty: the tunnel's
    };

    HeadlessView(QList<ServerRow> rows, Account account);

    // The status line's text, as the controller sets it.
    std::function<void(const QString& text)> onStatus;
    // A failure shown on the error label (empty texts, which clear it, are not passed).
    std::function<void(const QString& text)> onError;
    // A refusal the window shows in a box: its language key.
    std::function<void(const QString& key)> onRefused;

    QString Text(const QString& key) const override;
    const ServerRow* Row(int row) const override;
    std::uint64_t RowKey(int row) const override;
    int RowIndexOfKey(std::uint64_t key) const override;
    void SetListLocked(bool) override {}
    void SelectListRow(int) override {}
    QString CurrentRegion() const override { return QStringLiteral("allopt"); }
    void SetText(const QString& controlName, const QString& text) override;
    void SetEnabled(const QString& controlName, bool enabled) override;
    bool IsEnabled(const QString& controlName) const override;
    void SetConnChildEnabled(const QString&, bool) override {}
    void SelectRadio(const QString& radioName) override;
    bool IsRadioSelected(const QString& radioName) const override;
    void ShowOkBox(const QString& key) override;
    void OpenProtocolChooser(const QString&, const QStringList&) override {}
    // No reconnect: a command line attempt ends with its answer.
    void StartReconnectTimer(int) override {}
    void KillReconnectTimer() override {}
    void SetTrayIcon(int) override {}
    void ShowBalloon(const QString&, bool) override {}
    bool IsFreeAccount() const override { return account_.freeAccount; }
    QByteArray UserName() const override { return account_.user; }
    QByteArray Password() const override { return account_.password; }
    ProxyEndpoint Proxy() const override { return account_.proxy; }
    bool ReconnectEnabled() const override { return false; }
    bool HideOnConnect() const override { return false; }
    bool UseDns() const override { return account_.useDns; }
    bool IpsecAllowed() const override { return account_.ipsecAllowed; }
    bool BlockOutsideTunnel() const override { return account_.blockOutside; }
    bool AllowLocalNetworks() const override { return account_.allowLocalNetworks; }
    QStringList TunnelDns() const override { return account_.tunnelDns; }
    bool ProbesPending() const override { return false; }
    void Log(const QString& message) override;

    // The text last set on a control ("curnode", "vpnstate", "err_lab", …).
    QString ControlText(const QString& controlName) const { return texts_.value(controlName); }

private:
    QList<ServerRow> rows_;
    Account account_;
    QMap<QString, QString> texts_;
    QMap<QString, bool> disabled_;
    QString radio_;
};

// The row of `rows` named `name` (exact, then without regard to case); with an empty name the
// first row that can be connected. -1 when there is none.
int FindServerRow(const QList<ServerRow>& rows, const QString& name);

}  // namespace rideze::cli
