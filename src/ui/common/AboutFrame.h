#pragma once

#include "ui/base/UIBase.h"

namespace rideze {

// The modal about box; its label texts are the language texts of their own names.
class CAboutFrame : public CUIBase {
public:
    CAboutFrame();
    void Notify(TNotifyUI& msg) override;

protected:
    bool OnEscape() override;
};

}  // namespace rideze
