/*
 * Checks a sync client's history through its public calls, on temporary files and without a
 * server. Test bodies commit small transactions through test::commit_write, keep the version each
 * commit returns, and then ask the history for status, byte counts or upload batches up to those
 * versions. The helpers at the top supply the schema, single objects, commits with nothing to
 * upload and a text form of a stored changeset. Since expected values are built from the returned
 * versions, the order of commits within a test matters: an extra commit shifts what a cursor
 * passes.
 */
#include "noinst/client_history_impl.hpp"

#include "core/group/group_shared.hpp"
#include "core/table/link_view.hpp"
#include "sync/object.hpp"
#include "test/support/sync_history_test_util.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

using namespace ombix;
using namespace ombix::sync;

namespace {

// class_Item (no primary key): v Int, s String, next -> Item, items -> [Item]
// class_Keyed (Int key "id"): item -> Item
void make_schema(Group& g)
{
    // Item has to exist before the link columns are added, because they take the target table
    // itself; two of them point back at Item.
    TableRef item = create_table(g, "class_Item");
    item->add_column(type_Int, "v");
    item->add_column(type_String, "s");
    item->add_column_link(type_Link, "next", *item, link_Weak);
    item->add_column_link(type_LinkList, "items", *item, link_Weak);
    TableRef keyed = create_table_with_primary_key(g, "class_Keyed", type_Int, "id");
    keyed->add_column_link(type_Link, "item", *item, link_Weak);
}

// Needs make_schema to have run on the file. The returned row counts up from 0 as long as nothing
// is deleted, so the first two calls give rows 0 and 1.
size_t add_item(Group& g, int64_t v)
{
    TableRef item = g.get_table_by_name("class_Item");
    TableInfoCache cache(g);
    const size_t row = create_object(cache, *item);
    item->set_int(item->get_column_index("v"), row, v);
    return row;
}

// A commit whose changeset is empty: a table that is not synchronised.
uint64_t commit_empty(test::SyncFile& file)
{
    // Asking for get_or_add_table lets a test call this several times on one file: later calls
    // find the table already there.
    return test::commit_write(file, [](Group& g) { g.get_or_add_table("meta"); });
}

// Joins the lines into one string, so that a test can search, edit and compare a whole changeset
// at once.
std::string all_lines(test::SyncFile& file, uint64_t version)
{
    std::string text;
    for (const std::string& line : test::changeset_lines(test::stored_changeset(file.history(), version)))
        text += line + "\n";
    return text;
}

} // namespace

TEST(ClientHistoryOperations, StatusAndProgressReadBack)
{
    test::SyncFile file;
    // The outputs start with values other than the expected zeros, so a get_status that left one
    // of them untouched would be noticed.
    uint64_t version = 99;
    SaltedFileIdent ident{5, 5};
    SyncProgress progress;
    progress.download.server_version = 3;
    file.history().get_status(version, ident, progress);
    EXPECT_EQ(version, 0u);
    EXPECT_EQ(ident.ident, 0u);
    EXPECT_EQ(ident.salt, 0);
    EXPECT_EQ(progress.download.server_version, 0u);
    EXPECT_EQ(progress.latest_server_version.version, 0u);

    SyncProgress stored;
    stored.latest_server_version = {12, 77};
    stored.download = {10, 4};
    stored.upload = {3, 9};
    stored.downloadable_bytes = 500;
    // The call commits a version of its own and returns it; the status and the byte snapshot below
    // must both name that version.
    const uint64_t committed = file.history().set_sync_progress(stored);
    file.history().get_status(version, ident, progress);
    EXPECT_EQ(version, committed);
    EXPECT_EQ(progress.latest_server_version.version, 12u);
    EXPECT_EQ(progress.latest_server_version.salt, 77);
    EXPECT_EQ(progress.download.server_version, 10u);
    EXPECT_EQ(progress.download.last_integrated_client_version, 4u);
    EXPECT_EQ(progress.upload.client_version, 3u);
    // Neither is kept for the status.
    EXPECT_EQ(progress.upload.last_integrated_server_version, 0u);
    EXPECT_EQ(progress.downloadable_bytes, 0u);

    uint64_t downloaded, downloadable, uploaded, uploadable, snapshot;
    file.history().get_upload_download_bytes(downloaded, downloadable, uploaded, uploadable, snapshot);
    EXPECT_EQ(snapshot, committed);
    // The download cursor has not reached the latest server version.
    EXPECT_EQ(downloaded, 0u);
    // The byte count given with the progress is reported here, although get_status returned 0 for
    // it.
    EXPECT_EQ(downloadable, 500u);
    // With the cursor at 12, equal to the latest server version, downloaded goes from 0 to the
    // full 500.
    stored.download.server_version = 12;
    file.history().set_sync_progress(stored);
    file.history().get_upload_download_bytes(downloaded, downloadable, uploaded, uploadable, snapshot);
    EXPECT_EQ(downloaded, 500u);
}

TEST(ClientHistoryOperations, UploadedBytesFollowTheUploadCursor)
{
    test::SyncFile file;
    const uint64_t first = test::commit_write(file, make_schema);
    const uint64_t second = test::commit_write(file, [](Group& g) { add_item(g, 1); });
    commit_empty(file);
    const uint64_t fourth = test::commit_write(file, [](Group& g) { add_item(g, 2); });
    // The entries are read inside a transaction, with the history brought to the last commit
    // first. Only the sizes are kept, as plain numbers, so nothing refers to an entry after
    // end_read.
    file.sg().begin_read();
    file.history().update_from_parent(fourth);
    const uint64_t size_1 = file.history().get_entry(first).changeset.size();
    const uint64_t size_2 = file.history().get_entry(second).changeset.size();
    const uint64_t size_4 = file.history().get_entry(fourth).changeset.size();
    file.sg().end_read();

    uint64_t downloaded, downloadable, uploaded, uploadable, snapshot;
    file.history().get_upload_download_bytes(downloaded, downloadable, uploaded, uploadable, snapshot);
    // The third commit is missing from the sum because its changeset is empty and adds no bytes.
    EXPECT_EQ(uploadable, size_1 + size_2 + size_4);
    EXPECT_EQ(uploaded, 0u);

    SyncProgress progress;
    // The cursor includes the version it names: size_2 counts as uploaded, size_4 does not yet.
    progress.upload.client_version = second;
    file.history().set_sync_progress(progress);
    file.history().get_upload_download_bytes(downloaded, downloadable, uploaded, uploadable, snapshot);
    EXPECT_EQ(uploaded, size_1 + size_2);
    // A cursor that does not move counts nothing again.
    file.history().set_sync_progress(progress);
    file.history().get_upload_download_bytes(downloaded, downloadable, uploaded, uploadable, snapshot);
    EXPECT_EQ(uploaded, size_1 + size_2);

    // Past the last local change everything counts as uploaded.
    progress.upload.client_version = fourth;
    file.history().set_sync_progress(progress);
    file.history().get_upload_download_bytes(downloaded, downloadable, uploaded, uploadable, snapshot);
    EXPECT_EQ(uploaded, uploadable);
    EXPECT_EQ(uploaded, size_1 + size_2 + size_4);
}

TEST(ClientHistoryOperations, UploadsSkipEmptyChangesetsAndEndPastTheBatchSize)
{
    test::SyncFile file;
    const uint64_t schema = test::commit_write(file, make_schema);
    commit_empty(file);
    std::vector<uint64_t> big;
    const std::string text(100000, 'x');
    // The versions now run schema, empty, big[0], empty, big[1], empty, big[2], empty, so the
    // batches have gaps to skip between changesets and one after the last.
    for (int i = 0; i < 3; ++i) {
        big.push_back(test::commit_write(file, [&](Group& g) {
            const size_t row = add_item(g, i);
            TableRef item = g.get_table_by_name("class_Item");
            item->set_string(item->get_column_index("s"), row, text);
        }));
        commit_empty(file);
    }

    // A cursor of 0 begins at the first version.
    uint64_t cursor = 0;
    // The end version is included, and the cursor is passed by reference and moved on, so that the
    // next call continues behind big[0].
    std::vector<UploadChangeset> batch = file.history().find_uploadable_changesets(cursor, big[0]);
    ASSERT_EQ(batch.size(), 2u);
    EXPECT_EQ(batch[0].client_version, schema);
    EXPECT_EQ(batch[1].client_version, big[0]);
    EXPECT_EQ(cursor, big[0]);
    EXPECT_EQ(std::string(batch[0].changeset.data(), batch[0].changeset.size()),
              test::stored_changeset(file.history(), schema));
    EXPECT_EQ(batch[0].origin_file_ident, 0u);
    EXPECT_GT(batch[0].origin_timestamp, 0u);

    // Two changesets of 100,000 bytes pass the batch size: the batch ends
    // with the second, the cursor at its version.
    const uint64_t far = 1000;
    // The range reaches far past the last commit, so a cursor that stops at big[2] instead of 1000
    // shows that the size ended the batch.
    batch = file.history().find_uploadable_changesets(cursor, far);
    ASSERT_EQ(batch.size(), 2u);
    EXPECT_EQ(batch[0].client_version, big[1]);
    EXPECT_EQ(batch[1].client_version, big[2]);
    EXPECT_GT(batch[1].changeset.size(), 100000u);
    EXPECT_EQ(cursor, big[2]);
    // Only the trailing empty commit is left. With nothing to return, the cursor still moves to
    // the end of the range, here 1000, so empty versions are not scanned again.
    batch = file.history().find_uploadable_changesets(cursor, far);
    EXPECT_TRUE(batch.empty());
    EXPECT_EQ(cursor, far);
}

TEST(ClientHistoryOperations, ClientFileIdentRenamesObjectsWithoutKey)
{
    test::SyncFile file;
    // Everything is in one commit, so a single changeset holds an Item as created object, link
    // target and list element. The Items are rows 0 and 1, written {0000-0000} and {0000-0001};
    // the keyed object is {0000-0005}.
    const uint64_t version = test::commit_write(file, [](Group& g) {
        make_schema(g);
        const size_t first = add_item(g, 1);
        const size_t second = add_item(g, 2);
        TableRef item = g.get_table_by_name("class_Item");
        item->set_link(item->get_column_index("next"), first, second);
        item->get_linklist(item->get_column_index("items"), second)->insert(0, first);
        TableRef keyed = g.get_table_by_name("class_Keyed");
        TableInfoCache cache(g);
        const size_t row = create_object_with_primary_key(cache, *keyed, util::Optional<int64_t>(5));
        keyed->set_link(keyed->get_column_index("item"), row, second);
    });
    const std::string before = all_lines(file, version);
    // Without this text the replacement below would find nothing to change, and the comparison
    // would prove little.
    ASSERT_NE(before.find("{0000-0001}"), std::string::npos);

    // The identifier is set after the commit, so the changeset already stored has to be rewritten.
    file.history().set_client_file_ident({7, 99});
    uint64_t current;
    SaltedFileIdent ident;
    SyncProgress progress;
    file.history().get_status(current, ident, progress);
    EXPECT_EQ(ident.ident, 7u);
    EXPECT_EQ(ident.salt, 99);

    // In the stored changeset every Item is renamed, as object, link target
    // and list element; the keyed object keeps its key's identity.
    std::string expected = before;
    // The closing brace is part of the search, which limits it to the two Items: {0000-0001}
    // becomes {0007-0001}, while {0000-0005} does not match. The inner loop ends because a
    // replaced identifier no longer matches.
    for (const char* lo : {"0000}", "0001}"}) {
        for (size_t at; (at = expected.find(std::string("{0000-") + lo)) != std::string::npos;)
            expected.replace(at, 6, "{0007-");
    }
    const std::string after = all_lines(file, version);
    EXPECT_EQ(after, expected);
    EXPECT_NE(after.find("CreateObject {0000-0005}"), std::string::npos) << after;
    EXPECT_NE(after.find("ArrayInsert 0/0 = {0007-0000} in Item"), std::string::npos) << after;

    // In the file, too; new objects get the identifier from the start.
    test::commit_write(file, [](Group& g) { add_item(g, 3); });
    const Group& g = file.sg().begin_read();
    TableInfoCache cache(g);
    ConstTableRef item = g.get_table_by_name("class_Item");
    // Rows 0 and 1 were renamed and row 2 was created afterwards. Nothing was deleted, so the row
    // equals the low half of the identifier: row 2 must be ObjectID(7, 2).
    for (size_t row = 0; row < item->size(); ++row)
        EXPECT_EQ(object_id_for_row(cache, *item, row), ObjectID(7, row)) << row;
    ConstTableRef keyed = g.get_table_by_name("class_Keyed");
    EXPECT_EQ(object_id_for_row(cache, *keyed, 0), ObjectID(0, 5));
    // The link still leads to row 1, the second Item: renaming changes an object's identity, not
    // its row.
    EXPECT_EQ(keyed->get_link(keyed->get_column_index("item"), 0), 1u);
    file.sg().end_read();
}
