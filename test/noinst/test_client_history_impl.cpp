#include "noinst/client_history_impl.hpp"

#include "core/exceptions.hpp"
#include "core/group/group_shared.hpp"
#include "sync/object.hpp"
#include "test/support/message_of.hpp"
#include "test/support/sync_history_test_util.hpp"

#include <chrono>
#include <string>

#include <gtest/gtest.h>

using namespace ombix;
using namespace ombix::sync;

namespace {

uint64_t now_since_2015_ms()
{
    using namespace std::chrono;
    return uint64_t(duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count()) -
           HistoryImpl::epoch_2015_ms;
}

// Commits one write: a value of an object table ('L', a local changeset), or
// of a table that is not synchronised ('e', an empty one).
uint64_t commit_one(test::SyncFile& file, char kind)
{
    Group& g = file.sg().begin_write();
    TableRef t = kind == 'e' ? g.get_or_add_table("meta") : create_table(g, "class_T");
    size_t col = t->get_column_index("v");
    if (col == Table::npos)
        col = t->add_column(type_Int, "v");
    if (t->is_empty() && kind == 'e')
        t->insert_empty_row(0);
    else if (t->is_empty()) {
        TableInfoCache cache(g);
        create_object(cache, *t);
    }
    t->add_int(col, 0, 1);
    return file.sg().commit();
}

// The history's root in the group's current top.
Array root_of(Group& g)
{
    Array root(_impl::GroupFriend::get_alloc(g));
    root.init_from_ref(NodeRef(_impl::GroupFriend::get_top(g).get(top_slot::history_root)));
    return root;
}

size_t rows_at(Array& root, size_t slot)
{
    return IntegerColumn::get_size_from_ref(NodeRef(root.get(slot)), root.get_alloc());
}

} // namespace

TEST(ClientHistoryImpl, FirstCommitCreatesTheRoot)
{
    test::SyncFile file;
    const uint64_t before = now_since_2015_ms();
    const uint64_t version = commit_one(file, 'L');
    const uint64_t after = now_since_2015_ms();

    const Group& g = file.sg().begin_read();
    Group& group = const_cast<Group&>(g);
    const Array& top = _impl::GroupFriend::get_top(group);
    EXPECT_EQ(top.get(top_slot::history_type), 3 << 1 | 1);
    EXPECT_EQ(top.get(top_slot::history_schema_version), 1 << 1 | 1);
    Array root = root_of(group);
    ASSERT_EQ(root.size(), 23u);
    for (size_t slot : {0, 1, 21})
        EXPECT_EQ(BinaryColumn(root.get_alloc(), NodeRef(root.get(slot)), slot == 1).size(), 1u) << slot;
    for (size_t slot : {2, 3, 4})
        EXPECT_EQ(rows_at(root, slot), 1u) << slot;
    EXPECT_EQ(root.get(18), 0);
    Array state(root.get_alloc());
    state.init_from_ref(NodeRef(root.get(22)));
    EXPECT_EQ(state.size(), 2u);

    HistoryImpl& history = file.history();
    history.update_from_parent(version);
    EXPECT_EQ(history.get_base_version(), version - 1);
    EXPECT_EQ(history.get_size(), 1u);
    const HistoryEntry entry = history.get_entry(version);
    EXPECT_GE(entry.origin_timestamp, before);
    EXPECT_LE(entry.origin_timestamp, after);
    EXPECT_EQ(entry.origin_file_ident, 0u);
    EXPECT_EQ(entry.remote_version, 0u);
    EXPECT_EQ(history.get_root_value(HistoryImpl::progress_uploadable_bytes), entry.changeset.size());
    EXPECT_GT(entry.changeset.size(), 0u);
    // The transaction log of the commit is what the notifiers read.
    std::vector<ChunkedBinaryValue> logs;
    history.get_changesets(version - 1, version, logs);
    ASSERT_EQ(logs.size(), 1u);
    EXPECT_GT(logs[0].size(), 0u);
    file.sg().end_read();
}

TEST(ClientHistoryImpl, LocalChangesStayUntilTheServerHasThem)
{
    test::SyncFile file;
    const uint64_t first = commit_one(file, 'L');
    commit_one(file, 'L');
    const uint64_t last = commit_one(file, 'L');
    file.sg().begin_read();
    file.history().update_from_parent(last);
    EXPECT_EQ(file.history().get_base_version(), first - 1);
    EXPECT_EQ(file.history().get_size(), 3u);
    file.sg().end_read();
}

TEST(ClientHistoryImpl, TrimKeepsWhatTheServerOrAReaderNeeds)
{
    // Entries are local ('L'), local and empty ('e') or received ('R'); K is
    // the last local version the server has integrated and B the oldest
    // version a reader holds, both as offsets from the base version.
    const struct {
        const char* entries;
        uint64_t k;
        uint64_t b;
        uint64_t removed;
    } cases[] = {
        {"LLL", 0, 3, 0},   // nothing integrated: every local change stays
        {"LLL", 2, 3, 2},   // the integrated ones go
        {"LRReL", 1, 5, 4}, // received and empty entries go with those before them
        {"LRReL", 1, 3, 3}, // but never past the oldest bound version
        {"LRRL", 4, 2, 2},  // a bound below K limits the trim alone
        {"LRRL", 0, 4, 0},  // K below the first entry: the first local change stays
        {"LR", 2, 9, 2},    // a bound past the last entry trims everything
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.entries) + " K+" + std::to_string(c.k) + " B+" + std::to_string(c.b));
        test::SyncFile file;
        const std::string kinds = c.entries;
        for (char kind : kinds)
            commit_one(file, kind == 'e' ? 'e' : 'L');

        // A history object of its own, which has seen no bound version yet.
        auto own = create_client_history(file.path());
        SharedGroup sg(*own);
        HistoryImpl& history = static_cast<HistoryImpl&>(*own);
        Group& g = sg.begin_write();
        const uint64_t version = sg.get_version_of_current_transaction().version;
        history.update_from_parent(version);
        const uint64_t base = history.get_base_version();
        ASSERT_EQ(history.get_size(), kinds.size());
        Array root = root_of(g);
        root.set_parent(&_impl::GroupFriend::get_top(g), top_slot::history_root);
        IntegerColumn origins(root.get_alloc(), NodeRef(root.get(HistoryImpl::origin_file_idents)));
        origins.set_parent(&root, HistoryImpl::origin_file_idents);
        for (size_t i = 0; i < kinds.size(); ++i) {
            if (kinds[i] == 'R')
                origins.set(i, 5);
        }
        root.set(HistoryImpl::progress_download_client_version, int64_t((base + c.k) << 1 | 1));
        history.update_from_parent(version);

        history.set_oldest_bound_version(base + c.b);
        EXPECT_EQ(history.get_base_version(), base + c.removed);
        EXPECT_EQ(history.get_size(), kinds.size() - c.removed);
        // The first entry kept is the one the case names.
        if (c.removed < kinds.size()) {
            EXPECT_EQ(history.get_entry(base + c.removed + 1).origin_file_ident, kinds[c.removed] == 'R' ? 5u : 0u);
        }
        sg.rollback();
    }
}

TEST(ClientHistoryImpl, IdentityStateLivesInTheFile)
{
    test::SyncFile file;
    Group& g = file.sg().begin_write();
    HistoryImpl& history = file.history();
    // The first identity operation creates the history.
    EXPECT_EQ(history.new_object_id(2), ObjectID(0, 0));
    EXPECT_EQ(history.new_object_id(2), ObjectID(0, 1));
    const int64_t value = history.assign_local_id_after_collision(2, ObjectID(3, 4), ObjectID(5, 4), 4);
    EXPECT_EQ(uint64_t(value), uint64_t(2) | uint64_t(1) << 63);
    EXPECT_EQ(history.local_id_for_hashed_object_id(2, ObjectID(3, 4)), value);
    EXPECT_EQ(history.local_id_for_hashed_object_id(2, ObjectID(5, 4)), 4);
    EXPECT_EQ(history.local_id_for_hashed_object_id(2, ObjectID(6, uint64_t(1) << 63 | 7)), 7);
    history.forget_table(0);
    g.add_table("t"); // something to commit
    file.sg().commit();

    // Another history object of the file sees it.
    auto other = create_client_history(file.path());
    SharedGroup sg(*other);
    sg.begin_write();
    EXPECT_EQ(other->local_id_for_hashed_object_id(1, ObjectID(3, 4)), value);
    EXPECT_EQ(other->new_object_id(1), ObjectID(0, 3));
    other->forget_object_id(1, ObjectID(3, 4));
    EXPECT_EQ(other->local_id_for_hashed_object_id(1, ObjectID(3, 4)), 4);
    sg.rollback();
}

namespace {

// Writes a root of `size` elements where the history's would be, as a writer
// of an earlier layout (or a damaged file) leaves it. Its commits store no
// entry of their own.
class LegacyRootWriter final : public TrivialReplication {
public:
    explicit LegacyRootWriter(const std::string& path)
        : TrivialReplication(path)
    {
    }
    void open_history_at(version_type) override {}
    void close_history() override {}
    HistoryType get_history_type() const noexcept override { return hist_SyncClient; }
    int get_history_schema_version() const noexcept override { return 1; }
    bool is_upgradable_history_schema(int) const noexcept override { return false; }
    void upgrade_history_schema(int) override {}
    _impl::History* get_history() override { return nullptr; }

    static void shorten_root(const std::string& path, size_t size)
    {
        LegacyRootWriter writer(path);
        SharedGroup sg(writer);
        Group& g = sg.begin_write();
        Array root = root_of(g);
        root.set_parent(&_impl::GroupFriend::get_top(g), top_slot::history_root);
        root.truncate_deep(size);
        sg.commit();
    }

protected:
    version_type prepare_changeset(const char*, size_t, version_type orig_version) override
    {
        return orig_version + 1;
    }
    void finalize_changeset() noexcept override {}
};

} // namespace

TEST(ClientHistoryImpl, RootOfAnEarlierLayoutIsWidenedByTheFirstWrite)
{
    for (size_t size : {14, 18, 21}) {
        SCOPED_TRACE(size);
        test::SyncFile file;
        commit_one(file, 'L');
        commit_one(file, 'L');
        LegacyRootWriter::shorten_root(file.path(), size);

        // Read as it is: the entries are there, their logs are not.
        HistoryImpl& history = file.history();
        file.sg().begin_read();
        const uint64_t version = file.sg().get_version_of_current_transaction().version;
        history.update_from_parent(version);
        EXPECT_EQ(history.get_size(), 2u);
        const uint64_t uploadable =
            history.get_entry(version - 1).changeset.size() + history.get_entry(version).changeset.size();
        EXPECT_EQ(history.get_root_value(HistoryImpl::progress_uploadable_bytes), size > 17 ? uploadable : 0u);
        std::vector<ChunkedBinaryValue> logs;
        EXPECT_THROW(history.get_changesets(version - 1, version, logs), IncompatibleHistories);
        file.sg().end_read();

        const uint64_t widened = commit_one(file, 'L');
        const Group& g = file.sg().begin_read();
        Array root = root_of(const_cast<Group&>(g));
        EXPECT_EQ(root.size(), 23u);
        history.update_from_parent(widened);
        EXPECT_EQ(history.get_size(), 3u);
        logs.clear();
        history.get_changesets(widened - 3, widened, logs);
        ASSERT_EQ(logs.size(), 3u);
        EXPECT_EQ(logs[0].size(), 0u); // written before the upgrade
        EXPECT_GT(logs[2].size(), 0u);
        file.sg().end_read();
    }
}

TEST(ClientHistoryImpl, RootOfUnknownLayoutIsRefused)
{
    test::SyncFile file;
    const uint64_t version = commit_one(file, 'L');
    LegacyRootWriter::shorten_root(file.path(), 10);
    // Refused at the commit; the caller rolls the transaction back.
    EXPECT_THROW(commit_one(file, 'L'), IncompatibleHistories);
    file.sg().rollback();
    EXPECT_EQ(file.sg().get_latest_version(), version + 1);
    file.sg().begin_write();
    EXPECT_THROW(file.history().new_object_id(0), IncompatibleHistories);
    file.sg().rollback();
}
