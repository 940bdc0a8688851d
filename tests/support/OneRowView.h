/*
 * Implements ControllerView for connection-logic tests with one server row, at index 0 and key 1.
 * The controller writes control texts into `texts` and message boxes and log messages into `log`,
 * and reads its credentials from `user` and `password`. Text looks keys up through Lang, so a test
 * loads a language before reading texts. Enabling, timers, the tray, balloons and list calls are
 * ignored, every control reports itself enabled, and the settings queries give fixed answers. Only
 * the last radio passed to SelectRadio counts as selected.
 */
#pragma once

#include <QByteArray>
#include <QMap>
#include <QString>
#include <QStringList>
#include <utility>

#include "core/ConnectionController.h"
#include "core/Language.h"

namespace rideze::test {

// The main window's controls as the connection logic sets them, for one server row: texts
// from the loaded language, control texts kept in `texts`, boxes and log lines in `log`.
class OneRowView final : public ControllerView {
public:
    explicit OneRowView(ServerRow row) : row_(std::move(row)) {}

    // Control name to the last text SetText gave it; a later SetText of the same control
    // overwrites it.
    QMap<QString, QString> texts;
    // Message boxes and Log messages in call order; boxes appear as "box:" followed by the
    // language key, so a test can tell them apart from Log lines.
    QStringList log;
    // Returned by UserName and Password at each call, so a test may change them before the
    // controller asks.
    QByteArray user = "demo";
    QByteArray password = "demo123";

    QString Text(const QString& key) const override { return Lang(key); }
    // Row 0 is the only row and has key 1: any other index gives null or key 0, and any other key
    // gives -1.
    const ServerRow* Row(int row) const override { return row == 0 ? &row_ : nullptr; }
    std::uint64_t RowKey(int row) const override { return row == 0 ? 1 : 0; }
    int RowIndexOfKey(std::uint64_t key) const override { return key == 1 ? 0 : -1; }
    void SetListLocked(bool) override {}
    void SelectListRow(int) override {}
    QString CurrentRegion() const override { return QStringLiteral("allopt"); }
    void SetText(const QString& controlName, const QString& text) override {
        texts[controlName] = text;
    }
    void SetEnabled(const QString&, bool) override {}
    bool IsEnabled(const QString&) const override { return true; }
    void SetConnChildEnabled(const QString&, bool) override {}
    void SelectRadio(const QString& radioName) override { radio_ = radioName; }
    bool IsRadioSelected(const QString& radioName) const override { return radio_ == radioName; }
    void ShowOkBox(const QString& key) override { log.append(QStringLiteral("box:") + key); }
    void OpenProtocolChooser(const QString&, const QStringList&) override {}
    void StartReconnectTimer(int) override {}
    void KillReconnectTimer() override {}
    void SetTrayIcon(int) override {}
    void ShowBalloon(const QString&, bool) override {}
    bool IsFreeAccount() const override { return false; }
    QByteArray UserName() const override { return user; }
    QByteArray Password() const override { return password; }
    ProxyEndpoint Proxy() const override { return {}; }
    bool ReconnectEnabled() const override { return false; }
    bool HideOnConnect() const override { return false; }
    bool UseDns() const override { return false; }
    bool IpsecAllowed() const override { return true; }
    bool ProbesPending() const override { return false; }
    void Log(const QString& message) override { log.append(message); }

private:
    ServerRow row_;
    QString radio_;
};

}  // namespace rideze::test
