// The hosts file editor of the settings' tools, offscreen with the built skin and the real
// language files: the file as it is, the client's line, and the address it sends to the service
// (here a fake that writes the workspace's hosts file as the service would).

#include <gtest/gtest.h>

#include <QApplication>
#include <QFile>
#include <QWidget>

#include "core/Allowlists.h"
#include "core/Deployment.h"
#include "core/HostsFile.h"
#include "core/Language.h"
#include "platform/Platform.h"
#include "support/AppFixture.h"
#include "ui/settings/HostsEditor.h"
#include "ui/toolkit/SkinArchive.h"
#include "ui/toolkit/UIList.h"
#include "ui/toolkit/UITestHooks.h"

namespace rideze {
namespace {

// Pumps the event loop five times, so events posted while earlier ones are handled are also
// processed before the next check.
void Settle() {
    for (int i = 0; i < 5; ++i) {
        QApplication::processEvents();
    }
}

// Rows 1 and 2 both name the client's host, the first only inside a comment; only row 2 gives an
// address.
const QByteArray kHosts =
    "127.0.0.1 localhost\n"
    "# vpn.rideze.net was here\n"
    "203.0.113.7 vpn.rideze.net\n"
    "::1 localhost ip6-localhost\n";

// Each test starts from kHosts written to the workspace's hosts file, which the editor reads when
// it opens.
class HostsEditorTest : public test::AppFixture {
protected:
    HostsEditorTest() {
        Skin().Open(QStringLiteral(RIDEZE_SKIN_ARCHIVE));
        UseShippedLanguages(QStringLiteral(RIDEZE_LANGUAGE_DIR));
        dir.Write("etc/hosts", kHosts);
    }
    ~HostsEditorTest() override {
        if (editor != nullptr) {
            editor->Close(1);
            Settle();
        }
    }

    HostsEditor* Open() {
        HostsEditor::Hooks hooks;
        // The fake service records every address it receives, writes only while `answerOk` holds,
        // and answers with `failure` either way, so a test can make it refuse with or without a
        // reason.
        hooks.writeEntry = [this](const QString& address, ToolAnswer done) {
            sent.append(address);
            // The service's own check and write.
            const bool written = answerOk && WriteHostsEntry(address);
            done(written, failure);
        };
        editor = new HostsEditor(std::move(hooks));
        editor->ShowModeless(nullptr);
        Settle();
        return editor;
    }

    QString Text(const char* name) {
        CControlUI* c = editor->Find(QString::fromLatin1(name));
        return c != nullptr ? c->GetText() : QStringLiteral("<none>");
    }
    void SetText(const char* name, const QString& text) {
        editor->Find(QString::fromLatin1(name))->SetText(text);
    }
    // An ASSERT inside this helper ends only the helper, not the calling test.
    void Save() {
        ASSERT_TRUE(test::Click(editor->Manager(), QStringLiteral("hosts_save")));
        Settle();
    }
    QStringList ShownLines() {
        auto* list = dynamic_cast<CListUI*>(editor->Find(QStringLiteral("hosts_lines")));
        QStringList lines;
        for (int i = 0; list != nullptr && i < list->GetCount(); ++i) {
            lines.append(editor->Manager()
                             .FindSubControlByName(list->GetItemAt(i), QStringLiteral("hosts_line"))
                             ->GetText());
        }
        return lines;
    }
    // Error or success is told by the status label's text colour; success is only checked as
    // differing from kErrorColour.
    QColor StatusColour() {
        return dynamic_cast<CLabelUI*>(editor->Find(QStringLiteral("hosts_status")))->TextColor();
    }

    HostsEditor* editor = nullptr;
    QStringList sent;
    bool answerOk = true;
    QString failure;
};

// The colour the tests take as the error state of the status label.
const QColor kErrorColour(0xD6, 0x45, 0x41);

TEST_F(HostsEditorTest, ShowsTheFileAndTheClientsLine) {
    Open();
    EXPECT_EQ(editor->GetWindowClassName(), "HostsEditor");
    EXPECT_EQ(editor->GetHWND()->windowTitle(), Lang("hosts_title"));
    EXPECT_EQ(Text("hosts_title"), Lang("hosts_title"));
    EXPECT_TRUE(Text("hosts_note").contains(dir.File("etc/hosts")));
    EXPECT_EQ(Text("hosts_entry_lab"), "Address of vpn.rideze.net:");
    // Shown rows are the file's lines without empty ones, so the trailing newline adds no row.
    EXPECT_EQ(ShownLines(), QString::fromLatin1(kHosts).split(u'\n', Qt::SkipEmptyParts));
    // Both lines naming the host are the client's; the address is the one that gives it one.
    EXPECT_EQ(editor->View().clientLines, (QList<int>{1, 2}));
    EXPECT_EQ(Text("hosts_address"), "203.0.113.7");
    EXPECT_EQ(Text("hosts_status"), "");
}

// Only what the service's WriteHostsEntry takes leaves the window: a dotted IPv4 address. The
// rest is refused here, saying why, and nothing is written.
TEST_F(HostsEditorTest, RefusesWhatTheServiceWouldRefuseAndSaysWhy) {
    // Each typed text with the status the editor must show. A newline is shown escaped as "\x0a",
    // keeping the message on one line, and the 50-digit input is shown as its first 40 characters
    // followed by an ellipsis.
    const struct {
        QString typed;
        QString status;
    } refused[] = {
        {"", Lang("msg_hosts_no_address")},
        {"   ", Lang("msg_hosts_no_address")},
        {"203.0.113", FillPlaceholder(Lang("msg_hosts_bad_address"), "203.0.113")},
        {"203.0.113.256", FillPlaceholder(Lang("msg_hosts_bad_address"), "203.0.113.256")},
        {"203.0.113.5 evil", FillPlaceholder(Lang("msg_hosts_bad_address"), "203.0.113.5 evil")},
        {"203.0.113.5\nevil 1.2.3.4",
         FillPlaceholder(Lang("msg_hosts_bad_address"), "203.0.113.5\\x0aevil 1.2.3.4")},
        {"../hosts", FillPlaceholder(Lang("msg_hosts_bad_address"), "../hosts")},
        {"vpn.example", FillPlaceholder(Lang("msg_hosts_bad_address"), "vpn.example")},
        {"::1", FillPlaceholder(Lang("msg_hosts_bad_address"), "::1")},
        {QString(50, u'1'),
         FillPlaceholder(Lang("msg_hosts_bad_address"), QString(40, u'1') + "…")},
    };
    Open();
    for (const auto& c : refused) {
        SCOPED_TRACE(c.typed.toStdString());
        // Checks the table against the service's own test, so every case here is one the service
        // would also refuse.
        EXPECT_FALSE(IsDottedIpv4(c.typed.trimmed())) << "the service refuses it too";
        SetText("hosts_address", c.typed);
        Save();
        EXPECT_EQ(Text("hosts_status"), c.status);
        EXPECT_EQ(StatusColour(), kErrorColour);
    }
    EXPECT_TRUE(sent.isEmpty());
    EXPECT_EQ(dir.Read("etc/hosts"), kHosts);
}

TEST_F(HostsEditorTest, SavesTheAddressThroughTheServiceAndShowsTheFileAgain) {
    Open();
    SetText("hosts_address", " 198.51.100.9 ");
    Save();
    EXPECT_EQ(sent, QStringList{"198.51.100.9"});
    EXPECT_EQ(Text("hosts_status"), Lang("str_hosts_saved"));
    EXPECT_NE(StatusColour(), kErrorColour);
    // The file is read again after the write: both old lines naming the host are gone and the
    // single new one sits last, so clientLines becomes {2}.
    EXPECT_EQ(ShownLines(), (QStringList{"127.0.0.1 localhost", "::1 localhost ip6-localhost",
                                         "198.51.100.9 vpn.rideze.net"}));
    EXPECT_EQ(editor->View().clientLines, QList<int>{2});
    // The save button stays enabled for another try.
    EXPECT_TRUE(editor->Find(QStringLiteral("hosts_save"))->IsEnabled());

    // The service says no: the file stays, and the user reads why.
    const QByteArray before = dir.Read("etc/hosts");
    const struct {
        QString failure;
        QString status;
    } refusals[] = {
        {"", Lang("str_hosts_not_saved")},
        {"You are not allowed to do this (not authorized).",
         "You are not allowed to do this (not authorized)."},
    };
    // From here on the fake refuses before writing; an empty failure gives the editor's own text,
    // while a reason from the service is shown word for word.
    answerOk = false;
    for (const auto& c : refusals) {
        failure = c.failure;
        SetText("hosts_address", "198.51.100.10");
        Save();
        EXPECT_EQ(Text("hosts_status"), c.status);
        EXPECT_EQ(StatusColour(), kErrorColour);
        EXPECT_EQ(dir.Read("etc/hosts"), before);
    }
}

TEST_F(HostsEditorTest, AFileThatCannotBeReadIsSaidAndTheEntryCanStillBeSet) {
    // Without a file the status names its path, no rows and no address are shown, and a save still
    // goes out; the write then leaves a file holding only the client's line.
    QFile::remove(dir.File("etc/hosts"));
    Open();
    EXPECT_EQ(Text("hosts_status"),
              FillPlaceholder(Lang("str_hosts_unreadable"), dir.File("etc/hosts")));
    EXPECT_TRUE(ShownLines().isEmpty());
    EXPECT_EQ(Text("hosts_address"), "");
    SetText("hosts_address", "198.51.100.9");
    Save();
    EXPECT_EQ(sent, QStringList{"198.51.100.9"});
    EXPECT_EQ(ShownLines(), QStringList{"198.51.100.9 vpn.rideze.net"});
}

TEST(HostsViewTest, FindsTheClientsLinesAndTheirAddress) {
    const struct {
        QByteArray content;
        QList<int> clientLines;
        const char* address;
    } cases[] = {
        {"", {}, ""},
        {"127.0.0.1 localhost\n", {}, ""},
        {"10.0.0.1 vpn.rideze.net\r\n10.0.0.2\tvpn.rideze.net # later\n", {0, 1}, "10.0.0.2"},
        {"# 10.0.0.1 vpn.rideze.net\n", {0}, ""},
        {"10.0.0.1 vpn.rideze.net\n# old vpn.rideze.net\n", {0, 1}, "10.0.0.1"},
        {"no-address vpn.rideze.net", {0}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.content.toStdString());
        const HostsView view = ReadHostsView(c.content);
        EXPECT_EQ(view.clientLines, c.clientLines);
        EXPECT_EQ(view.address, QString::fromLatin1(c.address));
        EXPECT_FALSE(view.lines.join(u'\n').contains(u'\r'));
    }
}

}  // namespace
}  // namespace rideze
