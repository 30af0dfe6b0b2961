/*
 * Exercises SyncUser on its own, against the metadata store and against the sessions it looks
 * after. A test first calls configure(), which decides whether metadata backs the users, and then
 * constructs users directly instead of asking the manager for them. Effects are read from the
 * user's getters and, with metadata on, from the stored record fetched by record(). For sessions,
 * the number of token requests tells whether the user revived them on being added or on a new
 * token. The last test has two threads share one user's admin flag.
 */
#include "object-store/src/sync/sync_metadata.hpp"
#include "object-store/src/sync/sync_session.hpp"
#include "object-store/src/sync/sync_user.hpp"
#include "test/support/fake_sync_client.hpp"
#include "test/support/sync_storage_test_util.hpp"

#include "core/util/optional.hpp"

#include <gtest/gtest.h>

#include <thread>
#include <unordered_set>

using namespace ombix;
using State = SyncUser::State;

namespace {

// A session of the user's file, counting the token requests that reviving it
// makes; a logged-out session is Inactive.
struct CountedSession {
    CountedSession(test::FakeSyncClient& client, const std::string& path)
        : requests(std::make_shared<int>(0))
        , session(SyncSession::create(client, path, test::counting_config(nullptr, requests)))
    {
    }
    int revived() const { return *requests; }
    bool logged_out() const { return session->state() == SyncSession::PublicState::Inactive; }

    // Must stay declared before session: members are initialised in declaration order, and the
    // session's config is built from this counter.
    std::shared_ptr<int> requests;
    std::shared_ptr<SyncSession> session;
};

class SyncUserTest : public test::SyncManagerTest {
protected:
    // The user's metadata record as the database holds it now.
    util::Optional<UserMetadataRecord> record(const SyncUser& user, bool create = false)
    {
        // Carries the result out of the callback; it stays none when no record is found. With
        // create set, the lookup also brings back a record marked for removal.
        util::Optional<UserMetadataRecord> found;
        manager().update_metadata([&](const SyncMetadataManager& metadata) {
            found = metadata.user_record(user.identity(), user.server_url(), create);
        });
        return found;
    }
};

TEST_F(SyncUserTest, NormalUserIsMirroredToTheMetadata)
{
    configure();
    SyncUser user("token-1", "alice", std::string("https://auth"));
    EXPECT_EQ(user.state(), State::Active);
    auto stored = record(user);
    ASSERT_TRUE(stored);
    // The local identity comes from the record's UUID, not from the identity "alice" passed in.
    EXPECT_EQ(user.local_identity(), stored->local_uuid());
    EXPECT_NE(user.local_identity(), "alice");
    EXPECT_EQ(stored->user_token(), std::string("token-1"));

    user.update_refresh_token("token-2");
    user.set_is_admin(true);
    EXPECT_TRUE(user.is_admin());
    EXPECT_EQ(record(user)->user_token(), std::string("token-2"));
    EXPECT_TRUE(record(user)->is_admin());

    // A user made again for the record takes its local identity and admin flag.
    SyncUser same("token-3", "alice", std::string("https://auth"));
    EXPECT_EQ(same.local_identity(), user.local_identity());
    EXPECT_TRUE(same.is_admin());

    // In Error a token is ignored, even in the metadata; log-out leaves it.
    user.mark_error();
    user.update_refresh_token("token-4");
    // Memory and metadata differ here: constructing the second user wrote token-3 to the record
    // both share, while this user still holds token-2. Token-4 must show up in neither.
    EXPECT_EQ(user.refresh_token(), "token-2");
    EXPECT_EQ(record(user)->user_token(), std::string("token-3"));
    user.log_out();
    EXPECT_EQ(user.state(), State::LoggedOut);
    EXPECT_FALSE(record(user));                  // marked for removal
    user.log_out();                              // nothing more
    EXPECT_EQ(record(user, true)->user_token(), std::string("token-3")); // unmarked again
}

TEST_F(SyncUserTest, WithoutMetadataTheUserWorksFromMemory)
{
    configure(SyncManager::MetadataMode::Disabled);
    SyncUser user("t", "alice", util::none);
    // With no record to supply a UUID, the identity itself serves as local identity, and an absent
    // server URL reads as an empty string.
    EXPECT_EQ(user.local_identity(), "alice");
    EXPECT_EQ(user.server_url(), "");
    EXPECT_FALSE(user.is_admin());
    user.set_is_admin(true);
    EXPECT_TRUE(user.is_admin());
    user.log_out();
    EXPECT_EQ(user.state(), State::LoggedOut);
}

TEST_F(SyncUserTest, AdminTokenUserNeverTouchesTheMetadata)
{
    configure();
    // The fourth argument gives the local identity explicitly, since an admin-token user has no
    // record to take one from.
    SyncUser admin("t", "__auth", std::string("https://auth"), std::string("__authhttps://auth"),
                   SyncUser::TokenType::Admin);
    EXPECT_EQ(admin.local_identity(), "__authhttps://auth");
    admin.set_is_admin(true);
    EXPECT_FALSE(admin.is_admin());
    admin.log_out();
    // Log-out has no effect on this kind of user, just as set_is_admin had none above.
    EXPECT_EQ(admin.state(), State::Active);
    EXPECT_FALSE(record(admin));
    try {
        // Leaving out the local identity must throw from the constructor, so reaching the next
        // line is the failure.
        SyncUser("t", "__auth", std::string("u"), util::none, SyncUser::TokenType::Admin);
        ADD_FAILURE();
    }
    catch (const util::BadOptionalAccess& e) {
        EXPECT_STREQ(e.what(), "bad optional access");
    }
}

TEST_F(SyncUserTest, SessionsWaitWhileLoggedOutAndAreRevivedByAToken)
{
    configure(SyncManager::MetadataMode::Disabled);
    test::FakeSyncClient client;
    SyncUser user("t", "alice", std::string("https://auth"));
    CountedSession open(client, "/a");
    // Held by pointer so the test can drop the session midway, while the user is logged out.
    auto gone = std::make_unique<CountedSession>(client, "/b");
    user.add_session(open.session);
    user.add_session(gone->session);
    // The user is Active, so adding the session revives it at once.
    EXPECT_EQ(open.revived(), 1);
    EXPECT_EQ(user.session_for_on_disk_path("/a"), open.session);

    user.log_out();
    EXPECT_TRUE(open.logged_out());
    EXPECT_EQ(user.session_for_on_disk_path("/a"), nullptr); // only waiting now
    auto waiting = std::make_unique<CountedSession>(client, "/c");
    user.add_session(waiting->session);
    EXPECT_EQ(waiting->revived(), 0);
    // Goes away while waiting for a login; the token below must cope with that, and the path /b
    // then finds nothing.
    gone.reset();

    user.update_refresh_token("t2");
    EXPECT_EQ(user.state(), State::Active);
    // One revival from being added plus one from the new token makes 2; the session added while
    // logged out gets its first.
    EXPECT_EQ(open.revived(), 2);
    EXPECT_EQ(waiting->revived(), 1);
    EXPECT_EQ(user.session_for_on_disk_path("/a"), open.session);
    EXPECT_EQ(user.session_for_on_disk_path("/c"), waiting->session);
    EXPECT_EQ(user.session_for_on_disk_path("/b"), nullptr);

    // A session that went away is forgotten; in Error nothing is handed out
    // and new sessions are not kept.
    waiting.reset();
    EXPECT_EQ(user.session_for_on_disk_path("/c"), nullptr);
    user.mark_error();
    EXPECT_EQ(user.session_for_on_disk_path("/a"), nullptr);
    CountedSession refused(client, "/d");
    user.add_session(refused.session);
    EXPECT_EQ(refused.revived(), 0);
    // Log-out leads out of Error, where a token would be ignored, so t3 can log the user in again.
    // The open session reaches 3 revivals, while the one refused in Error stays at 0.
    user.log_out();
    user.update_refresh_token("t3");
    EXPECT_EQ(refused.revived(), 0);
    EXPECT_EQ(open.revived(), 3);
}

// The admin flag is written by one thread while another reads it (run under
// ThreadSanitizer).
class SyncUserConcurrent : public test::SyncManagerTest {
};

TEST_F(SyncUserConcurrent, AdminFlagWrittenWhileRead)
{
    configure(SyncManager::MetadataMode::Disabled);
    SyncUser user("t", "alice", std::string("https://auth"));
    std::thread writer([&] {
        for (int i = 0; i < 1000; ++i)
            user.set_is_admin(i % 2 == 0);
    });
    // The value read is not checked, as either is valid while the writer runs.
    for (int i = 0; i < 1000; ++i)
        (void)user.is_admin();
    // Joining first makes the final value certain: the last write has i = 999, which is odd, so
    // the flag ends false.
    writer.join();
    EXPECT_FALSE(user.is_admin());
}

} // namespace
