#include <gtest/gtest.h>

#include "core/SettingRules.h"

namespace rideze {
namespace {

// Both windows flip the options through this rule, so every state and flip is listed once.
TEST(LoginOptionsTest, AutomaticLoginStaysWithinARememberedPassword) {
    using O = LoginOption;
    const struct {
        LoginOptions before;
        O flipped;
        LoginOptions after;
    } cases[] = {
        {{false, false}, O::kRememberPassword, {true, false}},
        {{true, false}, O::kRememberPassword, {false, false}},
        {{true, true}, O::kRememberPassword, {false, false}},
        // Shown from a file that held automatic login alone: remembering keeps it.
        {{false, true}, O::kRememberPassword, {true, true}},
        {{false, false}, O::kAutoLogin, {true, true}},
        {{true, false}, O::kAutoLogin, {true, true}},
        {{true, true}, O::kAutoLogin, {true, false}},
        {{false, true}, O::kAutoLogin, {false, false}},
    };
    for (const auto& c : cases) {
        const LoginOptions after = FlipLoginOption(c.before, c.flipped);
        EXPECT_EQ(after, c.after) << "remember " << c.before.rememberPassword << ", automatic "
                                  << c.before.autoLogin << ", flipping "
                                  << (c.flipped == O::kRememberPassword ? "remember" : "automatic");
    }
}

}  // namespace
}  // namespace rideze
