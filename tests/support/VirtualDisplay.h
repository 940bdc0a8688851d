#pragma once

#include <QString>
#include <memory>
#include <string>

namespace rideze {
class ChildProcess;
}

namespace rideze::test {

// An X server of the test's own (Xvfb, no window manager, no TCP), ended with the object or,
// should the test process die, with it. The machine's display is never touched.
class VirtualDisplay {
public:
    VirtualDisplay() = default;
    ~VirtualDisplay();
    VirtualDisplay(const VirtualDisplay&) = delete;
    VirtualDisplay& operator=(const VirtualDisplay&) = delete;

    // Whether Xvfb is installed; a test without it is skipped.
    static bool Installed();
    // Starts it and waits until it takes connections. False with Error().
    bool Start();
    // ":N", for DISPLAY.
    QString Name() const { return name_; }
    const std::string& Error() const { return error_; }

private:
    std::shared_ptr<ChildProcess> server_;
    QString name_;
    std::string error_;
};

}  // namespace rideze::test
