#include "core/exceptions.hpp"
#include "core/group/group.hpp"
#include "core/table/column_table.hpp"
#include "core/table/descriptor.hpp"
#include "core/table/table.hpp"

#include "core/util/file.hpp"
#include "test/support/test_allocator.hpp"
#include "test/support/transact_log_test_util.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace ombix;

namespace test_table_subtables {
using ombix::test::TestAllocator;

namespace {

/// Owner of one root table's top node, standing in for a group.
class TestParent : public Table::Parent {
public:
    explicit TestParent(Allocator& alloc)
        : m_dir(alloc)
    {
        m_dir.create(Array::NodeType::has_refs);
        m_dir.insert(0, int64_t(Table::make_empty_table_nodes(alloc)));
    }
    ~TestParent() override
    {
        if (m_dir.is_attached())
            m_dir.destroy_tree();
    }
    void update_child_ref(size_t ndx, NodeRef ref) override { m_dir.set(ndx, int64_t(ref)); }
    NodeRef get_child_ref(size_t ndx) const noexcept override { return NodeRef(m_dir.get(ndx)); }
    std::pair<NodeRef, size_t> get_child_ref_and_index(size_t ndx) const noexcept override
    {
        return {m_dir.get_ref(), ndx};
    }
    TableRef open()
    {
        TableRef t(new Table(m_dir.get_alloc()));
        t->init_from_ref(get_child_ref(0), this, 0);
        return t;
    }
    Array m_dir;
};

struct Cell {
    int64_t i = 0;
    std::string s;
};
using SubRows = std::vector<std::vector<Cell>>;

/// The subtables' shared schema ('i' Int, 's' String columns) and each parent
/// row's id and subtable.
struct Model {
    std::vector<char> kinds;
    struct Row {
        int64_t id;
        SubRows sub;
    };
    std::vector<Row> rows;

    size_t find(int64_t id) const
    {
        for (size_t r = 0; r < rows.size(); ++r)
            if (rows[r].id == id)
                return r;
        return Table::npos;
    }
};

::testing::AssertionResult same_subtable(const Table& st, const std::vector<char>& kinds, const SubRows& rows)
{
    if (!st.is_attached())
        return ::testing::AssertionFailure() << "detached";
    if (st.get_column_count() != kinds.size())
        return ::testing::AssertionFailure() << "columns " << st.get_column_count() << " want " << kinds.size();
    if (st.size() != rows.size())
        return ::testing::AssertionFailure() << "rows " << st.size() << " want " << rows.size();
    for (size_t c = 0; c < kinds.size(); ++c) {
        const DataType want = kinds[c] == 'i' ? type_Int : type_String;
        if (st.get_column_type(c) != want)
            return ::testing::AssertionFailure() << "type of column " << c;
        for (size_t r = 0; r < rows.size(); ++r) {
            const bool ok = kinds[c] == 'i' ? st.get_int(c, r) == rows[r][c].i
                                            : st.get_string(c, r) == StringData(rows[r][c].s);
            if (!ok)
                return ::testing::AssertionFailure() << "cell " << c << "," << r;
        }
    }
    return ::testing::AssertionSuccess();
}

::testing::AssertionResult same_table(Table& t, const Model& m)
{
    if (t.size() != m.rows.size())
        return ::testing::AssertionFailure() << "rows " << t.size() << " want " << m.rows.size();
    for (size_t r = 0; r < m.rows.size(); ++r) {
        if (t.get_int(0, r) != m.rows[r].id)
            return ::testing::AssertionFailure() << "id of row " << r;
        if (t.get_subtable_size(1, r) != m.rows[r].sub.size())
            return ::testing::AssertionFailure() << "subtable size of row " << r;
        TableRef st = t.get_subtable(1, r);
        auto res = same_subtable(*st, m.kinds, m.rows[r].sub);
        if (!res)
            return res << " (row " << r << ")";
        if (st->get_parent_row_index() != r)
            return ::testing::AssertionFailure() << "parent row of row " << r;
    }
    return ::testing::AssertionSuccess();
}

} // namespace

// Random row operations on a parent table and random changes inside its
// subtables and their shared schema (after an indexed column, so that column
// positions and indexes differ): held subtable accessors follow their rows and
// read what the model and a freshly made accessor read, or are detached once
// their row is gone. Every node is freed in the end.
TEST(TableSubtables, HeldAccessorsFollowRowAndSchemaChangesOfAModel)
{
    const unsigned seed = ombix::test::test_seed();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937_64 rng(seed);

    TestAllocator alloc;
    {
        TestParent parent(alloc);
        TableRef t = parent.open();
        DescriptorRef sd;
        t->add_column(type_Int, "id");
        t->add_column(type_Table, "sub", &sd);
        ASSERT_TRUE(sd);
        EXPECT_FALSE(sd->is_root());
        sd->add_column(type_Int, "k");
        sd->add_search_index(0);
        sd->add_column(type_String, "s");
        Model m;
        m.kinds = {'i', 's'};
        int64_t next_id = 0;
        int names = 0;
        std::vector<std::pair<int64_t, TableRef>> held;

        for (int step = 0; step < 1500; ++step) {
            SCOPED_TRACE("step " + std::to_string(step));
            const int op = int(rng() % 100);
            const size_t n = m.rows.size();
            if (op < 12 || n == 0) {
                const size_t r = rng() % (n + 1);
                t->insert_empty_row(r);
                t->set_int(0, r, next_id);
                m.rows.insert(m.rows.begin() + r, Model::Row{next_id++, {}});
            }
            else if (op < 16) {
                const size_t r = rng() % n;
                t->erase_row(r, false);
                m.rows.erase(m.rows.begin() + r);
            }
            else if (op < 20) {
                const size_t r = rng() % n;
                t->erase_row(r, true);
                m.rows[r] = m.rows.back();
                m.rows.pop_back();
            }
            else if (op < 24) {
                const size_t a = rng() % n, b = rng() % n;
                t->swap_rows(a, b);
                std::swap(m.rows[a], m.rows[b]);
            }
            else if (op < 28) {
                const size_t from = rng() % n, to = rng() % n;
                t->move_row(from, to);
                Model::Row row = m.rows[from];
                m.rows.erase(m.rows.begin() + from);
                m.rows.insert(m.rows.begin() + to, row);
            }
            else if (op < 88) {
                // A change inside one subtable, through a held or a new accessor.
                const size_t r = rng() % n;
                TableRef st = t->get_subtable(1, r);
                SubRows& sub = m.rows[r].sub;
                const int sop = int(rng() % 10);
                if (sop < 4 || sub.empty()) {
                    const size_t at = rng() % (sub.size() + 1);
                    st->insert_empty_row(at);
                    sub.insert(sub.begin() + at, std::vector<Cell>(m.kinds.size()));
                }
                else if (sop < 8) {
                    const size_t at = rng() % sub.size();
                    const size_t c = rng() % m.kinds.size();
                    if (m.kinds[c] == 'i') {
                        const int64_t v = int64_t(rng() % 7);
                        st->set_int(c, at, v);
                        sub[at][c].i = v;
                    }
                    else {
                        const std::string v(rng() % 20, char('a' + rng() % 26));
                        st->set_string(c, at, v);
                        sub[at][c].s = v;
                    }
                }
                else if (sop < 9) {
                    const size_t at = rng() % sub.size();
                    st->remove(at);
                    sub.erase(sub.begin() + at);
                }
                else {
                    st->clear();
                    sub.clear();
                }
                if (rng() % 3 == 0 && held.size() < 8)
                    held.emplace_back(m.rows[r].id, st);
            }
            else if (op < 93) {
                // Schema changes after the indexed column 0, through the
                // subdescriptor or through a subtable.
                const size_t ncols = m.kinds.size();
                DescriptorRef desc = rng() % 2 ? sd : t->get_subtable(1, rng() % n)->get_descriptor();
                ASSERT_EQ(desc, sd);
                if (rng() % 2 || ncols == 1) {
                    const size_t at = 1 + rng() % ncols;
                    const char kind = rng() % 2 ? 'i' : 's';
                    desc->insert_column(at, kind == 'i' ? type_Int : type_String, "c" + std::to_string(names++));
                    m.kinds.insert(m.kinds.begin() + at, kind);
                    for (auto& row : m.rows)
                        for (auto& cells : row.sub)
                            cells.insert(cells.begin() + at, Cell());
                }
                else {
                    const size_t at = 1 + rng() % (ncols - 1);
                    desc->remove_column(at);
                    m.kinds.erase(m.kinds.begin() + at);
                    for (auto& row : m.rows)
                        for (auto& cells : row.sub)
                            cells.erase(cells.begin() + at);
                }
            }
            else if (op < 95) {
                held.clear();
            }
            else if (op < 97) {
                // From now on changes copy the nodes they touch first.
                alloc.freeze();
            }
            else if (op < 98) {
                t->clear();
                m.rows.clear();
            }
            else {
                // The index of column 0 answers for every subtable.
                const size_t r = rng() % n;
                const int64_t v = int64_t(rng() % 7);
                const SubRows& sub = m.rows[r].sub;
                size_t want = Table::npos;
                for (size_t i = 0; i < sub.size() && want == Table::npos; ++i)
                    if (sub[i][0].i == v)
                        want = i;
                ASSERT_EQ(t->get_subtable(1, r)->find_first_int(0, v), want);
            }

            for (auto& [id, st] : held) {
                const size_t r = m.find(id);
                if (r == Table::npos) {
                    ASSERT_FALSE(st->is_attached()) << "id " << id;
                    continue;
                }
                ASSERT_EQ(st->get_parent_row_index(), r) << "id " << id;
                ASSERT_TRUE(same_subtable(*st, m.kinds, m.rows[r].sub)) << "id " << id;
            }
            if (step % 50 == 0) {
                ASSERT_TRUE(same_table(*t, m));
                TableRef fresh = parent.open();
                ASSERT_TRUE(same_table(*fresh, m));
            }
        }
        ASSERT_TRUE(same_table(*t, m));
        // A subdescriptor stays valid as long as it is held; erasing its column
        // detaches it.
        t->remove_column(1);
        EXPECT_FALSE(sd->is_attached());
        for (auto& h : held)
            EXPECT_FALSE(h.second->is_attached());
        EXPECT_THROW(sd->add_column(type_Int, "x"), LogicError);
    }
    EXPECT_EQ(alloc.live_writable(), 0u);
}

// Removing a column of the subtables' schema changes only the subtables, even
// when the parent table has a single column; removing the parent's last column
// clears it first.
TEST(TableSubtables, RemovingASubtableColumnLeavesTheParentRows)
{
    TestAllocator alloc;
    TestParent parent(alloc);
    TableRef t = parent.open();
    DescriptorRef sd;
    t->add_column(type_Table, "sub", &sd);
    sd->add_column(type_Int, "a");
    sd->add_column(type_Int, "b");
    t->insert_empty_row(0, 3);
    {
        TableRef st = t->get_subtable(0, 1);
        st->insert_empty_row(0, 2);
        st->set_int(1, 1, 7);
    }
    sd->remove_column(0);
    EXPECT_EQ(t->size(), 3u);
    TableRef st = t->get_subtable(0, 1);
    ASSERT_EQ(st->get_column_count(), 1u);
    EXPECT_EQ(st->size(), 2u);
    EXPECT_EQ(st->get_int(0, 1), 7);
    // The subtables' last column: they have no rows any more, the parent keeps its.
    sd->remove_column(0);
    EXPECT_EQ(t->size(), 3u);
    EXPECT_EQ(st->size(), 0u);
    EXPECT_EQ(t->get_subtable_size(0, 1), 0u);
    t->remove_column(0);
    EXPECT_EQ(t->size(), 0u);
    EXPECT_FALSE(st->is_attached());
}

// A column inserted at any position of the subtables' schema (before, at and
// after an indexed column) gets as many rows as each subtable has, cached or
// not, and leaves the other columns' values and index in place.
TEST(TableSubtables, InsertedColumnsGetEverySubtablesRowCount)
{
    for (size_t at = 0; at <= 2; ++at) {
        for (const bool cached : {false, true}) {
            SCOPED_TRACE(testing::Message() << "at " << at << (cached ? " cached" : ""));
            TestAllocator alloc;
            TableRef t = Table::create(alloc);
            DescriptorRef sd;
            t->add_column(type_Table, "sub", &sd);
            sd->add_column(type_String, "s");
            sd->add_column(type_Int, "k");
            sd->add_search_index(1);
            t->insert_empty_row(0, 3);
            for (size_t r = 0; r < 3; ++r) {
                TableRef st = t->get_subtable(0, r);
                st->insert_empty_row(0, r + 1);
                st->set_string(0, r, "x");
                st->set_int(1, r, int64_t(r + 5));
            }
            TableRef held = cached ? t->get_subtable(0, 2) : TableRef();
            sd->insert_column(at, type_Timestamp, "ts", true);
            sd->insert_column(at, type_Binary, "b");
            const size_t s_col = at == 0 ? 2 : 0;
            const size_t k_col = at <= 1 ? 3 : 1;
            for (size_t r = 0; r < 3; ++r) {
                TableRef st = t->get_subtable(0, r);
                ASSERT_EQ(st->size(), r + 1);
                EXPECT_TRUE(st->is_null(at + 1, r));
                EXPECT_EQ(st->get_binary(at, r).size(), 0u);
                EXPECT_EQ(st->get_string(s_col, r), "x");
                EXPECT_EQ(st->get_int(k_col, r), int64_t(r + 5));
                EXPECT_TRUE(st->has_search_index(k_col));
                EXPECT_EQ(st->find_first_int(k_col, int64_t(r + 5)), r);
                st->insert_empty_row(0);
                EXPECT_EQ(st->find_first_int(k_col, int64_t(r + 5)), r + 1);
            }
            sd->remove_column(k_col);
            sd->remove_column(at);
            EXPECT_EQ(t->get_subtable(0, 1)->get_column_count(), 2u);
            EXPECT_EQ(t->get_subtable(0, 1)->get_string(at == 0 ? 1 : 0, 2), "x");
            // The subdescriptor holds the table too.
            t.reset();
            held.reset();
            sd.reset();
            EXPECT_EQ(alloc.live_writable(), 0u);
        }
    }
}

// Cached accessors are shared per row and hold their parent table; releasing
// the last of them releases the parent. A degenerate subtable costs no nodes
// until its first change; set_null frees a subtable.
TEST(TableSubtables, AccessorCacheDegenerateSubtablesAndNull)
{
    TestAllocator alloc;
    TableRef owner = Table::create(alloc);
    owner->add_column(type_Int, "x");
    owner->add_column(type_Table, "sub", nullptr, true);
    owner->get_subdescriptor(1)->add_column(type_String, "s");
    owner->get_subdescriptor(1)->add_search_index(0);
    owner->insert_empty_row(0, 4);
    auto& column = static_cast<SubtableColumn&>(owner->get_column_base(1));

    Table* raw = owner.get();
    TableRef a = owner->get_subtable(1, 2);
    EXPECT_EQ(owner->get_subtable(1, 2).get(), a.get());
    EXPECT_TRUE(a->is_degenerate());
    EXPECT_EQ(column.get(2), 0);
    EXPECT_TRUE(a->has_search_index(0)); // the schema says so, nodes or not
    a->insert_empty_row(0, 2);
    EXPECT_FALSE(a->is_degenerate());
    EXPECT_NE(column.get(2), 0);
    EXPECT_EQ(owner->get_subtable_size(1, 2), 2u);
    a->set_string(0, 1, "z");
    EXPECT_EQ(a->find_first_string(0, "z"), 1u);
    EXPECT_EQ(a->get_parent_table(), raw);

    // The cached subtables hold the parent: it outlives the caller's reference.
    owner.reset();
    EXPECT_TRUE(a->is_attached());
    TableRef back(a->get_parent_table());
    EXPECT_EQ(back.get(), raw);
    EXPECT_EQ(back->size(), 4u);

    // set_null frees the nodes; the accessor reads an empty table.
    back->set_null(1, 2);
    EXPECT_EQ(column.get(2), 0);
    EXPECT_TRUE(a->is_degenerate());
    EXPECT_EQ(a->size(), 0u);
    EXPECT_TRUE(back->is_null(1, 2));
    a.reset();
    back.reset(); // the last holder: table and nodes go (TestAllocator counts below)
    EXPECT_EQ(alloc.live_writable(), 0u);
}

// Subtables of subtables: a schema change through a nested subdescriptor
// reaches every sub-subtable, cached or not; the descriptor path, the nested
// index refusal and the log's paths.
TEST(TableSubtables, NestedSchemaChangesReachEverySubtable)
{
    using test::hex;
    using test::to_hex;
    TestAllocator alloc;
    test::TestReplication repl;
    alloc.set_replication(&repl);
    {
        TestParent parent(alloc);
        TableRef t = parent.open();
        repl.do_initiate_transact(1, false);
        repl.reset_selection_caches();
        DescriptorRef outer, inner;
        t->add_column(type_Int, "x");
        t->add_column(type_Table, "outer", &outer);
        outer->add_column(type_Int, "y");
        outer->add_column(type_Table, "inner", &inner);
        inner->add_column(type_Int, "z");
        t->insert_empty_row(0, 3);
        for (size_t r = 0; r < 3; ++r) {
            TableRef o = t->get_subtable(1, r);
            o->insert_empty_row(0, 2);
            TableRef i = o->get_subtable(1, r % 2);
            i->insert_empty_row(0, r + 1);
            i->set_int(0, r, int64_t(r + 10));
        }
        size_t path[2];
        ASSERT_EQ(inner->record_subdescriptor_path(path, path + 2), path);
        EXPECT_EQ(path[0], 1u);
        EXPECT_EQ(path[1], 1u);
        EXPECT_EQ(inner->record_subdescriptor_path(path, path + 1), nullptr);
        EXPECT_EQ(outer->get_subdescriptor(1), inner);

        TableRef held = t->get_subtable(1, 2)->get_subtable(1, 0);
        const size_t before = repl.log().size();
        inner->insert_column(0, type_String, "w");
        // Select table 0 and its descriptor path [1, 1], insert column 0 "w".
        EXPECT_EQ(to_hex(repl.log().substr(before)), to_hex(hex("05 00 00 14 02 01 01 15 00 02 01 77")));
        for (size_t r = 0; r < 3; ++r) {
            TableRef i = t->get_subtable(1, r)->get_subtable(1, r % 2);
            ASSERT_EQ(i->get_column_count(), 2u);
            EXPECT_EQ(i->size(), r + 1);
            EXPECT_EQ(i->get_string(0, r), "");
            EXPECT_EQ(i->get_int(1, r), int64_t(r + 10));
        }
        EXPECT_EQ(held->get_int(1, 2), 12);
        EXPECT_THROW(inner->add_search_index(1), LogicError);
        try {
            inner->add_search_index(1);
        }
        catch (const LogicError& e) {
            EXPECT_EQ(e.kind(), LogicError::subtable_of_subtable_index);
        }

        // A change in a sub-subtable is logged under its path: table 0, then
        // (column 1, row 2), then (column 1, row 0).
        const size_t before_set = repl.log().size();
        held->set_int(1, 0, 5);
        EXPECT_EQ(to_hex(repl.log().substr(before_set)), to_hex(hex("05 02 00 01 02 01 00 06 00 01 00 05")));

        inner->remove_column(1);
        EXPECT_EQ(held->get_column_count(), 1u);
        EXPECT_EQ(held->size(), 3u);
    }
    alloc.set_replication(nullptr);
}

// Another accessor tree changes the nodes under held subtables (as another
// session's commit would): after marking, a refresh re-reads them, a subtable
// whose cell became 0 turns degenerate, one whose cell got nodes gets its
// accessors, and a column added to their schema shows.
TEST(TableSubtables, MarkedSubtablesRereadTheirNodesOnRefresh)
{
    TestAllocator alloc;
    TestParent parent(alloc);
    TableRef a = parent.open();
    a->add_column(type_Table, "sub", nullptr, true);
    a->get_subdescriptor(0)->add_column(type_Int, "v");
    a->insert_empty_row(0, 3);
    TableRef full = a->get_subtable(0, 0);
    full->insert_empty_row(0, 2);
    full->set_int(0, 1, 4);
    TableRef empty = a->get_subtable(0, 1);
    TableRef later = a->get_subtable(0, 2);
    ASSERT_TRUE(empty->is_degenerate());
    // As after a commit: the other tree copies every node it changes.
    alloc.freeze();
    {
        TableRef b = parent.open();
        b->set_null(0, 0);
        TableRef s = b->get_subtable(0, 1);
        s->insert_empty_row(0, 3);
        s->set_int(0, 2, 9);
        b->get_subdescriptor(0)->add_column(type_String, "s");
        TableRef t = b->get_subtable(0, 2);
        t->insert_empty_row(0);
        t->set_string(1, 0, "new");
    }
    a->mark_recursive();
    EXPECT_TRUE(full->get_dirty_mark());
    a->refresh_accessor_tree();
    EXPECT_FALSE(full->get_dirty_mark());
    EXPECT_TRUE(full->is_degenerate());
    EXPECT_EQ(full->size(), 0u);
    ASSERT_FALSE(empty->is_degenerate());
    ASSERT_EQ(empty->size(), 3u);
    EXPECT_EQ(empty->get_int(0, 2), 9);
    ASSERT_EQ(later->get_column_count(), 2u);
    ASSERT_EQ(later->size(), 1u);
    EXPECT_EQ(later->get_string(1, 0), "new");
    // The refreshed accessors take changes again.
    empty->set_int(0, 0, 1);
    EXPECT_EQ(a->get_subtable(0, 1)->get_int(0, 0), 1);
}

// Threads that keep fetching and releasing the same subtable: an accessor whose
// last reference goes while another thread fetches it is destroyed only when no
// one took it meanwhile, and never while it is being handed out.
TEST(TableSubtables, ConcurrentFetchAndReleaseOfOneSubtable)
{
    TestAllocator alloc;
    TableRef t = Table::create(alloc);
    t->add_column(type_Table, "sub");
    t->get_subdescriptor(0)->add_column(type_Int, "v");
    t->insert_empty_row(0, 1);
    t->get_subtable(0, 0)->insert_empty_row(0, 5);
    std::atomic<size_t> seen{0};
    auto fetch = [&] {
        for (int i = 0; i < 3000; ++i) {
            TableRef s = t->get_subtable(0, 0);
            seen += s->size();
        }
    };
    std::thread other(fetch);
    fetch();
    other.join();
    EXPECT_EQ(seen.load(), 2 * 3000 * 5u);
}

// What a subtable schema cannot hold is refused before anything changes: links
// from or to subtables, indexes through a subtable accessor or on a kind that
// has none, subdescriptors of other columns, over-long names.
TEST(TableSubtables, SubtableSchemaRefusalsChangeNothing)
{
    char tmpl[] = "/tmp/ombix_subtables_XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    const std::string dir = tmpl;
    {
        Group g(dir + "/g.ombix", nullptr, Group::mode_ReadWrite);
        TableRef t = g.add_table("t");
        TableRef other = g.add_table("other");
        other->add_column(type_Int, "i");
        t->add_column(type_Int, "i");
        t->add_column(type_Table, "sub");
        DescriptorRef sd = t->get_subdescriptor(1);
        sd->add_column(type_Float, "f");
        t->insert_empty_row(0, 2);
        TableRef st = t->get_subtable(1, 0);
        st->insert_empty_row(0);

        struct Case {
            const char* what;
            LogicError::ErrorKind kind;
            std::function<void()> change;
        };
        const Case cases[] = {
            {"link through a subtable's descriptor", LogicError::wrong_kind_of_descriptor,
             [&] { st->add_column_link(type_Link, "l", *other); }},
            {"link to a subtable", LogicError::wrong_kind_of_table,
             [&] { t->add_column_link(type_Link, "l", *st); }},
            {"index through a subtable accessor", LogicError::wrong_kind_of_table, [&] { st->add_search_index(0); }},
            {"index on a float column", LogicError::illegal_combination, [&] { sd->add_search_index(0); }},
            {"subdescriptor of an integer column", LogicError::type_mismatch, [&] { t->get_subdescriptor(0); }},
            {"name of 64 bytes", LogicError::column_name_too_long,
             [&] { sd->add_column(type_Int, std::string(64, 'n')); }},
            {"column index past the end", LogicError::column_index_out_of_range,
             [&] { sd->insert_column(2, type_Int, "x"); }},
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(c.what);
            try {
                c.change();
                ADD_FAILURE() << "no exception";
            }
            catch (const LogicError& e) {
                EXPECT_EQ(e.kind(), c.kind);
            }
            EXPECT_EQ(t->get_column_count(), 2u);
            EXPECT_EQ(st->get_column_count(), 1u);
            EXPECT_FALSE(st->has_search_index(0));
            EXPECT_EQ(st->size(), 1u);
            EXPECT_EQ(t->size(), 2u);
        }
        // A name of 63 bytes is fine.
        sd->add_column(type_Int, std::string(63, 'n'));
        EXPECT_EQ(st->get_column_count(), 2u);
    }
    util::remove_dir_recursive(dir);
}

} // namespace test_table_subtables
