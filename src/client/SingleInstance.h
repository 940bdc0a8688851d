#pragma once

#include <QByteArray>
#include <QObject>
#include <QString>
#include <functional>
#include <map>
#include <memory>

class QSocketNotifier;

namespace rideze {

// Keeps the client to one running copy. The first copy holds an exclusive lock on
// "<dir>/<name>.lock" for as long as it runs (the kernel drops it when the process ends, so a
// crash leaves nothing stale) and listens on the local socket "<dir>/<name>"; a later copy
// finds the lock taken, asks the first through the socket to show its windows, and ends.
// `dir` is the user's runtime folder of the client: it is made 0700 when missing, and refused
// when it is not a folder of the user's own without group or other access.
class SingleInstance : public QObject {
public:
    enum class Role { First, Second, Failed };

    SingleInstance(const QString& dir, QString name);
    ~SingleInstance() override;
    SingleInstance(const SingleInstance&) = delete;
    SingleInstance& operator=(const SingleInstance&) = delete;

    // Takes the lock, or finds that another copy holds it. Failed when neither could be told,
    // or the folder was refused (see Error()). Needs no application object.
    Role Claim();
    // First copy, once the application object exists: opens the socket later copies ask on,
    // served by the event loop. False (see Error()) when it cannot listen; the lock still
    // keeps later copies out, they only cannot bring this one forward.
    bool Listen();
    // First copy: called on this object's thread whenever a later copy asks to be shown.
    void OnShowRequest(std::function<void()> show) { show_ = std::move(show); }
    // Later copy: asks the first to show itself; true when it confirmed within `timeoutMs`.
    bool AskFirstToShow(int timeoutMs);

    const QString& Error() const { return error_; }

private:
    // Makes the folder when missing and checks that it is the user's private one.
    bool CheckFolder();
    void Accept();
    void ReadFrom(int fd);
    void Drop(int fd);

    QString dir_;
    QString name_;
    int lockFd_ = -1;
    // A plain Unix socket, served through the event loop: the client has no other use for
    // Qt's network module, whose libraries would all be loaded before the first window.
    int listenFd_ = -1;
    std::unique_ptr<QSocketNotifier> listening_;
    struct Peer {
        std::unique_ptr<QSocketNotifier> notifier;
        QByteArray received;
    };
    std::map<int, Peer> peers_;
    std::function<void()> show_;
    QString error_;
};

}  // namespace rideze
