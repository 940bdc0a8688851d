#pragma once

#include <QString>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "core/Connection.h"
#include "engines/drivers/IpsecDrivers.h"
#include "platform/ExternalWindow.h"

namespace rideze {

// A program the older path starts. The engine only ends it.
class StartedProgram {
public:
    virtual ~StartedProgram() = default;
    // Ends the program at once, with `exitCode` where the system lets the caller choose it.
    virtual void Terminate(unsigned exitCode) = 0;
};

enum class ProgramShow { Hidden, Minimised };

// Starts `program` (a full path) with `parameters` (one command-line text, as the shell's
// "open" takes it), shown as `show`, without waiting. nullptr when nothing was started.
using ProgramStart = std::function<std::shared_ptr<StartedProgram>(
    const QString& program, const QString& parameters, ProgramShow show)>;

// What the engine needs from its surroundings; tests point it elsewhere.
struct IpsecEnvironment {
    explicit IpsecEnvironment(TunnelEngine& diallerEngine) : dialler(diallerEngine) {}

    // The modern path: IKEv2 through the dialler.
    TunnelEngine& dialler;
    // The dial-up back-end's CA folder, where the CA of the IPsec directory is imported.
    QString caDir = IpsecFiles{}.caDir;
    // The IPsec directory (a final "/"); empty: IpsecDir().
    QString ipsecDir;
    // The older path: the external client's window (null: none, as on Linux) and the start of
    // its programs (unset: nothing can be started, as on Linux).
    ExternalWindow* window = nullptr;
    ProgramStart startProgram;
    IpsecPieces drivers;
    // The route table around the tunnel; unset: a route table of the engine's own, whose box
    // goes to `showModal`.
    std::function<void(int mode)> addRouteTable;
    std::function<void()> deleteRouteTable;
    ModalMessage showModal;
    // The pause between two reads of the external window, and the bound on the wait for the
    // program to log the end of its session after a disconnect.
    int pollIntervalMs = 100;
    int disconnectWaitMs = 10000;
};

// The window class and the texts of the external client that the older path relies on.
inline constexpr char kExternalClientClass[] = "SHREWSOFT_CON";
inline constexpr int kCaptionChars = 200;
inline constexpr int kLogChars = 1024;
// The disconnect reads the whole log (up to this) for the end of the session, which may come
// after a long session's log.
inline constexpr int kDisconnectLogChars = 65536;

// The "IPSEC" protocol. From system major version 6 on (Linux reports 10) it is an IKEv2 dial
// of the dialler: Start imports the IPsec directory's CA into the dial-up back-end's CA folder
// and then dials, both on the engine's worker; Stop waits for that worker and hangs up. On
// older systems it drives an external IPsec client: its
// two daemons and its connection program, started with the site and the credentials on the
// command line, watched through the texts of the program's window and disconnected by clicking
// its buttons.
//
// Start and Stop are called on the owner's thread; reports go to `reports` from the engine's
// workers. An attempt on the older path ends with exactly one report of its end.
class IpsecClient final : public TunnelEngine {
public:
    IpsecClient(EngineCallbacks& reports, IpsecEnvironment environment);
    // Ends the attempt's polling and waits for the workers; ends a connection program still
    // running. Reports nothing further.
    ~IpsecClient() override;
    IpsecClient(const IpsecClient&) = delete;
    IpsecClient& operator=(const IpsecClient&) = delete;

    void Start(const ConnectionRequest& request) override;
    // The dialler's stop, or IpsecStopWorker.
    void Stop() override;
    // The dialler's abort; on the older path as Stop.
    void Abort() override;

    // Ends the two daemons (exit code 4), for the exit flow; they are otherwise left running.
    void EndDaemons();

    bool ModernPath() const { return modern_; }
    // The command line of the connection program for these credentials.
    static QString ConnectParameters(const QByteArray& user, const QByteArray& password);

private:
    struct Attempt;
    struct Controls {
        ExternalWindowId top = 0;
        ExternalWindowId log = 0;
        ExternalWindowId button = 0;
        ExternalWindowId secondButton = 0;
    };
    enum class Prepared { Ok, Ended, BadCredentials };

    void ImportCaCertificate();
    void IpsecWorker(const std::shared_ptr<Attempt>& attempt);
    Prepared PrepareIpsecConnect(Attempt& attempt);
    // Writes client.ipsec; false when it has ended the attempt.
    bool MakeIpsecSite(Attempt& attempt);
    void IpsecDisconnect(Attempt& attempt, const QString& key);
    void WaitForSessionEnd(Attempt& attempt, ExternalWindowId log);
    // Sleeps `ms` or until the engine goes (or, with `untilEnded`, the attempt ends); false
    // when the caller should stop.
    bool Pause(Attempt& attempt, int ms, bool untilEnded);
    Controls FindControls();
    std::shared_ptr<StartedProgram> StartProgram(const QString& program, const QString& parameters,
                                                 ProgramShow show);
    void EndAttemptQuietly(const std::shared_ptr<Attempt>& attempt);

    EngineCallbacks& reports_;
    IpsecEnvironment environment_;
    NoExternalWindows noWindows_;
    bool modern_ = false;

    std::mutex mutex_;
    std::shared_ptr<Attempt> current_;
    std::shared_ptr<StartedProgram> keyDaemon_;
    std::shared_ptr<StartedProgram> ipsecDaemon_;
    std::shared_ptr<StartedProgram> connectionProgram_;
    std::thread worker_;
    std::thread stopper_;
    std::atomic<bool> quitting_{false};
};

}  // namespace rideze
