#pragma once

#include <QString>
#include <atomic>
#include <functional>
#include <memory>

#include "core/AppContext.h"
#include "core/VersionCheck.h"
#include "ui/base/WindowBase.h"

namespace rideze {

// Starts the external updater "rideze-update" beside the client with the language code as
// its only argument. A code that is not a short run of letters, digits, "_" or "-" is
// replaced by "eng" (and logged). Returns whether the program started.
bool StartUpdaterProgram(const QString& languageCode);

// The first window of every run: shows a checking text and a six-frame spinner while the
// check thread runs the version check, then either asks to run the external updater (and
// ends the client) or hands over to the login window.
//
// Threads: the check thread and the animation thread share only an atomic record with the
// window (state, stop flag, current frame), owned jointly, so either may outlive the window.
// Neither touches a control: the window reads the state in native timer 1029 every 2 s and
// the frame in a 50 ms toolkit timer, and changes the controls itself.
class UpdateWindow : public WindowBase {
public:
    static constexpr UINT kDispatchTimer = 1029;
    static constexpr UINT kDispatchPeriodMs = 2000;
    static constexpr UINT kFrameTimer = 1;
    static constexpr UINT kFramePeriodMs = 50;
    static constexpr int kFrameCount = 6;
    static constexpr int kFrameStepMs = 200;

    // What the window reaches beyond itself; tests replace them.
    struct Hooks {
        Downloader download;                               // default HttpDownloader()
        std::function<bool(const QString&)> startUpdater;  // default StartUpdaterProgram
        std::function<void()> openLogin;  // default OpenLoginWindow of the same context
        std::function<void()> quit;  // ends the message loop; default: a queued application exit
        VersionCheck::Paths paths;   // empty stateDir: VersionCheck::Paths::Current()
    };

    // `context` must outlive the window; the check writes the login addresses it reads into
    // the context's login results.
    explicit UpdateWindow(AppContext& context);
    UpdateWindow(AppContext& context, Hooks hooks);

    // Creates the window as start-up does: no parent, style UI_WNDSTYLE_FRAME, at (0, 0) with
    // 800 × 572, centred and shown.
    void Open(const QString& title);

    LRESULT HandleMessage(UINT msg, WPARAM wParam, LPARAM lParam) override;
    void Notify(TNotifyUI& msg) override;

    int UpdateState() const { return shared_->state.load(); }
    bool AnimationStopped() const { return shared_->stopAnimation.load(); }
    // The spinner frame the window shows now (0-5), -1 before the first.
    int ShownFrame() const { return shownFrame_; }

protected:
    bool HasHitTest() const override { return false; }

private:
    struct Shared {
        std::atomic<int> state{kUpdateChecking};
        std::atomic<bool> stopAnimation{false};
        std::atomic<int> frame{0};
    };

    void Start();
    void Dispatch();
    void ShowFrame(int frame);
    void StopAnimation();
    void HandOver();

    AppContext& context_;
    Hooks hooks_;
    std::shared_ptr<Shared> shared_;
    int shownFrame_ = -1;
    bool started_ = false;
};

}  // namespace rideze
