#pragma once

#include <QString>
#include <functional>
#include <memory>

#include "platform/SystemMessageBox.h"

namespace rideze {

class CWindowWnd;

// The application object the windows need: one per process, made on the main thread before
// any window and kept until the last is gone.
class CApplicationUI {
public:
    // `argc` and `argv` must outlive the object.
    CApplicationUI(int& argc, char** argv);
    ~CApplicationUI();
    CApplicationUI(const CApplicationUI&) = delete;
    CApplicationUI& operator=(const CApplicationUI&) = delete;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// Calls `shown` with a window's class name the first time a top-level window of that class
// is shown (for start-up timing). Needs the application object; lasts as long as it does.
void WatchFirstWindowShows(std::function<void(const QString& className)> shown);

// Whether the session places every window itself (Wayland): a window then cannot stand at a
// position of its choosing beside another, and only popups are placed by their parent.
bool CompositorPlacesWindows();

// The platform's own message box: caption (the default one when empty), text, an OK button.
void ShowSystemMessageBox(const QString& text, const QString& caption = {},
                          CWindowWnd* owner = nullptr);

// Routes the platform seam's message boxes (service failures and the like) to real boxes.
class QtSystemMessageBox : public SystemMessageBox {
public:
    void Show(const QString& text) override;
};

}  // namespace rideze
