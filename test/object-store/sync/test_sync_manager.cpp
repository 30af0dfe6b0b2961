/*
 * Checks what SyncManager keeps on disk: users, pending file actions and its own metadata. The
 * usual path is to configure the manager, change something through it, start it again on the same
 * directory, and compare what was loaded, deleted or kept. Log-outs and file actions are recorded
 * first and carried out at a later start, so the restart is the step under test in much of the
 * code. Expected locations are mostly worked out by a separate SyncPathManager on the same
 * directory, and the metadata is inspected through update_metadata().
 */
#include "core/group/group_shared.hpp"
#include "object-store/src/shared_ombix.hpp"
#include "object-store/src/sync/metadata_key.hpp"
#include "object-store/src/sync/sync_manager.hpp"
#include "object-store/src/sync/sync_metadata.hpp"
#include "object-store/src/sync/sync_path_manager.hpp"
#include "object-store/src/sync/sync_user.hpp"
#include "test/support/sync_storage_test_util.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>

#include <sys/stat.h>

using namespace ombix;
using ombix::util::File;
using Mode = SyncManager::MetadataMode;
using State = SyncUser::State;

namespace {

// The manager and m_dir come from the base fixture. The directory stays the same across restart(),
// which is why state written before it can be looked for afterwards.
class SyncManagerStorage : public test::SyncManagerTest {
protected:
    // Works from the directory alone, so a test can name a file without asking the manager for it.
    SyncPathManager files() const { return SyncPathManager(m_dir.path()); }

    // URL and identity are fixed because the tests tell actions apart by path. A failing
    // ASSERT_TRUE returns from this helper only; the calling test is marked as failed but goes on.
    void record_action(const std::string& path, FileAction action, util::Optional<std::string> new_path)
    {
        ASSERT_TRUE(manager().update_metadata([&](const SyncMetadataManager& metadata) {
            metadata.record_file_action(path, "ombix://h/db", "alice", action, new_path);
        }));
    }
    // Also gives 0 when no metadata is open, since update_metadata() then returns without calling
    // the function. A 0 means that nothing is pending only while the metadata is open.
    size_t pending_actions()
    {
        size_t n = 0;
        manager().update_metadata(
            [&](const SyncMetadataManager& metadata) { n = metadata.pending_file_actions().size(); });
        return n;
    }
};

// Alice stays logged in and has to come back with her latest values; bob logs out and has to be
// gone together with his directory.
TEST_F(SyncManagerStorage, UsersSurviveARestartAndLoggedOutOnesAreRemoved)
{
    configure();
    auto alice = manager().get_user({"alice", "https://auth"}, "token-a");
    auto bob = manager().get_user({"bob", "https://auth"}, "token-b");
    // A known user is returned as the same object, and the token given replaces the one it had.
    EXPECT_EQ(manager().get_user({"alice", "https://auth"}, "token-a2"), alice);
    EXPECT_EQ(alice->refresh_token(), "token-a2");
    alice->set_is_admin(true);
    const std::string bob_db = manager().path_for_synced_file(*bob, "ombix://h/db");
    const std::string bob_dir = files().user_directory(bob->local_identity());
    test::write_file(bob_db, "data");
    // The marker holds the identity and the server URL, one to a line. It tells whose directory
    // this is, as the directory itself is named by the local identity.
    EXPECT_EQ(test::read_file(bob_dir + "__user_info"), "bob\nhttps://auth\n");
    bob->log_out();
    const std::string alice_local = alice->local_identity();

    restart();
    EXPECT_FALSE(File::exists(bob_dir));
    EXPECT_EQ(manager().get_existing_user({"bob", "https://auth"}), nullptr);
    auto loaded = manager().get_existing_user({"alice", "https://auth"});
    ASSERT_TRUE(loaded);
    // The test still holds the old object, so its address cannot have been reused: a different
    // pointer proves that this user was loaded afresh.
    EXPECT_NE(loaded, alice);
    EXPECT_EQ(loaded->refresh_token(), "token-a2");
    EXPECT_EQ(loaded->local_identity(), alice_local);
    EXPECT_TRUE(loaded->is_admin());
    EXPECT_EQ(manager().all_users().size(), 1u);

    // Logged in again after a log-out: the record is unmarked and kept.
    loaded->log_out();
    EXPECT_EQ(manager().get_existing_user({"alice", "https://auth"}), nullptr);
    // Within one run the logged-out object itself is revived, so pointers kept from before the
    // log-out refer to the logged-in user again.
    EXPECT_EQ(manager().get_user({"alice", "https://auth"}, "token-a3"), loaded);
    restart();
    auto again = manager().get_existing_user({"alice", "https://auth"});
    ASSERT_TRUE(again);
    EXPECT_EQ(again->refresh_token(), "token-a3");
    EXPECT_EQ(again->local_identity(), alice_local);
}

// A logged-out user's files are deleted at the next start, but not while a
// session has one of them open: the user stays marked until a start finds them
// all closed.
TEST_F(SyncManagerStorage, ALoggedOutUsersOpenFilesAreKeptUntilClosed)
{
    configure();
    auto bob = manager().get_user({"bob", "https://auth"}, "token-b");
    const std::string open_db = manager().path_for_synced_file(*bob, "ombix://h/open");
    const std::string closed_db = manager().path_for_synced_file(*bob, "ombix://h/closed");
    // The temporary creates the file and closes it at the end of the statement, leaving a file on
    // disk that nobody has open.
    SharedGroup(closed_db).begin_read();
    const std::string bob_dir = files().user_directory(bob->local_identity());
    bob->log_out();
    bob.reset();
    {
        SharedGroup open(open_db);
        restart();
        EXPECT_TRUE(File::exists(open_db));
        // One open file holds back the removal of the user's whole directory, so the closed one
        // beside it stays as well.
        EXPECT_TRUE(File::exists(closed_db));
        EXPECT_EQ(open.get_latest_version(), 1u);
    }
    restart();
    EXPECT_FALSE(File::exists(bob_dir));
}

// The mark is what makes a later start try again, so it may be dropped only once the removal has
// succeeded.
TEST_F(SyncManagerStorage, AUserWhoseDirectoryCannotBeRemovedStaysMarked)
{
    configure();
    auto dave = manager().get_user({"dave", "https://auth"}, "t");
    const std::string local = dave->local_identity();
    dave->log_out();
    // Something that is not a directory where the user's directory should be.
    test::write_file(files().root_directory() + local, "");
    // Reads the marks from the metadata itself, as a logged-out user can no longer be looked up
    // through the manager.
    auto marked = [&] {
        size_t n = 0;
        manager().update_metadata(
            [&](const SyncMetadataManager& metadata) { n = metadata.users_marked_for_removal().size(); });
        return n;
    };
    restart();
    EXPECT_EQ(marked(), 1u);
    // Nothing is left at the path now. The next start takes a missing directory as removed and
    // drops the mark, so the count goes from 1 to 0.
    File::remove(files().root_directory() + local);
    restart();
    EXPECT_EQ(marked(), 0u);
}

TEST_F(SyncManagerStorage, RecordsWithoutATokenAreNeitherLoadedNorDeleted)
{
    configure();
    // The lookup creates the record when told nothing else, and no token is set on it afterwards.
    manager().update_metadata(
        [](const SyncMetadataManager& metadata) { metadata.user_record("carol", "https://auth"); });
    restart();
    EXPECT_TRUE(manager().all_users().empty());
    bool kept = false;
    manager().update_metadata([&](const SyncMetadataManager& metadata) {
        // Passing false looks without creating; otherwise the lookup would make the record again
        // and the check would hold even if the start had deleted it.
        kept = bool(metadata.user_record("carol", "https://auth", false));
    });
    EXPECT_TRUE(kept);
}

TEST_F(SyncManagerStorage, UsersInErrorAndAdminUsers)
{
    configure();
    auto alice = manager().get_user({"alice", "https://auth"}, "t1");
    alice->mark_error();
    // A user in Error is not handed out, and the token offered with the request is dropped: "t1"
    // stays.
    EXPECT_EQ(manager().get_user({"alice", "https://auth"}, "t2"), nullptr);
    EXPECT_EQ(alice->refresh_token(), "t1");
    EXPECT_EQ(manager().get_existing_user({"alice", "https://auth"}), nullptr);

    auto admin = manager().admin_user("https://auth", "admin-1");
    // Unlike get_user(), a second request for the same server leaves the first token in place.
    EXPECT_EQ(manager().admin_user("https://auth", "admin-2"), admin);
    EXPECT_EQ(admin->refresh_token(), "admin-1");
    EXPECT_EQ(admin->identity(), "__auth");
    EXPECT_EQ(admin->local_identity(), "__authhttps://auth");
    EXPECT_EQ(admin->token_type(), SyncUser::TokenType::Admin);
    // Listed whatever its state; the user in Error is not.
    admin->mark_error();
    EXPECT_EQ(manager().all_users(), std::vector<std::shared_ptr<SyncUser>>{admin});
    // Its files live under the encoded local identity, without a marker.
    const std::string path = manager().path_for_synced_file(*admin, "ombix://h/db");
    // Percent-encoding turns ':' into %3A and '/' into %2F, so a URL makes a single path component
    // instead of several nested directories.
    EXPECT_EQ(path, files().root_directory() + "__authhttps%3A%2F%2Fauth/ombix%3A%2F%2Fh%2Fdb");
    EXPECT_FALSE(File::exists(files().root_directory() + "__authhttps%3A%2F%2Fauth/__user_info"));

    // Admin users are never stored; the user in Error still has its token.
    restart();
    const auto users = manager().all_users();
    ASSERT_EQ(users.size(), 1u);
    // The Error state does not outlast the run: alice was left out of the list above and is in it
    // again after the start.
    EXPECT_EQ(users[0]->identity(), "alice");
}

// Four paths take the four outcomes: deleted, backed up, held up by an existing backup name, and
// already gone before the action runs.
TEST_F(SyncManagerStorage, FileActionsAreCarriedOutAtConfigure)
{
    configure();
    const SyncPathManager layout = files();
    const std::string deleted = layout.path_for("u", "ombix://h/deleted");
    const std::string backed_up = layout.path_for("u", "ombix://h/backed-up");
    const std::string blocked = layout.path_for("u", "ombix://h/blocked");
    const std::string vanished = layout.path_for("u", "ombix://h/vanished");
    // The vanished path is left out on purpose, so that its action finds no original. The lock
    // files show that a deletion takes them along.
    for (const std::string& path : {deleted, backed_up, blocked}) {
        test::write_file(path, "data of " + path);
        test::write_file(path + ".lock", "");
    }
    const std::string recovery = manager().recovery_directory();
    const std::string backup = recovery + "backup";
    const std::string taken = recovery + "taken";
    test::write_file(taken, "someone else's");

    record_action(deleted, FileAction::DeleteFiles, util::none);
    record_action(backed_up, FileAction::BackUpThenDelete, backup);
    record_action(blocked, FileAction::BackUpThenDelete, taken);
    record_action(vanished, FileAction::BackUpThenDelete, recovery + "never");
    EXPECT_EQ(pending_actions(), 4u);

    restart();
    EXPECT_FALSE(File::exists(deleted));
    EXPECT_FALSE(File::exists(deleted + ".lock"));
    EXPECT_FALSE(File::exists(backed_up));
    EXPECT_EQ(test::read_file(backup), "data of " + backed_up);
    EXPECT_FALSE(File::exists(recovery + "never"));
    // The backup name is taken: nothing is touched and the action is retried.
    EXPECT_EQ(test::read_file(blocked), "data of " + blocked);
    EXPECT_EQ(test::read_file(taken), "someone else's");
    // Of the 4 actions, three are done and only the blocked one remains. The vanished file counts
    // as done, since a later try would find nothing to back up either.
    EXPECT_EQ(pending_actions(), 1u);

    File::remove(taken);
    EXPECT_TRUE(manager().run_file_action_for_path(blocked));
    // The first run removed the record along with the file, so the second finds no action for the
    // path and returns false.
    EXPECT_FALSE(manager().run_file_action_for_path(blocked));
    EXPECT_EQ(test::read_file(taken), "data of " + blocked);
    EXPECT_EQ(pending_actions(), 0u);
}

// A file action never deletes a file that a session has open: at the start it
// stays recorded, run for the path it is refused; once the file is closed it
// runs.
TEST_F(SyncManagerStorage, FileActionsWaitWhileTheFileIsOpen)
{
    configure();
    const std::string deleted = files().path_for("u", "ombix://h/deleted");
    const std::string backed_up = files().path_for("u", "ombix://h/backed-up");
    const std::string backup = manager().recovery_directory() + "backup";
    record_action(deleted, FileAction::DeleteFiles, util::none);
    record_action(backed_up, FileAction::BackUpThenDelete, backup);
    {
        // Opening creates the files, which did not exist when the actions were recorded: an action
        // is kept by path. Both stay open until the block ends, so the restart has to come inside
        // it.
        SharedGroup first(deleted);
        SharedGroup second(backed_up);
        restart();
        EXPECT_EQ(pending_actions(), 2u);
        for (const std::string& path : {deleted, backed_up}) {
            SCOPED_TRACE(path);
            EXPECT_THROW(manager().run_file_action_for_path(path), std::logic_error);
            EXPECT_TRUE(File::exists(path));
        }
        EXPECT_FALSE(File::exists(backup));
        EXPECT_EQ(pending_actions(), 2u);
    }
    // Once closed, one action is run by path and the other by the next start, so both ways of
    // finishing postponed work are covered.
    EXPECT_TRUE(manager().run_file_action_for_path(deleted));
    EXPECT_FALSE(File::exists(deleted));
    restart();
    EXPECT_FALSE(File::exists(backed_up));
    EXPECT_TRUE(File::exists(backup));
    EXPECT_EQ(pending_actions(), 0u);
}

TEST_F(SyncManagerStorage, DisabledMetadata)
{
    configure(Mode::Disabled);
    bool ran = false;
    EXPECT_FALSE(manager().update_metadata([&](const SyncMetadataManager&) { ran = true; }));
    EXPECT_FALSE(ran);
    // The UUID is kept in the metadata, so without metadata there is none to return.
    EXPECT_THROW(manager().client_uuid(), util::BadOptionalAccess);
    EXPECT_FALSE(manager().run_file_action_for_path("/x"));
    auto user = manager().get_user({"alice", "https://auth"}, "t");
    // With no metadata to hold a generated local UUID, the identity itself serves as the local
    // identity.
    EXPECT_EQ(user->local_identity(), "alice");
    EXPECT_FALSE(File::exists(files().utility_directory() + "metadata/sync_metadata.ombix"));
}

TEST_F(SyncManagerStorage, ConfigureKeepsTheFirstDirectoryAndMetadata)
{
    configure();
    const std::string uuid = manager().client_uuid();
    test::TempDir other;
    // Both calls have to be ignored: the first would drop the metadata, and the second would open
    // new metadata elsewhere with another UUID.
    manager().configure_storage(other.path(), Mode::Disabled);
    manager().configure_storage(other.path(), Mode::Plain);
    EXPECT_EQ(manager().client_uuid(), uuid);
    // A search backwards from position 0 can match only at the start, so a result of 0 means that
    // the path begins with m_dir.
    EXPECT_EQ(manager().recovery_directory().rfind(m_dir.path(), 0), 0u);
    EXPECT_FALSE(File::exists(other / "ombix-object-server"));

    // Forgets the directory and closes the metadata but leaves the files, so configuring the same
    // directory again finds the same UUID.
    manager().reset();
    EXPECT_THROW(manager().recovery_directory(), std::logic_error);
    EXPECT_THROW(manager().client_uuid(), util::BadOptionalAccess);
    configure();
    EXPECT_EQ(manager().client_uuid(), uuid);
}

TEST_F(SyncManagerStorage, EncryptedMetadataWithTheKeyFile)
{
    // Encrypted with the key file is what a caller gets without saying.
    manager().configure_storage(m_dir.path());
    auto alice = manager().get_user({"alice", "https://auth"}, "secret-refresh-token");
    const std::string uuid = manager().client_uuid();
    const std::string metadata = files().metadata_path();
    // The token was just stored, so finding its text in the raw bytes would mean that the file is
    // not encrypted.
    EXPECT_EQ(test::read_file(metadata).find("secret-refresh-token"), std::string::npos);

    const std::string key_file = files().metadata_key_directory() + "metadata";
    struct stat st;
    ASSERT_EQ(::stat(metadata.c_str(), &st), 0);
    // The mask drops the file type bits and leaves the permissions: read and write for the owner,
    // nothing for others.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(key_file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    const std::string key = test::read_file(key_file);
    ASSERT_EQ(key.size(), 64u);

    restart(Mode::Encrypted);
    EXPECT_EQ(manager().client_uuid(), uuid);
    ASSERT_TRUE(manager().get_existing_user({"alice", "https://auth"}));
    EXPECT_EQ(manager().get_existing_user({"alice", "https://auth"})->refresh_token(), "secret-refresh-token");

    // The same key given directly opens it too; a wrong one or none is refused.
    restart(Mode::Encrypted, std::vector<char>(key.begin(), key.end()));
    EXPECT_EQ(manager().client_uuid(), uuid);
    manager().reset();
    EXPECT_THROW(configure(Mode::Encrypted, std::vector<char>(64, 'w')), OmbixFileException);
    EXPECT_THROW(configure(Mode::Plain), OmbixFileException);
    // After the refused attempts no metadata may be left half open: the update reports false and
    // the function is not run.
    bool ran = false;
    EXPECT_FALSE(manager().update_metadata([&](const SyncMetadataManager&) { ran = true; }));
    EXPECT_FALSE(ran);

    // A tampered or misplaced key file is refused with the store's errors.
    manager().reset();
    test::write_file(key_file, std::string(32, 'x'));
    // A key of 32 bytes instead of 64 has to give the plain size error. The handler for
    // KeychainAccessException comes first, so that such an exception fails the test instead of
    // reaching the broader one.
    try {
        configure(Mode::Encrypted);
        ADD_FAILURE();
    }
    catch (const keychain::KeychainAccessException&) {
        ADD_FAILURE();
    }
    catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Password stored in keychain was not expected size.");
    }
    test::write_file(key_file, key);
    // The right key is written back first, so that the mode, readable by group and others, is the
    // one reason left for a refusal.
    ASSERT_EQ(::chmod(key_file.c_str(), 0644), 0);
    EXPECT_THROW(configure(Mode::Encrypted), keychain::KeychainAccessException);
    ASSERT_EQ(::chmod(key_file.c_str(), 0600), 0);
    // Giving a file to another owner takes root's rights, so this case is skipped for ordinary
    // users.
    if (::geteuid() == 0) {
        ASSERT_EQ(::chown(key_file.c_str(), 65534, 65534), 0);
        EXPECT_THROW(configure(Mode::Encrypted), keychain::KeychainAccessException);
        ASSERT_EQ(::chown(key_file.c_str(), 0, 0), 0);
    }
    // With content, mode and owner restored the same UUID is read, so the refused attempts did not
    // alter the metadata.
    configure(Mode::Encrypted);
    EXPECT_EQ(manager().client_uuid(), uuid);
}

TEST_F(SyncManagerStorage, UnreadableEncryptedMetadataIsResetOnRequest)
{
    configure(Mode::Encrypted, std::vector<char>(64, 'a'));
    manager().get_user({"alice", "https://auth"}, "t");
    const std::string uuid = manager().client_uuid();
    manager().reset();
    EXPECT_THROW(configure(Mode::Encrypted, std::vector<char>(64, 'b')), OmbixFileException);
    // The last argument asks for a reset where the call above threw: the file that key 'a' had
    // encrypted is replaced by an empty one under key 'b', so the UUID changes and alice is gone.
    configure(Mode::Encrypted, std::vector<char>(64, 'b'), true);
    EXPECT_NE(manager().client_uuid(), uuid);
    EXPECT_TRUE(manager().all_users().empty());
}

} // namespace
