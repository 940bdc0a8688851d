#pragma once

#include <QByteArray>
#include <QHash>
#include <QString>
#include <QStringList>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "platform/Dialup.h"

namespace rideze {

// A dial-up service that plays scripts. Each Dial takes the next script (without one: a dial
// that runs through every progress state to kDialConnected); its notifications are delivered
// in order on a thread of the fake's own, and a script may stop at a hold until the test
// releases it. Every call is recorded. Thread-safe.
class FakeDialupService final : public DialupService {
public:
    struct Step {
        unsigned state = kDialOpenPort;
        unsigned error = kDialOk;
        bool hold = false;  // no notification: wait for Release() (or the hang-up)
    };
    struct DialScript {
        unsigned refuse = kDialOk;     // Dial returns this at once and notifies nothing
        bool handleOnRefusal = false;  // ... but still hands out a handle
        std::vector<Step> steps;
        std::optional<QByteArray> address = QByteArray("10.64.0.2");  // once connected
        QStringList dns;  // the server's name servers, as given (unchecked), once connected
        QString device = QStringLiteral("ppp0");  // the tunnel's device, once connected

        DialScript& Then(unsigned state, unsigned error = kDialOk);
        DialScript& Hold();
        // The usual road: every progress state, then connected.
        DialScript& Connects();
    };
    struct DialRecord {
        QString phonebook;
        DialParameters parameters;
        QByteArray phonebookText;  // the phonebook's bytes when it was dialled
        DialHandle handle = 0;
    };
    struct CredentialsRecord {
        QString phonebook;
        QString entryName;
        DialCredentials credentials;
        bool clear = false;
    };

    FakeDialupService() = default;
    // Ends every dial still delivering.
    ~FakeDialupService() override;
    FakeDialupService(const FakeDialupService&) = delete;
    FakeDialupService& operator=(const FakeDialupService&) = delete;

    // Queues the script of a later dial.
    void Script(DialScript script);
    void SetErrorText(unsigned error, const QString& text);
    // Runs inside Dial, on the caller's thread, before it returns.
    void OnDial(std::function<void(const DialRecord&)> hook);
    // Makes WatchDisconnection refuse (as for a connection that went before it was watched).
    void RefuseWatch(bool refuse);

    // Lets a dial waiting at a hold go on.
    void Release();
    // Waits until a dial waits at a hold (one not released yet); false after `timeoutMs`.
    bool WaitHeld(int timeoutMs = 5000);
    // The connection that is up ends as if the server went away: its watch fires.
    void Drop();

    std::vector<DialRecord> Dials() const;
    std::vector<CredentialsRecord> CredentialCalls() const;
    std::vector<DialHandle> HangUps() const;
    // Every call in order: "credentials ENTRY", "dial ENTRY", "hangup HANDLE", "watch HANDLE".
    QStringList Calls() const;
    // Whether a connection is up (connected and neither hung up nor dropped).
    bool Up() const;

    unsigned Dial(const QString& phonebook, const DialParameters& parameters, DialNotifier notifier,
                  DialHandle& handle) override;
    unsigned HangUp(DialHandle handle) override;
    QString ErrorText(unsigned error) override;
    unsigned SetCredentials(const QString& phonebook, const QString& entryName,
                            const DialCredentials& credentials, bool clear) override;
    std::optional<QByteArray> TunnelAddress(DialHandle handle) override;
    QStringList TunnelDns(DialHandle handle) override;
    QString TunnelDevice(DialHandle handle) override;
    bool WatchDisconnection(DialHandle handle, std::function<void()> gone) override;

private:
    struct Connection {
        DialScript script;
        DialNotifier notifier;
        std::thread delivery;
        bool cancelled = false;
        bool up = false;
        bool ended = false;  // hung up, dropped, or the dial ended without a connection
        std::function<void()> gone;
    };

    void Deliver(const std::shared_ptr<Connection>& connection);
    // Calls `gone` on a thread of the fake and waits for it.
    static void FireGone(std::function<void()> gone);

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<DialScript> scripts_;
    QHash<unsigned, QString> errorTexts_;
    std::function<void(const DialRecord&)> onDial_;
    bool refuseWatch_ = false;
    unsigned releases_ = 0;
    unsigned waitingAtHold_ = 0;
    DialHandle nextHandle_ = 1;
    std::map<DialHandle, std::shared_ptr<Connection>> connections_;
    std::vector<DialRecord> dials_;
    std::vector<CredentialsRecord> credentials_;
    std::vector<DialHandle> hangUps_;
    QStringList calls_;
};

}  // namespace rideze
