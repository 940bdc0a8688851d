/*
 * Checks the catalogue refresh from end to end: the POST body built from an account, which answers
 * count as granting, and the worker that posts that body to the login's active address. The worker
 * hands the answer's text to a callback only when the answer grants. A local login server records
 * each request it gets, and a refusing port plays an address nobody answers. Inbox collects the
 * handed-over texts under a mutex, so several worker threads can post at once. The fixture builds
 * Alice's request from the address the login holds at call time, so each test sets that address
 * before it refreshes.
 */
#include <gtest/gtest.h>

#include <QString>
#include <mutex>
#include <thread>
#include <vector>

#include "core/Catalogue.h"
#include "core/Login.h"
#include "support/AppFixture.h"
#include "support/LoginTestServers.h"

namespace rideze {
namespace {

using test::LoginServer;
using test::RefusingPort;

// The window's side of the hand-over: the posted text lands here on another thread.
class Inbox {
public:
    // Called from worker threads; the lock makes each push_back whole, so four concurrent posts
    // give four entries.
    void Post(QString answer) {
        std::lock_guard lock(mutex_);
        answers_.push_back(std::move(answer));
    }
    // Returns a copy taken under the lock, so a test can read and index it while workers may still
    // post.
    std::vector<QString> Answers() const {
        std::lock_guard lock(mutex_);
        return answers_;
    }

private:
    // mutable so the const Answers can still take the lock.
    mutable std::mutex mutex_;
    std::vector<QString> answers_;
};

class CatalogueRefreshTest : public test::AppFixture {
protected:
    // What the window captures for a refresh: the account and the address that answered the
    // login.
    CatalogueRefreshRequest Alice() const {
        // ActiveUrl is read when the request is built, not when the fixture is made, so a test
        // must call SetActiveUrl before Refresh.
        return {"alice", "secret", QStringLiteral("eng"), context.login->ActiveUrl(), {}};
    }

    // Returns the worker's own verdict; the callback runs only for a granting answer, so the Inbox
    // tells how many answers got through.
    bool Refresh(Inbox& inbox) {
        return CatalogueRefreshWorker(Alice(),
                                      [&inbox](QString answer) { inbox.Post(std::move(answer)); });
    }
};

TEST(CatalogueRefreshBody, IsTheLoginBodyWithoutSource) {
    const CatalogueRefreshRequest request{"bob", "pw", QStringLiteral("cht"), {}, {}};
    // The body carries the user name, the password only as PasswordDigest, a fixed version 2014
    // and the locale, in that order, with no source field.
    EXPECT_EQ(
        BuildCatalogueRefreshBody(request),
        QByteArray("username=bob&password=") + PasswordDigest("pw") + "&version=2014&locale=cht");
}

TEST(CatalogueRefreshBody, GrantingAnswers) {
    struct Case {
        const char* answer;
        bool granting;
    };
    // By these cases, granting needs a "|" and a case-sensitive "yes" somewhere before the first
    // one: "xyesx|rest" grants, while "no|yes", "yes" without "|", "|yes" and "YES|x" do not.
    const Case cases[] = {
        {"yes|0000srvtype,vip_", true},
        {"yes|", true},
        {"xyesx|rest", true},
        {"no|yes", false},
        {"yes", false},
        {"", false},
        {"|yes", false},
        {"YES|x", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(IsGrantingAnswer(QString::fromUtf8(c.answer)), c.granting) << c.answer;
    }
}

TEST_F(CatalogueRefreshTest, PostsGrantingAnswerToActiveUrl) {
    const QByteArray body = "yes|0000srvtype,vip_area,日本|nasname,Tokyo|IP,10.0.0.1";
    LoginServer server(LoginServer::Reply{200, body, {}});
    context.login->SetActiveUrl(server.Url());
    Inbox inbox;
    EXPECT_TRUE(Refresh(inbox));
    // Exactly one post, and it carries the body unchanged, non-ASCII area text included.
    ASSERT_EQ(inbox.Answers().size(), 1U);
    EXPECT_EQ(inbox.Answers()[0], QString::fromUtf8(body));
    const auto requests = server.Requests();
    ASSERT_EQ(requests.size(), 1U);
    // The server saw the same bytes BuildCatalogueRefreshBody makes for this request, so the
    // worker adds nothing to the body.
    EXPECT_EQ(QByteArray::fromStdString(requests[0].body), BuildCatalogueRefreshBody(Alice()));
}

TEST_F(CatalogueRefreshTest, DropsEverythingElseSilently) {
    struct Case {
        int status;
        const char* body;
    };
    // Non-granting texts, an empty body and a granting text sent with status 500 all fail; a 500
    // status outweighs the body.
    const Case cases[] = {
        {200, "no|account expired"},
        {200, "yes without verdict"},
        {200, ""},
        {500, "yes|0000_x"},
    };
    for (const Case& c : cases) {
        LoginServer server(LoginServer::Reply{c.status, c.body, {}});
        context.login->SetActiveUrl(server.Url());
        Inbox inbox;
        EXPECT_FALSE(Refresh(inbox)) << c.body;
        EXPECT_TRUE(inbox.Answers().empty()) << c.body;
        // Each server is hit exactly once, so a failed refresh is never retried.
        EXPECT_EQ(server.Hits(), 1) << c.body;
    }
    // A connection nobody accepts also ends in false with nothing posted, the same as a refusing
    // answer.
    RefusingPort refusing;
    context.login->SetActiveUrl(refusing.Url());
    Inbox inbox;
    EXPECT_FALSE(Refresh(inbox));
    EXPECT_TRUE(inbox.Answers().empty());
}

TEST_F(CatalogueRefreshTest, WorkerThreadHandsTextOverByValue) {
    LoginServer server(LoginServer::Reply{200, "yes|0000srvtype,free_area,美国", {}});
    context.login->SetActiveUrl(server.Url());
    Inbox inbox;
    std::vector<std::thread> workers;
    for (int i = 0; i < 4; ++i) {
        // Four workers refresh at once against one server and one Inbox.
        workers.emplace_back([this, &inbox] { Refresh(inbox); });
    }
    for (std::thread& t : workers) {
        t.join();
    }
    const auto answers = inbox.Answers();
    ASSERT_EQ(answers.size(), 4U);
    for (const QString& answer : answers) {
        // Each text parses into a free account with one record in the first region bucket, so each
        // handed-over copy reached the Inbox whole.
        EXPECT_TRUE(ParseCatalogue(answer).IsFreeAccount());
        EXPECT_EQ(ParseCatalogue(answer).buckets[1].size(), 1);
    }
}

}  // namespace
}  // namespace rideze
