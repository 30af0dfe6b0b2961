/*
 * Checks the metadata store directly, without a SyncManager around it. Managers are made one after
 * another on a single file in a temporary directory, so values that agree between them were read
 * from that file. User and file action records are handles on stored rows: what is set through one
 * is read through another, and a removed one stops taking changes. The remaining tests cover the
 * upgrade of an older file, encryption, and use from a second thread.
 */
#include "object-store/src/object_store.hpp"
#include "object-store/src/shared_ombix.hpp"
#include "object-store/src/sync/metadata_key.hpp"
#include "object-store/src/sync/sync_metadata.hpp"
#include "test/support/sync_storage_test_util.hpp"

#include "core/table/table.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

using namespace ombix;
using ombix::test::TempDir;

namespace {

// A new fixture is made for each test, so each starts with an empty directory and no metadata
// file.
class SyncMetadata : public ::testing::Test {
protected:
    std::string path() const { return m_dir / "sync_metadata.ombix"; }
    // Makes another manager on the same file at each call, without encryption; nothing carries
    // over between two calls except what was stored.
    SyncMetadataManager manager() const { return SyncMetadataManager(path(), false); }

    TempDir m_dir;
};

TEST_F(SyncMetadata, ClientUuidIsMadeOnceAndKept)
{
    const std::string uuid = manager().client_uuid();
    // The text form of a UUID: 32 hexadecimal digits and 4 hyphens.
    EXPECT_EQ(uuid.size(), 36u);
    EXPECT_EQ(manager().client_uuid(), uuid);
    SharedOmbix ombix = Ombix::get_shared_ombix(manager().config());
    // Three managers have been made on the file by now, yet there is one row: a later one finds
    // the UUID instead of adding its own.
    EXPECT_EQ(ObjectStore::table_for_object_type(ombix->read_group(), "ClientMetadata")->size(), 1u);
    EXPECT_EQ(ombix->schema_version(), 2u);
}

TEST_F(SyncMetadata, UserRecords)
{
    SyncMetadataManager metadata = manager();
    // With false the lookup does not create, so the record is absent here and the call below,
    // which leaves the argument out, makes it.
    EXPECT_FALSE(metadata.user_record("alice", "https://auth", false));

    auto alice = metadata.user_record("alice", "https://auth");
    ASSERT_TRUE(alice);
    EXPECT_EQ(alice->identity(), "alice");
    EXPECT_EQ(alice->auth_server_url(), "https://auth");
    EXPECT_EQ(alice->local_uuid().size(), 36u);
    EXPECT_FALSE(alice->is_admin());
    EXPECT_FALSE(alice->user_token());
    const std::string uuid = alice->local_uuid();

    // The same identity at another server is another user; lookups are exact.
    auto other = metadata.user_record("alice", "https://other");
    EXPECT_NE(other->local_uuid(), uuid);
    EXPECT_FALSE(metadata.user_record("Alice", "https://auth", false));

    alice->set_user_token(std::string("token-1"));
    alice->set_is_admin(true);
    // Nothing was saved explicitly: the setters write straight to the store, so a second handle
    // already sees the token and the flag.
    auto again = metadata.user_record("alice", "https://auth", false);
    EXPECT_EQ(again->user_token(), std::string("token-1"));
    EXPECT_TRUE(again->is_admin());
    EXPECT_EQ(again->local_uuid(), uuid);

    // Marked: hidden without create, unmarked with it, same local UUID.
    again->mark_for_removal();
    EXPECT_FALSE(metadata.user_record("alice", "https://auth", false));
    EXPECT_EQ(metadata.users_marked_for_removal().size(), 1u);
    // The record at the other server is the one left unmarked; unmarking alice below brings the
    // count back to 2.
    EXPECT_EQ(metadata.users_not_marked().size(), 1u);
    auto back = metadata.user_record("alice", "https://auth", true);
    EXPECT_EQ(back->local_uuid(), uuid);
    EXPECT_EQ(metadata.users_not_marked().size(), 2u);

    // Removed: setters do nothing; the other record still reads right after
    // the last row moved into the removed one's place.
    back->remove();
    EXPECT_FALSE(back->is_valid());
    back->set_user_token(std::string("ignored"));
    // The other record now sits where this one was. A change made by row position would mark it
    // instead, and the count of 1 below shows that it did not.
    back->mark_for_removal();
    EXPECT_FALSE(metadata.user_record("alice", "https://auth", false));
    EXPECT_EQ(other->auth_server_url(), "https://other");
    EXPECT_EQ(metadata.users_not_marked().size(), 1u);
}

TEST_F(SyncMetadata, FileActions)
{
    SyncMetadataManager metadata = manager();
    EXPECT_FALSE(metadata.file_action_for("/db"));
    metadata.record_file_action("/db", "ombix://h/db", "alice", FileAction::BackUpThenDelete,
                                std::string("/backup"));
    // The path is the key, so this replaces the first action for "/db" instead of adding to it.
    // The old backup name goes too, as none is given here. With "/other" that makes 2 pending
    // actions, not 3.
    metadata.record_file_action("/db", "ombix://h/db2", "bob", FileAction::DeleteFiles);
    metadata.record_file_action("/other", "ombix://h/o", "bob", FileAction::BackUpThenDelete,
                                std::string("/o-backup"));

    auto action = metadata.file_action_for("/db");
    ASSERT_TRUE(action);
    // The record returns the stored integer, hence the cast of the enumerator.
    EXPECT_EQ(action->action(), int64_t(FileAction::DeleteFiles));
    EXPECT_FALSE(action->new_name());
    EXPECT_EQ(metadata.pending_file_actions().size(), 2u);

    action->remove();
    EXPECT_FALSE(metadata.file_action_for("/db"));
    FileActionMetadataResults pending = metadata.pending_file_actions();
    ASSERT_EQ(pending.size(), 1u);
    EXPECT_EQ(pending.get(0).original_name(), "/other");
    EXPECT_EQ(pending.get(0).new_name(), std::string("/o-backup"));
}

TEST_F(SyncMetadata, VersionOneFileIsMigrated)
{
    using T = PropertyType;
    Ombix::Config v1;
    v1.path = path();
    // In this version a user has no local UUID and no admin flag, and there is no ClientMetadata
    // type. The checks at the end show what the migration fills in for them.
    v1.schema_version = 1;
    v1.schema = Schema{
        ObjectSchema("UserMetadata", {{"identity", T::String},
                                      {"marked_for_removal", T::Bool},
                                      {"user_token", T::String | T::Nullable},
                                      {"auth_server_url", T::String | T::Nullable}}),
        ObjectSchema("FileActionMetadata", {Property("original_name", T::String, true),
                                            {"new_name", T::String | T::Nullable},
                                            {"action", T::Int},
                                            {"url", T::String},
                                            {"identity", T::String}}),
    };
    {
        SharedOmbix old = Ombix::get_shared_ombix(v1);
        old->begin_transaction();
        TableRef users = ObjectStore::table_for_object_type(old->read_group(), "UserMetadata");
        // Adds two rows at index 0. The setters take the column first and then the row, with
        // columns in schema order: 0 identity, 1 marked_for_removal, 2 user_token, 3
        // auth_server_url. So set_bool(1, 1, true) marks row 1, bob, while alice in row 0 keeps
        // false.
        users->insert_empty_row(0, 2);
        users->set_string(0, 0, "alice");
        users->set_string(2, 0, "token-a");
        users->set_null(3, 0);
        users->set_string(0, 1, "bob");
        users->set_bool(1, 1, true);
        users->set_string(3, 1, "https://auth");
        old->commit_transaction();
        // Closed so that the manager below opens the path at version 2 with no version 1 instance
        // still in use.
        old->close();
    }

    SyncMetadataManager metadata = manager();
    // The null server URL stored above is found as an empty string after the migration.
    auto alice = metadata.user_record("alice", "", false);
    ASSERT_TRUE(alice);
    // Version 1 had no separate local UUID, so the identity is taken over as one: "alice" here and
    // "bob" below, instead of 36 generated characters.
    EXPECT_EQ(alice->local_uuid(), "alice");
    EXPECT_EQ(alice->user_token(), std::string("token-a"));
    EXPECT_FALSE(alice->is_admin());
    UserMetadataResults marked = metadata.users_marked_for_removal();
    ASSERT_EQ(marked.size(), 1u);
    EXPECT_EQ(marked.get(0).local_uuid(), "bob");
    EXPECT_EQ(marked.get(0).auth_server_url(), "https://auth");
    EXPECT_EQ(metadata.client_uuid().size(), 36u);
    EXPECT_EQ(Ombix::get_shared_ombix(metadata.config())->schema_version(), 2u);
}

TEST_F(SyncMetadata, Encrypted)
{
    const std::vector<char> key(64, 'k');
    // The temporary manager is gone at the end of the statement, so the next line has to open the
    // encrypted file again with the key.
    const std::string uuid = SyncMetadataManager(path(), true, key).client_uuid();
    EXPECT_EQ(SyncMetadataManager(path(), true, key).client_uuid(), uuid);
    // Nothing of the file reads in the clear.
    EXPECT_EQ(test::read_file(path()).find(uuid), std::string::npos);

    // A wrong key and no key at all fail alike, as errors of the file.
    EXPECT_THROW(SyncMetadataManager(path(), true, std::vector<char>(64, 'w')), OmbixFileException);
    EXPECT_THROW(SyncMetadataManager(path(), false), OmbixFileException);
    // Asking for encryption without giving a key is a mistake in the arguments, so it is reported
    // as invalid_argument and not as a file error.
    try {
        SyncMetadataManager(path(), true);
        ADD_FAILURE();
    }
    catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "Metadata Ombix encryption was specified, but no encryption key was provided.");
    }
}

TEST_F(SyncMetadata, RecordsAreBoundToTheirThread)
{
    SyncMetadataManager metadata = manager();
    auto record = metadata.user_record("alice", "https://auth");
    // Joined in the same statement, so the captured references stay valid and the checks are
    // finished before the test ends. Reading and writing through the record are both refused on
    // this thread.
    std::thread([&] {
        EXPECT_THROW(record->identity(), IncorrectThreadException);
        EXPECT_THROW(record->set_is_admin(true), IncorrectThreadException);
        // The manager itself works from any thread, with that thread's handle.
        EXPECT_TRUE(metadata.user_record("alice", "https://auth", false));
    }).join();
}

} // namespace
