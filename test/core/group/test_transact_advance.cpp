/*
 * Tests that the accessors a session holds go on naming the same data when the session moves to
 * another version by replaying logged changes, forward by advancing or promoting and back by a
 * rollback that continues as a read. Typically one session commits to a temporary file while
 * another holds accessors and follows, and in some tests a session opened at the same version
 * supplies the expected state. The random tests put their seed in the trace, so that the same
 * choices can be made again. Two history subclasses step into the commit, one to store a forged
 * log and one to damage the file.
 */
#include "core/group/group_shared.hpp"

#include "core/alloc/alloc_slab.hpp"
#include "core/array/array.hpp"
#include "core/column/spec.hpp"
#include "core/exceptions.hpp"
#include "core/group/in_ombix_history.hpp"
#include "core/query/query.hpp"
#include "core/query/query_columns.hpp"
#include "core/query/table_view.hpp"
#include "core/table/descriptor.hpp"
#include "core/table/link_view.hpp"
#include "core/table/row.hpp"
#include "core/table/table.hpp"
#include "core/util/file.hpp"
#include "test/support/held_rows_model.hpp"
#include "test/support/test_seed.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

using namespace ombix;
using namespace ombix::_impl;

namespace test_transact_advance {

namespace {

// Turns text such as "05 00 07" into the three bytes it spells. Spaces are skipped and the other
// characters are taken two at a time, so digits must come in pairs: the pointer moves by two and a
// lone last digit would carry it past the terminator.
std::string hex(const char* text)
{
    std::string out;
    for (const char* p = text; *p;) {
        if (*p == ' ') {
            ++p;
            continue;
        }
        out += char(std::strtoul(std::string(p, 2).c_str(), nullptr, 16));
        p += 2;
    }
    return out;
}

// Gives each test a new directory with no database in it, so that versions and table indexes start
// from the same point in each. The sessions are locals of the test body and are gone before
// TearDown removes the files.
class TransactAdvanceTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp writes the chosen name over the six X's, so the template has to be a writable
        // array and not a pointer to a literal.
        char tmpl[] = "/tmp/ombix_adv_XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        m_dir = tmpl;
        m_path = m_dir + "/db.ombix";
    }
    void TearDown() override
    {
        util::remove_dir_recursive(m_dir);
    }

    std::string m_dir, m_path;
};

// ---- the model test

// Every table has an "id" column whose values name its rows for good, so that
// the reader's accessors can be checked against a fresh session: a row
// accessor must sit on the row with its id, or be detached exactly when that
// id is gone. Tables and columns have names that are never reused.
struct HeldRow {
    std::string table;
    int64_t id;
    // Held through a pointer, so that when the vector grows or drops entries only the pointer
    // moves and the accessor itself stays at its address.
    std::unique_ptr<RowAccessor> row;
};
// A held list is known by table name, column name and row id, because the indexes of all three
// shift as the writer inserts and removes. With these the same list can be looked up in another
// session.
struct HeldList {
    std::string table, column;
    int64_t id;
    LinkViewRef list;
};
// A view over all rows of one table, with the ids its entries stood for when it was last synced.
// The ids let a stale view be checked entry by entry before it is synced again.
struct HeldView {
    std::string table;
    std::unique_ptr<TableView> view;
    std::vector<int64_t> ids; // per entry, as last computed
};

// Looked up by name at each use, since the random writer may insert columns in front of "id" and
// so change its index.
size_t id_col(const Table& t)
{
    return t.get_column_index("id");
}

// The ids are unique within a table, so the first match is the only one. The callers take
// size_t(-1) to mean that the row is gone.
size_t row_of_id(const Table& t, int64_t id)
{
    return t.find_first_int(id_col(t), id);
}

// The ids in row order. This is also the order in which a view without conditions or sorting is
// expected to list the rows, so the result can be compared with such a view entry by entry.
std::vector<int64_t> ids_of(const Table& t)
{
    std::vector<int64_t> out;
    for (size_t r = 0; r < t.size(); ++r)
        out.push_back(t.get_int(id_col(t), r));
    return out;
}

// Schema and every cell, links as row indexes.
std::string dump(const Table& table)
{
    Table& t = const_cast<Table&>(table);
    // One header line, then one line a row. A table with only the "id" column and one row of id 7
    // gives "id:0 " and then "7 ", as type_Int is 0.
    std::string out;
    for (size_t c = 0; c < t.get_column_count(); ++c)
        out += std::string(t.get_column_name(c)) + ":" + std::to_string(int(t.get_column_type(c))) + " ";
    out += "\n";
    for (size_t r = 0; r < t.size(); ++r) {
        for (size_t c = 0; c < t.get_column_count(); ++c) {
            switch (t.get_column_type(c)) {
                case type_Int:
                    out += std::to_string(t.get_int(c, r));
                    break;
                case type_String:
                    out += std::string(t.get_string(c, r));
                    break;
                case type_Link:
                    // A null link prints as a dash, so that it can't be mistaken for a link to
                    // some row number.
                    out += t.is_null_link(c, r) ? "-" : std::to_string(t.get_link(c, r));
                    break;
                case type_LinkList: {
                    LinkViewRef list = t.get_linklist(c, r);
                    out += "[";
                    for (size_t i = 0; i < list->size(); ++i)
                        out += std::to_string(list->get(i)) + ",";
                    out += "]";
                    break;
                }
                // Cells of other types would all look alike here. The random writer makes only
                // integer, string, link and link list columns, so none of its cells fall into this
                // branch.
                default:
                    out += "?";
            }
            out += " ";
        }
        out += "\n";
    }
    return out;
}

// Random changes of every kind an advance replays. Link columns come only
// once `links` is set; tables are inserted anywhere and removed unless another
// table links to them.
class RandomWriter {
public:
    // Keeps a reference to the caller's generator, which has to outlive the writer. The tests draw
    // their own choices from the same generator, so one seed settles the whole sequence.
    explicit RandomWriter(std::mt19937_64& rng)
        : m_rng(rng)
    {
    }
    bool links = false;

    // Makes one to four attempts at a change. Some of them may come to nothing, such as removing
    // the only table, so a commit made after this call can have an empty log and still raises the
    // version.
    void change(Group& g)
    {
        size_t n = 1 + pick(4);
        for (size_t i = 0; i < n; ++i)
            one_change(g);
    }

private:
    std::mt19937_64& m_rng;
    // Starts at 1, above the 0 that a new row's cell holds, and only rises. A rolled back write
    // does not give its ids back, so an id can't come to mean another row later.
    int64_t m_next_id = 1;
    // One counter for the names of tables and columns and for string values, giving for instance
    // "t0", "c1" and "s2". As it is not reset, a table name that has gone away does not come back
    // for another table.
    int m_next_name = 0;

    // Gives a number from 0 to n - 1. The remainder is undefined for n of 0, so callers test for
    // an empty table or list before they call it.
    size_t pick(size_t n) { return size_t(m_rng() % n); }
    std::string new_name(const char* prefix) { return prefix + std::to_string(m_next_name++); }

    // Gives ids to the new rows at once, within the same change. Rows left at the default 0 could
    // not be told apart by row_of_id.
    void add_rows(Table& t, size_t row, size_t count)
    {
        t.insert_empty_row(row, count);
        for (size_t i = 0; i < count; ++i)
            t.set_int(id_col(t), row + i, m_next_id++);
    }

    void one_change(Group& g)
    {
        // An empty group gets a table first, as the choices below need one to pick from. Otherwise
        // a table is added in one of twelve tries while there are fewer than four, so the group
        // never holds more than four.
        if (g.size() == 0 || (g.size() < 4 && pick(12) == 0)) {
            TableRef t = g.insert_table(pick(g.size() + 1), new_name("t"));
            // Each table starts with its "id" column, and the column removal below spares it. So a
            // table has at least one column and the later pick(cols) is never asked for a choice
            // out of none.
            t->add_column(type_Int, "id");
            add_rows(*t, 0, pick(6));
            return;
        }
        TableRef t = g.get_table_by_index(pick(g.size()));
        const size_t cols = t->get_column_count();
        const size_t rows = t->size();
        // Sixteen equal chances: the numbers 10 to 15 reach the default, so six in sixteen
        // attempts set a cell, and two in sixteen add rows.
        switch (pick(16)) {
            case 0:
                // The last table is kept, and so is a table that another one links to.
                if (g.size() > 1 && !t->is_cross_table_link_target())
                    g.remove_table(t->get_index_in_group());
                break;
            case 1:
                if (cols < 6) {
                    // Without links only the kinds 0 and 1 can come up, an integer or a string
                    // column. With links all four can, and a third of the link columns are strong.
                    // The target is any table of the group, the column's own included.
                    size_t kind = links ? pick(4) : pick(2);
                    // The upper end is included, so the column may go before, between or after the
                    // others, also in front of "id".
                    size_t at = pick(cols + 1);
                    std::string name = new_name("c");
                    if (kind == 0)
                        t->insert_column(at, type_Int, name);
                    else if (kind == 1)
                        t->insert_column(at, type_String, name);
                    else
                        t->insert_column_link(at, kind == 2 ? type_Link : type_LinkList, name,
                                              *g.get_table_by_index(pick(g.size())),
                                              pick(3) == 0 ? link_Strong : link_Weak);
                }
                break;
            case 2: {
                size_t c = pick(cols);
                if (c != id_col(*t))
                    t->remove_column(c);
                break;
            }
            case 3:
            case 4:
                // Rows are added only below 30 and at most three at a time, so a table holds at
                // most 32. That keeps the dumps and the row searches by id cheap.
                if (rows < 30)
                    add_rows(*t, pick(rows + 1), 1 + pick(3));
                break;
            case 5:
                if (rows)
                    t->remove(pick(rows));
                break;
            case 6:
                if (rows)
                    t->move_last_over(pick(rows));
                break;
            case 7:
                // The two positions are drawn independently and may be equal, so a move of a row
                // onto itself is tried as well. The same goes for the swap below.
                if (rows)
                    t->move_row(pick(rows), pick(rows));
                break;
            case 8:
                if (rows)
                    t->swap_rows(pick(rows), pick(rows));
                break;
            case 9:
                // One in four of one in sixteen: some attempt in 64 clears a table. More often
                // would leave few rows for the accessors to follow.
                if (pick(4) == 0)
                    t->clear();
                break;
            default:
                if (rows)
                    set_cell(*t, pick(cols), pick(rows));
                break;
        }
    }

    // Writes one cell with a value that suits its column's type. An "id" cell is left as it is,
    // because the checks find rows again by their ids.
    void set_cell(Table& t, size_t c, size_t r)
    {
        switch (t.get_column_type(c)) {
            case type_Int:
                if (c != id_col(t))
                    t.set_int(c, r, int64_t(pick(1000)));
                break;
            case type_String:
                t.set_string(c, r, StringData(new_name("s")));
                break;
            case type_Link: {
                Table& target = *t.get_link_target_table(c);
                // The value size_t(-1) sets the link to null. That happens in one of four cases,
                // and whenever the target table has no row to link to.
                t.set_link(c, r, target.size() && pick(4) ? pick(target.size()) : size_t(-1));
                break;
            }
            case type_LinkList: {
                Table& target = *t.get_link_target_table(c);
                LinkViewRef list = t.get_linklist(c, r);
                // A list that has entries loses one in a third of the cases. Otherwise an entry is
                // inserted, at any place up to and including the end, if the target has a row to
                // name.
                if (list->size() && pick(3) == 0)
                    list->remove(pick(list->size()));
                else if (target.size())
                    list->insert(pick(list->size() + 1), pick(target.size()));
                break;
            }
            default:
                break;
        }
    }
};

// Holds accessors of a reading session from round to round and compares them with a second
// session. In each round take_accessors must run before the reader advances, so that the accessors
// belong to the old version, and check must run after it, against a session reading the version
// now reached. The checker only refers to the generator and the reader, so both must outlive it.
class ModelChecker {
public:
    ModelChecker(std::mt19937_64& rng, SharedGroup& reader)
        : m_rng(rng)
        , m_reader(reader)
    {
    }

    // Takes new accessors of the reader's current version, and drops some.
    void take_accessors()
    {
        Group& g = m_reader.get_group();
        for (size_t i = 0; i < g.size(); ++i) {
            std::string name(g.get_table_name(i));
            // An entry stays in the map after its table is removed. Names are not reused, so check
            // can go on asking that such an accessor remains detached.
            if (!m_tables.count(name))
                m_tables[name] = g.get_table_by_index(i);
        }
        if (g.size() == 0)
            return;
        // Three draws that may hit the same table and even the same row. Several accessors on one
        // row are wanted, since each of them has to follow it.
        for (int k = 0; k < 3; ++k) {
            TableRef t = g.get_table_by_index(pick(g.size()));
            const std::string name(g.get_table_name(t->get_index_in_group()));
            if (t->size() != 0) {
                size_t r = pick(t->size());
                // The id is read together with the position. From here on the id says where the
                // accessor belongs, whatever index the row has later.
                m_rows.push_back({name, t->get_int(id_col(*t), r), std::make_unique<RowAccessor>(*t, r)});
                for (size_t c = 0; c < t->get_column_count(); ++c) {
                    if (t->get_column_type(c) == type_LinkList && pick(2) == 0)
                        m_lists.push_back(
                            {name, std::string(t->get_column_name(c)), t->get_int(id_col(*t), r), t->get_linklist(c, r)});
                }
            }
            // At most six views are held. Their query has no condition, so a new view has one
            // entry for each row and the ids of the whole table describe it.
            if (m_views.size() < 6 && pick(3) == 0) {
                Query q(*t);
                auto view = std::make_unique<TableView>(q);
                std::vector<int64_t> ids = ids_of(*t);
                m_views.push_back({name, std::move(view), ids});
            }
        }
        // Drops entries at random places, not the oldest first, so that accessors that have lived
        // through many advances stay beside new ones. It takes either vector and stops at the
        // given size, 24 rows or 12 lists.
        auto thin = [&](auto& v, size_t max) {
            while (v.size() > max)
                v.erase(v.begin() + std::ptrdiff_t(pick(v.size())));
        };
        thin(m_rows, 24);
        thin(m_lists, 12);
    }

    // Every accessor the reader holds reads what `fresh` (a session just
    // opened at the same version) reads.
    void check(const Group& fresh_group)
    {
        Group& fresh = const_cast<Group&>(fresh_group);
        Group& g = m_reader.get_group();
        ASSERT_EQ(g.size(), fresh.size());
        for (auto& [name, ref] : m_tables) {
            SCOPED_TRACE("table " + name);
            size_t ndx = fresh.find_table(name);
            // A table accessor must be attached exactly while a table of its name exists: one that
            // stays attached after the removal is as wrong as one that is lost.
            ASSERT_EQ(ref->is_attached(), ndx != Group::npos);
            if (ndx == Group::npos)
                continue;
            EXPECT_EQ(ref->get_index_in_group(), ndx);
            EXPECT_EQ(dump(*ref), dump(*fresh.get_table_by_index(ndx)));
        }
        for (auto& h : m_rows) {
            SCOPED_TRACE("row of " + h.table + " id " + std::to_string(h.id));
            size_t ndx = fresh.find_table(h.table);
            // A removed table and a removed row both give size_t(-1), and in both cases the
            // accessor has to be detached.
            size_t row = ndx == Group::npos ? size_t(-1) : row_of_id(*fresh.get_table_by_index(ndx), h.id);
            ASSERT_EQ(h.row->is_attached(), row != size_t(-1));
            if (row == size_t(-1))
                continue;
            // Compares addresses: the row must belong to the very Table object the checker has
            // held since an earlier version, not to a second accessor of the same table.
            EXPECT_EQ(h.row->get_table(), m_tables[h.table].get());
            EXPECT_EQ(h.row->get_index(), row);
        }
        for (auto& h : m_lists) {
            SCOPED_TRACE("list " + h.column + " of " + h.table + " id " + std::to_string(h.id));
            size_t ndx = fresh.find_table(h.table);
            TableRef ft = ndx == Group::npos ? TableRef() : fresh.get_table_by_index(ndx);
            // A missing table, a missing column and a missing row all end in size_t(-1) in turn,
            // so the one test of attachment below covers the three ways in which a list can go
            // away.
            size_t col = ft ? ft->get_column_index(h.column) : size_t(-1);
            size_t row = col == size_t(-1) ? size_t(-1) : row_of_id(*ft, h.id);
            ASSERT_EQ(h.list->is_attached(), row != size_t(-1));
            if (row == size_t(-1))
                continue;
            EXPECT_EQ(h.list->get_origin_row(), row);
            LinkViewRef expected = ft->get_linklist(col, row);
            ASSERT_EQ(h.list->size(), expected->size());
            for (size_t i = 0; i < expected->size(); ++i)
                EXPECT_EQ(h.list->get(i), expected->get(i));
        }
        for (auto& h : m_views) {
            SCOPED_TRACE("view of " + h.table);
            size_t ndx = fresh.find_table(h.table);
            ASSERT_EQ(h.view->is_attached(), ndx != Group::npos);
            if (ndx == Group::npos)
                continue;
            TableRef ft = fresh.get_table_by_index(ndx);
            // In place, each entry still names its row, or is detached when
            // the row went away.
            ASSERT_EQ(h.view->size(), h.ids.size());
            for (size_t i = 0; i < h.ids.size(); ++i) {
                size_t row = row_of_id(*ft, h.ids[i]);
                int64_t entry = h.view->get_source_ndx(i);
                // With ids 4, 5 and 6 in the view, and 5 since removed with the order kept, the
                // entries must read 0, -1 and 1: a lost row leaves a hole and does not shorten the
                // view.
                EXPECT_EQ(entry, row == size_t(-1) ? -1 : int64_t(row)) << "entry " << i;
            }
            // Syncing runs the query again. The holes are gone after it, and the entries must be
            // all rows in order, 0 up to the size less one. The ids are taken anew so that the
            // next round starts from this state.
            h.view->sync_if_needed();
            h.ids = ids_of(*ft);
            ASSERT_EQ(h.view->size(), h.ids.size());
            for (size_t i = 0; i < h.ids.size(); ++i)
                EXPECT_EQ(h.view->get_source_ndx(i), int64_t(i));
        }
        // Detached accessors stay detached: forget them.
        auto forget = [](auto& held, auto&& detached) {
            held.erase(std::remove_if(held.begin(), held.end(), detached), held.end());
        };
        // The detached state has been checked once by now. Without this the lists would fill with
        // dead entries, and take_accessors counts them against its limits.
        forget(m_rows, [](const HeldRow& h) { return !h.row->is_attached(); });
        forget(m_lists, [](const HeldList& h) { return !h.list->is_attached(); });
        forget(m_views, [](const HeldView& h) { return !h.view->is_attached(); });
    }

private:
    std::mt19937_64& m_rng;
    SharedGroup& m_reader;
    // By table name, the one thing about a table that neither an insertion nor a removal of other
    // tables changes.
    std::map<std::string, TableRef> m_tables;
    std::vector<HeldRow> m_rows;
    std::vector<HeldList> m_lists;
    std::vector<HeldView> m_views;

    size_t pick(size_t n) { return size_t(m_rng() % n); }
};

// Three sessions work on one file, each through its own history object: one writes, one holds
// accessors and advances, and one begins a new read in each round to give the expected state. The
// reader stays in one read transaction for all rounds, so its accessors go through the replay each
// time and are not made anew.
TEST_F(TransactAdvanceTest, AccessorsFollowRandomChangesOfAnotherSession)
{
    const uint64_t seed = ombix::test::test_seed();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937_64 rng(seed);

    auto writer_history = make_in_ombix_history(m_path);
    SharedGroup writer(*writer_history);
    auto reader_history = make_in_ombix_history(m_path);
    SharedGroup reader(*reader_history);
    auto fresh_history = make_in_ombix_history(m_path);
    SharedGroup fresh(*fresh_history);

    RandomWriter random_writer(rng);
    reader.begin_read();
    {
        ModelChecker checker(rng, reader);
        for (int round = 0; round < 160; ++round) {
            // The first 60 rounds have no link columns, which gives changes of plain tables a run
            // of their own before links between tables join in.
            random_writer.links = round >= 60;
            // Mostly one commit per advance; sometimes more than one batch of
            // changesets at once.
            int commits = round % 17 == 0 ? 11 : 1 + int(rng() % 3);
            // The rounds 0, 17, 34 and so on make eleven commits, the others one to three. The
            // reader has not moved yet, so it passes over all of them in a single advance.
            for (int i = 0; i < commits; ++i) {
                random_writer.change(writer.begin_write());
                writer.commit();
            }
            // The commits are made already, but the reader still shows the version before them, so
            // the accessors taken now have to be carried over those changes.
            checker.take_accessors();
            bool advanced = false;
            ASSERT_NO_THROW(advanced = reader.advance_read()) << "round " << round;
            // At least one commit was made in this round, so there is a newer version even if its
            // log is empty.
            ASSERT_TRUE(advanced);
            EXPECT_EQ(reader.get_version_of_current_transaction().version, writer.get_latest_version());
            const Group& g = fresh.begin_read();
            checker.check(g);
            fresh.end_read();
            // A failed ASSERT inside check only returns from check. The test has to ask for it
            // here, or later rounds would repeat the same failure.
            if (::testing::Test::HasFatalFailure())
                return;
        }
    }
    // The checker's block has ended, so the accessors it held are destroyed while the reader is
    // still in its transaction.
    reader.end_read();
}

// ---- observers

struct RecordingObserver : NullInstructionObserver {
    // One line of text for each callback overridden here, in the order of the calls. The ones left
    // to NullInstructionObserver leave no trace, so a test that compares this list says nothing
    // about them.
    std::vector<std::string> seen;
    int completions = 0;

    bool insert_group_table(size_t ndx, size_t prior, StringData name)
    {
        seen.push_back("insert_group_table " + std::to_string(ndx) + " " + std::to_string(prior) + " " +
                       std::string(name));
        return true;
    }
    // Records the number of levels but not the path itself, which is enough for the top level
    // tables used here. Returning true lets the parse go on; a false makes the advance fail with
    // BadTransactLog.
    bool select_table(size_t ndx, size_t levels, const size_t*)
    {
        seen.push_back("select_table " + std::to_string(ndx) + " " + std::to_string(levels));
        return true;
    }
    bool select_descriptor(size_t levels, const size_t*)
    {
        seen.push_back("select_descriptor " + std::to_string(levels));
        return true;
    }
    bool insert_column(size_t col, DataType type, StringData name, bool nullable)
    {
        seen.push_back("insert_column " + std::to_string(col) + " " + std::to_string(int(type)) + " " +
                       std::string(name) + " " + std::to_string(nullable));
        return true;
    }
    bool insert_empty_rows(size_t row, size_t count, size_t prior, bool unordered)
    {
        seen.push_back("insert_empty_rows " + std::to_string(row) + " " + std::to_string(count) + " " +
                       std::to_string(prior) + " " + std::to_string(unordered));
        return true;
    }
    // The last two arguments, the kind of instruction and a number, are not recorded, so different
    // kinds of integer set would look the same in the list.
    bool set_int(size_t col, size_t row, int64_t value, Instruction, size_t)
    {
        seen.push_back("set_int " + std::to_string(col) + " " + std::to_string(row) + " " + std::to_string(value));
        return true;
    }
    bool erase_rows(size_t row, size_t count, size_t prior, bool unordered)
    {
        seen.push_back("erase_rows " + std::to_string(row) + " " + std::to_string(count) + " " +
                       std::to_string(prior) + " " + std::to_string(unordered));
        return true;
    }
    // Counts parses and not changesets: an advance over two commits adds one, and an advance that
    // finds nothing new adds none.
    void parse_complete() { ++completions; }
};

// Takes one reader through an advance over two commits, an advance with nothing to do, one over a
// changed cell and a promotion. The counters run on through the whole test: completions stand at
// 1, 1, 2 and 3 after these steps, and schema changes at 1, 1, 1 and 2.
TEST_F(TransactAdvanceTest, ObserverSeesTheSkippedChangesets)
{
    auto writer_history = make_in_ombix_history(m_path);
    SharedGroup writer(*writer_history);
    auto reader_history = make_in_ombix_history(m_path);
    SharedGroup reader(*reader_history);
    reader.begin_read();
    int schema_changes = 0;
    // The handler refers to a local counter, which is declared after the reader, so no commit may
    // reach the reader once the counter is gone.
    reader.get_group().on_schema_change = [&] { ++schema_changes; };

    {
        Group& g = writer.begin_write();
        TableRef t = g.add_table("a");
        t->add_column(type_Int, "x");
        t->insert_empty_row(0, 2);
        t->set_int(0, 1, 7);
        writer.commit();
    }
    {
        Group& g = writer.begin_write();
        // Removes row 0 by moving row 1 into its place, so the 7 written to row 1 is found in row
        // 0 afterwards.
        g.get_table_by_name("a")->move_last_over(0);
        writer.commit();
    }
    // Two changesets, one parse: the observer sees both, completes once.
    RecordingObserver observer;
    ASSERT_TRUE(reader.advance_read(&observer));
    // The last two entries come from the second commit. It selects its table again, because a
    // selection does not carry over from one changeset to the next. The removal reads as row 0,
    // one row, two rows before it, and 1 for unordered.
    const std::vector<std::string> first = {
        "insert_group_table 0 0 a", "select_table 0 0", "select_descriptor 0", "insert_column 0 0 x 0",
        "insert_empty_rows 0 2 0 0", "set_int 0 1 7",    "select_table 0 0",    "erase_rows 0 1 2 1",
    };
    EXPECT_EQ(observer.seen, first);
    EXPECT_EQ(observer.completions, 1);
    EXPECT_EQ(schema_changes, 1);
    TableRef a = reader.get_group().get_table_by_name("a");
    EXPECT_EQ(a->get_int(0, 0), 7);

    // Already at the newest version: nothing parsed, nothing completed.
    observer.seen.clear();
    EXPECT_FALSE(reader.advance_read(&observer));
    EXPECT_TRUE(observer.seen.empty());
    EXPECT_EQ(observer.completions, 1);

    // Rows only: the schema-change handler stays quiet.
    {
        Group& g = writer.begin_write();
        g.get_table_by_name("a")->set_int(0, 0, 8);
        writer.commit();
    }
    // Made on the present version and kept through the next advance and the promotion, to show
    // that a promotion leaves row accessors attached too.
    RowAccessor row(*a, 0);
    ASSERT_TRUE(reader.advance_read(&observer));
    EXPECT_EQ(schema_changes, 1);
    EXPECT_EQ(a->get_int(0, 0), 8);

    // Promotion sees what came meanwhile and leaves the session writing on
    // the newest version, its accessors kept.
    {
        Group& g = writer.begin_write();
        g.get_table_by_name("a")->add_column(type_String, "y");
        writer.commit();
    }
    // The writer begins to read the version it has just committed. It has to do so before the
    // reader's own commit, or the advance at the end of the test would have nothing to pass over.
    writer.begin_read();
    TableRef wa = writer.get_group().get_table_by_name("a");
    observer.seen.clear();
    reader.promote_to_write(&observer);
    EXPECT_EQ(reader.get_transact_stage(), transact_Writing);
    // Only the commit the reader had missed is shown: column 1, type 2 for a string, the name, and
    // 0 for not nullable.
    EXPECT_EQ(observer.seen, (std::vector<std::string>{"select_table 0 0", "select_descriptor 0", "insert_column 1 2 y 0"}));
    EXPECT_EQ(observer.completions, 3);
    EXPECT_EQ(schema_changes, 2);
    EXPECT_EQ(a->get_column_name(1), "y");
    ASSERT_TRUE(row.is_attached());
    // Writes through accessors made before the promotion, which shows that they have become usable
    // for writing and are not just still attached.
    a->set_int(0, row.get_index(), 9);
    reader.commit_and_continue_as_read();

    // And the writer's session advances over the promoted session's commit.
    ASSERT_TRUE(writer.advance_read());
    EXPECT_EQ(wa->get_int(0, 0), 9);
    writer.end_read();
}

// Goes through the calls a session must refuse: moving outside a read, moving to an older version,
// moving from within a write, and moving without a history. The session is used again after each
// refusal, so a refusal must also leave its stage as it was.
TEST_F(TransactAdvanceTest, StagesVersionsAndHistoryAreChecked)
{
    auto history = make_in_ombix_history(m_path);
    SharedGroup sg(*history);
    // Gives the kind of the LogicError that f throws, or -1, which none of the expected kinds
    // equals, when f returns. An exception of another type passes through and fails the test.
    auto kind = [](auto&& f) {
        try {
            f();
        }
        catch (const LogicError& e) {
            return e.kind();
        }
        return LogicError::ErrorKind(-1);
    };
    EXPECT_EQ(kind([&] { sg.advance_read(); }), LogicError::wrong_transact_state);
    EXPECT_EQ(kind([&] { sg.promote_to_write(); }), LogicError::wrong_transact_state);
    sg.begin_write();
    sg.get_group().add_table("t");
    sg.commit();
    sg.begin_read();
    // Names the version that holds only table "t". The next commit makes a newer one, so by the
    // time of the call below this version lies behind the session.
    VersionID at = sg.get_version_of_current_transaction();
    sg.end_read();
    sg.begin_write();
    sg.get_group().add_table("u");
    sg.commit();
    sg.begin_read();
    EXPECT_EQ(kind([&] { sg.advance_read(at); }), LogicError::bad_version);
    // The refused call has left the session reading the newest version, so there is nothing to
    // advance to and the answer is false, not an error.
    EXPECT_FALSE(sg.advance_read());
    sg.end_read();
    sg.begin_write();
    EXPECT_EQ(kind([&] { sg.advance_read(); }), LogicError::wrong_transact_state);
    EXPECT_EQ(kind([&] { sg.promote_to_write(); }), LogicError::wrong_transact_state);
    sg.rollback();

    // This session is opened on a path, without a history, so there is no log to replay. Both
    // calls are refused for that reason although the stage is right, and the session goes on
    // reading.
    SharedGroup plain(m_dir + "/plain.ombix");
    plain.begin_read();
    EXPECT_EQ(kind([&] { plain.advance_read(); }), LogicError::no_history);
    EXPECT_EQ(kind([&] { plain.promote_to_write(); }), LogicError::no_history);
    EXPECT_EQ(plain.get_transact_stage(), transact_Reading);
}

// ---- malformed logs reaching an advance

// Stores a forged changeset in place of the transaction's own log.
class ForgingHistory : public InOmbixHistoryImpl {
public:
    using InOmbixHistoryImpl::InOmbixHistoryImpl;
    // While this is empty the real log is stored. A test sets it before a commit and clears it
    // afterwards, so that later commits are honest again.
    std::string forged;

protected:
    // Exchanges only the log that goes into the history. The nodes the transaction wrote are
    // committed as they are, so what the log says and what the new version holds can be made to
    // differ.
    version_type prepare_changeset(const char* data, size_t size, version_type orig_version) override
    {
        if (!forged.empty())
            return InOmbixHistoryImpl::prepare_changeset(forged.data(), forged.size(), orig_version);
        return InOmbixHistoryImpl::prepare_changeset(data, size, orig_version);
    }
};

// Each case commits a write that changes nothing, with a forged log in place of its own. The
// reader must refuse to advance over it and must stay at its version, able to read the old data
// through new accessors.
TEST_F(TransactAdvanceTest, MalformedLogsFailTheAdvanceAndLeaveTheSessionSound)
{
    ForgingHistory writer_history(m_path);
    SharedGroup writer(writer_history);
    {
        Group& g = writer.begin_write();
        TableRef t = g.add_table("t");
        t->add_column(type_Int, "x");
        t->insert_empty_row(0, 3);
        writer.commit();
    }
    auto reader_history = make_in_ombix_history(m_path);
    SharedGroup reader(*reader_history);

    // The reader holds table 0 (one Int column, 3 rows) when each log comes.
    const char* const cases[] = {
        // plain parse errors
        "04", "06 00 02", "05 81 08",
        // table, column and row numbers outside what the snapshot has
        "05 00 07", "05 00 00 06 00 05 00 01", "05 00 00 06 00 00 09 01", "05 00 00 09 05 00 01",
        "05 00 00 0B 00 03 00 01 61", "05 00 00 1F 04 00 00", "05 00 00 0F 00 09", "05 00 00 10 09 00",
        "05 00 00 11 00 03", "05 00 00 15 09 00 01 79", "05 00 00 18 05", "05 00 00 1A 03 01 79",
        "05 00 00 1C 02", "03 04 01 7A",
        // counts before a change that are not the snapshot's
        "01 00 05 01 7A", "02 00 05", "05 00 00 0E 00 01 09 00", "05 00 00 0D 00 01 05 00",
        "05 00 00 12 07", "05 00 00 07 00 00 00 05 01",
        // an unordered removal of several rows, which accessors cannot follow
        "05 00 00 0E 00 02 03 01",
        // well formed, but not the change the snapshot shows
        "05 00 00 15 01 00 01 79", "05 00 00 0D 00 01 03 00", "01 01 01 01 7A",
    };
    for (const char* c : cases) {
        SCOPED_TRACE(c);
        // A new read opens the newest version directly and replays nothing, so the bad changeset
        // of the case before is passed by and does not disturb this one.
        reader.begin_read();
        TableRef t = reader.get_group().get_table_by_index(0);
        RowAccessor row(*t, 1);
        const uint64_t version = reader.get_version_of_current_transaction().version;

        // The trace shows the case as hex text, while the history needs the bytes it spells.
        writer_history.forged = hex(c);
        writer.begin_write();
        writer.commit();
        writer_history.forged.clear();

        EXPECT_THROW(reader.advance_read(), TransactLogParser::BadTransactLog);
        // Still at the old snapshot, still reading, with no accessor left half
        // way between the two versions.
        EXPECT_EQ(reader.get_version_of_current_transaction().version, version);
        EXPECT_EQ(reader.get_transact_stage(), transact_Reading);
        // The replay may have stopped anywhere, so the table and row accessors are given up. The
        // next line asks the group for a new one, which must show the three rows of the old
        // version.
        EXPECT_FALSE(t->is_attached());
        EXPECT_FALSE(row.is_attached());
        EXPECT_EQ(reader.get_group().get_table_by_index(0)->size(), 3u);
        reader.end_read();
    }

    // An observer that rejects the log first: the accessors are untouched.
    struct Refusing : NullInstructionObserver {
        // Returns false at the first selection, which rejects a log that is itself well formed.
        bool select_table(size_t, size_t, const size_t*) { return false; }
    } refusing;
    reader.begin_read();
    TableRef t = reader.get_group().get_table_by_index(0);
    writer.begin_write();
    writer.get_group().get_table_by_index(0)->set_int(0, 0, 5);
    writer.commit();
    // The observer is shown the log before the accessors are changed, so its refusal costs
    // nothing: the table stays attached, and the same advance succeeds at the next call without
    // the observer.
    EXPECT_THROW(reader.advance_read(&refusing), TransactLogParser::BadTransactLog);
    EXPECT_TRUE(t->is_attached());
    ASSERT_TRUE(reader.advance_read());
    EXPECT_EQ(t->get_int(0, 0), 5);
    reader.end_read();
}

// A merge moves row accessors to the surviving row but leaves views alone: the
// removal logged after it detaches their entries of the merged row, so a stale
// view lists each surviving row once.
TEST_F(TransactAdvanceTest, MergedRowIsFollowedByRowAccessorsButNotByViews)
{
    ForgingHistory writer_history(m_path);
    SharedGroup writer(writer_history);
    {
        Group& g = writer.begin_write();
        TableRef t = g.add_table("t");
        t->add_column(type_Int, "x");
        t->insert_empty_row(0, 3);
        // The rows hold 1, 2 and 3, so each value tells which row it came from once the rows have
        // moved.
        for (size_t row = 0; row < 3; ++row)
            t->set_int(0, row, int64_t(row + 1));
        writer.commit();
    }
    auto reader_history = make_in_ombix_history(m_path);
    SharedGroup reader(*reader_history);
    reader.begin_read();
    TableRef t = reader.get_group().get_table_by_index(0);
    // One accessor on the row that is merged away and one on a row that the change leaves alone.
    RowAccessor merged(*t, 0), kept(*t, 1);
    Query q(*t);
    TableView view(q);

    // Row 0 merges into row 2, which then takes row 0's place: the log of a
    // key conflict resolved in favour of row 2.
    writer_history.forged = hex("05 00 00 11 00 02 0E 00 01 03 01");
    // The data really changes as the forged log tells it: the last row, with value 3, moves into
    // place 0 and two rows remain, 3 and 2.
    writer.begin_write().get_table_by_index(0)->move_last_over(0);
    writer.commit();
    writer_history.forged.clear();

    ASSERT_TRUE(reader.advance_read());
    // The merge takes the accessor from row 0 to row 2, and the removal then moves row 2 to place
    // 0, so it ends at index 0 with another row under it.
    EXPECT_EQ(merged.get_index(), 0u);
    EXPECT_EQ(kept.get_index(), 1u);
    ASSERT_EQ(view.size(), 3u);
    // The view had the entries 0, 1 and 2. The first loses its row, the second stays, and the
    // third follows its row from 2 to 0.
    EXPECT_EQ(view.get_source_ndx(0), -1);
    EXPECT_EQ(view.get_source_ndx(1), 1);
    EXPECT_EQ(view.get_source_ndx(2), 0);
    EXPECT_EQ(view.get_num_detached(), 1u);
    // The detached entry adds nothing, so the sum is that of the rows 1 and 0. Had the first entry
    // followed the merge, the 3 would be counted twice.
    EXPECT_EQ(view.sum_int(0), 2 + 3);
    reader.end_read();
}

// ---- orderings across a change of a column's kind

namespace {

// Table "t": a string "s" and a link "l" from each row to the same row of "u",
// whose string "name" holds the values of "s" in reverse.
void fill_for_orderings(Group& g)
{
    // "u" is made first, since the link column of "t" needs its target to exist.
    TableRef u = g.add_table("u");
    u->add_column(type_String, "name");
    TableRef t = g.add_table("t");
    t->add_column(type_String, "s");
    t->add_column_link(type_Link, "l", *u);
    const std::vector<std::string> values{"pear", "apple", "fig", "apple", "kiwi", "fig"};
    u->insert_empty_row(0, values.size());
    t->insert_empty_row(0, values.size());
    for (size_t r = 0; r < values.size(); ++r) {
        t->set_string(0, r, values[r]);
        // In reverse, the names of the rows 0 to 5 are fig, kiwi, apple, fig, apple and pear.
        // Sorting over the link therefore gives another order than sorting by "s", and a mix-up of
        // the two columns would show.
        u->set_string(0, r, values[values.size() - 1 - r]);
        t->set_link(1, r, r);
    }
}

// One way of ordering the rows of "t" with the rows it must give. A path of {0} is the column "s"
// itself, while {1, 0} goes through the link column 1 to column 0 of "u".
struct OrderingCase {
    const char* what;
    bool distinct;
    std::vector<size_t> path;
    std::vector<int64_t> rows;
    /// After row 0's "s" became "banana" and its "l.name" "zebra".
    std::vector<int64_t> rows_after_set;
};

// Equal values keep their row order: "apple" is in the rows 1 and 3, "fig" in 2 and 5, then "kiwi"
// in 4 and "pear" in 0, hence 1, 3, 2, 5, 4, 0. Distinct keeps the first row of each value, so 3
// and 5 drop out.
const std::vector<OrderingCase>& ordering_cases()
{
    static const std::vector<OrderingCase> cases{
        {"sorted by s", false, {0}, {1, 3, 2, 5, 4, 0}, {1, 3, 0, 2, 5, 4}},
        {"distinct by s", true, {0}, {0, 1, 2, 4}, {0, 1, 2, 4}},
        {"sorted by l.name", false, {1, 0}, {2, 4, 0, 3, 1, 5}, {2, 4, 3, 1, 5, 0}},
    };
    return cases;
}

// A view of all rows with one descriptor applied, either distinct or sort. As the query has no
// condition, the entries show the effect of the descriptor alone.
std::unique_ptr<TableView> ordered_view(Table& t, const OrderingCase& c)
{
    Query q(t);
    auto view = std::make_unique<TableView>(q);
    DescriptorOrdering o;
    if (c.distinct)
        o.append_distinct(CommonDescriptor(t, {c.path}));
    else
        o.append_sort(SortDescriptor(t, {c.path}));
    view->apply_descriptor_ordering(o);
    return view;
}

// The row number behind each entry in view order, with -1 for an entry whose row is gone.
std::vector<int64_t> entries_of(const TableView& view)
{
    std::vector<int64_t> out;
    for (size_t i = 0; i < view.size(); ++i)
        out.push_back(view.get_source_ndx(i));
    return out;
}

} // namespace

// Enumerating a string column replaces its accessor: an ordering made before
// goes on over the new one, whether the change is made in the view's own write
// or comes with another session's commit.
TEST_F(TransactAdvanceTest, OrderingsFollowAStringColumnMadeEnumerated)
{
    auto writer_history = make_in_ombix_history(m_path);
    SharedGroup writer(*writer_history);
    fill_for_orderings(writer.begin_write());
    writer.commit();

    for (const OrderingCase& c : ordering_cases()) {
        SCOPED_TRACE(c.what);
        Group& g = writer.begin_write();
        TableRef t = g.get_table_by_name("t");
        TableRef u = g.get_table_by_name("u");
        std::unique_ptr<TableView> view = ordered_view(*t, c);
        ASSERT_EQ(entries_of(*view), c.rows);
        // Both tables are enumerated, since the ordering by "l.name" reads a column of "u" and
        // would otherwise not meet a replaced accessor.
        t->optimize(true);
        u->optimize(true);
        view->sync_if_needed();
        // Enumerating changes how the strings are stored and not what they are, so the order must
        // be the same as before.
        EXPECT_EQ(entries_of(*view), c.rows);
        // New values after the change show that the ordering reads the new accessor and has not
        // merely kept its earlier result. Row 0 moves between "apple" and "fig" by "s", and to the
        // end by "l.name".
        t->set_string(0, 0, "banana");
        u->set_string(0, 0, "zebra");
        view->sync_if_needed();
        EXPECT_EQ(entries_of(*view), c.rows_after_set);
        // Takes the columns back to plain strings, so that the next case also begins before the
        // enumeration. It leaves the committed version as the reader below expects it.
        writer.rollback();
    }

    auto reader_history = make_in_ombix_history(m_path);
    SharedGroup reader(*reader_history);
    reader.begin_read();
    TableRef t = reader.get_group().get_table_by_name("t");
    // The reader's views are ordered while its columns are still plain, which is the state they
    // have to be carried out of.
    std::vector<std::unique_ptr<TableView>> views;
    for (const OrderingCase& c : ordering_cases())
        views.push_back(ordered_view(*t, c));

    {
        Group& g = writer.begin_write();
        TableRef wt = g.get_table_by_name("t");
        wt->optimize(true);
        g.get_table_by_name("u")->optimize(true);
        wt->insert_empty_row(6);
        // "zucchini" comes after "pear", and the row's link is left null. As a value not seen
        // before it also adds an entry to the distinct view, so row 6 ends all three lists.
        wt->set_string(0, 6, "zucchini");
        writer.commit();
    }

    ASSERT_TRUE(reader.advance_read());
    // To the user of the table the column still has the string type. Only the type in the spec
    // tells an enumerated column from a plain one.
    ASSERT_EQ(t->get_column_type(0), type_String);
    for (size_t i = 0; i < views.size(); ++i) {
        const OrderingCase& c = ordering_cases()[i];
        SCOPED_TRACE(c.what);
        views[i]->sync_if_needed();
        // The new row's "s" sorts last, and so does its null link.
        std::vector<int64_t> rows = c.rows;
        rows.push_back(6);
        EXPECT_EQ(entries_of(*views[i]), rows);
    }
    reader.end_read();
}

// ---- string conditions across a change of their column's kind

namespace {

// Table "w": a plain string "s" and an indexed one "k", both holding the same
// values.
void fill_for_string_conditions(Group& g)
{
    TableRef w = g.add_table("w");
    w->add_column(type_String, "s");
    w->add_column(type_String, "k");
    // The index is added to "k" alone, so that each condition is run both on a column with a
    // search index and on one without.
    w->add_search_index(1);
    const std::vector<std::string> values{"pear", "apple", "fig", "apple", "kiwi", "fig"};
    w->insert_empty_row(0, values.size());
    for (size_t r = 0; r < values.size(); ++r) {
        w->set_string(0, r, values[r]);
        w->set_string(1, r, values[r]);
    }
}

// A condition that can be put on any string column. The column is a parameter, so that the same
// case serves both "s" and "k".
struct StringConditionCase {
    const char* what;
    std::function<void(Query&, size_t col)> add;
};

// The [c] cases pass false as their last argument and give the text in the other case, so they
// match only if letter case is ignored. "?i*" asks for an i in second place, which holds for "fig"
// and "kiwi", the rows 2, 4 and 5.
const std::vector<StringConditionCase>& string_condition_cases()
{
    static const std::vector<StringConditionCase> cases{
        {"==", [](Query& q, size_t c) { q.equal(c, "fig"); }},
        {"==[c]", [](Query& q, size_t c) { q.equal(c, "FIG", false); }},
        {"!=", [](Query& q, size_t c) { q.not_equal(c, "apple"); }},
        {"!=[c]", [](Query& q, size_t c) { q.not_equal(c, "APPLE", false); }},
        {"BEGINSWITH", [](Query& q, size_t c) { q.begins_with(c, "p"); }},
        {"BEGINSWITH[c]", [](Query& q, size_t c) { q.begins_with(c, "P", false); }},
        {"ENDSWITH", [](Query& q, size_t c) { q.ends_with(c, "e"); }},
        {"ENDSWITH[c]", [](Query& q, size_t c) { q.ends_with(c, "E", false); }},
        {"CONTAINS", [](Query& q, size_t c) { q.contains(c, "i"); }},
        {"CONTAINS[c]", [](Query& q, size_t c) { q.contains(c, "I", false); }},
        {"LIKE", [](Query& q, size_t c) { q.like(c, "?i*"); }},
        {"LIKE[c]", [](Query& q, size_t c) { q.like(c, "?I*", false); }},
        {"IN", [](Query& q, size_t c) { q.equal(c, "fig").Or().equal(c, "kiwi"); }},
    };
    return cases;
}

// Builds a new query at each call. A view made from it has never seen the column's earlier
// accessor, so it can serve as the expected result for one that has.
Query string_condition(Table& w, const StringConditionCase& c, size_t col)
{
    Query q(w);
    c.add(q, col);
    return q;
}

} // namespace

// Enumerating a string column replaces its accessor: a view searching it goes
// on over the new one, whether the change is made in the view's own write or
// comes with another session's commit, and agrees with a fresh search.
TEST_F(TransactAdvanceTest, StringConditionsFollowAStringColumnMadeEnumerated)
{
    auto writer_history = make_in_ombix_history(m_path);
    SharedGroup writer(*writer_history);
    fill_for_string_conditions(writer.begin_write());
    writer.commit();

    for (size_t col : {0, 1}) {
        for (const StringConditionCase& c : string_condition_cases()) {
            SCOPED_TRACE(std::string(c.what) + (col == 0 ? " on s" : " on k"));
            Group& g = writer.begin_write();
            TableRef w = g.get_table_by_name("w");
            TableView view(string_condition(*w, c, col));
            const std::vector<int64_t> before = entries_of(view);
            // Two empty results would agree whatever the search does, so each condition must match
            // something to begin with.
            ASSERT_FALSE(before.empty());
            w->optimize(true);
            // Makes sure that optimize() did enumerate the column. Otherwise the rest would pass
            // without the replaced accessor it is meant to try.
            ASSERT_EQ(w->get_spec().get_column_type(col), col_type_StringEnum);
            // Described before its next search, the condition names its column
            // without reading the accessor optimize() replaced.
            EXPECT_EQ(view.get_query().get_description(), string_condition(*w, c, col).get_description());
            view.sync_if_needed();
            EXPECT_EQ(entries_of(view), before);
            // Changes the results and tells the cases apart: no value begins with "p" any more, as
            // row 0 is now "fig", but with letter case ignored the "Plum" in row 4 does.
            w->set_string(col, 0, "fig");
            w->set_string(col, 4, "Plum");
            view.sync_if_needed();
            EXPECT_EQ(entries_of(view), entries_of(TableView(string_condition(*w, c, col))));
            writer.rollback();
        }
    }

    auto reader_history = make_in_ombix_history(m_path);
    SharedGroup reader(*reader_history);
    reader.begin_read();
    TableRef w = reader.get_group().get_table_by_name("w");
    // Thirteen conditions on two columns make 26 views, all built while the columns are plain.
    std::vector<std::unique_ptr<TableView>> views;
    for (size_t col : {0, 1}) {
        for (const StringConditionCase& c : string_condition_cases())
            views.push_back(std::make_unique<TableView>(string_condition(*w, c, col)));
    }

    {
        Group& g = writer.begin_write();
        TableRef ww = g.get_table_by_name("w");
        ww->optimize(true);
        // The new row and the changed row 0 alter what the conditions match, so a view that kept
        // its old entries would fail the comparison.
        ww->insert_empty_row(6);
        for (size_t col : {0, 1}) {
            ww->set_string(col, 6, "fig");
            ww->set_string(col, 0, "Plum");
        }
        writer.commit();
    }

    ASSERT_TRUE(reader.advance_read());
    // Counts through the views in the order in which they were added, so the two loops here must
    // be nested like the ones that filled the vector.
    size_t i = 0;
    for (size_t col : {0, 1}) {
        for (const StringConditionCase& c : string_condition_cases()) {
            SCOPED_TRACE(std::string(c.what) + (col == 0 ? " on s" : " on k"));
            TableView& view = *views[i++];
            view.sync_if_needed();
            EXPECT_EQ(entries_of(view), entries_of(TableView(string_condition(*w, c, col))));
        }
    }
    reader.end_read();
}

// A cancelled write that enumerated a string column leaves it plain again
// under an accessor made anew; other allocations before the rollback keep it
// from landing where the one before it was. Views searching the column, by a
// condition or through an operand, take up the new accessor and agree with a
// fresh search.
TEST_F(TransactAdvanceTest, StringConditionsFollowAStringColumnWhoseEnumerationWasCancelled)
{
    auto history = make_in_ombix_history(m_path);
    SharedGroup sg(*history);
    {
        Group& g = sg.begin_write();
        fill_for_string_conditions(g);
        // A link to "w" gives it a backlink column: an accessor past its
        // public columns.
        g.add_table("o")->add_column_link(type_Link, "w", *g.get_table_by_name("w"));
        sg.commit();
    }

    // A name for the trace and a function that builds the query. The function is called once for
    // the held view and again for each fresh query it is compared with.
    struct Case {
        std::string what;
        std::function<Query(Table&)> make;
    };
    std::vector<Case> cases;
    for (size_t col : {0, 1}) {
        // The lambdas below keep a reference to c. That holds because the list of conditions is a
        // static that lives as long as the program.
        for (const StringConditionCase& c : string_condition_cases())
            cases.push_back({std::string(c.what) + (col == 0 ? " on s" : " on k"),
                             [&c, col](Table& w) { return string_condition(w, c, col); }});
    }
    // These two compare one column with the other, so the query reads both through operands and
    // not through a condition with a fixed text.
    cases.push_back({"operand s == operand k",
                     [](Table& w) { return w.column_operand<StringData>(0).equal(w.column_operand<StringData>(1)); }});
    cases.push_back({"operand k BEGINSWITH[c] operand s", [](Table& w) {
                         return w.column_operand<StringData>(1).begins_with(w.column_operand<StringData>(0), false);
                     }});

    sg.begin_read();
    TableRef w = sg.get_group().get_table_by_name("w");
    std::vector<std::unique_ptr<TableView>> views;
    for (const Case& c : cases)
        views.push_back(std::make_unique<TableView>(c.make(*w)));

    // Promoting keeps the views, so they were built on the version that the rollback will return
    // to.
    sg.promote_to_write();
    // Changes a value in each column before the enumeration, so that the rollback has cell changes
    // to undo as well as the change of the columns' kind.
    w->set_string(0, 0, "fig");
    w->set_string(1, 2, "plum");
    w->optimize(true);
    ASSERT_EQ(w->get_spec().get_column_type(0), col_type_StringEnum);
    std::vector<std::unique_ptr<char[]>> held;
    // The sizes 16 to 4096 in steps of 16 are 256, at four blocks each 1024 blocks. They are held
    // until the test ends, so the memory they take can't be given to the accessors made by the
    // rollback.
    for (size_t size = 16; size <= 4096; size += 16) {
        for (int k = 0; k < 4; ++k)
            held.emplace_back(new char[size]);
    }
    sg.rollback_and_continue_as_read();
    ASSERT_EQ(w->get_spec().get_column_type(0), col_type_String);

    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].what);
        // The views have had no chance to update since the rollback, so this is the first search
        // after their column's accessor was replaced for the second time.
        EXPECT_NO_THROW(views[i]->sync_if_needed());
        EXPECT_EQ(entries_of(*views[i]), entries_of(TableView(cases[i].make(*w))));
        EXPECT_EQ(views[i]->get_query().get_description(), cases[i].make(*w).get_description());
    }
    sg.end_read();
}

// ---- a commit the session cannot follow

// Runs `damage` once the next commit is published, before its session follows
// it.
class DamagingHistory : public InOmbixHistoryImpl {
public:
    using InOmbixHistoryImpl::InOmbixHistoryImpl;
    // Empty means that commits run as usual. A test sets it just before the commit it wants to
    // disturb.
    std::function<void()> damage;

    // Calls the base first, so the commit is finished when the damage is done. The exchange
    // empties the member before the call, so the damage happens once. The method is noexcept, so
    // an exception from the damage would end the process.
    void do_finalize_commit() noexcept override
    {
        InOmbixHistoryImpl::do_finalize_commit();
        if (damage)
            std::exchange(damage, nullptr)();
    }
};

// Element `ndx` of the node at `ref` of the file.
uint64_t element_on_disk(util::File& file, uint64_t ref, size_t ndx)
{
    // Reads twice: first only the header, which tells how many bytes the node takes, then the
    // whole node, so that the element can be decoded from it.
    std::string node(NodeHeader::header_size, '\0');
    file.read_at(ref, &node[0], node.size());
    node.resize(NodeHeader::get_byte_size(node.data()));
    file.read_at(ref, &node[0], node.size());
    return uint64_t(Array::get_from_header(node.data(), ndx));
}

// Sets the element count of the column names of table 0, in the version the
// file header names, to 0.
void empty_first_table_names(const std::string& path)
{
    util::File file(path, util::File::access_ReadWrite);
    SlabAlloc::Header header;
    file.read_at(0, reinterpret_cast<char*>(&header), sizeof header);
    // The header has two top refs, and the select bit in its flags tells which of them is the
    // current one.
    const uint64_t top = header.m_top_ref[header.m_flags & SlabAlloc::flags_select_bit];
    // Each step reads a ref out of one node to find the next: from the top to the list of tables,
    // to table 0, to its spec and to the column names.
    const uint64_t table = element_on_disk(file, element_on_disk(file, top, top_slot::tables), 0);
    const uint64_t names = element_on_disk(file, element_on_disk(file, table, table_slot::spec), spec_slot::names);
    char node[NodeHeader::header_size];
    file.read_at(names, node, sizeof node);
    // Only the header is written back. The names stay in the file, but the node now says that it
    // has no elements.
    NodeHeader::set_size(node, 0);
    file.write_at(names, node, sizeof node);
}

// A commit whose new schema is damaged on disk before the session follows it:
// the session reports the damage, as an attach would, instead of reading a
// table without columns. The commit stands; the session is left outside any
// transaction with the write lock given back once, so that it can be ended
// and another session writes.
TEST_F(TransactAdvanceTest, CommitTheSessionCannotFollowLeavesItEndable)
{
    // Opened outside the inner block, so that it can try for the write lock both while the failed
    // session exists and after it has been destroyed.
    auto other_history = make_in_ombix_history(m_path);
    SharedGroup other(*other_history);
    {
        DamagingHistory history(m_path);
        SharedGroup sg(history);
        {
            Group& g = sg.begin_write();
            TableRef t = g.add_table("t");
            t->add_column(type_Int, "x");
            t->insert_empty_row(0, 2);
            sg.commit();
        }
        sg.begin_read();
        TableRef t = sg.get_group().get_table_by_index(0);
        sg.promote_to_write();
        t->add_column(type_String, "name");
        // The commit below makes the next version. The number is worked out beforehand, because
        // the session has no current transaction to ask after the failure.
        const uint64_t version = sg.get_version_of_current_transaction().version + 1;
        // Set only now, so that the first commit of the table went through undisturbed.
        history.damage = [&] { empty_first_table_names(m_path); };
        EXPECT_THROW(sg.commit_and_continue_as_read(), InvalidDatabase);
        EXPECT_EQ(sg.get_transact_stage(), transact_Ready);
        EXPECT_FALSE(t->is_attached());
        // The other session sees the new version: the exception came after the commit was
        // published and does not take it back.
        EXPECT_EQ(other.get_latest_version(), version);
        // Neither call has a transaction to end, and both must return quietly, as cleanup code may
        // make them after the exception.
        sg.end_read();
        sg.rollback();

        Group* g = nullptr;
        // Getting the lock while the failed session still exists shows that the failure itself
        // released it and did not leave that to the destructor.
        ASSERT_TRUE(other.try_begin_write(g));
        other.rollback();
    }
    Group* g = nullptr;
    // The destructor has run by now. The lock must still be free and in working order, so it must
    // not have been given back a second time.
    ASSERT_TRUE(other.try_begin_write(g));
    other.rollback();
}

// ---- threads

TEST_F(TransactAdvanceTest, ReadersAdvancingWhileAWriterCommitsSeeTheInvariant)
{
    // Three tables of balances whose total never changes: each commit moves an
    // amount between two rows, adds a row or removes an empty one.
    constexpr int64_t total = 3 * 10 * 100;
    {
        // This session makes the starting state of three tables with ten rows of 100 each, 3000 in
        // all, and closes before the threads begin.
        auto history = make_in_ombix_history(m_path);
        SharedGroup sg(*history);
        Group& g = sg.begin_write();
        for (int i = 0; i < 3; ++i) {
            TableRef t = g.add_table("b" + std::to_string(i));
            t->add_column(type_Int, "v");
            t->insert_empty_row(0, 10);
            for (size_t r = 0; r < 10; ++r)
                t->set_int(0, r, 100);
        }
        sg.commit();
    }
    // The threads report through atomics and the checks are made after the joins, in the main
    // thread.
    std::atomic<bool> done{false};
    std::atomic<int> failures{0};
    std::atomic<int> advances{0};
    // Each thread opens its own history and session, then keeps one read transaction and moves it
    // forward. It sums the rows after each try, so a half applied commit would show as a wrong
    // total.
    auto reader = [&] {
        auto history = make_in_ombix_history(m_path);
        SharedGroup sg(*history);
        const Group& g = sg.begin_read();
        std::vector<ConstTableRef> tables;
        for (size_t i = 0; i < 3; ++i)
            tables.push_back(g.get_table_by_index(i));
        // Held but not read, so that the replay has a row accessor to carry along while the first
        // table's rows are moved and removed.
        RowAccessor first(const_cast<Table&>(*tables[0]), 0);
        while (!done.load()) {
            // False means that no commit has come since the last turn. The sum is still taken, and
            // must then be right as before.
            if (sg.advance_read())
                ++advances;
            int64_t sum = 0;
            for (auto& t : tables)
                for (size_t r = 0; r < t->size(); ++r)
                    sum += t->get_int(0, r);
            if (sum != total)
                ++failures;
        }
        sg.end_read();
    };
    std::thread r1(reader), r2(reader);
    {
        const uint64_t seed = ombix::test::test_seed();
        SCOPED_TRACE("seed " + std::to_string(seed));
        std::mt19937_64 rng(seed);
        auto history = make_in_ombix_history(m_path);
        SharedGroup sg(*history);
        for (int i = 0; i < 300; ++i) {
            Group& g = sg.begin_write();
            TableRef from = g.get_table_by_index(rng() % 3);
            // May be the same table as the other, and the rows may be the same too. The total
            // holds all the same, because the target is read after the source was written: 100
            // becomes 50 and then 50 plus 50.
            TableRef to = g.get_table_by_index(rng() % 3);
            // No table runs out of rows, as one is removed only while there are more than two, so
            // the remainders are taken of at least 2.
            size_t a = rng() % from->size(), b = rng() % to->size();
            // Rounds down, so a row with 1 gives nothing and keeps it. Halving alone does not
            // bring a balance to 0; the empty rows come from the insertions below.
            int64_t amount = from->get_int(0, a) / 2;
            from->set_int(0, a, from->get_int(0, a) - amount);
            to->set_int(0, b, to->get_int(0, b) + amount);
            if (rng() % 4 == 0) {
                // The new row holds 0 and leaves the total alone, as does the removal below, which
                // first makes sure that the row is empty after the move.
                to->insert_empty_row(rng() % (to->size() + 1));
            }
            else if (from->size() > 2 && from->get_int(0, a) == 0) {
                if (rng() % 2)
                    from->remove(a);
                else
                    from->move_last_over(a);
            }
            sg.commit();
        }
    }
    // Set once the writer has closed its session. The joins must come before the locals that the
    // threads refer to go away.
    done = true;
    r1.join();
    r2.join();
    EXPECT_EQ(failures.load(), 0);
    // Without this the test could pass with readers that never moved and summed the first version
    // over and over.
    EXPECT_GT(advances.load(), 0);
}

} // namespace

namespace {

// A subtable accessor is known to its parent by row and shares its schema with the other cells of
// the column. One commit changes all of this at once, and the accessors held on two subtables must
// show it after a single advance.
TEST_F(TransactAdvanceTest, CachedSubtablesFollowCellAndSchemaChanges)
{
    auto writer_history = make_in_ombix_history(m_path);
    SharedGroup writer(*writer_history);
    {
        Group& g = writer.begin_write();
        TableRef t = g.add_table("t");
        DescriptorRef subdesc;
        t->add_column(type_Table, "sub", &subdesc);
        subdesc->add_column(type_Int, "v");
        t->insert_empty_row(0, 3);
        // Subtable r gets r + 1 rows and holds 10 * r in its last one: the three have 1, 2 and 3
        // rows that end in 0, 10 and 20.
        for (size_t r = 0; r < 3; ++r) {
            TableRef sub = t->get_subtable(0, r);
            sub->insert_empty_row(0, r + 1);
            sub->set_int(0, r, int64_t(10 * r));
        }
        writer.commit();
    }
    auto reader_history = make_in_ombix_history(m_path);
    SharedGroup reader(*reader_history);
    reader.begin_read();
    TableRef t = reader.get_group().get_table_by_index(0);
    TableRef sub1 = t->get_subtable(0, 1);
    TableRef sub2 = t->get_subtable(0, 2);
    ASSERT_EQ(sub2->get_int(0, 2), 20);

    // A cell of a subtable, a row inserted above the held subtables, and a
    // column added to the shared schema.
    {
        Group& g = writer.begin_write();
        TableRef wt = g.get_table_by_index(0);
        // Done first, while the subtable is still at row 2 and its only column is "v". The
        // insertion above then moves it to row 3, and the new column moves "v" from index 0 to 1.
        wt->get_subtable(0, 2)->set_int(0, 0, 7);
        wt->insert_empty_row(0);
        wt->get_subdescriptor(0)->insert_column(0, type_String, "s");
        writer.commit();
    }
    ASSERT_TRUE(reader.advance_read());
    auto fresh_history = make_in_ombix_history(m_path);
    SharedGroup fresh(*fresh_history);
    const Group& fg = fresh.begin_read();
    TableRef ft = const_cast<Group&>(fg).get_table_by_index(0);
    // The held accessors were taken at the rows 1 and 2, and the row inserted at the front has
    // moved them to 2 and 3, where the fresh session must look.
    for (auto [held, row] : {std::pair<Table*, size_t>{sub1.get(), 2}, {sub2.get(), 3}}) {
        SCOPED_TRACE(row);
        ASSERT_TRUE(held->is_attached());
        TableRef expected = ft->get_subtable(0, row);
        ASSERT_EQ(held->get_column_count(), 2u);
        EXPECT_EQ(held->get_column_name(0), "s");
        ASSERT_EQ(held->size(), expected->size());
        for (size_t r = 0; r < expected->size(); ++r)
            EXPECT_EQ(held->get_int(1, r), expected->get_int(1, r));
    }
    // The changed cell, read at column 1, as "s" now stands before "v". The accessor has never
    // been fetched again since the first version.
    EXPECT_EQ(sub2->get_int(1, 0), 7);
    fresh.end_read();
    reader.end_read();
}

} // namespace

namespace {

// ---- rolling a write transaction back while reading on

// Every table of the group by name, schema and cells.
std::map<std::string, std::string> dump_all(Group& g)
{
    // Keyed by name, so that two versions compare table by table. The order of the tables in the
    // group is not part of the comparison.
    std::map<std::string, std::string> out;
    for (size_t i = 0; i < g.size(); ++i)
        out[std::string(g.get_table_name(i))] = dump(*g.get_table_by_index(i));
    return out;
}

// Each round records the state and takes accessors, makes random changes in a promoted write and
// rolls them back. The group must then read as it did before, and the accessors must name what
// they named, with the outside view confirmed by a second session.
TEST_F(TransactAdvanceTest, RollbackRestoresTheStartingVersionWithAccessorsKept)
{
    const uint64_t seed = ombix::test::test_seed();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937_64 rng(seed);
    auto pick = [&](size_t n) { return size_t(rng() % n); };

    auto history = make_in_ombix_history(m_path);
    SharedGroup sg(*history);
    auto fresh_history = make_in_ombix_history(m_path);
    SharedGroup fresh(*fresh_history);
    RandomWriter writer(rng);
    // Eight commits to begin with, the last four with links, so that the rounds start from a group
    // that has rows, links and lists.
    for (int i = 0; i < 8; ++i) {
        writer.links = i >= 4;
        writer.change(sg.begin_write());
        sg.commit();
    }
    sg.begin_read();
    Group& g = sg.get_group();
    for (int round = 0; round < 150; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const std::map<std::string, std::string> before = dump_all(g);
        const VersionID version = sg.get_version_of_current_transaction();
        std::map<std::string, TableRef> tables;
        std::vector<HeldRow> rows;
        std::vector<HeldList> lists;
        for (size_t i = 0; i < g.size(); ++i) {
            TableRef t = g.get_table_by_index(i);
            const std::string name(g.get_table_name(i));
            tables[name] = t;
            // Up to three draws in each table that has rows. A row may be drawn twice, which puts
            // two accessors on it and holds its lists twice.
            for (int k = 0; k < 3 && t->size() != 0; ++k) {
                size_t r = pick(t->size());
                rows.push_back({name, t->get_int(id_col(*t), r), std::make_unique<RowAccessor>(*t, r)});
                for (size_t c = 0; c < t->get_column_count(); ++c) {
                    if (t->get_column_type(c) == type_LinkList)
                        lists.push_back({name, std::string(t->get_column_name(c)), t->get_int(id_col(*t), r),
                                         t->get_linklist(c, r)});
                }
            }
        }

        sg.promote_to_write();
        // One to three calls of one to four changes each, so a rollback may have up to twelve to
        // undo, and some of them build on others.
        for (size_t n = 1 + pick(3); n > 0; --n)
            writer.change(g);
        // Every tenth round keeps its changes, so the rollbacks start from
        // ever new versions.
        if (round % 10 == 9) {
            sg.commit_and_continue_as_read();
            continue;
        }
        // What the write left attached must be attached afterwards.
        std::map<std::string, bool> table_kept;
        // Recorded before the rollback: it tells which accessors came through the write, and these
        // are held to a stricter rule than the ones the write detached.
        for (auto& [name, ref] : tables)
            table_kept[name] = ref->is_attached();
        std::vector<bool> row_kept, list_kept;
        for (auto& h : rows)
            row_kept.push_back(h.row->is_attached());
        for (auto& h : lists)
            list_kept.push_back(h.list->is_attached());

        ASSERT_NO_THROW(sg.rollback_and_continue_as_read());
        ASSERT_EQ(sg.get_transact_stage(), transact_Reading);
        EXPECT_EQ(sg.get_version_of_current_transaction().version, version.version);
        ASSERT_EQ(dump_all(g), before);
        // Opens the very version the rollback should have returned to. It can still be opened
        // because sg is reading it.
        fresh.begin_read(version);
        EXPECT_EQ(dump_all(const_cast<Group&>(fresh.get_group())), before);
        fresh.end_read();
        for (auto& [name, ref] : tables) {
            SCOPED_TRACE("table " + name);
            // A table accessor that the write detached by removing its table stays detached,
            // although the table itself is back. Any other must be attached again to the old
            // content.
            ASSERT_EQ(ref->is_attached(), table_kept[name]);
            if (ref->is_attached()) {
                EXPECT_EQ(dump(*ref), before.at(name));
            }
        }
        for (size_t i = 0; i < rows.size(); ++i) {
            HeldRow& h = rows[i];
            SCOPED_TRACE("row of " + h.table + " id " + std::to_string(h.id));
            // Every row is back, and so is an accessor the write detached by
            // removing its row (a removed table keeps it detached).
            if (row_kept[i] || tables[h.table]->is_attached())
                ASSERT_TRUE(h.row->is_attached());
            if (h.row->is_attached()) {
                EXPECT_EQ(h.row->get_table(), tables[h.table].get());
                // The rows have their old ids again after the rollback, so the id taken before the
                // write gives the index the accessor must have.
                EXPECT_EQ(h.row->get_index(), row_of_id(*tables[h.table], h.id));
            }
        }
        for (size_t i = 0; i < lists.size(); ++i) {
            HeldList& h = lists[i];
            SCOPED_TRACE("list " + h.column + " of " + h.table + " id " + std::to_string(h.id));
            // A list the write detached by removing its row is bound again
            // (a removed table or column keeps it detached): either way, an
            // attached list is the one of its row.
            if (list_kept[i])
                ASSERT_TRUE(h.list->is_attached());
            if (!h.list->is_attached())
                continue;
            Table& t = *tables[h.table];
            size_t row = row_of_id(t, h.id);
            EXPECT_EQ(h.list->get_origin_row(), row);
            LinkViewRef expected = t.get_linklist(t.get_column_index(h.column), row);
            ASSERT_EQ(h.list->size(), expected->size());
            for (size_t k = 0; k < expected->size(); ++k)
                EXPECT_EQ(h.list->get(k), expected->get(k));
        }
        // The loop also leaves on a failure in one of the checks above, as the later rounds would
        // start from a state known to be wrong.
        if (::testing::Test::HasFatalFailure())
            return;
    }
    sg.end_read();
}

// Thousands of accessors, several on a row, follow changes replayed from the
// log: a reader's through its advances over another session's writes, the
// writer's own through the rollbacks of some of them. The log has no merges,
// only their removals, so a reader's accessors of merged rows are detached.
TEST_F(TransactAdvanceTest, ManyHeldAccessorsFollowReplayedChanges)
{
    const uint64_t seed = ombix::test::test_seed();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937_64 rng(seed);

    auto writer_history = make_in_ombix_history(m_path);
    SharedGroup writer(*writer_history);
    auto reader_history = make_in_ombix_history(m_path);
    SharedGroup reader(*reader_history);
    test::HeldRowsModel::add_columns(*writer.begin_write().add_table("t"));
    writer.commit();

    writer.begin_read();
    reader.begin_read();
    TableRef written = writer.get_group().get_table_by_name("t");
    TableRef read = reader.get_group().get_table_by_name("t");
    // Two models on one generator: the first holds the writing session's accessors and the second
    // the reading session's. Each follows its own side and is checked against its own table.
    test::HeldRowsModel writers(rng), readers(rng);
    // Some seeds rarely hold many accessors at once: such a run goes on until
    // both sides have, so that every seed covers what the test is about.
    const auto held_enough = [&] { return readers.most_attached() > 400 && writers.most_attached() > 400; };
    // Runs at least 300 rounds, and goes on to at most 1500 while one of the sides has not yet
    // held more than 400 attached accessors at once.
    for (int round = 0; round < 300 || (round < 1500 && !held_enough()); ++round) {
        writers.churn(*written);
        readers.churn(*read);
        writer.promote_to_write();
        for (int n = 1 + int(rng() % 3); n > 0; --n)
            writers.change(*written);
        if (round % 4 == 3) {
            // The accessors lost in this write are dropped from the model before the rollback, so
            // the check after it concerns those that were still attached.
            writers.forget_detached();
            ASSERT_NO_THROW(writer.rollback_and_continue_as_read()) << "round " << round;
            writers.check(*written, round);
            // Nothing was committed, so the reader has no version to move to and its part of the
            // round is left out.
            continue;
        }
        writer.commit_and_continue_as_read();
        // Rounds that were rolled back left no commit, so the reader is one version behind here
        // and replays the changes of this round only.
        ASSERT_TRUE(reader.advance_read()) << "round " << round;
        readers.check(*read, round);
        if (::testing::Test::HasFatalFailure())
            return;
    }
    EXPECT_GT(readers.most_attached(), 400u);
    EXPECT_GT(writers.most_attached(), 400u);
}

// Rows another session adds at the end move none of the rows a reader holds
// accessors on, however many it holds. A commit may mix appends with changes
// that move rows; the accessors then follow row for row, and still do through
// the removals and moves of later commits, as do accessors the reader makes on
// the appended rows.
TEST_F(TransactAdvanceTest, HeldAccessorsFollowReplayedAppends)
{
    // Each row's id in column 0; `ids` follows the rows in order.
    struct Writes {
        Table& t;
        // Entry r is the id of row r. Each method below makes a change on the table and the same
        // change here, so that the expected position of an id can be read off without asking the
        // database.
        std::vector<int64_t>& ids;
        int64_t& next_id;

        // One insertion of several rows, as opposed to several calls of one row each: the log then
        // holds a single instruction with a count.
        void append(size_t count)
        {
            const size_t row = t.size();
            t.insert_empty_row(row, count);
            for (size_t k = 0; k < count; ++k) {
                t.set_int(0, row + k, next_id);
                ids.push_back(next_id++);
            }
        }
        void insert(size_t row)
        {
            t.insert_empty_row(row);
            t.set_int(0, row, next_id);
            ids.insert(ids.begin() + long(row), next_id++);
        }
        void move_last_over(size_t row)
        {
            t.move_last_over(row);
            // The last id takes the removed one's place, as the last row does in the table. For
            // the last row itself the assignment changes nothing and the next line drops it.
            ids[row] = ids.back();
            ids.pop_back();
        }
        void swap(size_t a, size_t b)
        {
            t.swap_rows(a, b);
            std::swap(ids[a], ids[b]);
        }
    };
    const struct {
        const char* what;
        std::function<void(Writes&)> change;
    } cases[] = {
        {"one row appended", [](Writes& w) { w.append(1); }},
        {"rows appended by one insertion", [](Writes& w) { w.append(5); }},
        {"appends, then a removal", [](Writes& w) {
             // Two insertions and then a removal in one commit: the last of the three appended
             // rows lands at index 3, which pushes out a row that has accessors on it.
             w.append(1);
             w.append(2);
             w.move_last_over(3);
         }},
        {"an insertion at the front, then an append", [](Writes& w) {
             w.insert(0);
             w.append(1);
         }},
        {"an append moved over a held row", [](Writes& w) {
             // A row that the reader has never seen takes the place of row 10, whose accessors
             // must be detached and must not pass to the newcomer.
             w.append(1);
             w.move_last_over(10);
         }},
        {"an append swapped with a held row", [](Writes& w) {
             w.append(1);
             // The last row is the one just appended. The accessors of row 0 must go to the end
             // with their row, to an index that did not exist before this commit.
             w.swap(0, w.ids.size() - 1);
         }},
    };

    auto writer_history = make_in_ombix_history(m_path);
    SharedGroup writer(*writer_history);
    auto reader_history = make_in_ombix_history(m_path);
    SharedGroup reader(*reader_history);
    reader.begin_read();
    // Three accessors on each of 1000 rows, so 3000 are held when the first commit of a case is
    // replayed.
    constexpr size_t rows = 1000, per_row = 3;
    for (size_t c = 0; c < std::size(cases); ++c) {
        SCOPED_TRACE(cases[c].what);
        const std::string name = "t" + std::to_string(c);
        std::vector<int64_t> ids;
        int64_t next_id = 0;
        // Makes one change through the model, commits it and advances the reader. A failed ASSERT
        // leaves only this lambda, which is why its calls are wrapped in ASSERT_NO_FATAL_FAILURE.
        auto commit = [&](const std::function<void(Writes&)>& change) {
            Writes w{*writer.begin_write().get_table_by_name(name), ids, next_id};
            change(w);
            writer.commit();
            ASSERT_TRUE(reader.advance_read());
        };
        // The reader does not advance for this commit. The next call does so for both, the table's
        // creation and its first rows.
        writer.begin_write().add_table(name)->add_column(type_Int, "id");
        writer.commit();
        commit([&](Writes& w) { w.append(rows); });
        TableRef read = reader.get_group().get_table_by_name(name);
        std::vector<std::pair<std::unique_ptr<RowAccessor>, int64_t>> held;
        // Adds to the accessors already held. The second call therefore puts three more on each
        // old row, and the first ones on the rows that the case appended.
        auto hold_all = [&] {
            for (size_t r = 0; r < read->size(); ++r)
                for (size_t k = 0; k < per_row; ++k)
                    held.emplace_back(std::make_unique<RowAccessor>(*read, r), read->get_int(0, r));
        };
        // Looks up where each id now is in the model. An id that has gone must have detached
        // accessors, and these stay in the list, so later calls also check that no removal or
        // append brings them back to life.
        auto check = [&](const char* after) {
            std::map<int64_t, size_t> row_of;
            for (size_t r = 0; r < ids.size(); ++r)
                row_of[ids[r]] = r;
            ASSERT_EQ(read->size(), ids.size()) << after;
            for (const auto& [acc, id] : held) {
                const auto it = row_of.find(id);
                if (it == row_of.end()) {
                    ASSERT_FALSE(acc->is_attached()) << after << ": id " << id;
                    continue;
                }
                ASSERT_TRUE(acc->is_attached()) << after << ": id " << id;
                ASSERT_EQ(acc->get_index(), it->second) << after << ": id " << id;
            }
        };
        hold_all();
        // A removal first, so that the accessors are filed by row.
        ASSERT_NO_FATAL_FAILURE(commit([](Writes& w) { w.move_last_over(500); }));
        ASSERT_NO_FATAL_FAILURE(check("the first removal"));
        ASSERT_NO_FATAL_FAILURE(commit(cases[c].change));
        ASSERT_NO_FATAL_FAILURE(check("the case's commit"));
        hold_all();
        ASSERT_NO_FATAL_FAILURE(commit([](Writes& w) {
            w.move_last_over(1);
            w.swap(2, w.ids.size() - 1);
            w.append(1);
        }));
        ASSERT_NO_FATAL_FAILURE(check("removals and moves after"));
    }
}

// The inverse changes are shown to an observer like those of an advance, but from the last to the
// first. The test also covers a write without changes and an observer that throws, after which the
// write must still be usable.
TEST_F(TransactAdvanceTest, RollbackShowsTheInverseChangesLastFirst)
{
    auto history = make_in_ombix_history(m_path);
    SharedGroup sg(*history);
    {
        Group& g = sg.begin_write();
        g.add_table("a")->add_column(type_Int, "x");
        g.add_table("b")->add_column(type_Int, "x");
        g.get_table_by_name("a")->insert_empty_row(0, 2);
        g.get_table_by_name("b")->insert_empty_row(0, 1);
        sg.commit();
    }
    sg.begin_read();
    TableRef a = sg.get_group().get_table_by_name("a");
    TableRef b = sg.get_group().get_table_by_name("b");

    sg.promote_to_write();
    // The log selects "a", then "b", then "a" again. Played backwards, each selection must still
    // come before the changes it governs, which plain reversal of the instructions would not give.
    a->set_int(0, 0, 1);
    a->set_int(0, 1, 2);
    b->set_int(0, 0, 3);
    a->insert_empty_row(2, 1);
    RecordingObserver observer;
    sg.rollback_and_continue_as_read(&observer);
    // Each selection comes before what it governs; the last change first.
    EXPECT_EQ(observer.seen, (std::vector<std::string>{"select_table 0 0", "erase_rows 2 1 3 0", "select_table 1 0",
                                                       "set_int 0 0 3", "select_table 0 0", "set_int 0 1 2",
                                                       "set_int 0 0 1"}));
    EXPECT_EQ(observer.completions, 1);
    EXPECT_EQ(a->size(), 2u);
    // The observer was told of a set to 1, the value being taken back, while the cell reads 0
    // again.
    EXPECT_EQ(a->get_int(0, 0), 0);
    EXPECT_EQ(b->get_int(0, 0), 0);

    // A transaction that changed nothing shows the observer nothing.
    sg.promote_to_write();
    // The counter stays at 1: with no changes to undo there is no parse to complete.
    sg.rollback_and_continue_as_read(&observer);
    EXPECT_EQ(observer.completions, 1);
    EXPECT_EQ(sg.get_transact_stage(), transact_Reading);

    // A failing observer leaves the write transaction as it was.
    struct Refusing : NullInstructionObserver {
        // Throws where the earlier one returned false, so the exception that leaves the rollback
        // must be this one and not BadTransactLog.
        bool set_int(size_t, size_t, int64_t, Instruction, size_t) { throw std::runtime_error("no"); }
    } refusing;
    sg.promote_to_write();
    a->set_int(0, 0, 5);
    // The observer comes before the accessors are touched, so the write goes on: the 5 is still
    // there, another cell can be set, and the commit goes through.
    EXPECT_THROW(sg.rollback_and_continue_as_read(&refusing), std::runtime_error);
    ASSERT_EQ(sg.get_transact_stage(), transact_Writing);
    EXPECT_EQ(a->get_int(0, 0), 5);
    a->set_int(0, 1, 6);
    sg.commit_and_continue_as_read();
    EXPECT_EQ(a->get_int(0, 1), 6);
    sg.end_read();
}

// The rollback that continues as a read needs an open write and a history. It is refused when the
// session is idle, when it only reads, and when there is no log from which the accessors could be
// taken back.
TEST_F(TransactAdvanceTest, RollbackChecksStageAndHistory)
{
    auto history = make_in_ombix_history(m_path);
    SharedGroup sg(*history);
    // Returns the kind of a LogicError, or -1 if the call went through.
    auto kind = [](auto&& f) {
        try {
            f();
        }
        catch (const LogicError& e) {
            return e.kind();
        }
        return LogicError::ErrorKind(-1);
    };
    EXPECT_EQ(kind([&] { sg.rollback_and_continue_as_read(); }), LogicError::wrong_transact_state);
    sg.begin_read();
    EXPECT_EQ(kind([&] { sg.rollback_and_continue_as_read(); }), LogicError::wrong_transact_state);
    sg.end_read();

    SharedGroup plain(m_dir + "/plain.ombix");
    plain.begin_write();
    EXPECT_EQ(kind([&] { plain.rollback_and_continue_as_read(); }), LogicError::no_history);
    // The refusal leaves the write open, so it still has to be ended by the plain rollback, which
    // needs no history.
    EXPECT_EQ(plain.get_transact_stage(), transact_Writing);
    plain.rollback();
}

} // namespace

} // namespace test_transact_advance
