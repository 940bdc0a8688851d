/*
 * Checks how registry values are encoded and how they round-trip, then checks two stores. The
 * first is a JSON-file-backed LinuxRegistry seeded with predefined keys. The second is the
 * in-memory FakeRegistry, which lets other subsystems' tests fake registry access.
 */
#include <gtest/gtest.h>

#include <QFile>

#include "platform/fake/FakeRegistry.h"
#include "platform/linux/LinuxRegistry.h"
#include "support/TempDir.h"

namespace rideze {
namespace {

// Passed to the store as a predefined key; the trailing backslash tests that key paths are matched
// without it.
const QString kKey = QStringLiteral("SYSTEM\\CurrentControlSet\\Services\\RasMan\\Parameters\\");

TEST(RegValueTest, RoundTripsEachType) {
    // A DWORD is stored as four little-endian bytes, so 256 becomes 00 01 00 00.
    EXPECT_EQ(RegValue::FromDword(256).data, QByteArray("\x00\x01\x00\x00", 4));
    EXPECT_EQ(RegValue::FromDword(0xDEADBEEF).AsDword(), 0xDEADBEEFU);
    EXPECT_EQ(RegValue::FromString("Qé").AsString(), "Qé");
    // A string is stored as UTF-16LE followed by a two-byte terminator: "ab" takes six bytes.
    EXPECT_EQ(RegValue::FromString("ab").data, QByteArray("a\0b\0\0\0", 6));
    EXPECT_EQ(RegValue::FromMultiString({"one", "two"}).AsMultiString(),
              (QStringList{"one", "two"}));
    EXPECT_EQ(RegValue::FromMultiString({}).AsMultiString(), QStringList{});
    // Reading a string value as a DWORD gives no value instead of reinterpreting its bytes.
    EXPECT_FALSE(RegValue::FromString("x").AsDword().has_value());
}

class LinuxRegistryTest : public ::testing::Test {
protected:
    test::TempDir dir_;
    // Members initialise in declaration order, so dir_ exists before store_ and registry_ use it.
    // The state subdirectory does not exist yet.
    QString store_ = dir_.File("state/registry.json");
    LinuxRegistry registry_{store_, {kKey}};
};

TEST_F(LinuxRegistryTest, PredefinedKeyOpensWithoutAStoreFile) {
    // Lower case and a missing trailing backslash still match the predefined key.
    EXPECT_EQ(registry_.OpenKey("system\\currentcontrolset\\services\\rasman\\parameters", false),
              RegStatus::Ok);
    RegValue v;
    EXPECT_EQ(registry_.QueryValue(kKey, "ProhibitIpSec", v), RegStatus::NotFound);
    // Opening and querying never create the store file.
    EXPECT_FALSE(QFile::exists(store_));
}

TEST_F(LinuxRegistryTest, UnknownKeyFailsToOpenUnlessCreated) {
    // SetValue does not create missing keys; only OpenKey with create set does.
    EXPECT_EQ(registry_.OpenKey("SOFTWARE\\Nowhere", false), RegStatus::NotFound);
    EXPECT_EQ(registry_.SetValue("SOFTWARE\\Nowhere", "v", RegValue::FromDword(1)),
              RegStatus::NotFound);
    EXPECT_EQ(registry_.OpenKey("SOFTWARE\\Nowhere", true), RegStatus::Ok);
    EXPECT_EQ(registry_.OpenKey("software\\nowhere\\", false), RegStatus::Ok);
}

TEST_F(LinuxRegistryTest, ValuesSurviveANewInstance) {
    ASSERT_EQ(registry_.SetValue(kKey, "ProhibitIpSec", RegValue::FromDword(1)), RegStatus::Ok);
    ASSERT_EQ(registry_.SetValue(kKey, "Names", RegValue::FromMultiString({"a", "b"})),
              RegStatus::Ok);
    // A second instance on the same file sees the values written by the first; value names match
    // without regard to case.
    LinuxRegistry again(store_, {kKey});
    RegValue v;
    ASSERT_EQ(again.QueryValue(kKey, "prohibitipsec", v), RegStatus::Ok);
    EXPECT_EQ(v.type, RegType::Dword);
    EXPECT_EQ(v.AsDword(), 1U);
    ASSERT_EQ(again.QueryValue(kKey, "Names", v), RegStatus::Ok);
    EXPECT_EQ(v.AsMultiString(), (QStringList{"a", "b"}));
    ASSERT_EQ(again.DeleteValue(kKey, "Names"), RegStatus::Ok);
    EXPECT_EQ(again.QueryValue(kKey, "Names", v), RegStatus::NotFound);
}

TEST_F(LinuxRegistryTest, CorruptStoreFailsEverythingAndIsKept) {
    const QByteArray junk = "{ not json";
    dir_.Write("state/registry.json", junk);
    RegValue v;
    // Unparseable JSON makes every call fail, and the junk bytes are left in place rather than
    // overwritten.
    EXPECT_EQ(registry_.OpenKey(kKey, false), RegStatus::Failed);
    EXPECT_EQ(registry_.QueryValue(kKey, "ProhibitIpSec", v), RegStatus::Failed);
    EXPECT_EQ(registry_.SetValue(kKey, "ProhibitIpSec", RegValue::FromDword(0)), RegStatus::Failed);
    EXPECT_EQ(dir_.Read("state/registry.json"), junk);
}

TEST(FakeRegistryTest, BehavesLikeTheStore) {
    FakeRegistry reg;
    RegValue v;
    // The fake has no predefined keys, so the key must be created before use.
    EXPECT_EQ(reg.OpenKey(kKey, false), RegStatus::NotFound);
    reg.CreateKey(kKey);
    EXPECT_EQ(reg.SetValue(kKey, "X", RegValue::FromDword(7)), RegStatus::Ok);
    EXPECT_EQ(reg.Value(kKey, "x")->AsDword(), 7U);
    // SetBroken makes later calls report Failed, which mirrors the corrupt-store behaviour above.
    reg.SetBroken(true);
    EXPECT_EQ(reg.QueryValue(kKey, "X", v), RegStatus::Failed);
}

}  // namespace
}  // namespace rideze
