/*
 * Checks IpsecPolicy against the ProhibitIpSec value under the RasMan parameters key in the
 * fixture's fake registry. Only the value's first byte decides: zero allows and anything else
 * forbids. An absent value allows, while a key that cannot be opened or a broken registry forbids.
 */
#include <gtest/gtest.h>

#include "core/IpsecPolicy.h"
#include "support/AppFixture.h"

namespace rideze {
namespace {

using IpsecPolicyTest = test::AppFixture;

TEST_F(IpsecPolicyTest, IpsecPolicyReadsTheFirstByteOnly) {
    const QString key = "SYSTEM\\CurrentControlSet\\Services\\RasMan\\Parameters";
    EXPECT_FALSE(IpsecPolicy::Read()) << "a key that cannot be opened reads as forbidden";
    registry.CreateKey(key);
    EXPECT_TRUE(IpsecPolicy::Read()) << "absent value reads as allowed";
    // 256 and 257 show the first-byte rule: stored as little-endian DWORDs, their first bytes are
    // 0 and 1.
    const struct {
        RegValue value;
        bool allowed;
    } cases[] = {
        {RegValue::FromDword(0), true},     {RegValue::FromDword(1), false},
        {RegValue::FromDword(256), true},   {RegValue::FromDword(257), false},
        {RegValue::FromString("1"), false},
    };
    for (const auto& c : cases) {
        registry.SetValue(key, "ProhibitIpSec", c.value);
        EXPECT_EQ(IpsecPolicy::Read(), c.allowed) << c.value.data.toHex().toStdString();
    }
    IpsecPolicy policy;
    policy.SetAllowed(false);
    policy.Write();
    EXPECT_EQ(registry.Value(key, "ProhibitIpSec")->AsDword(), 1U);
    policy.SetAllowed(true);
    policy.Write();
    EXPECT_EQ(registry.Value(key, "ProhibitIpSec")->AsDword(), 0U);
    registry.SetBroken(true);
    EXPECT_FALSE(IpsecPolicy::Read());
    policy.Write();  // silent
}

}  // namespace
}  // namespace rideze
