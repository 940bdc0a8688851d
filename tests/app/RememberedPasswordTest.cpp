// The remembered password between config.ini and the user's keyring, with the keyring faked.

#include <gtest/gtest.h>

#include <QFile>

#include "core/Settings.h"
#include "support/AppFixture.h"

namespace rideze {
namespace {

using Status = SecretResult::Status;
using Secrets = QMap<QString, QByteArray>;

// The keyring entry's name, the value config.ini holds in place of a password kept in the keyring,
// and the old stored form, Base64 of "secret".
const QString kKey = QString::fromLatin1(kPasswordSecretKey);
const QByteArray kMarker = kPasswordInKeyring;
const QByteArray kSecret64 = QByteArray("secret").toBase64();

class RememberedPasswordTest : public test::AppFixture {
protected:
    // A fresh start: config.ini with `password` and `remember`, a keyring that answers as
    // `answer` and holds `held`, and an empty log.
    void Start(const QByteArray& password, const QByteArray& remember, Status answer,
               const Secrets& held) {
        // Rewrites config.ini so only username, password and rember_pw are set, and removes the
        // log so each case's lines stand alone. Then it sets the fake keyring's answer and
        // contents and clears settings.
        dir.Write("user-config/config.ini", "[Setting]\nusername=alice\npassword=" + password +
                                                "\nrember_pw=" + remember + "\n");
        QFile::remove(dir.File("state/err.log"));
        secrets.SetAnswer(answer, QStringLiteral("keyring said no"));
        secrets.SetSecrets(held);
        settings = ClientSettings{};
    }
    QByteArray Log() const { return dir.Read("state/err.log"); }
};

TEST_F(RememberedPasswordTest, LoadTakesThePasswordFromTheKeyringAndMovesAnOldOneThere) {
    // An old Base64 value is expected to move into the keyring and become the marker when the
    // keyring works, to stay when the keyring is missing or failing, and to leave both file and
    // keyring when remember is off. The marker yields the keyring's entry only when one is there
    // with no line break and at most kMaxRememberedPasswordBytes. Each problem leaves a line in
    // the log.
    const struct {
        const char* name;
        QByteArray stored;    // the file's password value
        QByteArray remember;  // rember_pw
        Status answer;
        Secrets held;          // the keyring before
        QByteArray loaded;     // the password after LoadSettings
        QByteArray storedNow;  // the file's value after
        Secrets heldNow;       // the keyring after
        const char* logged;    // a line the log holds; empty: none
    } cases[] = {
        {"an old Base64 value moves into the keyring",
         kSecret64,
         "1",
         Status::kOk,
         {},
         "secret",
         kMarker,
         {{kKey, "secret"}},
         "moved from config.ini into the keyring"},
        {"the marker reads the keyring",
         kMarker,
         "1",
         Status::kOk,
         {{kKey, "secret"}},
         "secret",
         kMarker,
         {{kKey, "secret"}},
         ""},
        {"the marker with the entry gone",
         kMarker,
         "1",
         Status::kOk,
         {},
         "",
         kMarker,
         {},
         "holds no remembered password"},
        {"a damaged entry is not used",
         kMarker,
         "1",
         Status::kOk,
         {{kKey, "two\nlines"}},
         "",
         kMarker,
         {{kKey, "two\nlines"}},
         "damaged"},
        {"an entry longer than a password can be is not used",
         kMarker,
         "1",
         Status::kOk,
         {{kKey, QByteArray(kMaxRememberedPasswordBytes + 1, 'x')}},
         "",
         kMarker,
         {{kKey, QByteArray(kMaxRememberedPasswordBytes + 1, 'x')}},
         "damaged"},
        {"remember off: an old value leaves the file and the keyring",
         kSecret64,
         "0",
         Status::kOk,
         {{kKey, "older"}},
         "secret",
         "",
         {},
         ""},
        {"no keyring: the old form stays",
         kSecret64,
         "1",
         Status::kNoService,
         {},
         "secret",
         kSecret64,
         {},
         "no keyring (keyring said no)"},
        {"no keyring: the marker gives no password",
         kMarker,
         "1",
         Status::kNoService,
         {{kKey, "secret"}},
         "",
         kMarker,
         {{kKey, "secret"}},
         "in a keyring that this session lacks"},
        {"a failing keyring leaves the old form in the file",
         kSecret64,
         "1",
         Status::kFailed,
         {},
         "secret",
         kSecret64,
         {},
         "cannot move the remembered password into the keyring"},
        {"a failing keyring gives no password for the marker",
         kMarker,
         "1",
         Status::kFailed,
         {{kKey, "secret"}},
         "",
         kMarker,
         {{kKey, "secret"}},
         "cannot read the remembered password from the keyring: keyring said no"},
        {"no password, nothing asked",
         "",
         "1",
         Status::kOk,
         {{kKey, "secret"}},
         "",
         "",
         {{kKey, "secret"}},
         ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Start(c.stored, c.remember, c.answer, c.held);
        LoadSettings(settings);
        EXPECT_EQ(settings.password, c.loaded);
        EXPECT_EQ(ReadSettingKey("password"), c.storedNow);
        // The fake is told to answer again before its contents are read, so cases with a missing
        // or failing keyring still show what it holds.
        secrets.SetAnswer(Status::kOk);
        EXPECT_EQ(secrets.Secrets(), c.heldNow);
        if (*c.logged != '\0') {
            EXPECT_TRUE(Log().contains(c.logged)) << Log().toStdString();
        }
        // Whatever happens to the password, the username line stays in the file.
        EXPECT_EQ(dir.Read("user-config/config.ini").contains("username=alice"), true);
    }
}

TEST_F(RememberedPasswordTest, SaveKeepsThePasswordInTheKeyringAndNothingStale) {
    // A remembered password is expected to go into the keyring with the marker in the file.
    // Remember other than exactly "1", an empty password, or one with a line break clears both
    // file and keyring. A missing keyring falls back to Base64 in the file, keeping the marker
    // when there is no password. A failing keyring keeps only what the file already held for the
    // same password and never writes a new one.
    const struct {
        const char* name;
        QByteArray stored;  // the file's password value before
        Secrets held;       // the keyring before
        QByteArray password;
        QByteArray remember;
        Status answer;
        QByteArray storedNow;
        Secrets heldNow;
    } cases[] = {
        {"a remembered login goes into the keyring",
         "",
         {},
         "secret",
         "1",
         Status::kOk,
         kMarker,
         {{kKey, "secret"}}},
        {"a login with another password replaces the entry",
         kMarker,
         {{kKey, "older"}},
         "secret",
         "1",
         Status::kOk,
         kMarker,
         {{kKey, "secret"}}},
        {"remember off removes the entry",
         kMarker,
         {{kKey, "secret"}},
         "secret",
         "0",
         Status::kOk,
         "",
         {}},
        {"remember other than exactly 1 is off",
         kMarker,
         {{kKey, "secret"}},
         "secret",
         "true",
         Status::kOk,
         "",
         {}},
        {"no password removes the entry",
         kMarker,
         {{kKey, "secret"}},
         "",
         "1",
         Status::kOk,
         "",
         {}},
        {"a password with a line break is not remembered",
         kMarker,
         {{kKey, "older"}},
         "two\nlines",
         "1",
         Status::kOk,
         "",
         {}},
        {"no keyring: Base64 in the file as before",
         "",
         {},
         "secret",
         "1",
         Status::kNoService,
         kSecret64,
         {}},
        {"no keyring, remember off", kSecret64, {}, "secret", "0", Status::kNoService, "", {}},
        {"no keyring and no password: the marker stays for a run with one",
         kMarker,
         {{kKey, "secret"}},
         "",
         "1",
         Status::kNoService,
         kMarker,
         {{kKey, "secret"}}},
        {"a failing keyring sends no password into the file",
         "",
         {},
         "secret",
         "1",
         Status::kFailed,
         "",
         {}},
        {"a failing keyring leaves the old form the file held",
         kSecret64,
         {},
         "secret",
         "1",
         Status::kFailed,
         kSecret64,
         {}},
        {"a failing keyring drops an old form of another password",
         kSecret64,
         {},
         "other",
         "1",
         Status::kFailed,
         "",
         {}},
        {"a failing keyring leaves the marker",
         kMarker,
         {{kKey, "secret"}},
         "secret",
         "1",
         Status::kFailed,
         kMarker,
         {{kKey, "secret"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The start is always remember on with a working keyring; the case's answer takes effect
        // only for SaveSettings.
        Start(c.stored, "1", Status::kOk, c.held);
        settings.username = "alice";
        settings.password = c.password;
        settings.remember_pw = c.remember;
        secrets.SetAnswer(c.answer, QStringLiteral("keyring said no"));
        ASSERT_TRUE(SaveSettings(settings));
        const QByteArray file = dir.Read("user-config/config.ini");
        EXPECT_EQ(ReadSettingKey("password"), c.storedNow) << file.toStdString();
        // Every save leaves config.ini readable by the user alone.
        EXPECT_EQ(dir.Mode("user-config/config.ini"), 0600);
        secrets.SetAnswer(Status::kOk);
        EXPECT_EQ(secrets.Secrets(), c.heldNow);
        // With a working keyring, the Base64 form of the password never appears in the file.
        if (c.answer == Status::kOk && !c.password.isEmpty()) {
            EXPECT_FALSE(file.contains(c.password.toBase64())) << file.toStdString();
        }
    }
}

TEST_F(RememberedPasswordTest, APasswordThatReadsLikeTheMarkerSurvivesEitherWay) {
    for (const Status answer : {Status::kOk, Status::kNoService}) {
        SCOPED_TRACE(answer == Status::kOk ? "keyring" : "no keyring");
        Start("", "1", answer, {});
        // A password equal to the marker must load back as itself rather than be taken for a
        // keyring reference, with or without a keyring.
        settings.password = kMarker;
        settings.remember_pw = "1";
        ASSERT_TRUE(SaveSettings(settings));
        settings = ClientSettings{};
        LoadSettings(settings);
        EXPECT_EQ(settings.password, kMarker);
    }
}

TEST_F(RememberedPasswordTest, AMissingKeyringIsLoggedOncePerRun) {
    Start(kSecret64, "1", Status::kNoService, {});
    LoadSettings(settings);
    ASSERT_TRUE(SaveSettings(settings));
    settings.remember_pw = "0";
    ASSERT_TRUE(SaveSettings(settings));
    LoadSettings(settings);
    // Two loads and two saves all meet the missing keyring, yet the log names it once. The fake
    // still records each keyring call: two writes, then the remove from the save with remember
    // off.
    EXPECT_EQ(Log().count("no keyring ("), 1) << Log().toStdString();
    EXPECT_EQ(secrets.Calls(), (QStringList{"write " + kKey, "write " + kKey, "remove " + kKey}));
}

}  // namespace
}  // namespace rideze
