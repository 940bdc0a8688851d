// "What is happening" of the settings' tools, offscreen with the built skin and the real
// language files: the last attempt's steps in the user's language, following an attempt under
// way, and readable by a screen reader.

#include <gtest/gtest.h>

#include <QApplication>
#include <QDateTime>
#include <QPointer>
#include <QTest>
#include <QWidget>

#include "core/AttemptRecord.h"
#include "core/Language.h"
#include "support/AppFixture.h"
#include "ui/settings/AttemptView.h"
#include "ui/toolkit/SkinArchive.h"
#include "ui/toolkit/UIAccessible.h"
#include "ui/toolkit/UIList.h"
#include "ui/toolkit/UITestHooks.h"

namespace rideze {
namespace {

// Pumps the event loop five times rather than once, so events posted while earlier ones are being
// handled, such as a deferred close or a relayout, also get their turn before the next check.
void Settle() {
    for (int i = 0; i < 5; ++i) {
        QApplication::processEvents();
    }
}

// Each test opens the built skin and the shipped language files before any view exists. The view's
// steps hook captures this fixture, so assigning `steps` after opening changes what the next
// refresh reads.
class AttemptViewTest : public test::AppFixture {
protected:
    AttemptViewTest() {
        Skin().Open(QStringLiteral(RIDEZE_SKIN_ARCHIVE));
        UseShippedLanguages(QStringLiteral(RIDEZE_LANGUAGE_DIR));
    }
    // Closes a view that a test left open and pumps events so it is gone before the fixture's
    // state is torn down. Tests that close the view themselves set `view` back to null, so it is
    // not closed a second time here.
    ~AttemptViewTest() override {
        if (view != nullptr) {
            view->Close(1);
            Settle();
        }
    }

    // The language is selected and its table loaded before the view is built, so the texts the
    // view sets when it is created come from that language. The hook returns `steps` by value on
    // each call.
    void Open(const char* language) {
        SelectLanguage(QString::fromLatin1(language));
        LoadLanguageTable();
        AttemptView::Hooks hooks;
        hooks.steps = [this] { return steps; };
        view = new AttemptView(std::move(hooks));
        view->ShowModeless(nullptr);
        Settle();
    }

    // Reads each row's "attempt_line" text in row order. A missing list, or a control that is not
    // a CListUI, gives an empty list, so the test then fails on content.
    QStringList ShownLines() {
        auto* list = dynamic_cast<CListUI*>(view->Find(QStringLiteral("attempt_lines")));
        QStringList lines;
        for (int i = 0; list != nullptr && i < list->GetCount(); ++i) {
            lines.append(
                view->Manager()
                    .FindSubControlByName(list->GetItemAt(i), QStringLiteral("attempt_line"))
                    ->GetText());
        }
        return lines;
    }

    // Every step carries the same local timestamp whose time of day is 09:30:05, which is why each
    // expected line begins with "09:30:05  ". The key is read as Latin-1 and the detail as UTF-8,
    // so details may hold non-ASCII server names.
    static AttemptStep Step(AttemptStep::Kind kind, const char* key, const char* detail = "") {
        const qint64 at = QDateTime(QDate(2026, 3, 1), QTime(9, 30, 5)).toMSecsSinceEpoch();
        return {at, kind, QString::fromLatin1(key), QString::fromUtf8(detail)};
    }

    QList<AttemptStep> steps;
    // Null whenever no view is open; every explicit close in a test resets it.
    AttemptView* view = nullptr;
};

// Each line in the chosen language, with its time; the status keys as the status line says
// them, the protocol by the name the user reads, never a bare key.
TEST_F(AttemptViewTest, StepsReadInTheUsersLanguage) {
    // Each kind is shown differently: Start fills its detail into a placeholder, Protocol looks
    // its key up as a language entry, Status shows the key's text as is, and Failed joins its
    // reason to a prefix.
    steps = {Step(AttemptStep::Kind::Start, "", "Tokyo 01"),
             Step(AttemptStep::Kind::Protocol, "OVPN-UDP"),
             Step(AttemptStep::Kind::Status, "str_connecting"),
             Step(AttemptStep::Kind::Failed, "str_fail_noanswer")};
    // Each language gets its own view, because the language is fixed when the view is built.
    for (const char* language : {"eng", "chs", "cht"}) {
        SCOPED_TRACE(language);
        Open(language);
        const QString at = QStringLiteral("09:30:05  ");
        EXPECT_EQ(
            ShownLines(),
            (QStringList{at + FillPlaceholder(Lang("diag_step_start"), "Tokyo 01"),
                         at + FillPlaceholder(Lang("diag_step_protocol"), Lang("OVPN-UDP")),
                         at + Lang("str_connecting"),
                         at + JoinDetail(Lang("diag_step_failed"), Lang("str_fail_noanswer"))}));
        // A missing translation would show the raw key, and every key here contains one of these
        // fragments; "OVPN" catches a protocol shown by its key instead of the name the user
        // reads.
        for (const QString& line : ShownLines()) {
            EXPECT_FALSE(line.contains(QStringLiteral("str_")) ||
                         line.contains(QStringLiteral("diag_")) ||
                         line.contains(QStringLiteral("OVPN")))
                << line.toStdString();
        }
        EXPECT_EQ(view->GetHWND()->windowTitle(), Lang("attempt_title"));
        EXPECT_EQ(view->Find(QStringLiteral("attempt_close"))->GetText(), Lang("attempt_close"));
        // The view is closed and forgotten before the next iteration's Open replaces it, so
        // neither the loop nor the destructor touches a deleted window.
        view->Close(1);
        Settle();
        view = nullptr;
    }
    // English again with literal texts, so an English file that maps the keys to the wrong words
    // fails here even though the loop above only compares against Lang().
    Open("eng");
    EXPECT_EQ(ShownLines(),
              (QStringList{QStringLiteral("09:30:05  Connecting to Tokyo 01"),
                           QStringLiteral("09:30:05  Trying OpenVPN UDP"),
                           QStringLiteral("09:30:05  Connecting…"),
                           QStringLiteral("09:30:05  Failed: ") + Lang("str_fail_noanswer")}));
}

// While open, the view follows the record: an attempt under way adds its steps.
TEST_F(AttemptViewTest, FollowsAnAttemptUnderWay) {
    Open("eng");
    // With no steps recorded, the list holds a single row with the "nothing yet" text.
    EXPECT_EQ(ShownLines(), QStringList{Lang("str_attempt_none")});
    CControlUI* list = view->Find(QStringLiteral("attempt_lines"));
    ASSERT_NE(list, nullptr);

    steps = {Step(AttemptStep::Kind::Start, "", "srv"), Step(AttemptStep::Kind::Protocol, "PPTP")};
    // The refresh timer's notification is sent directly instead of waiting for the real timer, so
    // the test decides when the view reads the record again through the hook.
    view->Manager().SendNotify(list, QStringLiteral("timer"), AttemptView::kRefreshTimer);
    Settle();
    EXPECT_EQ(ShownLines().size(), 2);
    steps.append(Step(AttemptStep::Kind::Status, "str_calling"));
    steps.append(Step(AttemptStep::Kind::Connected, ""));
    // Going from two rows to four, not six, shows that the view shows the whole current record and
    // does not repeat the rows it already had; a Connected step with an empty key still gets its
    // own text.
    view->Manager().SendNotify(list, QStringLiteral("timer"), AttemptView::kRefreshTimer);
    Settle();
    ASSERT_EQ(ShownLines().size(), 4);
    EXPECT_EQ(ShownLines()[2], QStringLiteral("09:30:05  ") + Lang("str_calling"));
    EXPECT_EQ(ShownLines()[3], QStringLiteral("09:30:05  ") + Lang("diag_step_connected"));
}

// A screen reader reads the list and the button by what they are; the button ends the window.
TEST_F(AttemptViewTest, ReadableAndClosable) {
    Open("eng");
    EXPECT_EQ(AccessibleControlName(view->Find(QStringLiteral("attempt_lines"))),
              Lang("attempt_lines"));
    EXPECT_EQ(AccessibleControlName(view->Find(QStringLiteral("attempt_close"))),
              Lang("attempt_close"));
    // Guards the two checks above against passing because an empty name equals an empty
    // translation.
    EXPECT_FALSE(Lang("attempt_lines").isEmpty());
    // A QPointer becomes null once the widget is deleted, so it tells whether the click really
    // destroyed the window.
    const QPointer<QWidget> window = view->GetHWND();
    ASSERT_TRUE(test::Click(view->Manager(), QStringLiteral("attempt_close")));
    Settle();
    EXPECT_TRUE(window.isNull());
    view = nullptr;  // closed windows delete themselves
}

// The keyboard reaches the steps and the button, and the button takes a key press as a click.
TEST_F(AttemptViewTest, TheKeyboardReachesTheStepsAndCloses) {
    steps = {Step(AttemptStep::Kind::Start, "", "srv")};
    Open("eng");
    view->GetHWND()->activateWindow();
    QStringList reached;
    for (int i = 0; i < 4; ++i) {
        QWidget* focus = QApplication::focusWidget();
        QTest::keyClick(focus != nullptr ? focus : view->GetHWND(), Qt::Key_Tab);
        CControlUI* control = view->Manager().GetFocus();
        reached.append(control != nullptr ? control->GetName() : QStringLiteral("<none>"));
    }
    EXPECT_TRUE(reached.contains(QStringLiteral("attempt_lines")))
        << reached.join(u' ').toStdString();
    EXPECT_TRUE(reached.contains(QStringLiteral("attempt_close")))
        << reached.join(u' ').toStdString();
    // Tabs on until the close button has focus, bounded at twelve entries in all, so a focus cycle
    // that never reaches the button ends and the assertion below fails instead of looping.
    while (view->Manager().GetFocus() != view->Find(QStringLiteral("attempt_close")) &&
           reached.size() < 12) {
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        reached.append(QString());
    }
    ASSERT_EQ(view->Manager().GetFocus(), view->Find(QStringLiteral("attempt_close")));
    const QPointer<QWidget> window = view->GetHWND();
    // Space on the focused button must act as a click and close the window.
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Space);
    Settle();
    EXPECT_TRUE(window.isNull());
    view = nullptr;
}

}  // namespace
}  // namespace rideze
