#pragma once

#include "ui/base/WindowBase.h"

namespace rideze {

// The modal about box; its label texts are the language texts of their own names.
class AboutBox : public WindowBase {
public:
    AboutBox();
    void Notify(TNotifyUI& msg) override;

protected:
    bool OnEscape() override;
};

}  // namespace rideze
