#pragma once

namespace rideze {

// Restarts the computer at once, forced (open programs are not asked). Returns whether the
// request was accepted; callers ignore it.
class RestartMachine {
public:
    virtual ~RestartMachine() = default;
    virtual bool Restart() = 0;
};

}  // namespace rideze
