/*
 * Tests when a held TableView may keep its rows and when it must search again, on records that
 * link to a table of targets. A shared list of view cases, pairing a query with its sort or
 * distinct keys, feeds the tests with random changes, tabled changes, version checks and two
 * sessions; the tests that clear a view build small tables of their own. Results are judged
 * against a view searched from scratch, and sync state is read right after a change, before
 * sync_if_needed can hide the difference. Tests pick view cases by position, so the order of that
 * list matters.
 */
#include "core/group/group_shared.hpp"
#include "core/group/in_ombix_history.hpp"
#include "core/query/query.hpp"
#include "core/query/query_columns.hpp"
#include "core/query/query_compare.hpp"
#include "core/query/query_link_count.hpp"
#include "core/query/table_view.hpp"
#include "core/query/views.hpp"
#include "core/table/link_view.hpp"
#include "core/table/table.hpp"
#include "core/util/file.hpp"

#include "test/support/group_test_util.hpp"
#include "test/support/test_seed.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <random>
#include <string>
#include <vector>

using namespace ombix;

namespace test_table_view_dependencies {

namespace {

// Column indexes, equal to the positions in which RecordTables adds the columns: col_id is 0,
// col_link 5, col_w 7. A column added or moved there must be added or moved here too.
enum { col_id, col_v, col_name, col_d, col_flag, col_link, col_list, col_w };
enum { col_x };
// Passed to set_link it stands for no target; passed as the end or limit of a view it stands for
// no bound.
constexpr size_t npos = size_t(-1);

/// Records of a table that links to targets, both in one group.
struct RecordTables {
    TableRef rec;
    TableRef tgt;

    /// The tables of `group`, added with their columns unless there.
    explicit RecordTables(Group& group)
        : rec(group.get_or_add_table("rec"))
        , tgt(group.get_or_add_table("tgt"))
    {
        // HeldViews wraps a group that is open only for reading, where the tables already have
        // their columns. Returning here keeps that use free of writes.
        if (rec->get_column_count() != 0)
            return;
        rec->add_column(type_Int, "id");
        // The last argument makes v nullable, which the steps and cases that call set_null on it
        // rely on.
        rec->add_column(type_Int, "v", true);
        rec->add_column(type_String, "name");
        rec->add_column(type_Double, "d");
        rec->add_column(type_Bool, "flag");
        // Both link columns name tgt as their target, so the two tables must exist before any
        // column is added; the member initializers see to that.
        rec->add_column_link(type_Link, "link", *tgt, link_Weak);
        rec->add_column_link(type_LinkList, "list", *tgt, link_Weak);
        rec->add_column(type_Int, "w");
        tgt->add_column(type_Int, "x");
    }

    /// The column of the targets' backlinks from `col` of the records.
    size_t backlinks_of(size_t col) const
    {
        // Backlink columns have no constant in the enums above, so their index is looked up in the
        // spec of tgt by the table and column the links come from.
        return tgt->get_spec().find_backlink_column(rec->get_index_in_group(), col);
    }
};

/// The tables in a group of their own.
struct Records : test::TempGroup, RecordTables {
    // TempGroup comes first among the bases, so the group is there before **this is passed on, and
    // the table refs are released before the group is destroyed.
    Records()
        : RecordTables(**this)
    {
    }
};

/// `operand` > value, through whatever link path the operand has.
Query greater_than(Columns<long long> operand, int64_t value)
{
    // The value is the left operand, hence Less: for a value of 3 the condition reads 3 < operand.
    return Overloads<long long, long long>::make_value_compare<Less>(value, operand);
}

// Recipe for one view. The tests below refer to these entries by index, so a new entry belongs at
// the end of the list, or the numbers in those tests must be shifted with it.
struct ViewCase {
    const char* what;
    // A function rather than a finished Query, because tests build their own tables and the query
    // has to be bound to those.
    std::function<Query(RecordTables&)> query;
    // One inner vector per sort key, holding the column path to it: {col_link, col_x} sorts by x
    // of the linked target, while {{col_v}, {col_id}} is two keys on the record itself.
    std::vector<std::vector<size_t>> sort;
    // A single column path, unlike the list of paths in sort. Empty means the view is not made
    // distinct.
    std::vector<size_t> distinct;
};

// Callers pass the records table even for views of the targets. That works because those cases
// have no keys, so the ordering stays empty and the table goes unused; a target view with keys
// would need its own table here.
DescriptorOrdering ordering_of(const Table& table, const ViewCase& c)
{
    DescriptorOrdering ordering;
    // The direction flag depends on the number of keys: one key gives {true}, two keys give
    // {false, false}, so both values of the flag are exercised.
    if (!c.sort.empty())
        ordering.append_sort(SortDescriptor(table, c.sort, std::vector<bool>(c.sort.size(), c.sort.size() == 1)));
    if (!c.distinct.empty())
        ordering.append_distinct(CommonDescriptor(table, {c.distinct}));
    return ordering;
}

// Lists the rows in the order of the view, so comparing two results checks the sorting as well as
// which rows matched.
std::vector<int64_t> rows_of(const TableView& view)
{
    std::vector<int64_t> rows;
    for (size_t i = 0; i < view.size(); ++i)
        rows.push_back(view.get_source_ndx(i));
    return rows;
}

// Conditions and keys of every kind a view may depend on: none, value columns
// alone, two columns, OR and NOT, links, link lists, keys through links.
const ViewCase view_cases[] = {
    {"whole table", [](RecordTables& r) { return Query(*r.rec); }, {}, {}},
    {"sorted by id", [](RecordTables& r) { return Query(*r.rec); }, {{col_id}}, {}},
    {"v > 2", [](RecordTables& r) { return Query(*r.rec).greater(col_v, 2); }, {}, {}},
    {"name begins a or id < 10, by d",
     [](RecordTables& r) {
         // The group keeps the alternatives together as one condition: a row named "b3" with id 4
         // matches through its id, one named "a1" with id 15 through its name.
         return Query(*r.rec).group().begins_with(col_name, "a").Or().less(col_id, 10).end_group();
     },
     {{col_d}},
     {}},
    {"not flag, v < 4", [](RecordTables& r) { return Query(*r.rec).Not().equal(col_flag, true).less(col_v, 4); }, {}, {}},
    {"id >= w, by v and id", [](RecordTables& r) { return Query(*r.rec).greater_equal_int(col_id, col_w); },
     {{col_v}, {col_id}}, {}},
    {"link.x > 3, by id",
     [](RecordTables& r) { return greater_than(r.rec->link(col_link).column_operand<long long>(col_x), 3); },
     {{col_id}},
     {}},
    {"by link.x", [](RecordTables& r) { return Query(*r.rec); }, {{col_link, col_x}}, {}},
    {"distinct v", [](RecordTables& r) { return Query(*r.rec); }, {}, {col_v}},
    {"links to target 0", [](RecordTables& r) { return Query(*r.rec).links_to(col_link, RowAccessor(*r.tgt, 0)); }, {}, {}},
    {"list.x > 4", [](RecordTables& r) { return greater_than(r.rec->link(col_list).column_operand<long long>(col_x), 4); },
     {}, {}},
    {"flag, by name", [](RecordTables& r) { return Query(*r.rec).equal(col_flag, true); }, {{col_name}}, {}},
    {"list links to target 1, by id",
     [](RecordTables& r) { return Query(*r.rec).links_to(col_list, RowAccessor(*r.tgt, 1)); },
     {{col_id}},
     {}},
    {"not links to target 0", [](RecordTables& r) { return Query(*r.rec).Not().links_to(col_link, RowAccessor(*r.tgt, 0)); },
     {}, {}},
    // Views of the targets: through backlinks, and restricted to one list.
    {"targets linked from a v > 3",
     [](RecordTables& r) { return greater_than(r.tgt->link(r.backlinks_of(col_link)).column_operand<long long>(col_v), 3); },
     {}, {}},
    {"targets listed by an id < 6",
     [](RecordTables& r) {
         // An upper bound cannot go through greater_than, so the comparison is spelled out with
         // the value on the left: 6 > id.
         return Overloads<long long, long long>::make_value_compare<Greater>(
             6, r.tgt->link(r.backlinks_of(col_list)).column_operand<long long>(col_id));
     },
     {}, {}},
    {"list of the first rec", [](RecordTables& r) { return Query(*r.tgt, r.rec->get_linklist(col_list, 0)); }, {}, {}},
    {"list of the second rec, x > 2",
     [](RecordTables& r) { return Query(*r.tgt, r.rec->get_linklist(col_list, 1)).greater(col_x, 2); }, {}, {}},
};

} // namespace

// A held view read after every change of a write must list what a fresh search
// lists: changes of columns the view does not read leave it as it was, every
// other change (of its columns, rows, links or linked rows) makes it search
// again.
TEST(TableViewDependencies, HeldViewsAgreeWithFreshSearchesAfterEveryChange)
{
    // The seed goes into the trace of a failure, and the random choices below all come from it.
    const uint64_t seed = test::test_seed();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937_64 rng(seed);
    // Needs n > 0, since the remainder by zero is undefined. The steps that remove rows therefore
    // keep some rows in both tables.
    auto pick = [&](size_t n) { return size_t(rng() % n); };
    Records r;
    // Targets come before the records because set_random picks its links among them, and because
    // the links_to queries name targets 0 and 1 when they are built.
    r.tgt->insert_empty_row(0, 6);
    // Target t starts with x equal to t, so x > 3 holds for targets 4 and 5 and x > 4 for target 5
    // alone.
    for (size_t t = 0; t < 6; ++t)
        r.tgt->set_int(col_x, t, int64_t(t));
    // Fills the plain columns and the link of a row but not its list; lists get their entries only
    // from the "add to list" step.
    auto set_random = [&](size_t row) {
        r.rec->set_int(col_id, row, int64_t(pick(20)));
        r.rec->set_int(col_v, row, int64_t(pick(8)));
        r.rec->set_string(col_name, row, std::string(1, char('a' + pick(3))) + std::to_string(pick(5)));
        r.rec->set_double(col_d, row, double(pick(6)) / 2);
        r.rec->set_bool(col_flag, row, pick(2) == 0);
        r.rec->set_int(col_w, row, int64_t(pick(20)));
        // About one record in four is left without a target, so conditions and sort keys through
        // the link also meet rows where the path ends early.
        r.rec->set_link(col_link, row, pick(4) == 0 ? npos : pick(r.tgt->size()));
    };
    r.rec->insert_empty_row(0, 30);
    for (size_t row = 0; row < 30; ++row)
        set_random(row);

    // Built once and held through the whole run. The order follows view_cases, which lets a
    // failure at views[k] be named by view_cases[k].
    std::vector<TableView> views;
    for (const ViewCase& c : view_cases)
        views.emplace_back(c.query(r), ordering_of(*r.rec, c));

    // The steps capture the tables by reference and pick rows when they run, so a pick fits the
    // table sizes of that moment.
    const std::vector<std::pair<const char*, std::function<void()>>> steps = {
        {"set id", [&] { r.rec->set_int(col_id, pick(r.rec->size()), int64_t(pick(20))); }},
        {"set v", [&] { r.rec->set_int(col_v, pick(r.rec->size()), int64_t(pick(8))); }},
        {"null v", [&] { r.rec->set_null(col_v, pick(r.rec->size())); }},
        {"add to v",
         [&] {
             // The "null v" step may have emptied this cell, and an addition needs a number to add
             // to. The step then changes nothing, which the views must also withstand.
             const size_t row = pick(r.rec->size());
             if (!r.rec->is_null(col_v, row))
                 r.rec->add_int(col_v, row, 1);
         }},
        {"set name", [&] { r.rec->set_string(col_name, pick(r.rec->size()), std::string(1, char('a' + pick(3)))); }},
        {"insert into name", [&] { r.rec->insert_substring(col_name, pick(r.rec->size()), 0, "a"); }},
        {"set w", [&] { r.rec->set_int(col_w, pick(r.rec->size()), int64_t(pick(20))); }},
        {"set d", [&] { r.rec->set_double(col_d, pick(r.rec->size()), double(pick(6)) / 2); }},
        {"set flag", [&] { r.rec->set_bool(col_flag, pick(r.rec->size()), pick(2) == 0); }},
        {"set link",
         [&] { r.rec->set_link(col_link, pick(r.rec->size()), pick(4) == 0 ? npos : pick(r.tgt->size())); }},
        {"add to list",
         [&] {
             LinkViewRef list = r.rec->get_linklist(col_list, pick(r.rec->size()));
             // Targets are picked without regard to what the list already holds, so the same
             // target can appear in it more than once.
             list->insert(list->size(), pick(r.tgt->size()));
         }},
        {"clear list", [&] { r.rec->get_linklist(col_list, pick(r.rec->size()))->clear(); }},
        {"set target x", [&] { r.tgt->set_int(col_x, pick(r.tgt->size()), int64_t(pick(8))); }},
        {"add target",
         [&] {
             // The size plus one lets the new row also land behind the last one; with 6 targets t
             // ranges from 0 to 6.
             const size_t t = pick(r.tgt->size() + 1);
             r.tgt->insert_empty_row(t);
             r.tgt->set_int(col_x, t, int64_t(pick(8)));
         }},
        {"remove target",
         [&] {
             // Stops at two targets, so picks among the targets never see an empty table.
             if (r.tgt->size() > 2)
                 r.tgt->move_last_over(pick(r.tgt->size()));
         }},
        {"insert row",
         [&] {
             const size_t row = pick(r.rec->size() + 1);
             r.rec->insert_empty_row(row);
             set_random(row);
         }},
        {"insert empty row", [&] { r.rec->insert_empty_row(pick(r.rec->size() + 1)); }},
        {"remove row",
         [&] {
             // Removal, here and in "move last over", stops at five records, so the later picks of
             // a row stay valid.
             if (r.rec->size() > 5)
                 r.rec->remove(pick(r.rec->size()));
         }},
        {"move last over",
         [&] {
             if (r.rec->size() > 5)
                 r.rec->move_last_over(pick(r.rec->size()));
         }},
        {"swap rows", [&] { r.rec->swap_rows(pick(r.rec->size()), pick(r.rec->size())); }},
        {"move row", [&] { r.rec->move_row(pick(r.rec->size()), pick(r.rec->size())); }},
    };

    for (int step = 0; step < 1500; ++step) {
        // One random change at a time, with the views read after it, so a mismatch points to the
        // change named in the message.
        const auto& [what, change] = steps[pick(steps.size())];
        change();
        for (size_t k = 0; k < views.size(); ++k) {
            views[k].sync_if_needed();
            // The comparison view takes the query and ordering from the held view. Building them
            // again from view_cases would bind "target 0" or "the first rec" to whatever row has
            // that index by now, which after removals and swaps may be another one.
            const TableView fresh(views[k].get_query(), views[k].get_descriptor_ordering());
            ASSERT_EQ(rows_of(views[k]), rows_of(fresh))
                << "view " << view_cases[k].what << " after step " << step << " (" << what << ")";
        }
    }
}

// The work the differential above cannot see: a view computes again only when
// a change reaches what it reads.
TEST(TableViewDependencies, ViewStaysInSyncThroughChangesOfWhatItDoesNotRead)
{
    struct Case {
        const char* what;
        // For example, 6 is "link.x > 3, by id" and 16 is "list of the first rec", counting from
        // 0.
        size_t view;        // in view_cases
        std::function<void(Records&)> change;
        // Expected answer of is_in_sync straight after the change, before any sync.
        bool stays_in_sync;
    };
    // What counts is what a change touches, not whether the result differs: swapping records 0 and
    // 1, both still empty and alike, must put the view sorted by id out of sync. Pairing a change
    // that is read with one that is not catches both a view that misses changes and one that
    // searches too often.
    const Case cases[] = {
        {"whole table, set v", 0, [](Records& r) { r.rec->set_int(col_v, 1, 7); }, true},
        {"whole table, set link", 0, [](Records& r) { r.rec->set_link(col_link, 1, 1); }, false},
        {"whole table, insert row", 0, [](Records& r) { r.rec->insert_empty_row(1); }, false},
        {"sorted by id, set d", 1, [](Records& r) { r.rec->set_double(col_d, 1, 9.5); }, true},
        {"sorted by id, set id", 1, [](Records& r) { r.rec->set_int(col_id, 1, 9); }, false},
        {"sorted by id, swap rows", 1, [](Records& r) { r.rec->swap_rows(0, 1); }, false},
        {"v > 2, set name", 2, [](Records& r) { r.rec->set_string(col_name, 1, "zz"); }, true},
        {"v > 2, null v", 2, [](Records& r) { r.rec->set_null(col_v, 1); }, false},
        {"sorted by id, add to id", 1, [](Records& r) { r.rec->add_int(col_id, 1, 1); }, false},
        {"or, set flag", 3, [](Records& r) { r.rec->set_bool(col_flag, 1, true); }, true},
        {"or, set name", 3, [](Records& r) { r.rec->insert_substring(col_name, 1, 0, "b"); }, false},
        {"or, set d (a key)", 3, [](Records& r) { r.rec->set_double(col_d, 1, 0.5); }, false},
        {"not, set id", 4, [](Records& r) { r.rec->set_int(col_id, 1, 3); }, true},
        {"not, set flag", 4, [](Records& r) { r.rec->set_bool(col_flag, 1, true); }, false},
        {"two columns, set d", 5, [](Records& r) { r.rec->set_double(col_d, 1, 1.5); }, true},
        {"two columns, set w", 5, [](Records& r) { r.rec->set_int(col_w, 1, 4); }, false},
        {"link.x, set v", 6, [](Records& r) { r.rec->set_int(col_v, 1, 5); }, true},
        {"link.x, add to list", 6, [](Records& r) { r.rec->get_linklist(col_list, 1)->insert(0, 0); }, true},
        {"link.x, set link", 6, [](Records& r) { r.rec->set_link(col_link, 1, 1); }, false},
        {"link.x, set target x", 6, [](Records& r) { r.tgt->set_int(col_x, 0, 5); }, false},
        {"link.x, insert target", 6, [](Records& r) { r.tgt->insert_empty_row(0); }, false},
        {"by link.x, set d", 7, [](Records& r) { r.rec->set_double(col_d, 1, 2.5); }, true},
        {"by link.x, set target x", 7, [](Records& r) { r.tgt->set_int(col_x, 0, 5); }, false},
        {"by link.x, swap targets", 7, [](Records& r) { r.tgt->swap_rows(0, 1); }, false},
        {"links to, set v", 9, [](Records& r) { r.rec->set_int(col_v, 1, 5); }, true},
        {"links to, set target x", 9, [](Records& r) { r.tgt->set_int(col_x, 1, 5); }, true},
        {"links to, set link", 9, [](Records& r) { r.rec->set_link(col_link, 1, 0); }, false},
        {"links to, remove target", 9, [](Records& r) { r.tgt->move_last_over(0); }, false},
        {"list.x, set v", 10, [](Records& r) { r.rec->set_int(col_v, 1, 5); }, true},
        {"list.x, add to list", 10, [](Records& r) { r.rec->get_linklist(col_list, 1)->insert(0, 0); }, false},
        {"list.x, set target x", 10, [](Records& r) { r.tgt->set_int(col_x, 0, 5); }, false},
        {"list links to, set name", 12, [](Records& r) { r.rec->set_string(col_name, 1, "q"); }, true},
        {"list links to, add to list", 12, [](Records& r) { r.rec->get_linklist(col_list, 1)->insert(0, 1); }, false},
        {"list links to, set id (a key)", 12, [](Records& r) { r.rec->set_int(col_id, 1, 4); }, false},
        {"not links to, set flag", 13, [](Records& r) { r.rec->set_bool(col_flag, 1, true); }, true},
        {"distinct v, set id", 8, [](Records& r) { r.rec->set_int(col_id, 1, 3); }, true},
        {"distinct v, set v", 8, [](Records& r) { r.rec->set_int(col_v, 1, 3); }, false},
        {"flag, by name, set v", 11, [](Records& r) { r.rec->set_int(col_v, 1, 3); }, true},
        {"flag, by name, list add", 11, [](Records& r) { r.rec->get_linklist(col_list, 1)->insert(0, 0); }, true},
        {"flag, by name, set target", 11, [](Records& r) { r.tgt->set_int(col_x, 0, 5); }, true},
        {"backlinks, set target x", 14, [](Records& r) { r.tgt->set_int(col_x, 0, 5); }, true},
        {"backlinks, set v", 14, [](Records& r) { r.rec->set_int(col_v, 1, 5); }, false},
        {"backlinks, set link", 14, [](Records& r) { r.rec->set_link(col_link, 1, 0); }, false},
        {"list, set target x", 16, [](Records& r) { r.tgt->set_int(col_x, 0, 5); }, true},
        {"list, set name", 16, [](Records& r) { r.rec->set_string(col_name, 0, "q"); }, true},
        {"list, add to it", 16, [](Records& r) { r.rec->get_linklist(col_list, 0)->insert(0, 1); }, false},
        {"list, remove its row", 16, [](Records& r) { r.rec->remove(0); }, false},
        {"list, x > 2, set v", 17, [](Records& r) { r.rec->set_int(col_v, 1, 5); }, true},
        {"list, x > 2, set target x", 17, [](Records& r) { r.tgt->set_int(col_x, 0, 5); }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Fresh tables for each case, so no change leaks into the next one.
        Records r;
        // Two targets and three records are enough for the rows the cases name, and they must
        // exist before the view, whose query may refer to target 1 or to the list of record 1.
        r.tgt->insert_empty_row(0, 2);
        r.rec->insert_empty_row(0, 3);
        TableView view(view_cases[c.view].query(r), ordering_of(*r.rec, view_cases[c.view]));
        // Without this check a view that was out of sync from the start would satisfy the cases
        // that expect false.
        ASSERT_TRUE(view.is_in_sync());
        c.change(r);
        // Must come before sync_if_needed, after which the view is in sync either way.
        EXPECT_EQ(view.is_in_sync(), c.stays_in_sync);
        view.sync_if_needed();
        // Holds also for "list, remove its row", where the record owning the list is gone: the
        // view must settle rather than stay out of sync for good.
        EXPECT_TRUE(view.is_in_sync());
    }
}

// A view read between the sets of a loop leaves the tables' versions alone:
// reading the version would make each following set pass a new one on to
// every table linked to the changed one, a walk the loop would pay per set.
TEST(TableViewDependencies, ReadsBetweenSetsMoveNoTablesVersion)
{
    // Value columns, a link, a link list, backlinks, one list's rows; each
    // set in a column the view does not read.
    const auto set_name = [](RecordTables& r, int64_t k) { r.rec->set_string(col_name, 0, std::to_string(k)); };
    const auto set_x = [](RecordTables& r, int64_t k) { r.tgt->set_int(col_x, 0, k); };
    // Views of the records (2, 6, 9, 10) are paired with a set of name, views of the targets (14,
    // 16) with a set of x; none of the six reads the column paired with it.
    const std::pair<size_t, std::function<void(RecordTables&, int64_t)>> cases[] = {
        {2, set_name}, {6, set_name}, {9, set_name}, {10, set_name}, {14, set_x}, {16, set_x},
    };
    for (const auto& [k, set] : cases) {
        SCOPED_TRACE(view_cases[k].what);
        Records r;
        r.tgt->insert_empty_row(0, 2);
        r.rec->insert_empty_row(0, 3);
        TableView view(view_cases[k].query(r), ordering_of(*r.rec, view_cases[k]));
        set(r, 10);
        // One set and one sync take place before the versions are noted, so only the effect of the
        // rounds is measured.
        view.sync_if_needed();
        const uint64_t rec_version = r.rec->get_version();
        const uint64_t tgt_version = r.tgt->get_version();
        // The rounds write 0, 1 and 2 after the earlier 10, so each set stores a new value and is
        // a real change.
        for (int64_t round = 0; round < 3; ++round) {
            set(r, round);
            EXPECT_TRUE(view.is_in_sync());
            view.sync_if_needed();
        }
        // Both tables are checked, since a version passed along the links would show on the table
        // that was not written.
        EXPECT_EQ(r.rec->get_version(), rec_version);
        EXPECT_EQ(r.tgt->get_version(), tgt_version);
    }
}

// A view that removed the rows it listed stays in sync, unless its
// conditions read its own table through links: the removal clears the links
// to the removed rows, which may make other rows match.
TEST(TableViewDependencies, ClearedViewSearchesAgainWhenItReadsItsOwnTableThroughLinks)
{
    // Hides the outer constants within this test: col_v is 0 here, not 1, matching the node table
    // built below.
    enum { col_v, col_parent };
    struct Case {
        const char* what;
        std::function<Query(Table&)> query;
        bool stays_in_sync;
    };
    const Case cases[] = {
        {"v > 3", [](Table& t) { return Query(t).greater(col_v, 3); }, true},
        {"not parent.v > 3",
         [](Table& t) {
             Query q(t);
             // Not applies to the condition that follows, so the comparison through the link is
             // added as a single subquery and negated as a whole.
             q.Not().and_query(greater_than(t.link(col_parent).column_operand<long long>(col_v), 3));
             return q;
         },
         false},
        // A condition that names no reads: the view cannot tell what the
        // removals changed.
        {"parent.@count == 0",
         [](Table& t) {
             LinkCount parents(t.column_operand<Link>(col_parent).link_map());
             // The comparison takes ownership of its operands, so it is given a clone; parents
             // itself ends with the lambda.
             return Query(std::make_unique<Compare<Equal, long long>>(parents.clone(nullptr),
                                                                      std::make_unique<Value<long long>>(0LL)));
         },
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        test::TempGroup group;
        TableRef t = group->add_table("node");
        t->add_column(type_Int, "v");
        t->add_column_link(type_Link, "parent", *t, link_Weak);
        // Row 0 matches both; row 1 neither, until row 0, its parent, goes.
        t->insert_empty_row(0, 2);
        // Row 1 fails the conditions at first: its own v is not above 3, its parent has v 5, and
        // its link count is 1.
        t->set_int(col_v, 0, 5);
        t->set_link(col_parent, 1, 0);
        TableView view(c.query(*t));
        ASSERT_EQ(rows_of(view), std::vector<int64_t>{0});
        // Deletes row 0 from the table, which leaves the old row 1 as row 0 with its link cleared.
        // It now matches both conditions on the parent, but still not v > 3.
        view.clear();
        EXPECT_EQ(view.is_in_sync(), c.stays_in_sync);
        view.sync_if_needed();
        // The fresh view is built from a new query, so for the conditions on the parent it lists
        // {0} and for v > 3 nothing.
        EXPECT_EQ(rows_of(view), rows_of(TableView(c.query(*t))));
    }

    // A search made distinct lists one row of each value: once its rows go,
    // their duplicates are listed.
    test::TempGroup group;
    TableRef t = group->add_table("values");
    t->add_column(type_Int, "v");
    t->insert_empty_row(0, 3);
    // The values are now 0, 0, 1: rows 0 and 1 are duplicates, and the distinct view keeps the
    // first of them.
    t->set_int(0, 2, 1);
    TableView distinct(Query(*t).greater_equal(0, 0));
    DescriptorOrdering ordering;
    ordering.append_distinct(CommonDescriptor(*t, {{0}}));
    distinct.apply_descriptor_ordering(ordering);
    ASSERT_EQ(rows_of(distinct), (std::vector<int64_t>{0, 2}));
    // Removes rows 0 and 2. The duplicate that was row 1 remains as row 0, so the view has to
    // search again although its condition reads only its own table.
    distinct.clear();
    EXPECT_FALSE(distinct.is_in_sync());
    distinct.sync_if_needed();
    EXPECT_EQ(rows_of(distinct), std::vector<int64_t>{0});
}

// A view held to a limit or a range of rows lists other matches once its own
// rows go: those that move up into its range or its limit.
TEST(TableViewDependencies, LimitedOrRangedViewClearedThroughItselfListsTheNextMatches)
{
    struct Case {
        const char* what;
        // The range counts table rows and excludes end, while limit counts matches; the last case
        // combines the two.
        size_t start, end, limit;
        RowRemovalMode mode;
    };
    const Case cases[] = {
        {"limit 3", 0, npos, 3, RowRemovalMode::unordered},
        {"limit 3, ordered removal", 0, npos, 3, RowRemovalMode::ordered},
        {"rows [0, 4)", 0, 4, npos, RowRemovalMode::unordered},
        {"rows [2, 6)", 2, 6, npos, RowRemovalMode::ordered},
        {"rows [2, 6), limit 1", 2, 6, 1, RowRemovalMode::ordered},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        test::TempGroup group;
        TableRef t = group->add_table("t");
        t->add_column(type_Int, "i");
        t->insert_empty_row(0, 12);
        // Rows 5 and 11 get 0 and the other ten 1, so a range of rows need not hold as many
        // matches. For rows [2, 6) the view lists 2, 3 and 4; once these go and the later rows
        // move up, old row 5 sits at 2 and the matches are 3, 4 and 5.
        for (size_t r = 0; r < 12; ++r)
            t->set_int(0, r, r % 6 == 5 ? 0 : 1);
        auto query = [&] { return Query(*t).equal(0, 1); };
        TableView view(query(), c.start, c.end, c.limit);
        ASSERT_FALSE(view.is_empty());
        view.clear(c.mode);
        EXPECT_FALSE(view.is_in_sync());
        view.sync_if_needed();
        const TableView fresh(query(), c.start, c.end, c.limit);
        // Guards the comparison below, which two empty views would pass without showing that
        // further matches were found.
        EXPECT_FALSE(fresh.is_empty());
        EXPECT_EQ(rows_of(view), rows_of(fresh));
    }

    // Deleting in batches through one view held to a limit empties the table.
    test::TempGroup group;
    TableRef t = group->add_table("t");
    t->add_column(type_Int, "i");
    t->insert_empty_row(0, 1050);
    // All 1050 rows hold 0 and match, but one search lists at most 100 of them.
    TableView first(Query(*t).equal(0, 0), 0, npos, 100);
    size_t batches = 0;
    // The bound of 20 ends the loop if the view never runs empty.
    while (first.size() != 0 && batches < 20) {
        first.clear();
        first.sync_if_needed();
        ++batches;
    }
    EXPECT_EQ(t->size(), 0u);
    // Ten batches of 100 and a last one of 50.
    EXPECT_EQ(batches, 11u);
}

// Stamps alone tell a view that knows what it reads whether it is in sync, so
// they must move when a session's write is rolled back under its views and
// when another session's commit reaches a reader's views, whether the commit
// changed the view's table or only a table it reads through links.
TEST(TableViewDependencies, HeldViewsAgreeWithFreshSearchesAcrossRollbacksAndAdvances)
{
    const uint64_t seed = test::test_seed();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937_64 rng(seed);
    auto pick = [&](size_t n) { return size_t(rng() % n); };
    // A writable array, because mkdtemp replaces the trailing X characters in place.
    char dir[] = "/tmp/ombix_view_sessions_XXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    const std::string path = std::string(dir) + "/db.ombix";
    {
        // Each session has its own history object on the same file. The histories are declared
        // before the groups that refer to them, so they are destroyed after them.
        auto writer_history = make_in_ombix_history(path);
        auto reader_history = make_in_ombix_history(path);
        SharedGroup writer(*writer_history);
        SharedGroup reader(*reader_history);
        {
            RecordTables r(writer.begin_write());
            r.tgt->insert_empty_row(0, 4);
            r.rec->insert_empty_row(0, 12);
            for (size_t row = 0; row < 12; ++row) {
                r.rec->set_int(col_id, row, int64_t(row));
                r.rec->set_int(col_v, row, int64_t(row % 6));
                // Records 4 and 9 get no target; the others link to row % 4, so record 6 links to
                // target 2.
                r.rec->set_link(col_link, row, row % 5 == 4 ? npos : row % 4);
            }
            // The tables have to be committed before either session begins to read, as the held
            // views are built on them.
            writer.commit();
        }
        const std::vector<std::pair<const char*, std::function<void(RecordTables&)>>> changes = {
            {"set v", [&](RecordTables& r) { r.rec->set_int(col_v, pick(r.rec->size()), int64_t(pick(8))); }},
            {"set id", [&](RecordTables& r) { r.rec->set_int(col_id, pick(r.rec->size()), int64_t(pick(20))); }},
            {"set name", [&](RecordTables& r) { r.rec->set_string(col_name, pick(r.rec->size()), "n"); }},
            {"set link", [&](RecordTables& r) { r.rec->set_link(col_link, pick(r.rec->size()), pick(r.tgt->size())); }},
            {"add to list",
             [&](RecordTables& r) {
                 LinkViewRef list = r.rec->get_linklist(col_list, pick(r.rec->size()));
                 list->insert(list->size(), pick(r.tgt->size()));
             }},
            {"set target x", [&](RecordTables& r) { r.tgt->set_int(col_x, pick(r.tgt->size()), int64_t(pick(8))); }},
            {"insert row", [&](RecordTables& r) { r.rec->insert_empty_row(pick(r.rec->size() + 1)); }},
            {"move last over",
             [&](RecordTables& r) {
                 // At least four records stay, and no change removes targets, so the picks never
                 // get an empty table.
                 if (r.rec->size() > 4)
                     r.rec->move_last_over(pick(r.rec->size()));
             }},
        };
        // Views of both sessions, over their own accessors.
        struct HeldViews {
            // Declared before views, so the accessors are built before the queries that use them
            // and outlive the views.
            RecordTables tables;
            std::vector<TableView> views;
            // A read transaction yields a const group while RecordTables wants a mutable one. The
            // cast leads to no write, since the constructor returns early when the columns exist.
            explicit HeldViews(const Group& group)
                : tables(const_cast<Group&>(group))
            {
                for (const ViewCase& c : view_cases)
                    views.emplace_back(c.query(tables), ordering_of(*tables.rec, c));
            }
            void check(const std::string& after)
            {
                for (size_t k = 0; k < views.size(); ++k) {
                    views[k].sync_if_needed();
                    const TableView fresh(views[k].get_query(), views[k].get_descriptor_ordering());
                    // A failed assertion leaves only this function, not the test, which is why the
                    // loop below asks for fatal failures itself.
                    ASSERT_EQ(rows_of(views[k]), rows_of(fresh)) << "view " << view_cases[k].what << " " << after;
                }
            }
        };
        // Both sessions start from the same committed state; from here on only the writer changes
        // it.
        HeldViews written(writer.begin_read());
        HeldViews read(reader.begin_read());
        for (int round = 0; round < 60; ++round) {
            const auto& [what, change] = changes[pick(changes.size())];
            const std::string after = std::string(what) + " in round " + std::to_string(round);
            // Promotes the running read transaction instead of beginning a new one, so the views
            // in written stay attached and are carried through the change.
            writer.promote_to_write();
            change(written.tables);
            // Even rounds roll back, odd rounds commit. Of the even ones, rounds 0, 4, 8 and so on
            // read the views first, so that they hold rows of the abandoned state; rounds 2, 6, 10
            // leave them as they were before the change. Both kinds must agree with a fresh search
            // afterwards.
            if (round % 2 == 0) {
                // Read between the change and the rollback, or not.
                if (round % 4 == 0)
                    written.check("after " + after);
                writer.rollback_and_continue_as_read();
                written.check("after the rollback of " + after);
            }
            else {
                writer.commit_and_continue_as_read();
                // The reader advances after each commit, so it takes in one changed table at a
                // time and a mismatch can be tied to the change named in the message.
                ASSERT_TRUE(reader.advance_read());
                read.check("after the advance over " + after);
            }
            if (::testing::Test::HasFatalFailure())
                break;
        }
        reader.end_read();
        writer.end_read();
    }
    // Runs after the block above has closed both sessions and released the database files.
    util::remove_dir_recursive(dir);
}

} // namespace test_table_view_dependencies
