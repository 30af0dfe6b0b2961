// Table accessors from one read transaction to the next: a table that did not
// change keeps its accessor, one that changed (or is linked with one that did)
// is read afresh, and an accessor a caller holds past end_read is detached, with
// those of the tables linked with it.
#include "core/group/group.hpp"
#include "core/group/group_shared.hpp"
#include "core/group/in_ombix_history.hpp"
#include "core/table/row.hpp"
#include "core/util/file.hpp"

#include "test/support/fork_test_util.hpp"
#include "test/support/test_seed.hpp"

#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

using namespace ombix;

namespace test_group_shared_accessors {

namespace {

constexpr size_t npos = size_t(-1);

// "origin" links (weakly) to "target"; "plain" and "other" stand alone.
enum { plain, origin, target, other, num_tables };
const char* const table_names[num_tables] = {"plain", "origin", "target", "other"};
constexpr size_t link_col = 1;

/// What every version holds: column 0 of each table, origin's links, and the
/// number of columns each table has.
struct Model {
    std::array<std::vector<int64_t>, num_tables> values;
    std::vector<size_t> links;
    std::array<size_t, num_tables> columns{1, 2, 1, 1};
};

/// A session, with or without a history of its own.
struct Session {
    std::unique_ptr<Replication> history;
    std::unique_ptr<SharedGroup> sg;

    Session(const std::string& path, bool with_history)
    {
        if (with_history) {
            history = make_in_ombix_history(path);
            sg = std::make_unique<SharedGroup>(*history);
        }
        else {
            sg = std::make_unique<SharedGroup>(path);
        }
    }
};

class SharedGroupAccessorTest : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override
    {
        m_dir = test::make_temp_dir("ombix_acc_");
        m_path = m_dir + "/db.ombix";
        m_writer = std::make_unique<Session>(m_path, GetParam());
        Group& g = m_writer->sg->begin_write();
        for (const char* name : table_names)
            g.add_table(name)->add_column(type_Int, "v");
        g.get_table_by_index(origin)->add_column_link(type_Link, "to", *g.get_table_by_index(target), link_Weak);
        for (size_t t = 0; t < num_tables; ++t)
            add_row(g, t);
        m_writer->sg->commit();
        m_reader = std::make_unique<Session>(m_path, GetParam());
    }
    void TearDown() override
    {
        m_reader.reset();
        m_writer.reset();
        util::remove_dir_recursive(m_dir);
    }

    void add_row(Group& g, size_t t)
    {
        TableRef table = g.get_table_by_index(t);
        table->insert_empty_row(table->size());
        table->set_int(0, table->size() - 1, int64_t(m_model.values[t].size()));
        m_model.values[t].push_back(int64_t(m_model.values[t].size()));
        if (t == origin)
            m_model.links.push_back(npos);
    }

    /// Checks the reader's view of every table against the model; answers the
    /// accessors it used, released again.
    std::array<const Table*, num_tables> check_read(const Group& g)
    {
        std::array<const Table*, num_tables> seen{};
        std::vector<size_t> backlinks(m_model.values[target].size(), 0);
        for (size_t link : m_model.links)
            if (link != npos)
                ++backlinks[link];
        for (size_t t = 0; t < num_tables; ++t) {
            ConstTableRef table = g.get_table_by_name(table_names[t]);
            seen[t] = table.get();
            EXPECT_TRUE(table->is_attached());
            EXPECT_EQ(table->get_column_count(), m_model.columns[t]) << table_names[t];
            EXPECT_EQ(table->size(), m_model.values[t].size()) << table_names[t];
            for (size_t row = 0; row < table->size() && row < m_model.values[t].size(); ++row)
                EXPECT_EQ(table->get_int(0, row), m_model.values[t][row]) << table_names[t] << " row " << row;
            if (t == origin) {
                for (size_t row = 0; row < table->size() && row < m_model.links.size(); ++row)
                    EXPECT_EQ(table->get_link(link_col, row), m_model.links[row]) << "link of row " << row;
            }
        }
        ConstTableRef from = g.get_table_by_name(table_names[origin]);
        ConstTableRef to = g.get_table_by_name(table_names[target]);
        for (size_t row = 0; row < to->size() && row < backlinks.size(); ++row)
            EXPECT_EQ(to->get_backlink_count_from(row, *from, link_col), backlinks[row]) << "backlinks of " << row;
        return seen;
    }

    std::string m_dir, m_path;
    Model m_model;
    std::unique_ptr<Session> m_writer, m_reader;
};

TEST_P(SharedGroupAccessorTest, UnchangedTablesKeepTheirAccessors)
{
    const bool with_history = GetParam();
    SharedGroup& reader = *m_reader->sg;
    SharedGroup& writer = *m_writer->sg;
    const auto first = check_read(reader.begin_read());
    reader.end_read();
    // The same snapshot again: every accessor is taken up.
    EXPECT_EQ(check_read(reader.begin_read()), first);
    reader.end_read();

    // One commit changes "plain": read afresh; the others are taken up when
    // the history tells what changed.
    writer.begin_write().get_table_by_index(plain)->set_int(0, 0, 7);
    writer.commit();
    m_model.values[plain][0] = 7;
    auto seen = check_read(reader.begin_read());
    reader.end_read();
    if (with_history) {
        for (size_t t : {origin, target, other})
            EXPECT_EQ(seen[t], first[t]) << table_names[t];
    }

    // A link set in "origin" changes the backlinks of "target": both are read
    // afresh, and "plain" and "other" stay.
    const auto before = check_read(reader.begin_read());
    reader.end_read();
    writer.begin_write().get_table_by_index(origin)->set_link(link_col, 0, 0);
    writer.commit();
    m_model.links[0] = 0;
    seen = check_read(reader.begin_read());
    reader.end_read();
    if (with_history) {
        for (size_t t : {plain, other})
            EXPECT_EQ(seen[t], before[t]) << table_names[t];
    }

    // A column added to "other" shows.
    writer.begin_write().get_table_by_index(other)->add_column(type_String, "s");
    writer.commit();
    m_model.columns[other] = 2;
    check_read(reader.begin_read());
    reader.end_read();

    // A new table moves the others: everything is made again, and right.
    writer.begin_write().insert_table(0, "first");
    writer.commit();
    check_read(reader.begin_read());
    reader.end_read();
}

TEST_P(SharedGroupAccessorTest, AnAccessorHeldPastEndReadIsDetached)
{
    SharedGroup& reader = *m_reader->sg;
    ConstTableRef held;
    const Table* free_one = nullptr;
    {
        const Group& g = reader.begin_read();
        free_one = g.get_table_by_index(plain).get();
        held = g.get_table_by_index(other);
        ConstTableRef linked = g.get_table_by_index(target);
        reader.end_read();
        EXPECT_FALSE(held->is_attached());
        EXPECT_FALSE(linked->is_attached());
    }
    const Group& g = reader.begin_read();
    ConstTableRef again = g.get_table_by_index(other);
    EXPECT_NE(again.get(), held.get());
    EXPECT_TRUE(again->is_attached());
    EXPECT_FALSE(held->is_attached());
    // A table nobody held stays with the group all the same.
    EXPECT_EQ(g.get_table_by_index(plain).get(), free_one);
    check_read(g);
    // A row accessor keeps its table held as well.
    RowAccessor row(const_cast<Table&>(*again), 0);
    again.reset();
    reader.end_read();
    EXPECT_FALSE(row.is_attached());
    EXPECT_FALSE(held->is_attached());
}

// A view tells whether its rows could have changed by comparing the stamps its
// table shows with those it recorded, so a change must never show a stamp
// shown before: not by another table, another accessor of the same table (in
// another session, or made again in a later transaction), nor by a table
// standing alone.
TEST_P(SharedGroupAccessorTest, ChangeStampsAreNeverShownTwice)
{
    std::set<uint64_t> shown;
    auto note = [&](uint64_t stamp, const char* what) {
        EXPECT_TRUE(shown.insert(stamp).second) << what << " showed a stamp seen before";
    };
    auto set_and_note = [&](Table& t, int64_t value, const char* what) {
        t.set_int(0, 0, value);
        EXPECT_EQ(t.get_own_stamp(), t.get_column_stamp(0)) << what;
        note(t.get_own_stamp(), what);
    };
    TableRef alone_1 = Table::create(), alone_2 = Table::create();
    for (Table* t : {alone_1.get(), alone_2.get()}) {
        t->add_column(type_Int, "v");
        t->insert_empty_row(0);
    }
    SharedGroup& writer = *m_writer->sg;
    SharedGroup& reader = *m_reader->sg;
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        for (int k = 0; k < 3; ++k) {
            set_and_note(*alone_1, k, "a table alone");
            set_and_note(*alone_2, k, "another table alone");
        }
        {
            Group& g = writer.begin_write();
            for (int k = 0; k < 3; ++k) {
                set_and_note(*g.get_table_by_index(plain), k, "the writer's plain");
                set_and_note(*g.get_table_by_index(other), k, "the writer's other");
            }
            // Even rounds are rolled back: the same accessors then go on.
            if (round % 2 == 0)
                writer.rollback();
            else
                writer.commit();
        }
        {
            Group& g = reader.begin_write();
            for (int k = 0; k < 3; ++k)
                set_and_note(*g.get_table_by_index(plain), k, "the reader's plain");
            reader.commit();
        }
        // Held past the end of a transaction, an accessor is detached and the
        // next transaction makes another.
        ConstTableRef held = writer.begin_read().get_table_by_index(plain);
        writer.end_read();
        {
            Group& g = writer.begin_write();
            TableRef made = g.get_table_by_index(plain);
            ASSERT_NE(made.get(), held.get());
            note(made->get_rows_stamp(), "a new accessor of plain");
            set_and_note(*made, round, "a new accessor of plain");
            made.reset();
            writer.commit();
        }
    }
}

// Random commits from the writer between the reader's transactions, against
// the model; with a history, a table no commit touched since the reader's
// last transaction (and that the history still covers) keeps its accessor.
TEST_P(SharedGroupAccessorTest, RandomCommitsBetweenReads)
{
    const bool with_history = GetParam();
    const uint64_t seed = test::test_seed();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937_64 rng(seed);
    SharedGroup& reader = *m_reader->sg;
    SharedGroup& writer = *m_writer->sg;

    auto last = check_read(reader.begin_read());
    reader.end_read();
    for (int round = 0; round < 60; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const int commits = int(rng() % 3);
        std::array<bool, num_tables> touched{};
        for (int c = 0; c < commits; ++c) {
            Group& g = writer.begin_write();
            const size_t t = size_t(rng() % num_tables);
            TableRef table = g.get_table_by_index(t);
            switch (rng() % 4) {
                case 0:
                    add_row(g, t);
                    break;
                case 1: {
                    const size_t row = size_t(rng() % table->size());
                    const int64_t v = int64_t(rng() % 1000);
                    table->set_int(0, row, v);
                    m_model.values[t][row] = v;
                    break;
                }
                case 2: {
                    const size_t row = size_t(rng() % m_model.links.size());
                    const size_t to = rng() % 3 == 0 ? npos : size_t(rng() % m_model.values[target].size());
                    g.get_table_by_index(origin)->set_link(link_col, row, to);
                    m_model.links[row] = to;
                    touched[origin] = touched[target] = true;
                    break;
                }
                default:
                    table->add_column(type_Int, "c" + std::to_string(round));
                    ++m_model.columns[t];
                    break;
            }
            touched[t] = true;
            if (t == origin || t == target)
                touched[origin] = touched[target] = true;
            writer.commit();
        }
        const auto seen = check_read(reader.begin_read());
        reader.end_read();
        // The history holds the one changeset since the reader's snapshot;
        // after two commits it is gone, and every accessor is made again.
        if (commits == 0 || (with_history && commits == 1)) {
            for (size_t t = 0; t < num_tables; ++t) {
                if (!touched[t]) {
                    EXPECT_EQ(seen[t], last[t]) << table_names[t];
                }
            }
        }
        last = seen;
    }
}

// Cells written row after row, and rows appended one by one, in write
// transactions that commit or roll back, with rows inserted and removed in
// between and, before some transactions, rows appended by another session (so
// that the writer advances first): the writer's accessors outlive each
// transaction, and every cell must land on its row of the version committed.
TEST_P(SharedGroupAccessorTest, CellsWrittenInOrderAcrossCommitsRollbacksAndAdvances)
{
    const uint64_t seed = test::test_seed();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937_64 rng(seed);
    SharedGroup& writer = *m_writer->sg;
    struct Row {
        int64_t a = 0;
        std::string s;
        double d = 0;
    };
    std::vector<Row> committed(2500);
    {
        Group& g = writer.begin_write();
        TableRef t = g.add_table("cells");
        t->add_column(type_Int, "a");
        t->add_column(type_String, "s");
        t->add_column(type_Double, "d");
        t->insert_empty_row(0, committed.size());
        writer.commit();
    }
    auto random_row = [&] {
        Row r;
        r.a = rng() % 3 == 0 ? int64_t(rng()) : int64_t(rng() % 1000);
        r.s = std::string(rng() % 20, char('a' + rng() % 26));
        r.d = double(rng() % 10000) / 8;
        return r;
    };
    auto append_rows = [&](Table& t, std::vector<Row>& rows, size_t count) {
        for (size_t k = 0; k < count; ++k) {
            const Row r = random_row();
            t.insert_empty_row(t.size());
            t.set_int(0, t.size() - 1, r.a);
            t.set_string(1, t.size() - 1, r.s);
            t.set_double(2, t.size() - 1, r.d);
            rows.push_back(r);
        }
    };
    for (int round = 0; round < 30; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        if (rng() % 4 == 0) {
            SharedGroup& another = *m_reader->sg;
            TableRef t = another.begin_write().get_table_by_name("cells");
            append_rows(*t, committed, rng() % 300);
            t.reset();
            another.commit();
        }
        std::vector<Row> rows = committed;
        {
            TableRef t = writer.begin_write().get_table_by_name("cells");
            size_t row = rng() % rows.size();
            for (size_t k = 0; k < 1500; ++k) {
                if (rng() % 300 == 0) {
                    append_rows(*t, rows, rng() % 1200);
                    row = rows.size() - 1;
                }
                if (rng() % 150 == 0) {
                    const size_t at = rng() % (rows.size() + 1);
                    t->insert_empty_row(at);
                    rows.insert(rows.begin() + at, Row());
                }
                else if (rng() % 150 == 0) {
                    const size_t at = rng() % rows.size();
                    t->remove(at);
                    rows.erase(rows.begin() + at);
                }
                row %= rows.size();
                const Row r = random_row();
                t->set_int(0, row, r.a);
                t->set_string(1, row, r.s);
                t->set_double(2, row, r.d);
                rows[row] = r;
                ++row;
            }
        }
        if (rng() % 3 == 0) {
            writer.rollback();
        }
        else {
            writer.commit();
            committed = std::move(rows);
        }
        ConstTableRef t = writer.begin_read().get_table_by_name("cells");
        ASSERT_EQ(t->size(), committed.size());
        for (size_t i = 0; i < committed.size(); ++i) {
            ASSERT_EQ(t->get_int(0, i), committed[i].a) << "row " << i;
            ASSERT_EQ(std::string(t->get_string(1, i)), committed[i].s) << "row " << i;
            ASSERT_EQ(t->get_double(2, i), committed[i].d) << "row " << i;
        }
        t.reset();
        writer.end_read();
    }
}

INSTANTIATE_TEST_SUITE_P(WithAndWithoutHistory, SharedGroupAccessorTest, ::testing::Bool());

} // namespace

} // namespace test_group_shared_accessors
