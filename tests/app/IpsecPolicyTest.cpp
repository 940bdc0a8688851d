#include <gtest/gtest.h>

#include "core/IpsecPolicy.h"
#include "support/AppFixture.h"

namespace rideze {
namespace {

using IpsecPolicyTest = test::AppFixture;

TEST_F(IpsecPolicyTest, IpsecPolicyReadsTheFirstByteOnly) {
    const QString key = "SYSTEM\\CurrentControlSet\\Services\\RasMan\\Parameters";
    EXPECT_FALSE(ReadIpsecPolicy()) << "a key that cannot be opened reads as forbidden";
    registry.CreateKey(key);
    EXPECT_TRUE(ReadIpsecPolicy()) << "absent value reads as allowed";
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
        EXPECT_EQ(ReadIpsecPolicy(), c.allowed) << c.value.data.toHex().toStdString();
    }
    SetIpsecAllowed(false);
    WriteIpsecPolicy();
    EXPECT_EQ(registry.Value(key, "ProhibitIpSec")->AsDword(), 1U);
    SetIpsecAllowed(true);
    WriteIpsecPolicy();
    EXPECT_EQ(registry.Value(key, "ProhibitIpSec")->AsDword(), 0U);
    registry.SetBroken(true);
    EXPECT_FALSE(ReadIpsecPolicy());
    WriteIpsecPolicy();  // silent
}

}  // namespace
}  // namespace rideze
