/*
 * Checks List, the accessor for a list column of one row, against a real database file. A fixture
 * creates the file with persons and two holder rows, and the tests open lists on those holders,
 * change them inside write transactions and compare what they read back. Some tests pin down
 * results, error types and message texts; others register callbacks, let another thread or a
 * forked process commit, and examine the change sets delivered to the fixture's handle. The
 * randomised tests need no fixed expectations: a vector given the same operations, or the rows
 * read before and after a step, says what is right, and the seed is printed on failure.
 */
#include "object-store/src/list.hpp"

#include "core/group/in_ombix_history.hpp"
#include "core/table/table.hpp"
#include "core/util/disable_sync_to_disk.hpp"
#include "core/util/file.hpp"
#include "object-store/src/impl/collection_notifier.hpp"
#include "object-store/src/impl/external_commit_helper.hpp"
#include "object-store/src/impl/ombix_coordinator.hpp"
#include "object-store/src/object_schema.hpp"
#include "object-store/src/object_store.hpp"
#include "object-store/src/util/event_loop_signal.hpp"
#include "test/support/fork_test_util.hpp"
#include "test/support/index_range_set_util.hpp"
#include "test/support/message_of.hpp"
#include "test/support/test_seed.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

using namespace ombix;
using namespace std::chrono_literals;

namespace test_list {

namespace {

// Number of Person rows a test starts with. Random elements are drawn modulo this number, so a
// draw for a list of objects is a valid row index as long as no person has been deleted.
constexpr size_t persons = 10;

// Owns one temporary database and the handle the test's own thread works with. Holder row 0 is the
// one tests fill; the lists of row 1 stay empty and serve the empty-list cases. The single Other
// row exists to provide a link target of the wrong type.
class ListTest : public ::testing::Test {
protected:
    // Opening with config() creates the tables, and one transaction then adds the rows, so a test
    // body starts with no transaction open.
    void SetUp() override
    {
        disable_sync_to_disk();
        m_dir = test::make_temp_dir("ombix_list_");
        m_path = m_dir + "/db.ombix";
        m_ombix = Ombix::get_shared_ombix(config());
        m_ombix->begin_transaction();
        person()->insert_empty_row(0, persons);
        // Row i gets the value 10 * i, so row 7 holds 70. As index and value differ for rows above
        // 0, a test that mixes them up fails.
        for (size_t i = 0; i < persons; ++i)
            person()->set_int(0, i, int64_t(i) * 10);
        ObjectStore::table_for_object_type(m_ombix->read_group(), "Other")->insert_empty_row(0, 1);
        holder()->insert_empty_row(0, 2);
        m_ombix->commit_transaction();
    }
    // The order matters: the fixture's handle goes first, then the cached coordinators, and the
    // directory last, when neither of them should still be using the files. Lists and tokens local
    // to a test body are gone by then, as gtest calls this after the body returns.
    void TearDown() override
    {
        m_ombix.reset();
        _impl::OmbixCoordinator::clear_all_caches();
        util::remove_dir_recursive(m_dir);
    }
    // Builds an equal configuration on each call. Writer threads use it to open their own handle
    // on the same file with the same schema.
    Ombix::Config config() const
    {
        // Adds the array flag to an element type, so a Nullable passed in stands for nullable
        // elements. The "items" property is spelled out instead because it must also name its
        // target type.
        auto list_of = [](const char* name, PropertyType type) { return Property(name, type | PropertyType::Array); };
        Ombix::Config c;
        c.path = m_path;
        c.schema = Schema{
            ObjectSchema("Person", {{"value", PropertyType::Int}, {"name", PropertyType::String}}),
            ObjectSchema("Other", {{"value", PropertyType::Int}}),
            ObjectSchema("Holder",
                         {Property("items", PropertyType::Object | PropertyType::Array, "Person"),
                          {"step", PropertyType::Int},
                          list_of("ints", PropertyType::Int),
                          list_of("opt_ints", PropertyType::Int | PropertyType::Nullable),
                          list_of("bools", PropertyType::Bool),
                          list_of("opt_bools", PropertyType::Bool | PropertyType::Nullable),
                          list_of("floats", PropertyType::Float),
                          list_of("opt_floats", PropertyType::Float | PropertyType::Nullable),
                          list_of("doubles", PropertyType::Double),
                          list_of("opt_doubles", PropertyType::Double | PropertyType::Nullable),
                          list_of("strings", PropertyType::String),
                          list_of("opt_strings", PropertyType::String | PropertyType::Nullable),
                          list_of("datas", PropertyType::Data),
                          list_of("dates", PropertyType::Date | PropertyType::Nullable)}),
        };
        c.schema_version = 1;
        return c;
    }
    // A null `ombix` means the test's own handle. Code on another thread must pass its own,
    // because the table comes from that handle's read group.
    TableRef person(Ombix* ombix = nullptr)
    {
        return ObjectStore::table_for_object_type((ombix ? *ombix : *m_ombix).read_group(), "Person");
    }
    // Takes the handle by the same rule as person().
    TableRef holder(Ombix* ombix = nullptr)
    {
        return ObjectStore::table_for_object_type((ombix ? *ombix : *m_ombix).read_group(), "Holder");
    }
    /// The list `property` of holder `row`, on `ombix` (the test's handle by default).
    List list(const char* property, size_t row = 0, SharedOmbix ombix = nullptr)
    {
        if (!ombix)
            ombix = m_ombix;
        // Kept in a variable so that the table reference lives through the construction of the
        // List, which takes the table by reference.
        TableRef h = holder(ombix.get());
        return List(ombix, *h, h->get_column_index(property), row);
    }
    // Builds on the test's own handle, so it is no use to writer threads; ListEdit makes its rows
    // from the writer's table instead.
    RowExpr person_row(size_t row)
    {
        return RowExpr(person().get(), row);
    }
    void expect_changes_explained(const char* property, int64_t steps, uint64_t seed,
                                  const std::function<std::function<void()>(int64_t)>& start);
    // Runs `f` in one transaction on the test's handle. An exception leaving `f` skips the commit
    // and leaves the transaction open, so a call expected to throw must be caught inside. A failed
    // ASSERT in `f` just returns from it, and the commit still takes place.
    template <class F>
    void write(F f)
    {
        m_ombix->begin_transaction();
        f();
        m_ombix->commit_transaction();
    }

    // The database lies inside the directory, so removing the directory also takes away whatever
    // was created beside the file.
    std::string m_dir, m_path;
    // Handle of the test's thread, used by the helpers above unless they are given another.
    // Commits made elsewhere become visible here through refresh() or while the event loop runs.
    SharedOmbix m_ombix;
};
using ListConcurrent = ListTest;

using test::message_of;

// The same random operations on a list and on a vector must leave both equal;
// the out-of-range ones must fail with the list's error and change nothing.
TEST_F(ListTest, RandomOperationsAgreeWithAVectorModel)
{
    // All draws of this test come from one generator, so the seed printed on failure determines
    // the whole run for both lists.
    const uint64_t seed = test::test_seed();
    std::mt19937_64 random(seed);
    // Covers a list of links and a list of plain values. `objects` tells the helpers below whether
    // a model number is a person's row index or the value itself.
    struct Kind {
        const char* property;
        bool objects;
    } kinds[] = {{"items", true}, {"opt_ints", false}};
    for (const Kind& kind : kinds) {
        SCOPED_TRACE(kind.property);
        // One accessor serves the whole run, so it also has to stay usable across the commits made
        // in the loop.
        List l = list(kind.property);
        std::vector<util::Optional<int64_t>> model; // target rows, or values
        // Compares the sizes first, so the reads in the loop stay in range, and names the first
        // position that differs. Dereferencing a model entry is fine for objects, as value() gives
        // them no nulls.
        auto equal = [&]() -> ::testing::AssertionResult {
            if (l.size() != model.size())
                return ::testing::AssertionFailure() << "size " << l.size() << " instead of " << model.size();
            for (size_t i = 0; i < model.size(); ++i) {
                const bool same = kind.objects ? l.get<RowExpr>(i) == person_row(size_t(*model[i]))
                                               : l.get<util::Optional<int64_t>>(i) == model[i];
                if (!same)
                    return ::testing::AssertionFailure() << "position " << i << " differs";
            }
            return ::testing::AssertionSuccess();
        };
        // About one value in five is null, but not for objects, where the helpers dereference the
        // optional to get a row. The rest lie between 0 and 9, few enough for duplicates to be
        // common and for find() to hit often.
        auto value = [&]() -> util::Optional<int64_t> {
            if (!kind.objects && random() % 5 == 0)
                return util::none;
            return int64_t(random() % persons);
        };
        // Here and in the three helpers below, the two branches pass different argument types: a
        // row for objects, an optional integer for values.
        auto add = [&](util::Optional<int64_t> v) {
            kind.objects ? l.add(person_row(size_t(*v))) : l.add(v);
        };
        auto insert = [&](size_t i, util::Optional<int64_t> v) {
            kind.objects ? l.insert(i, person_row(size_t(*v))) : l.insert(i, v);
        };
        auto set = [&](size_t i, util::Optional<int64_t> v) {
            kind.objects ? l.set(i, person_row(size_t(*v))) : l.set(i, v);
        };
        auto find = [&](util::Optional<int64_t> v) {
            return kind.objects ? l.find(person_row(size_t(*v))) : l.find(v);
        };

        // A transaction spans many steps; the default case of the switch commits it and opens the
        // next.
        m_ombix->begin_transaction();
        for (int step = 0; step < 1500; ++step) {
            const size_t size = model.size();
            // 0 adds, 1 inserts, 2 sets, 3 removes, 4 moves, 5 swaps, 6 and 7 search, 8
            // occasionally clears, and 9 and 10 commit. The ranges tested below depend on this
            // numbering.
            const size_t op = random() % 11;
            // Now and then a position one past the valid ones, which must fail.
            const bool bad = random() % 12 == 0;
            // Count of valid positions. With three elements, an insertion accepts 0 to 3, so the
            // limit is 4 and a bad draw asks for 4; the other operations accept 0 to 2, and a bad
            // draw asks for 3.
            const size_t limit = (op == 1) ? size + 1 : size;
            // The inner test keeps an empty list from causing a division by zero; 0 then stands in
            // for a position that does not exist.
            const size_t i = bad ? limit : (limit ? random() % limit : 0);
            // On an empty list operations 2 to 5 have no valid position and must fail even without
            // a bad draw, while adding and inserting at 0 still work. The flag may also be set for
            // operations that take no position; the range check in the next condition ignores it
            // there.
            const bool fails = bad || (op != 1 && op != 0 && op < 6 && size == 0);
            if (fails && op >= 1 && op <= 5) {
                // The second position of a move or swap, valid unless the list is empty. The bad
                // position goes in as the source of a move but as the second argument of a swap,
                // so the check is seen to cover more than the first argument.
                const size_t j = size ? random() % size : 0;
                EXPECT_THROW(
                    {
                        switch (op) {
                            case 1: insert(i, value()); break;
                            case 2: set(i, value()); break;
                            case 3: l.remove(i); break;
                            case 4: l.move(i, j); break;
                            default: l.swap(j, i); break;
                        }
                    },
                    List::OutOfBoundsIndexException)
                    << "op " << op << " seed " << seed;
                // Ends the test at the first mismatch, because list and model would stay apart
                // from then on and later failures would say nothing new.
                ASSERT_TRUE(equal()) << "op " << op << " seed " << seed;
                continue;
            }
            switch (op) {
                case 0: {
                    // Drawn once and kept: calling value() separately for the list and the model
                    // would give them different values.
                    const auto v = value();
                    add(v);
                    model.push_back(v);
                    break;
                }
                case 1: {
                    const auto v = value();
                    insert(i, v);
                    model.insert(model.begin() + i, v);
                    break;
                }
                case 2: {
                    const auto v = value();
                    set(i, v);
                    model[i] = v;
                    break;
                }
                case 3:
                    l.remove(i);
                    model.erase(model.begin() + i);
                    break;
                case 4: {
                    // `size` is not 0 here, as empty lists took the failing branch above. The
                    // target counts positions after the element is taken out: moving 1 to 3 in [a,
                    // b, c, d] gives [a, c, d, b], which the erase and insert on the model
                    // reproduce.
                    const size_t to = random() % size;
                    l.move(i, to);
                    const auto v = model[i];
                    model.erase(model.begin() + i);
                    model.insert(model.begin() + to, v);
                    break;
                }
                case 5: {
                    const size_t j = random() % size;
                    l.swap(i, j);
                    std::swap(model[i], model[j]);
                    break;
                }
                case 6:
                case 7: {
                    const auto v = value();
                    // std::find stops at the first match, so among duplicates the list must report
                    // the lowest position too. No match yields `size`, which is translated to npos
                    // below.
                    const size_t expected = size_t(std::find(model.begin(), model.end(), v) - model.begin());
                    ASSERT_EQ(find(v), expected == size ? List::npos : expected) << "seed " << seed;
                    break;
                }
                case 8:
                    // Clears on one in eight of these draws, thus about once in 88 steps, so the
                    // list has time to grow in between.
                    if (random() % 8 == 0) {
                        l.remove_all();
                        model.clear();
                    }
                    break;
                default:
                    // Commit now and then: the list reads the same afterwards.
                    m_ombix->commit_transaction();
                    // Runs between two transactions, so the comparison reads the list outside a
                    // write.
                    ASSERT_TRUE(equal()) << "seed " << seed;
                    m_ombix->begin_transaction();
            }
            ASSERT_TRUE(equal()) << "op " << op << " seed " << seed;
        }
        m_ombix->commit_transaction();
        // The persons are untouched by link removals (links here are weak).
        EXPECT_EQ(person()->size(), persons);
    }
}

// Each case is a call that must throw, with the text and the two numbers the exception must carry.
// Both kinds of list are covered, and a case must leave the sizes at five.
TEST_F(ListTest, PositionChecksReportTheRequestAndTheLargestValidPosition)
{
    List items = list("items");
    List ints = list("ints");
    write([&] {
        for (size_t i = 0; i < 5; ++i) {
            items.add(person_row(i));
            ints.add(int64_t(i));
        }
    });
    // The list of the second holder was not written, so position 0 is already out of range for
    // reading and removal, yet valid for insertion.
    List empty = list("items", 1);
    // `valid_count` is the number of positions that would have been accepted, one more than the
    // maximum in the text. With five elements, get(5) reports max 4 and a count of 5, while
    // insert(6) reports max 5 and a count of 6, since inserting at the size is allowed. A count of
    // 0 has no maximum and gets the "empty list" wording.
    struct Case {
        const char* what;
        std::function<void()> call;
        const char* message;
        size_t requested, valid_count;
    } cases[] = {
        {"insert past the end", [&] { items.insert(6, person_row(0)); }, "Requested index 6 greater than max 5", 6,
         6},
        {"get at the size", [&] { items.get<RowExpr>(5); }, "Requested index 5 greater than max 4", 5, 5},
        {"value get at the size", [&] { ints.get<int64_t>(5); }, "Requested index 5 greater than max 4", 5, 5},
        {"value insert past the end", [&] { ints.insert(6, int64_t(1)); }, "Requested index 6 greater than max 5", 6,
         6},
        {"set at the size", [&] { ints.set(5, int64_t(1)); }, "Requested index 5 greater than max 4", 5, 5},
        {"move target past the end", [&] { ints.move(0, 5); }, "Requested index 5 greater than max 4", 5, 5},
        {"swap past the end", [&] { items.swap(7, 0); }, "Requested index 7 greater than max 4", 7, 5},
        {"get of an empty list", [&] { empty.get<RowExpr>(0); }, "Requested index 0 in empty list", 0, 0},
        {"remove of an empty list", [&] { empty.remove(0); }, "Requested index 0 in empty list", 0, 0},
        {"insert into an empty list", [&] { empty.insert(1, person_row(0)); }, "Requested index 1 greater than max 0",
         1, 1},
    };
    // The closures run only from here on, so the modifying ones are refused for their position and
    // not for the lack of a transaction.
    m_ombix->begin_transaction();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Caught by hand because the fields of the exception are checked as well. An exception of
        // another type is not caught here and fails the test.
        try {
            c.call();
            ADD_FAILURE() << "no exception";
        }
        catch (const List::OutOfBoundsIndexException& e) {
            EXPECT_STREQ(e.what(), c.message);
            EXPECT_EQ(e.requested, c.requested);
            EXPECT_EQ(e.valid_count, c.valid_count);
        }
        // Checked after each case, so a refused call that still changed a size is tied to the case
        // named in the trace.
        EXPECT_EQ(items.size(), 5u);
        EXPECT_EQ(ints.size(), 5u);
    }
    // Insertion at the size appends.
    items.insert(5, person_row(9));
    EXPECT_EQ(items.get<RowExpr>(5), person_row(9));
    m_ombix->cancel_transaction();
}

// Walks through the states in which a call is refused: no transaction, wrong element, wrong
// thread, deleted holder, moved-from list. The parts build on each other, so their order matters:
// `items` and `ints` are unusable once holder 0 is deleted.
TEST_F(ListTest, StateAndArgumentChecksComeInOrderWithTheirTexts)
{
    List items = list("items");
    List ints = list("ints");
    // Held in a variable because `foreign` is built from the plain pointer and is used further
    // down.
    TableRef other = ObjectStore::table_for_object_type(m_ombix->read_group(), "Other");
    const RowExpr foreign(other.get(), 0);
    const char* outside = "Cannot modify managed objects outside of a write transaction.";
    const char* deleted = "Object has been deleted or invalidated";
    const char* mismatch = "Object of type (Other) does not match List type (Person)";

    // Outside a write transaction: the row checks come first.
    EXPECT_EQ(message_of<InvalidTransactionException>([&] { items.add(person_row(0)); }), outside);
    EXPECT_EQ(message_of<InvalidTransactionException>([&] { ints.add(int64_t(1)); }), outside);
    EXPECT_EQ(message_of<InvalidTransactionException>([&] { items.remove_all(); }), outside);
    EXPECT_EQ(message_of<InvalidTransactionException>([&] { ints.delete_all(); }), outside);
    // There is no transaction here either, so getting the message about the row shows that the row
    // is examined before the transaction.
    EXPECT_EQ(message_of<std::invalid_argument>([&] { items.add(RowExpr()); }), deleted);
    EXPECT_EQ(message_of<std::invalid_argument>([&] { items.insert(0, foreign); }), mismatch);
    // The list is empty, so position 3 is out of range too; the type of the row is reported ahead
    // of it.
    EXPECT_EQ(message_of<std::invalid_argument>([&] { items.set(3, foreign); }), mismatch);

    // Finding: a detached row is simply not there; a foreign one is refused.
    EXPECT_EQ(items.find(RowExpr()), List::npos);
    EXPECT_EQ(items.find(person_row(2)), List::npos);
    EXPECT_EQ(message_of<std::invalid_argument>([&] { items.find(foreign); }), mismatch);

    // Objects into a list of values and values into a list of objects are
    // refused before anything changes.
    m_ombix->begin_transaction();
    // The transaction is open now, which leaves the kind of the element as the reason for refusal.
    // The expected text is taken from the exception class instead of being written out.
    EXPECT_EQ(message_of<LogicError>([&] { ints.add(person_row(0)); }), LogicError(LogicError::type_mismatch).what());
    EXPECT_EQ(message_of<LogicError>([&] { ints.find(person_row(0)); }), LogicError(LogicError::type_mismatch).what());
    EXPECT_EQ(message_of<LogicError>([&] { items.add(int64_t(3)); }), LogicError(LogicError::type_mismatch).what());
    EXPECT_EQ(message_of<LogicError>([&] { ints.find(StringData("x")); }),
              LogicError(LogicError::type_mismatch).what());
    // A list of integers has no target type whose schema could be returned.
    EXPECT_THROW(ints.get_object_schema(), LogicError);
    // A value the column refuses leaves the list as it was.
    EXPECT_THROW(ints.add(util::Optional<int64_t>()), LogicError);
    // A default StringData is null, not an empty string, and this column does not accept null.
    EXPECT_THROW(list("strings").insert(0, StringData()), LogicError);
    // A binary of exactly max_binary_size bytes is already refused. The temporary string lives
    // until the end of the full expression, so the pointer stays valid throughout add().
    EXPECT_THROW(list("datas").add(BinaryData(std::string(Table::max_binary_size, 'x').data(), Table::max_binary_size)),
                 LogicError);
    EXPECT_EQ(ints.size(), 0u);
    EXPECT_EQ(list("strings").size(), 0u);
    EXPECT_EQ(list("datas").size(), 0u);
    // Asks the storage directly as well: a value refused only after its row had been inserted
    // would leave that row behind.
    EXPECT_EQ(holder()->get_subtable(holder()->get_column_index("ints"), 0)->size(), 0u);
    items.add(person_row(1));
    // A first callback is refused as a result set's is, the same way for
    // either kind of list.
    for (List* refused : {&items, &ints}) {
        EXPECT_EQ(message_of<InvalidTransactionException>(
                      [&] { refused->add_notification_callback([](auto&&, auto) {}); }),
                  "Cannot create asynchronous query while in a write transaction");
    }
    m_ombix->commit_transaction();

    // Another thread may not even ask whether the list is valid.
    std::thread([&] {
        // The thread is joined at once, so the lists are not used by two threads at the same time;
        // what is tested is the check of the calling thread.
        EXPECT_THROW(items.is_valid(), IncorrectThreadException);
        EXPECT_THROW(items.size(), IncorrectThreadException);
        EXPECT_THROW(ints.get<int64_t>(0), IncorrectThreadException);
    }).join();

    // Deleting the holder invalidates both lists for every operation.
    write([&] { holder()->move_last_over(0); });
    // move_last_over(0) puts the second holder into position 0. The lists belong to the deleted
    // row, not to the position, so they must become invalid instead of showing the other holder's
    // elements.
    EXPECT_FALSE(items.is_valid());
    EXPECT_FALSE(ints.is_valid());
    const char* invalidated = "Access to invalidated List object";
    EXPECT_EQ(message_of<List::InvalidatedException>([&] { items.size(); }), invalidated);
    EXPECT_EQ(message_of<List::InvalidatedException>([&] { ints.get<int64_t>(0); }), invalidated);
    EXPECT_EQ(message_of<List::InvalidatedException>([&] { items.find(person_row(1)); }), invalidated);
    EXPECT_EQ(message_of<List::InvalidatedException>([&] { ints.get_query(); }), invalidated);
    EXPECT_EQ(message_of<List::InvalidatedException>([&] { items.add_notification_callback([](auto&&, auto) {}); }),
              invalidated);
    // Opened so that the modifying calls cannot be refused for lack of a transaction.
    m_ombix->begin_transaction();
    EXPECT_EQ(message_of<List::InvalidatedException>([&] { ints.add(int64_t(1)); }), invalidated);
    EXPECT_EQ(message_of<List::InvalidatedException>([&] { items.remove_all(); }), invalidated);
    m_ombix->cancel_transaction();

    // A moved-from list is invalid too.
    List moved = list("ints", 0);
    // Position 0 exists again: it is the former second holder, so `taker` is a valid list.
    List taker = std::move(moved);
    EXPECT_FALSE(moved.is_valid());
    EXPECT_TRUE(taker.is_valid());
    // The element has the wrong kind and no transaction is open either, yet the invalid list is
    // what gets reported.
    EXPECT_EQ(message_of<List::InvalidatedException>([&] { moved.add(person_row(0)); }), invalidated);
}

// A plain value passed to find() on a list of objects is matched against column 0 of the persons,
// and the answer is a position in the list, not a person's row.
TEST_F(ListTest, FindingAValueInAListOfObjectsGivesItsPosition)
{
    List items = list("items");
    // Positions 0 to 3 then hold the values 70, 30, 30 and 50. Searching 30 must give the first of
    // its two positions, 1, and 50 must give position 3 although the person is row 5.
    write([&] {
        for (size_t row : {7, 3, 3, 5})
            items.add(person_row(row));
    });
    // Person rows hold ten times their index in column 0.
    const std::pair<int64_t, size_t> cases[] = {
        {70, 0}, {30, 1}, {50, 3}, {10, List::npos} /* a person outside the list */, {11, List::npos}};
    for (auto [value, position] : cases)
        EXPECT_EQ(items.find(value), position) << value;
    EXPECT_EQ(message_of<LogicError>([&] { items.find(StringData("x")); }),
              LogicError(LogicError::type_mismatch).what());
}

// Adds two values, inserts the second in front and sets the first position
// back to the first value: [a, a, b].
template <class T>
void exercise_values(List& l, const T& a, const T& b)
{
    SCOPED_TRACE(typeid(T).name());
    // The list has to be empty and `a` must differ from `b`; otherwise the sizes and positions
    // expected below do not hold.
    ASSERT_EQ(l.find(a), List::npos);
    // The list goes from [a, b] to [b, a, b], where a is found at 1 and b at 0. Setting position 0
    // to a then gives [a, a, b], where the first b is at 2.
    l.add(a);
    l.add(b);
    l.insert(0, b);
    ASSERT_EQ(l.size(), 3u);
    EXPECT_TRUE(l.get<T>(0) == b);
    EXPECT_TRUE(l.get<T>(1) == a);
    EXPECT_TRUE(l.get<T>(2) == b);
    EXPECT_EQ(l.find(a), 1u);
    EXPECT_EQ(l.find(b), 0u);
    l.set(0, a);
    EXPECT_EQ(l.find(b), 2u);
    EXPECT_TRUE(l.get<T>(0) == a);
}

// Runs the same sequence for each column type. The nullable columns get null as one of the two
// values, so null is written, read back and searched for like any other value; opt_strings also
// requires null and the empty string to be told apart.
TEST_F(ListTest, EveryValueTypeReadsWritesAndFinds)
{
    // The data starts with a zero byte and the lengths are passed explicitly. The two binaries
    // made from it share their first byte, so only a comparison that includes the length tells
    // them apart.
    const char bytes[] = "\0\1\2";
    write([&] {
        List ints = list("ints");
        // The second value does not fit into 32 bits, so a narrowing on the way in or out would
        // show.
        exercise_values<int64_t>(ints, -7, 1LL << 40);
        List opt_ints = list("opt_ints");
        exercise_values<util::Optional<int64_t>>(opt_ints, util::none, 3);
        List bools = list("bools");
        exercise_values<bool>(bools, true, false);
        List opt_bools = list("opt_bools");
        exercise_values<util::Optional<bool>>(opt_bools, false, util::none);
        List floats = list("floats");
        // Both fractions are exact in binary, so comparing with == is sound.
        exercise_values<float>(floats, 1.5f, -2.25f);
        List opt_floats = list("opt_floats");
        exercise_values<util::Optional<float>>(opt_floats, util::none, 0.5f);
        List doubles = list("doubles");
        exercise_values<double>(doubles, 1e300, -0.125);
        List opt_doubles = list("opt_doubles");
        exercise_values<util::Optional<double>>(opt_doubles, 2.5, util::none);
        List strings = list("strings");
        exercise_values<StringData>(strings, "", "text");
        List opt_strings = list("opt_strings");
        exercise_values<StringData>(opt_strings, StringData(), "");
        List datas = list("datas");
        exercise_values<BinaryData>(datas, BinaryData(bytes, 3), BinaryData(bytes, 1));
        List dates = list("dates");
        exercise_values<Timestamp>(dates, Timestamp(null{}), Timestamp(-5, 7));
    });
    // What was written is there after the commit, in the file.
    EXPECT_EQ(list("opt_ints").get<util::Optional<int64_t>>(2), util::Optional<int64_t>(3));
    // The lists were left as [a, a, b]: position 0 holds the null given as a, and position 2 the 3
    // given as b.
    EXPECT_FALSE(list("opt_ints").get<util::Optional<int64_t>>(0));
    EXPECT_EQ(list("strings").get<StringData>(2), "text");
    EXPECT_TRUE(list("dates").get<Timestamp>(0).is_null());
}

// Holder 0 gets two lists here, while those of holder 1 stay empty for comparison. Equality is
// about which cell a list belongs to, not about its contents.
TEST_F(ListTest, TypesSchemasQueriesAndEquality)
{
    List items = list("items");
    // The type is that of an element: the array flag of the property is gone, while Nullable, as
    // the next checks show, is kept.
    EXPECT_EQ(items.get_type(), PropertyType::Object);
    EXPECT_EQ(items.get_object_schema().name, "Person");
    EXPECT_EQ(list("ints").get_type(), PropertyType::Int);
    EXPECT_EQ(list("opt_doubles").get_type(), PropertyType::Double | PropertyType::Nullable);
    EXPECT_EQ(list("dates").get_type(), PropertyType::Date | PropertyType::Nullable);

    write([&] {
        for (size_t r : {3, 1, 4, 1, 5})
            items.add(person_row(r));
        List ints = list("ints");
        for (int64_t v : {30, 10, 40})
            ints.add(v);
    });
    // A query over the list sees the list's rows only (duplicates included).
    Query q = items.get_query();
    // Five and not four, because person 1 is in the list twice and is counted for each position.
    EXPECT_EQ(q.count(0), 5u);
    EXPECT_EQ(list("ints").get_query().count(0), 3u);
    // The list of the second holder has had no value yet; its query must still work and find
    // nothing.
    EXPECT_EQ(list("ints", 1).get_query().count(0), 0u);

    // Copies name the same list; lists of other cells or kinds never do.
    List copy = items;
    EXPECT_TRUE(copy == items);
    EXPECT_TRUE(list("items") == items);
    EXPECT_TRUE(list("ints") == list("ints"));
    EXPECT_FALSE(list("items", 1) == items);
    EXPECT_FALSE(list("ints") == items);
    EXPECT_FALSE(list("ints") == list("opt_ints"));
    // Assigning a list of values to a variable that held a list of objects must switch its kind as
    // well as its cell.
    copy = list("ints");
    EXPECT_TRUE(copy == list("ints"));
}

// Contrasts taking elements out, which leaves the persons alone, with delete_all(), which on a
// list of objects deletes the linked persons too. On a list of values delete_all() simply empties
// it.
TEST_F(ListTest, RemovalKeepsTargetsAndDeletionRemovesThem)
{
    List items = list("items");
    List ints = list("ints");
    write([&] {
        for (size_t r = 0; r < 4; ++r)
            items.add(person_row(r));
        ints.add(int64_t(1));
        ints.add(int64_t(2));
    });
    write([&] {
        items.remove(1);
        ints.remove(0);
    });
    EXPECT_EQ(items.size(), 3u);
    EXPECT_EQ(person()->size(), persons);
    // With the 1 removed, the 2 has moved up to position 0.
    EXPECT_EQ(ints.get<int64_t>(0), 2);
    write([&] { items.remove_all(); });
    EXPECT_EQ(items.size(), 0u);
    EXPECT_EQ(person()->size(), persons);

    write([&] {
        items.add(person_row(2));
        items.add(person_row(5));
        // Works on links added in the same transaction: persons 2 and 5 go along with them, so
        // eight of the ten rows remain.
        items.delete_all();
        ints.delete_all();
    });
    EXPECT_EQ(items.size(), 0u);
    EXPECT_EQ(ints.size(), 0u);
    EXPECT_EQ(person()->size(), persons - 2);
    // The persons with values 20 and 50 went.
    for (size_t r = 0; r < person()->size(); ++r) {
        // Searches by value, since deleting rows may change the indexes of the others.
        EXPECT_NE(person()->get_int(0, r), 20);
        EXPECT_NE(person()->get_int(0, r), 50);
    }
}

// Follows one callback from registration to release, then a second one on the same list. The
// writer thread has finished before each refresh, so the deliveries can be counted exactly.
TEST_F(ListConcurrent, CallbacksGetTheChangesOfAListWrittenOnAnotherThread)
{
    List ints = list("ints");
    // Declared before the token so that it is destroyed after it; the callback writes into it by
    // reference.
    std::vector<CollectionChangeSet> delivered;
    // Held by pointer so that the callback can be dropped in the middle of the test with reset().
    auto token = std::make_unique<CallbackToken>(ints.add_notification_callback(
        [&](const CollectionChangeSet& cs, std::exception_ptr) { delivered.push_back(cs); }));
    // The first refresh brings the initial call, whose change set is empty; later ones report what
    // changed since.
    m_ombix->refresh();
    ASSERT_EQ(delivered.size(), 1u);
    EXPECT_TRUE(delivered[0].empty());

    // Opens a handle of its own on the new thread, since handles are bound to their thread, and
    // gives `f` a list made from it. Joining before the refresh ensures that the commit is
    // complete when this thread looks for it.
    auto write_elsewhere = [&](std::function<void(List&)> f) {
        std::thread([&] {
            SharedOmbix other = Ombix::get_shared_ombix(config());
            other->begin_transaction();
            List l = list("ints", 0, other);
            f(l);
            other->commit_transaction();
        }).join();
        m_ombix->refresh();
    };
    write_elsewhere([](List& l) {
        l.add(int64_t(1));
        l.add(int64_t(2));
    });
    ASSERT_EQ(delivered.size(), 2u);
    // Both additions were made in one commit and arrive in one call.
    EXPECT_EQ(delivered[1].insertions.count(0), 2u);

    // Once every token is gone, a new callback gets a fresh notifier, with its
    // own first delivery, and then the changes after it.
    token.reset();
    write_elsewhere([](List& l) { l.add(int64_t(3)); });
    // Still two: the third value was written after the only token was gone.
    EXPECT_EQ(delivered.size(), 2u);
    std::vector<CollectionChangeSet> again;
    CallbackToken token2 = ints.add_notification_callback(
        [&](const CollectionChangeSet& cs, std::exception_ptr) { again.push_back(cs); });
    m_ombix->refresh();
    ASSERT_EQ(again.size(), 1u);
    write_elsewhere([](List& l) { l.remove(0); });
    ASSERT_EQ(again.size(), 2u);
    EXPECT_EQ(again[1].deletions.count(0), 1u);
    EXPECT_TRUE(again[1].deletions.contains(0));
    // The removal went to the new callback alone.
    EXPECT_EQ(delivered.size(), 2u);
}

// A default set of a listed object's value (sync writing an object two
// devices created) is a change of that object as a plain set is.
TEST_F(ListTest, ADefaultSetOfAListedObjectIsReportedAsItsModification)
{
    List items = list("items");
    m_ombix->begin_transaction();
    // Person 2, which the writes below change, is at position 1 of the list. That is why the
    // expected modification is [1, 2) and not its row index.
    for (size_t row : {4, 2, 7})
        items.add(RowExpr(person().get(), row));
    m_ombix->commit_transaction();
    std::vector<CollectionChangeSet> delivered;
    CallbackToken token = items.add_notification_callback(
        [&](const CollectionChangeSet& cs, std::exception_ptr) { delivered.push_back(cs); });
    m_ombix->refresh();
    ASSERT_EQ(delivered.size(), 1u);

    // The final `true` makes each of these a default set. One writes the integer column and the
    // other the string column, as each has its own setter.
    const std::function<void(Table&)> writes[] = {
        [](Table& p) { p.set_int(0, 2, 5, true); },
        [](Table& p) { p.set_string(1, 2, "default", true); },
    };
    for (const auto& write : writes) {
        // Emptied for each write, so the count of one below refers to that write alone.
        delivered.clear();
        std::thread([&] {
            SharedOmbix other = Ombix::get_shared_ombix(config());
            other->begin_transaction();
            write(*person(other.get()));
            other->commit_transaction();
        }).join();
        m_ombix->refresh();
        ASSERT_EQ(delivered.size(), 1u);
        EXPECT_EQ(test::show(delivered[0].modifications), "{ [1, 2) }");
    }
}

// A sorted or distinct result set of a list of values made while the list
// was still empty (its values have no node yet) orders the values added later.
TEST_F(ListTest, OrderingsMadeOfAnEmptyListOfValuesHoldOnceItFills)
{
    List ints = list("ints");
    // For a list of values the key path "self" names the element itself; the flag selects
    // ascending order.
    Results ascending = ints.sort({{"self", true}});
    Results descending = ints.sort({{"self", false}});
    DescriptorOrdering distinct;
    // Distinct over column 0, the column in which the list's subtable keeps its values. The list
    // has no values at this point.
    distinct.append_distinct(
        CommonDescriptor(*holder()->get_subtable(holder()->get_column_index("ints"), 0), {{0}}));
    Results once = ints.as_results().apply_ordering(std::move(distinct));
    // Records the size the result set has inside the callback, so the test can tell whether the
    // results are already up to date when it is called.
    std::vector<size_t> deliveries;
    CallbackToken token = ascending.add_notification_callback(
        [&](const CollectionChangeSet&, std::exception_ptr) { deliveries.push_back(ascending.size()); });
    m_ombix->refresh();
    EXPECT_EQ(ascending.size(), 0u);
    write([&] {
        for (int64_t v : {30, 10, 40, 10})
            ints.add(v);
    });
    m_ombix->refresh();
    auto values_of = [](Results& r) {
        std::vector<int64_t> values;
        for (size_t i = 0; i < r.size(); ++i)
            values.push_back(r.get<int64_t>(i));
        return values;
    };
    // Filled with 30, 10, 40, 10: both sorted sets keep the duplicate, while the distinct one
    // drops the second 10 and keeps list order.
    EXPECT_EQ(values_of(ascending), (std::vector<int64_t>{10, 10, 30, 40}));
    EXPECT_EQ(values_of(descending), (std::vector<int64_t>{40, 30, 10, 10}));
    EXPECT_EQ(values_of(once), (std::vector<int64_t>{30, 10, 40}));
    ASSERT_FALSE(deliveries.empty());
    // Looks at the last delivery only. Earlier ones may have seen the empty list, and their number
    // is not what is tested.
    EXPECT_EQ(deliveries.back(), 4u);
}

// All parts use the same contents: `items` links persons 3, 1, 4, 1, 5 with values 30, 10, 40, 10,
// 50, and `ints` holds 30, 10, 40. A step that changes them must restore them, since the
// aggregates further down rely on these numbers.
TEST_F(ListTest, ResultSetsAndAggregatesFollowTheList)
{
    List items = list("items");
    List ints = list("ints");
    write([&] {
        for (size_t r : {3, 1, 4, 1, 5})
            items.add(person_row(r));
        for (int64_t v : {30, 10, 40})
            ints.add(v);
        List dates = list("dates");
        dates.add(Timestamp(1, 0));
    });
    auto rows_of = [](Results r) {
        std::vector<size_t> rows;
        for (size_t i = 0; i < r.size(); ++i)
            rows.push_back(r.get<RowExpr>(i).get_index());
        return rows;
    };
    auto values_of = [](Results r) {
        std::vector<int64_t> values;
        for (size_t i = 0; i < r.size(); ++i)
            values.push_back(r.get<int64_t>(i));
        return values;
    };
    EXPECT_EQ(rows_of(items.as_results()), (std::vector<size_t>{3, 1, 4, 1, 5}));
    EXPECT_EQ(values_of(ints.as_results()), (std::vector<int64_t>{30, 10, 40}));
    // Positions in the result set of a list of objects are asked by object;
    // asking by value is refused rather than fatal.
    EXPECT_EQ(items.as_results().index_of(person_row(4)), 2u);
    EXPECT_EQ(ints.as_results().index_of(int64_t(40)), 2u);
    EXPECT_THROW(items.as_results().index_of(int64_t(40)), std::logic_error);

    // Filters keep list order; sorts follow their key paths.
    EXPECT_EQ(rows_of(items.filter(Query(*person()).greater(0, 15))), (std::vector<size_t>{3, 4, 5}));
    // A query for a list of values must be built on that list's own subtable, whereas one for a
    // list of objects is built on the Person table.
    TableRef values = holder()->get_subtable(holder()->get_column_index("ints"), 0);
    EXPECT_EQ(values_of(ints.filter(Query(*values).less(0, 35))), (std::vector<int64_t>{30, 10}));
    // Descending by value; person 1 is linked twice and appears twice.
    EXPECT_EQ(rows_of(items.sort({{"value", false}})), (std::vector<size_t>{5, 4, 3, 1, 1}));
    EXPECT_EQ(values_of(ints.sort({{"self", true}})), (std::vector<int64_t>{10, 30, 40}));
    EXPECT_EQ(message_of<std::invalid_argument>([&] { items.sort({{"nope", true}}); }),
              "Cannot sort on key path 'nope': property 'Person.nope' does not exist.");

    // A snapshot keeps the elements the list had.
    Results frozen = items.snapshot();
    // Only the links go, not the persons, so the snapshot can still lead to its five rows.
    write([&] { items.remove_all(); });
    EXPECT_EQ(rows_of(std::move(frozen)), (std::vector<size_t>{3, 1, 4, 1, 5}));
    // Refills the list in the same order for the aggregates below.
    write([&] {
        for (size_t r : {3, 1, 4, 1, 5})
            items.add(person_row(r));
    });

    // Aggregates shown as "none", "int 5" or "date 1.0".
    auto show = [](util::Optional<Mixed> m) -> std::string {
        // An empty optional means that there was nothing to aggregate, which differs from a result
        // of 0.
        if (!m)
            return "none";
        if (m->get_type() == type_Int)
            return "int " + std::to_string(m->get_int());
        if (m->get_type() == type_Timestamp)
            return "date " + std::to_string(m->get_timestamp().get_seconds()) + "." +
                   std::to_string(m->get_timestamp().get_nanoseconds());
        // Makes an unexpected type show up as a plain mismatch instead of being read with the
        // wrong getter.
        return "type " + std::to_string(int(m->get_type()));
    };
    // sum() is wrapped in an optional so that all closures share one signature. The duplicate
    // counts twice: 30 + 10 + 40 + 10 + 50 is 140. Without elements a sum is 0, but a maximum has
    // no value.
    struct Case {
        const char* what;
        std::function<util::Optional<Mixed>()> aggregate;
        const char* expected;
    } cases[] = {
        {"max of objects", [&] { return items.max(0); }, "int 50"},
        {"min of objects", [&] { return items.min(0); }, "int 10"},
        {"sum of objects", [&] { return util::Optional<Mixed>(items.sum(0)); }, "int 140"},
        {"max of values", [&] { return ints.max(); }, "int 40"},
        {"sum of values", [&] { return util::Optional<Mixed>(ints.sum()); }, "int 80"},
        {"max of no values", [&] { return list("ints", 1).max(); }, "none"},
        {"sum of no values", [&] { return util::Optional<Mixed>(list("ints", 1).sum()); }, "int 0"},
        {"max of dates", [&] { return list("dates").max(); }, "date 1.0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(show(c.aggregate()), c.expected);
    }
    // 140 over five elements, again with person 1 counted twice.
    EXPECT_EQ(items.average(0), util::Optional<double>(28.0));
    EXPECT_EQ(ints.average(), util::Optional<double>(80.0 / 3));
    EXPECT_EQ(list("ints", 1).average(), util::none);

    // The type alone decides, not the contents: the list of strings is empty and its maximum is
    // still refused. Lists of values are named by element type in the text, lists of objects by
    // property.
    struct Refusal {
        std::function<void()> call;
        const char* message;
    } refusals[] = {
        {[&] { list("dates").sum(); }, "Cannot sum 'date' array: operation not supported"},
        {[&] { list("dates").average(); }, "Cannot average 'date' array: operation not supported"},
        {[&] { list("strings").max(); }, "Cannot max 'string' array: operation not supported"},
        {[&] { items.min(1); }, "Cannot min property 'name': operation not supported for 'string' properties"},
    };
    for (const Refusal& r : refusals)
        EXPECT_EQ(message_of<Results::UnsupportedColumnTypeException>(r.call), r.message);

    // Deleting the holder leaves nothing to make result sets of.
    write([&] { holder()->move_last_over(0); });
    EXPECT_THROW(items.as_results(), List::InvalidatedException);
    EXPECT_THROW(ints.sum(), List::InvalidatedException);
    EXPECT_THROW(items.filter(Query(*person())), List::InvalidatedException);
}

// Applies `cs` to `old_rows`: deletions out, insertions in (with the values
// now at those positions), modified positions read anew. The result must be
// `new_rows`, and unmodified kept elements must not have changed.
template <class V>
::testing::AssertionResult explains(const CollectionChangeSet& cs, const std::vector<V>& old_rows,
                                    const std::vector<V>& new_rows)
{
    // Deletions use positions in the old rows, so they are applied first, against `old_rows`
    // itself, and need no adjusting for one another.
    std::vector<V> rows;
    for (size_t i = 0; i < old_rows.size(); ++i)
        if (!cs.deletions.contains(i))
            rows.push_back(old_rows[i]);
    // Insertions use positions in the new rows and are applied in rising order, so each lands in
    // its final place. From [a, b, c] to [a, x, c] with deletion 1 and insertion 1, the rows go
    // from [a, c] to [a, x, c].
    for (uint64_t j : cs.insertions.indexes()) {
        // Turns a position that does not fit into a failure message; using it would read or insert
        // outside the vectors.
        if (j > rows.size() || j >= new_rows.size())
            return ::testing::AssertionFailure() << "insertion " << j << " out of range";
        rows.insert(rows.begin() + j, new_rows[j]);
    }
    if (rows.size() != new_rows.size())
        return ::testing::AssertionFailure() << "size " << rows.size() << " instead of " << new_rows.size();
    // These are also positions in the new rows, so they can be applied only after the insertions.
    for (uint64_t j : cs.new_modifications.indexes()) {
        if (j >= rows.size())
            return ::testing::AssertionFailure() << "modification " << j << " out of range";
        rows[j] = new_rows[j];
    }
    // The two sets describe the same elements by old and by new position, so they must be equal in
    // number.
    if (cs.modifications.count(0) != cs.new_modifications.count(0))
        return ::testing::AssertionFailure() << "old and new modifications differ in count";
    // What still differs now was changed without being mentioned in the change set.
    for (size_t j = 0; j < rows.size(); ++j)
        if (!(rows[j] == new_rows[j]))
            return ::testing::AssertionFailure() << "position " << j << " differs unreported";
    return ::testing::AssertionSuccess();
}

// One step of a writer elsewhere: a few random inserts, removals, moves,
// swaps, sets and appends through `edit`. Elements are person rows for a list
// of objects, optional integers otherwise.
template <class Edit>
void random_list_step(std::mt19937_64& random, bool objects, Edit& edit)
{
    // Starts at 0, 1 or 2 and counts down through 0, which makes one to three operations.
    for (int op = int(random() % 3); op >= 0; --op) {
        // Read again for each operation, because the previous one may have changed it.
        const size_t size = edit.size();
        // About one in four values is null, but not for objects, where the edit helpers
        // dereference the optional to get a row.
        const util::Optional<int64_t> v =
            !objects && random() % 4 == 0 ? util::Optional<int64_t>() : int64_t(random() % persons);
        // An insertion may go to the end, so its position ranges up to the size itself; `b` and
        // `c` name existing elements.
        const size_t a = random() % (size + 1);
        const size_t b = size ? random() % size : 0;
        const size_t c = size ? random() % size : 0;
        switch (random() % 6) {
            case 0: edit.insert(a, v); break;
            // On an empty list this and the next three cases do nothing, so a whole step may leave
            // the list unchanged.
            case 1: if (size) edit.remove(b); break;
            case 2: if (size) edit.move(b, c); break;
            case 3: if (size) edit.swap(b, c); break;
            case 4: if (size) edit.set(b, v); break;
            default: edit.add(v);
        }
    }
}

// Edits through the list accessor.
struct ListEdit {
    // The list and the Person table must come from the same handle, that of the writing thread.
    // Within this struct the name `persons` hides the constant.
    List& list;
    Table* persons;
    bool objects;
    size_t size() { return list.size(); }
    void insert(size_t i, util::Optional<int64_t> v)
    {
        objects ? list.insert(i, RowExpr(persons, size_t(*v))) : list.insert(i, v);
    }
    void add(util::Optional<int64_t> v) { objects ? list.add(RowExpr(persons, size_t(*v))) : list.add(v); }
    void set(size_t i, util::Optional<int64_t> v)
    {
        objects ? list.set(i, RowExpr(persons, size_t(*v))) : list.set(i, v);
    }
    void remove(size_t i) { list.remove(i); }
    void move(size_t from, size_t to) { list.move(from, to); }
    void swap(size_t a, size_t b) { list.swap(a, b); }
};

// Edits through the storage layer: a link list, or the subtable of values.
struct CoreEdit {
    // One of the two is set and the other null: `links` for a list of objects, `values` for a list
    // of integers. Every method chooses its branch by whether `links` is set.
    LinkViewRef links;
    TableRef values;
    size_t size() { return links ? links->size() : values->size(); }
    void insert(size_t i, util::Optional<int64_t> v)
    {
        if (links)
            return links->insert(i, size_t(*v));
        // Values have no insertion in one call here: an empty row is made at the position and then
        // filled, with null if `v` is empty.
        values->insert_empty_row(i);
        values->set_optional_int(0, i, v);
    }
    void add(util::Optional<int64_t> v) { insert(size(), v); }
    void set(size_t i, util::Optional<int64_t> v)
    {
        links ? links->set(i, size_t(*v)) : values->set_optional_int(0, i, v);
    }
    void remove(size_t i) { links ? links->remove(i) : values->erase_row(i, false); }
    void move(size_t from, size_t to) { links ? links->move(from, to) : values->move_row(from, to); }
    void swap(size_t a, size_t b) { links ? links->swap(a, b) : values->swap_rows(a, b); }
};

// Watches list `property` of holder 0 while `steps` steps are written
// elsewhere: `start(step)` has one step written, ending with holder 0's
// "step" set to `step`, and returns what waits for the writer. Each delivered
// change set must turn the rows read before the step into the rows read after.
void ListTest::expect_changes_explained(const char* property, int64_t steps, uint64_t seed,
                                        const std::function<std::function<void()>(int64_t)>& start)
{
    SCOPED_TRACE(property);
    // Decides how rows are read, so any property other than "items" is taken as a list of optional
    // integers.
    const bool objects = std::string(property) == "items";
    List watched = list(property);
    std::vector<CollectionChangeSet> delivered;
    CallbackToken token = watched.add_notification_callback(
        [&](const CollectionChangeSet& cs, std::exception_ptr) { delivered.push_back(cs); });
    // Brings the initial delivery, which is not part of any step; the loop clears it before the
    // first one.
    m_ombix->refresh();
    // Objects are represented by row index. That is enough because the writers change lists and
    // the step number but leave the persons alone.
    auto rows = [&] {
        std::vector<util::Optional<int64_t>> r;
        for (size_t i = 0; i < watched.size(); ++i) {
            if (objects)
                r.push_back(int64_t(watched.get<RowExpr>(i).get_index()));
            else
                r.push_back(watched.get<util::Optional<int64_t>>(i));
        }
        return r;
    };
    TableRef h = holder();
    const size_t step_col = h->get_column_index("step");
    auto loop = util::EventLoop::current();
    for (int64_t step = 1; step <= steps; ++step) {
        // Must be read before the writer is started. Together with the rows read at the end it
        // brackets exactly one commit.
        const auto old_rows = rows();
        delivered.clear();
        std::function<void()> finish = start(step);
        // Runs the event loop, in which this handle takes up the foreign commit and calls the
        // callback. The writer sets "step" in the same transaction as its edits, so once the
        // number is visible the edits are too. Gives up after 20 seconds.
        const bool seen = loop->run_until([&] { return h->get_int(step_col, 0) == step; }, 20s);
        // Called before the assertion, which would leave the function, so a forked child is waited
        // for even when its step was not seen.
        finish();
        ASSERT_TRUE(seen) << "step " << step;
        // One commit may cause one call at most, or none if the step changed nothing. In that case
        // an empty change set must explain the rows, which means they have to be equal.
        ASSERT_LE(delivered.size(), 1u);
        const CollectionChangeSet cs = delivered.empty() ? CollectionChangeSet() : delivered.back();
        ASSERT_TRUE(explains(cs, old_rows, rows())) << "step " << step << " seed " << seed;
    }
    // The next property starts from step 1 again.
    write([&] { h->set_int(step_col, 0, 0); });
}

// One writer thread per property makes the steps in turn with the test's thread. `turn` says which
// step may be written, so the writer cannot run ahead and merge two steps into one delivery.
TEST_F(ListConcurrent, RandomWritesOfAnotherThreadAreExplainedByTheDeliveredChanges)
{
    const uint64_t seed = test::test_seed();
    for (const char* property : {"items", "opt_ints"}) {
        const bool objects = std::string(property) == "items";
        std::mutex mutex;
        std::condition_variable cv;
        int64_t turn = 0; // the step the writer may make; -1 ends it
        // The configuration is copied into the closure when the thread is created, on the test's
        // thread.
        std::thread writer([&, c = config()] {
            std::mt19937_64 random(seed);
            // Opened on the writer's own thread and used there for all steps.
            SharedOmbix other = Ombix::get_shared_ombix(c);
            for (int64_t step = 1;; ++step) {
                {
                    std::unique_lock<std::mutex> lock(mutex);
                    // The condition covers a turn set before the wait began as well as wakeups
                    // without cause. The lock is released before the transaction starts, so
                    // set_turn() is not held up by a write.
                    cv.wait(lock, [&] { return turn == step || turn < 0; });
                    if (turn < 0)
                        return;
                }
                other->begin_transaction();
                List l = list(property, 0, other);
                ListEdit edit{l, person(other.get()).get(), objects};
                random_list_step(random, objects, edit);
                // Part of the same transaction as the edits; the waiting side relies on that.
                holder(other.get())->set_int(holder(other.get())->get_column_index("step"), 0, step);
                other->commit_transaction();
            }
        });
        auto set_turn = [&](int64_t step) {
            {
                std::lock_guard<std::mutex> lock(mutex);
                turn = step;
            }
            cv.notify_all();
        };
        expect_changes_explained(property, 120, seed, [&](int64_t step) {
            set_turn(step);
            // Nothing to wait for after a single step, as the thread lives on until the end of the
            // property.
            return [] {};
        });
        // Reached even after a failed assertion in the call above, which returns from that
        // function only. The writer must be ended and joined here, since destroying a joinable
        // std::thread terminates the program.
        set_turn(-1);
        writer.join();
    }
}

// The same check with a new process for each step. The child writes through the storage layer and
// has to signal its commit itself, while the parent waits in its event loop.
TEST_F(ListTest, RandomWritesOfAnotherProcessAreExplainedByTheDeliveredChanges)
{
    const uint64_t seed = test::test_seed();
    for (const char* property : {"items", "opt_ints"}) {
        const bool objects = std::string(property) == "items";
        const std::string path = m_path;
        expect_changes_explained(property, 25, seed, [&](int64_t step) {
            const pid_t child = test::fork_child([&] {
                // A new process cannot carry on the generator of the previous step, so the step
                // number is added to the seed; otherwise all steps would draw the same numbers.
                std::mt19937_64 random(seed + uint64_t(step));
                // The child opens the file with a history and session of its own and does not use
                // the handle of its parent.
                auto history = make_in_ombix_history(path);
                SharedGroup sg(*history);
                Group& g = sg.begin_write();
                // The storage layer knows the object type Holder by its table name, which has a
                // prefix.
                TableRef h = g.get_table_by_name("class_Holder");
                const size_t col = h->get_column_index(property);
                // Sets the member that fits the kind of list and leaves the other null, as
                // CoreEdit expects.
                CoreEdit edit{objects ? h->get_linklist(col, 0) : LinkViewRef(),
                              objects ? TableRef() : h->get_subtable(col, 0)};
                random_list_step(random, objects, edit);
                h->set_int(h->get_column_index("step"), 0, step);
                sg.commit();
                // A bare session does not signal its commits: do what a
                // handle's coordinator does after one.
                const int fd = _impl::ExternalCommitHelper::open_pipe(path).fd;
                // Qualified because the fixture has a write() of its own, which would be found
                // first.
                const bool signalled = ::write(fd, "", 1) == 1;
                ::close(fd);
                // A signal that could not be sent becomes exit code 3, so the parent reports it as
                // a failed child and not merely as a step it did not see.
                return signalled ? 0 : 3;
            });
            // Waits for the child of this step and requires exit code 0. The process id is
            // captured by value, because the closure is called after the one that made it has
            // returned.
            return std::function<void()>([child] { EXPECT_EQ(test::wait_child(child), 0); });
        });
    }
}

} // namespace

} // namespace test_list
