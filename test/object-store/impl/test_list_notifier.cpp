/*
 * Checks that the change sets delivered for watched lists of links and of plain integers agree
 * with what commits made beside the watching handle did to them. The usual path is to read the
 * list through the main handle, commit through another handle or a SharedGroup, bring the main
 * handle forward, and compare the collected change sets with fixed ranges or with the lists before
 * and after. Callbacks append to vectors owned by the test. The delivery that follows registration
 * describes no commit, so it is checked or cleared before the first write. Random runs print their
 * seed on failure.
 */
#include "object-store/src/impl/list_notifier.hpp"

#include "core/group/group_shared.hpp"
#include "core/group/in_ombix_history.hpp"
#include "core/table/link_view.hpp"
#include "core/table/table.hpp"
#include "core/util/disable_sync_to_disk.hpp"
#include "core/util/file.hpp"
#include "object-store/src/impl/ombix_coordinator.hpp"
#include "object-store/src/list.hpp"
#include "object-store/src/object_store.hpp"
#include "object-store/src/shared_ombix.hpp"
#include "object-store/src/util/event_loop_signal.hpp"
#include "test/support/change_set_check.hpp"
#include "test/support/fork_test_util.hpp"
#include "test/support/test_seed.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <random>
#include <thread>

using namespace ombix;
using namespace std::chrono_literals;

namespace test_list_notifier {

namespace {

// Rows 0 to 19 form one chain of "next" links, so row 19 is the only one without a successor. Code
// that follows the chain has to stop at this bound.
constexpr size_t persons = 20;

// Gives every test a fresh file with a chain of persons and two holders, plus helpers that watch a
// list and commit from another thread. Holder 0 owns the list of links; the tests of primitive
// lists use the "values" of holder 1, so that the two kinds sit on different rows.
class ListNotifierTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        disable_sync_to_disk();
        m_dir = test::make_temp_dir("ombix_list_notifier_");
        // The path must be set before config() is called, since each handle on this file, on
        // whatever thread, is opened with the path that config() copies from here.
        m_path = m_dir + "/db.ombix";
        m_ombix = Ombix::get_shared_ombix(config());
        m_ombix->begin_transaction();
        person()->insert_empty_row(0, persons);
        // Person 0 links to person 1, which links to person 2, and so on.
        for (size_t i = 0; i + 1 < persons; ++i)
            person()->set_link(person()->get_column_index("next"), i, i + 1);
        holder()->insert_empty_row(0, 2);
        // Puts person i * 2 at position i, giving 0, 2, 4, 6, 8. The gaps let a test write a
        // person that is not in the list itself but is linked to from one that is.
        for (size_t i = 0; i < 5; ++i)
            holder()->get_linklist(0, 0)->insert(i, i * 2);
        m_ombix->commit_transaction();
    }
    void TearDown() override
    {
        // The handle is released first, then the coordinators' caches, and the directory goes
        // last, so that nothing held here still uses the file when it is removed.
        m_ombix.reset();
        _impl::OmbixCoordinator::clear_all_caches();
        util::remove_dir_recursive(m_dir);
    }
    // The order of properties matters, because tests address columns by number: "value" is column
    // 0 of Person, and "items", "step" and "values" are columns 0, 1 and 2 of Holder. Adding a
    // property ahead of these would shift the numbers.
    Ombix::Config config() const
    {
        Ombix::Config c;
        c.path = m_path;
        c.schema = Schema{ObjectSchema("Person", {{"value", PropertyType::Int},
                                                  Property("next", PropertyType::Object | PropertyType::Nullable,
                                                           "Person")}),
                          ObjectSchema("Holder", {Property("items", PropertyType::Object | PropertyType::Array,
                                                           "Person"),
                                                  {"step", PropertyType::Int},
                                                  {"values", PropertyType::Int | PropertyType::Array}})};
        c.schema_version = 1;
        return c;
    }
    // Without an argument the table comes from the main handle. Code running in another thread or
    // inside a write there must pass its own handle, otherwise it would reach for the main
    // thread's tables.
    TableRef person(Ombix* ombix = nullptr)
    {
        return ObjectStore::table_for_object_type((ombix ? *ombix : *m_ombix).read_group(), "Person");
    }
    TableRef holder(Ombix* ombix = nullptr)
    {
        return ObjectStore::table_for_object_type((ombix ? *ombix : *m_ombix).read_group(), "Holder");
    }
    // The list of holder 0 watched, with every change set delivered kept.
    std::shared_ptr<_impl::ListNotifier> watch(std::vector<CollectionChangeSet>& delivered)
    {
        // The callback keeps a reference to the vector, so the vector must outlive the notifier's
        // registration; callers declare it first and unregister at the end. The refresh comes
        // after the callback is added so that the initial delivery has already happened when this
        // returns.
        auto notifier = std::make_shared<_impl::ListNotifier>(holder()->get_linklist(0, 0), m_ombix);
        _impl::OmbixCoordinator::register_notifier(notifier);
        notifier->add_callback(
            [&delivered](const CollectionChangeSet& cs, std::exception_ptr) { delivered.push_back(cs); });
        m_ombix->refresh();
        return notifier;
    }
    // Commits `write` on a handle of another thread.
    template <class F>
    void write_elsewhere(F write)
    {
        // Joining at once means the commit is complete when this returns, so the caller's next
        // refresh can see it. It also makes capturing by reference sound, as the thread cannot
        // outlast the caller's variables.
        std::thread([&] {
            SharedOmbix other = Ombix::get_shared_ombix(config());
            other->begin_transaction();
            write(*other);
            other->commit_transaction();
        }).join();
    }

    std::string m_dir, m_path;
    SharedOmbix m_ombix;
};
using ListNotifierConcurrent = ListNotifierTest;

TEST_F(ListNotifierTest, ChangesOfLinkedRowsMarkTheirPositions)
{
    std::vector<CollectionChangeSet> delivered;
    auto notifier = watch(delivered);
    ASSERT_EQ(delivered.size(), 1u); // the first delivery, empty
    EXPECT_TRUE(delivered[0].empty());
    // The list holds persons 0, 2, 4, 6, 8. Person 4 is at position 2 and two
    // links from position 1; person 11 is three links from position 4
    // (8 -> 9 -> 10 -> 11), person 12 four.
    struct Case {
        size_t row;
        const char* modified;
    } cases[] = {{4, "{ [1, 3) }"}, {5, "{ [1, 3) }"}, {11, "{ [4, 5) }"}, {12, "{ }"}, {15, "{ }"}};
    // For person 5 the expected range is [1, 3): it is one link from person 4 at position 2 and
    // three from person 2 at position 1 (2 -> 3 -> 4 -> 5), while person 0 at position 0 is five
    // links away. Person 15 is seven links from person 8, the nearest entry before it.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.row);
        delivered.clear();
        write_elsewhere([&](Ombix& other) { person(&other)->set_int(0, c.row, 7); });
        m_ombix->refresh();
        // A write that touches nothing reachable may bring no callback at all, so a missing
        // delivery is shown as an empty set and compares equal to "{ }".
        EXPECT_EQ(test::show(delivered.empty() ? IndexRangeSet() : delivered.back().modifications), c.modified);
    }
    notifier->unregister();
}

TEST_F(ListNotifierTest, DeletedRowReportsEveryElementOnceThenNothing)
{
    std::vector<CollectionChangeSet> delivered;
    auto notifier = watch(delivered);
    delivered.clear();
    // With two holders, this drops row 0 and puts the former row 1 in its place. Row 0 therefore
    // still exists afterwards but belongs to another owner, and the notifier must report the loss
    // of its own five entries, not the contents of the row now at that index.
    write_elsewhere([&](Ombix& other) { holder(&other)->move_last_over(0); });
    m_ombix->refresh();
    ASSERT_EQ(delivered.size(), 1u);
    EXPECT_EQ(test::show(delivered[0].deletions), "{ [0, 5) }");
    // Person 0 was the first entry of the deleted list, so this write would have counted as a
    // modification while the list existed. The count of deliveries must stay at one.
    write_elsewhere([&](Ombix& other) { person(&other)->set_int(0, 0, 9); });
    m_ombix->refresh();
    EXPECT_EQ(delivered.size(), 1u);
    notifier->unregister();
}

TEST_F(ListNotifierTest, ClearedPrimitiveListReportsItsExactSize)
{
    const size_t col = holder()->get_column_index("values");
    m_ombix->begin_transaction();
    // Four elements are in place before the notifier is made, so the later clear has a known size
    // to report.
    holder()->get_subtable(col, 1)->insert_empty_row(0, 4);
    m_ombix->commit_transaction();
    auto notifier = std::make_shared<_impl::PrimitiveListNotifier>(holder()->get_subtable(col, 1), m_ombix);
    _impl::OmbixCoordinator::register_notifier(notifier);
    std::vector<CollectionChangeSet> delivered;
    notifier->add_callback([&](const CollectionChangeSet& cs, std::exception_ptr) { delivered.push_back(cs); });
    m_ombix->refresh();
    // Drops what arrived on registration; from here on the size of the vector counts deliveries
    // caused by the writes below.
    delivered.clear();

    write_elsewhere([&](Ombix& other) { holder(&other)->get_subtable(col, 1)->set_int(0, 2, 5); });
    m_ombix->refresh();
    ASSERT_EQ(delivered.size(), 1u);
    EXPECT_EQ(test::show(delivered[0].modifications), "{ [2, 3) }");
    // The vector is not cleared between the writes, so this delivery is the second one. The range
    // must end at 4, the number of elements that were really there, and not at some larger bound.
    write_elsewhere([&](Ombix& other) { holder(&other)->get_subtable(col, 1)->clear(); });
    m_ombix->refresh();
    ASSERT_EQ(delivered.size(), 2u);
    EXPECT_EQ(test::show(delivered[1].deletions), "{ [0, 4) }");
    // The row goes with the (now empty) list: nothing more to report.
    write_elsewhere([&](Ombix& other) { holder(&other)->move_last_over(1); });
    m_ombix->refresh();
    EXPECT_EQ(delivered.size(), 2u);
    notifier->unregister();
}

// A commit that moves the owners' rows around and changes one owner's list,
// before the move or after it: the list of that owner reports the change, the
// list of the other owner nothing. Owners are told apart by their "step",
// which a row inserted by the commit does not share.
TEST_F(ListNotifierTest, ListOfAMovedRowReportsItsOwnChange)
{
    // These numbers follow the order of the Holder properties in config().
    const size_t items_col = 0, step_col = 1, values_col = 2;
    constexpr size_t owners = 4;
    // The lambdas capture nothing, which is what lets them convert to plain function pointers. The
    // name only feeds the trace printed with a failure.
    struct Move {
        const char* name;
        void (*move)(Table&);
    } moves[] = {
        {"move_row(0, 2)", [](Table& t) { t.move_row(0, 2); }},
        {"move_row(0, 1)", [](Table& t) { t.move_row(0, 1); }},
        {"move_row(0, 3)", [](Table& t) { t.move_row(0, 3); }},
        {"move_row(3, 0)", [](Table& t) { t.move_row(3, 0); }},
        {"move_row(1, 3)", [](Table& t) { t.move_row(1, 3); }},
        {"swap_rows(0, 3)", [](Table& t) { t.swap_rows(0, 3); }},
        {"move_last_over(1)", [](Table& t) { t.move_last_over(1); }},
        {"remove(1)", [](Table& t) { t.remove(1); }},
        {"insert_empty_row(0)", [](Table& t) { t.insert_empty_row(0); }},
    };
    for (const Move& move : moves) {
        // Nine moves, two orders and two kinds of list give 36 combinations, each run on freshly
        // built rows.
        for (const bool before : {true, false}) {
            for (const size_t col : {items_col, values_col}) {
                SCOPED_TRACE(std::string(move.name) + (before ? ", list changed before" : ", list changed after") +
                             (col == items_col ? ", links" : ", values"));
                m_ombix->begin_transaction();
                Table& h = *holder();
                // Clearing and refilling undoes the previous combination's move, so row numbers
                // and "step" values line up again: owner 0 has step 1 and owner 3 has step 4.
                h.clear();
                h.insert_empty_row(0, owners);
                for (size_t row = 0; row < owners; ++row) {
                    h.set_int(step_col, row, int64_t(row + 1));
                    for (size_t i = 0; i < 3; ++i) {
                        // Owner `row` gets persons row, row + 1 and row + 2, so neighbouring
                        // owners share persons. The highest person used is 3 + 2 = 5, well within
                        // the chain.
                        h.get_linklist(items_col, row)->insert(i, row + i);
                        h.get_subtable(values_col, row)->insert_empty_row(i);
                    }
                }
                m_ombix->commit_transaction();
                // Owner 0, whose list changes, and owner 3 beside it.
                std::vector<CollectionChangeSet> changed, other;
                // The vectors are declared before the lists and tokens, so they are destroyed
                // after them and the callbacks' references stay valid for the whole iteration.
                List changed_list(m_ombix, *holder(), col, 0), other_list(m_ombix, *holder(), col, 3);
                auto t0 = changed_list.add_notification_callback(
                    [&](const CollectionChangeSet& cs, std::exception_ptr) { changed.push_back(cs); });
                auto t3 = other_list.add_notification_callback(
                    [&](const CollectionChangeSet& cs, std::exception_ptr) { other.push_back(cs); });
                // Lets both initial deliveries arrive, so that clearing the vectors leaves only
                // what the commit below causes.
                m_ombix->refresh();
                changed.clear();
                other.clear();
                write_elsewhere([&](Ombix& writer) {
                    Table& t = *holder(&writer);
                    auto remove_entry = [&] {
                        // The owner is looked up by its step because its index may have changed
                        // already: after move_row(0, 2) it is at row 2, and after
                        // insert_empty_row(0) at row 1. Using index 0 would edit another owner's
                        // list when the move came first.
                        const size_t row = t.find_first_int(step_col, 1);
                        if (col == items_col)
                            t.get_linklist(items_col, row)->remove(1);
                        else
                            t.get_subtable(values_col, row)->remove(1);
                    };
                    if (before)
                        remove_entry();
                    move.move(t);
                    if (!before)
                        remove_entry();
                });
                m_ombix->refresh();
                // A non-fatal check keeps the remaining combinations running, so one failure does
                // not hide which other moves go wrong.
                EXPECT_EQ(changed.size(), 1u);
                for (const CollectionChangeSet& cs : changed) {
                    EXPECT_EQ(test::show(cs.deletions), "{ [1, 2) }");
                    EXPECT_TRUE(cs.insertions.empty() && cs.modifications.empty()) << test::show(cs);
                }
                // Either no delivery or an empty one is accepted for owner 3. Some moves, such as
                // move_last_over(1), do relocate its row, and that alone must not show up as a
                // change of its list.
                for (const CollectionChangeSet& cs : other)
                    EXPECT_TRUE(cs.empty()) << test::show(cs);
            }
        }
    }
}

// Both kinds of list as a writer beside the handle changes them, one or
// several commits between deliveries. Elements are unique: a set or an insert
// puts a new one (a new person, a new value), so a move must carry its own.
class ListsFollowingRandomWritesTest : public ListNotifierTest {
protected:
    static constexpr size_t items_col = 0;
    static constexpr size_t values_col = 2;

    // Makes one random commit's worth of edits on the list of the chosen kind. It keeps a
    // reference to the caller's generator, so the sequence of choices runs on from commit to
    // commit and depends only on the seed and the number of steps.
    struct Writer {
        std::mt19937_64& random;
        bool primitive;
        // Counts up and never repeats, so within a run a primitive value identifies one element.
        int64_t next_value = 1000;

        // Yields 0 to n - 1. The argument must not be 0, as that would be a modulo by zero;
        // callers test the size first or add one to it.
        size_t pick(size_t n) { return size_t(random() % n); }

        // Expects a group already inside a write transaction and leaves committing to the caller.
        void commit(Group& g)
        {
            TableRef holders = g.get_table_by_name("class_Holder");
            TableRef persons = g.get_table_by_name("class_Person");
            LinkViewRef links = holders->get_linklist(items_col, 0);
            TableRef values = holders->get_subtable(values_col, 1);
            // A new element: a new value, or a new person.
            auto fresh = [&]() -> size_t {
                if (primitive)
                    return size_t(next_value++);
                persons->insert_empty_row(persons->size());
                return persons->size() - 1;
            };
            for (size_t op = 1 + pick(4); op > 0; --op) {
                const size_t size = primitive ? values->size() : links->size();
                // An empty list can only take an insert. Below 4 entries the choice is insert, set
                // or move, so nothing is removed; from 4 to 30 cases 0 and 5 make an insert twice
                // as likely as a removal; above 30 case 5 drops out and the two are equally
                // likely. The list thus grows to a useful length without running away.
                const size_t what = size == 0 ? 0 : pick(size < 4 ? 3 : size > 30 ? 5 : 6);
                const size_t a = size ? pick(size) : 0;
                const size_t b = size ? pick(size) : 0;
                switch (what) {
                    case 0:
                    case 5: {
                        // One more than the size, so that appending at the end is among the
                        // choices.
                        const size_t at = pick(size + 1);
                        if (primitive) {
                            values->insert_empty_row(at);
                            values->set_int(0, at, int64_t(fresh()));
                        }
                        else {
                            links->insert(at, fresh());
                        }
                        break;
                    }
                    case 1:
                        if (primitive)
                            values->set_int(0, a, int64_t(fresh()));
                        else
                            links->set(a, fresh());
                        break;
                    case 2:
                        if (primitive)
                            values->move_row(a, b);
                        else
                            links->move(a, b);
                        break;
                    case 3:
                        // Two equal positions use up this operation without changing the list, so
                        // a commit can contain fewer edits than it was given.
                        if (a == b)
                            break;
                        if (primitive)
                            values->swap_rows(a, b);
                        else
                            links->swap(a, b);
                        break;
                    // Reached for a choice of 4, which is possible only when the list has at least
                    // 4 entries, so position `a` exists.
                    default:
                        if (primitive)
                            values->remove(a);
                        else
                            links->remove(a);
                }
            }
        }
    };

    // Reads the list as the main handle currently sees it. Values and person rows are both
    // returned as numbers, which lets the same comparison serve either kind of list.
    test::Rows elements(bool primitive)
    {
        test::Rows out;
        if (primitive) {
            TableRef values = holder()->get_subtable(values_col, 1);
            for (size_t i = 0; i < values->size(); ++i)
                out.push_back(uint64_t(values->get_int(0, i)));
        }
        else {
            LinkViewRef list = holder()->get_linklist(items_col, 0);
            for (size_t i = 0; i < list->size(); ++i)
                out.push_back(list->get(i));
        }
        return out;
    }

    // Watches the "values" of holder 1 or the "items" of holder 0, the same lists that Writer
    // edits and elements() reads; the three must agree. The initial delivery is already in the
    // vector on return, so callers clear it before each comparison.
    std::shared_ptr<_impl::CollectionNotifier> watch_list(bool primitive, std::vector<CollectionChangeSet>& delivered)
    {
        std::shared_ptr<_impl::CollectionNotifier> notifier;
        if (primitive)
            notifier = std::make_shared<_impl::PrimitiveListNotifier>(holder()->get_subtable(values_col, 1), m_ombix);
        else
            notifier = std::make_shared<_impl::ListNotifier>(holder()->get_linklist(items_col, 0), m_ombix);
        _impl::OmbixCoordinator::register_notifier(notifier);
        notifier->add_callback(
            [&delivered](const CollectionChangeSet& cs, std::exception_ptr) { delivered.push_back(cs); });
        m_ombix->refresh();
        return notifier;
    }
};

TEST_F(ListsFollowingRandomWritesTest, AnElementSetAndMovedInOneDeliveryIsNotCarriedByTheMove)
{
    // The list holds 0 and 1; a commit sets position 1 and moves it to 0.
    for (const bool primitive : {true, false}) {
        SCOPED_TRACE(primitive ? "values" : "objects");
        m_ombix->begin_transaction();
        TableRef values = holder()->get_subtable(values_col, 1);
        // Both lists are rebuilt to a known pair, since the fixture leaves five links in one and
        // nothing in the other.
        values->clear();
        values->insert_empty_row(0, 2);
        values->set_int(0, 1, 1);
        LinkViewRef links = holder()->get_linklist(items_col, 0);
        links->clear();
        links->insert(0, 0);
        links->insert(1, 1);
        m_ombix->commit_transaction();
        std::vector<CollectionChangeSet> delivered;
        auto notifier = watch_list(primitive, delivered);
        // The swap pass starts from the result of the set pass. For values, [0, 1] becomes [0,
        // 1000] and then [1000, 0]; the second pass swaps to [0, 1000] and moves back to [1000,
        // 0]. For objects the same happens with person 5 in place of 1000.
        for (const bool swap : {false, true}) {
            SCOPED_TRACE(swap ? "swapped" : "set");
            const test::Rows before = elements(primitive);
            delivered.clear();
            write_elsewhere([&](Ombix& other) {
                TableRef h = holder(&other);
                if (primitive) {
                    TableRef v = h->get_subtable(values_col, 1);
                    if (swap)
                        v->swap_rows(0, 1);
                    else
                        v->set_int(0, 1, 1000);
                    // After the set, the element moved here is not the one that stood at position
                    // 1 before the commit. Reporting a move from old position 1 would claim that
                    // the old element survived, when it was replaced.
                    v->move_row(1, 0);
                }
                else {
                    LinkViewRef l = h->get_linklist(items_col, 0);
                    if (swap)
                        l->swap(0, 1);
                    else
                        l->set(1, 5);
                    l->move(1, 0);
                }
            });
            m_ombix->refresh();
            // Swapping two values and moving one back changes nothing.
            ASSERT_LE(delivered.size(), 1u);
            const CollectionChangeSet cs = delivered.empty() ? CollectionChangeSet() : delivered[0];
            EXPECT_TRUE(test::turns_list_into(cs, before, elements(primitive)));
        }
        notifier->unregister();
    }
}

TEST_F(ListsFollowingRandomWritesTest, EveryDeliveryTurnsTheOldElementsIntoTheNew)
{
    // The environment variable sets how many commits are made for each kind of list; without it
    // there are 1000.
    const char* env = std::getenv("OMBIX_LIST_STEPS");
    const int steps = env ? std::atoi(env) : 1000;
    const uint64_t seed = test::test_seed();
    std::mt19937_64 random(seed);
    // A second SharedGroup on the same file lets this thread commit without touching the main
    // handle, which stays at its old version until refresh. The history is declared first so that
    // it outlives the group that uses it.
    std::unique_ptr<Replication> history = make_in_ombix_history(m_path);
    SharedGroup writer(*history);
    for (const bool primitive : {true, false}) {
        SCOPED_TRACE(primitive ? "values" : "objects");
        Writer writes{random, primitive};
        std::vector<CollectionChangeSet> delivered;
        auto notifier = watch_list(primitive, delivered);
        // `step` counts commits, not deliveries, and is advanced by the inner loop.
        for (int step = 0; step < steps;) {
            const test::Rows before = elements(primitive);
            // Two times in three a delivery covers one commit; otherwise it covers 2 to 4, which
            // makes the notifier merge the changes of several versions into one set.
            const int count = random() % 3 ? 1 : 2 + int(random() % 3);
            for (int c = 0; c < count && step < steps; ++c, ++step) {
                writes.commit(writer.begin_write());
                writer.commit();
            }
            delivered.clear();
            m_ombix->refresh();
            // However many commits were made, one refresh may deliver at most once. No delivery is
            // treated as an empty set, which is right only if the list reads the same before and
            // after, as the next check demands.
            ASSERT_LE(delivered.size(), 1u);
            const CollectionChangeSet cs = delivered.empty() ? CollectionChangeSet() : delivered[0];
            ASSERT_TRUE(test::turns_list_into(cs, before, elements(primitive)))
                << "seed " << seed << " step " << step;
        }
        notifier->unregister();
    }
}

TEST_F(ListNotifierConcurrent, RandomWritesOfAnotherThreadGiveChangeSetsThatTurnTheOldListIntoTheNew)
{
    const uint64_t seed = test::test_seed();
    std::vector<CollectionChangeSet> delivered;
    auto notifier = watch(delivered);
    // These accessors belong to the main thread's handle and are used again after each advance, so
    // the lambdas below read whatever version the handle has reached.
    TableRef h = holder();
    TableRef p = person();
    LinkViewRef list = h->get_linklist(0, 0);
    const size_t step_col = h->get_column_index("step");
    auto rows = [&] {
        test::Rows r;
        for (size_t i = 0; i < list->size(); ++i)
            r.push_back(list->get(i));
        return r;
    };
    auto values = [&] {
        std::vector<int64_t> v;
        for (size_t i = 0; i < persons; ++i)
            v.push_back(p->get_int(0, i));
        return v;
    };

    constexpr int64_t steps = 150;
    std::mutex mutex;
    std::condition_variable cv;
    int64_t turn = 1; // the step the writer may make
    // The configuration is copied into the closure while still on the main thread; the new thread
    // opens its own handle from that copy and does not use the main one.
    std::thread writer([&, c = config()] {
        std::mt19937_64 random(seed);
        SharedOmbix other = Ombix::get_shared_ombix(c);
        for (int64_t step = 1; step <= steps; ++step) {
            {
                std::unique_lock<std::mutex> lock(mutex);
                // The predicate covers a turn that was handed over before this wait began, as well
                // as spurious wake-ups.
                cv.wait(lock, [&] { return turn == step; });
            }
            other->begin_transaction();
            TableRef oh = holder(other.get());
            LinkViewRef l = oh->get_linklist(0, 0);
            // Counts down from 0, 1 or 2 to 0, so a commit has one to three operations, each with
            // its own `op` number.
            for (int op = int(random() % 3); op >= 0; --op) {
                const size_t size = l->size();
                switch (random() % 4) {
                    case 0:
                        l->insert(random() % (size + 1), random() % persons);
                        break;
                    case 1:
                        if (size)
                            l->remove(random() % size);
                        break;
                    case 2:
                        if (size)
                            l->move(random() % size, random() % size);
                        break;
                    // With `op` at most 2, step * 10 + op differs for every write of the run: step
                    // 7 can write 70, 71 or 72, step 8 starts at 80. Comparing old and new values
                    // therefore finds every written person.
                    default:
                        // A new value each time: a set of the same value counts too.
                        person(other.get())->set_int(0, random() % persons, step * 10 + op);
                }
            }
            // Written in the same transaction as the edits, so once the main thread reads this
            // step it also sees everything else the commit did.
            oh->set_int(step_col, 0, step);
            other->commit_transaction();
        }
    });

    auto loop = util::EventLoop::current();
    for (int64_t step = 1; step <= steps; ++step) {
        // The old list and values are copied before the turn is handed over, as they are the
        // baseline that this step's change set is checked against.
        const test::Rows old_rows = rows();
        const std::vector<int64_t> old_values = values();
        delivered.clear();
        {
            std::lock_guard<std::mutex> lock(mutex);
            turn = step;
        }
        cv.notify_all();
        // Here nothing calls refresh; the handle advances and the callback runs through the event
        // loop. The wait ends when the step number becomes visible, or fails after 20 seconds.
        ASSERT_TRUE(loop->run_until([&] { return h->get_int(step_col, 0) == step; }, 20s)) << "step " << step;
        ASSERT_LE(delivered.size(), 1u);
        const std::vector<int64_t> new_values = values();
        // Person rows have no links into the list's past, but "next" links:
        // a row counts as changed when it or one reachable within three
        // steps of it changed.
        auto changed = [&](uint64_t row) {
            // Row r links to r + 1, so following links is counting up. For row 18 only 18 and 19
            // are compared, because the chain ends there. Persons are neither added nor deleted in
            // this test, which keeps the indexes comparable between the two copies.
            for (uint64_t r = row; r < persons && r <= row + 3; ++r) {
                if (old_values[r] != new_values[r])
                    return true;
            }
            return false;
        };
        const CollectionChangeSet cs = delivered.empty() ? CollectionChangeSet() : delivered.back();
        ASSERT_TRUE(test::turns_into(cs, old_rows, rows(), changed, false)) << "step " << step << " seed " << seed;
    }
    // The writer leaves its loop after the last step, so it can be joined without another turn.
    writer.join();
    notifier->unregister();
}

// Lists of thousands of entries, repeats among them, beside short ones, of a
// type without links (Item) and of one whose rows link on (Node n links to
// node n + 1). Commits edit the lists and write few rows, many, or every row
// of a type; after each, every list's change set must name as modified
// exactly the kept entries whose row was written, or for a node, whose row or
// one of the three after it was.
class LongListsTest : public ::testing::Test {
protected:
    static constexpr size_t item_rows = 1500;
    // Must equal item_rows: a commit that writes every row runs its count up to item_rows for
    // whichever type it picks.
    static constexpr size_t node_rows = 1500;
    // More entries than there are rows, so a long list is bound to contain some row more than
    // once.
    static constexpr size_t long_list = 2500;

    void SetUp() override
    {
        disable_sync_to_disk();
        m_dir = test::make_temp_dir("ombix_long_lists_");
        Ombix::Config c;
        c.path = m_dir + "/db.ombix";
        using T = PropertyType;
        // The test uses column numbers: "value" is 0 and "next" is 1, and in Owner "items" is 0
        // and "nodes" is 1. The Owner column thus also tells which type a list holds.
        c.schema = Schema{ObjectSchema("Item", {{"value", T::Int}}),
                          ObjectSchema("Node", {{"value", T::Int}, Property("next", T::Object | T::Nullable, "Node")}),
                          ObjectSchema("Owner", {Property("items", T::Object | T::Array, "Item"),
                                                 Property("nodes", T::Object | T::Array, "Node")})};
        c.schema_version = 1;
        m_ombix = Ombix::get_shared_ombix(c);
    }
    void TearDown() override
    {
        m_ombix.reset();
        _impl::OmbixCoordinator::clear_all_caches();
        util::remove_dir_recursive(m_dir);
    }
    std::string m_dir;
    SharedOmbix m_ombix;
};

TEST_F(LongListsTest, EveryListNamesExactlyTheEntriesWhoseRowsChanged)
{
    const uint64_t seed = test::test_seed();
    std::mt19937_64 random(seed);
    auto pick = [&](size_t n) { return size_t(random() % n); };
    Group& g = m_ombix->read_group();
    TableRef items = g.get_table_by_name("class_Item");
    TableRef nodes = g.get_table_by_name("class_Node");
    TableRef owners = g.get_table_by_name("class_Owner");
    m_ombix->begin_transaction();
    items->insert_empty_row(0, item_rows);
    nodes->insert_empty_row(0, node_rows);
    // Stops one short, leaving the last node without a successor.
    for (size_t n = 0; n + 1 < node_rows; ++n)
        nodes->set_link(1, n, n + 1);
    owners->insert_empty_row(0, 2);
    // Owner 0's lists are long, owner 1's short; both hold some rows of the
    // other's, so that a row's backlinks come from either.
    for (size_t col : {size_t(0), size_t(1)}) {
        const size_t rows = col == 0 ? item_rows : node_rows;
        for (size_t i = 0; i < long_list; ++i)
            owners->get_linklist(col, 0)->insert(i, pick(rows));
        for (size_t i = 0; i < 6; ++i)
            owners->get_linklist(col, 1)->insert(i, pick(rows));
    }
    m_ombix->commit_transaction();

    // Ties a list to its callback and the change sets it received. The callback captures `this`,
    // so an object must stay at one address, which is why each is held by a unique_ptr. The token
    // is declared last: it is set up after the vector the callback fills and destroyed before it.
    struct Watched {
        Watched(size_t c, size_t o, List l)
            : col(c)
            , owner(o)
            , list(std::move(l))
            , token(list.add_notification_callback(
                  [this](const CollectionChangeSet& cs, std::exception_ptr) { delivered.push_back(cs); }))
        {
        }
        size_t col;
        size_t owner;
        List list;
        std::vector<CollectionChangeSet> delivered;
        CallbackToken token;
    };
    std::vector<std::unique_ptr<Watched>> watched;
    for (size_t col : {size_t(0), size_t(1)}) {
        for (size_t owner : {size_t(0), size_t(1)}) {
            watched.push_back(std::make_unique<Watched>(col, owner, List(m_ombix, *owners, col, owner)));
        }
    }
    // Triggers the initial deliveries, which the first round then discards along with the rest of
    // `delivered`.
    m_ombix->refresh();

    auto entries = [&](const Watched& w) {
        test::Rows r;
        LinkViewRef l = owners->get_linklist(w.col, w.owner);
        for (size_t i = 0; i < l->size(); ++i)
            r.push_back(l->get(i));
        return r;
    };
    auto values = [&](const TableRef& t) {
        std::vector<int64_t> v;
        for (size_t row = 0; row < t->size(); ++row)
            v.push_back(t->get_int(0, row));
        return v;
    };

    std::unique_ptr<Replication> history = make_in_ombix_history(m_ombix->config().path);
    SharedGroup writer(*history);
    // Each write takes a new number, starting above 0, so a written row always ends up with a
    // value it did not have. That makes comparing old and new values the same as asking whether
    // the row was written.
    int64_t next_value = 1;
    // How many rows a commit writes: one, a few, dozens, or every row of a
    // type, which under a short list is far more than the list holds.
    const size_t writes[] = {1, 3, 40, item_rows};
    for (int step = 0; step < 120; ++step) {
        std::vector<test::Rows> before;
        for (auto& w : watched) {
            before.push_back(entries(*w));
            w->delivered.clear();
        }
        const std::vector<int64_t> old_items = values(items), old_nodes = values(nodes);
        const size_t count = writes[pick(std::size(writes))];
        {
            Group& wg = writer.begin_write();
            TableRef wi = wg.get_table_by_name("class_Item");
            TableRef wn = wg.get_table_by_name("class_Node");
            TableRef wo = wg.get_table_by_name("class_Owner");
            // Drawn once per commit, so that a full write covers all rows of one type. Smaller
            // counts draw the type anew for each row and may hit the same row twice.
            const bool every_item = pick(2) == 0;
            for (size_t n = 0; n < count; ++n) {
                const bool item = count == item_rows ? every_item : pick(2) == 0;
                TableRef& t = item ? wi : wn;
                t->set_int(0, count == item_rows ? n : pick(t->size()), next_value++);
            }
            // The lists change too, so that the entries move.
            for (size_t n = pick(3); n > 0; --n) {
                // Up to two edits per commit, each on any of the four lists. Removing needs more
                // than one entry, so no list is ever emptied and picking a position in it stays
                // possible.
                const size_t col = pick(2);
                LinkViewRef l = wo->get_linklist(col, pick(2));
                const size_t rows = col == 0 ? item_rows : node_rows;
                switch (pick(3)) {
                    case 0:
                        l->insert(pick(l->size() + 1), pick(rows));
                        break;
                    case 1:
                        if (l->size() > 1)
                            l->remove(pick(l->size()));
                        break;
                    default:
                        if (l->size() > 1)
                            l->move(pick(l->size()), pick(l->size()));
                }
            }
            writer.commit();
        }
        m_ombix->refresh();
        const std::vector<int64_t> new_items = values(items), new_nodes = values(nodes);
        for (size_t k = 0; k < watched.size(); ++k) {
            Watched& w = *watched[k];
            // An item counts as changed by its own row alone. A node also counts when one of the
            // next three in the chain was written: for node 10 that is 10 to 13, for node 1498
            // only 1498 and 1499. Rows are never added or deleted after the setup, so old and new
            // copies have the same indexes.
            auto changed = [&](uint64_t row) {
                if (w.col == 0)
                    return old_items[row] != new_items[row];
                for (uint64_t r = row; r < node_rows && r <= row + 3; ++r) {
                    if (old_nodes[r] != new_nodes[r])
                        return true;
                }
                return false;
            };
            // All four lists are checked after every commit, including those it did not edit,
            // because a write to a shared row must reach both the long and the short list that
            // contain it.
            ASSERT_LE(w.delivered.size(), 1u);
            const CollectionChangeSet cs = w.delivered.empty() ? CollectionChangeSet() : w.delivered[0];
            ASSERT_TRUE(test::turns_into(cs, before[k], entries(w), changed, false))
                << (w.col == 0 ? "items" : "nodes") << " of owner " << w.owner << ", " << count
                << " rows written, seed " << seed << " step " << step;
        }
    }
}

} // namespace

} // namespace test_list_notifier
