// The result-set accessor on one thread: its modes, reads, aggregates, sort
// key paths, filters, snapshots and refusals, with their exact messages.

#include "object-store/src/results.hpp"

#include "core/group/in_ombix_history.hpp"
#include "core/table/link_view.hpp"
#include "object-store/src/list.hpp"
#include "object-store/src/query_text.hpp"
#include "test/support/results_test_util.hpp"
#include "test/support/test_seed.hpp"

#include <algorithm>
#include <functional>
#include <optional>
#include <random>
#include <sstream>
#include <thread>
#include <typeinfo>

using namespace ombix;

namespace {

// Fixture for the tests below. The rows go in by id, so row i is person i until a write removes
// one; from then on a test has to find persons by id. The helpers build a new result set at each
// call, so a test that follows one over time must keep it in a variable. Many expected lists rest
// on the ages and links set here, so changing them means working those lists out again.
class ResultsTest : public test::ResultsFixture {
protected:
    // Five persons, ids 0..4, aged 30, 10, 50, 20, 40; person i's friend is
    // person i + 1 (mod 5); person 0's friends list holds ids 3, 1, 4.
    void SetUp() override
    {
        ResultsFixture::SetUp();
        // The rows, links and list are made in one write that is committed here, so each test
        // starts outside a transaction, on data that cancelling its own write brings back.
        m_ombix->begin_transaction();
        add_persons({30, 10, 50, 20, 40});
        TableRef p = person();
        // The links are set only after the five rows exist, because they form a ring: person 4
        // points back to row (4 + 1) % 5 = 0, and each person is the friend of exactly one other.
        for (size_t i = 0; i < 5; ++i)
            p->set_link(col("friend"), i, (i + 1) % 5);
        LinkViewRef friends = p->get_linklist(col("friends"), 0);
        // Inserting at the current size appends, so the list keeps the order 3, 1, 4. That is
        // neither table order (1, 3, 4) nor order by descending age (4, 3, 1), so list order can
        // be told from both in the expectations.
        for (size_t id : {3, 1, 4})
            friends->insert(friends->size(), id);
        m_ombix->commit_transaction();
    }

    Results all()
    {
        return Results(m_ombix, *person());
    }
    Results where(const std::string& predicate)
    {
        return filtered(all(), predicate);
    }
    // Takes the result set by value, so evaluating it here leaves the caller's own in its mode.
    // Sorting the ids lets a test compare which rows are left after removals, where move_last_over
    // puts the last row in the place of a removed one.
    std::vector<int64_t> sorted_ids(Results r)
    {
        std::vector<int64_t> out = ids(r);
        std::sort(out.begin(), out.end());
        return out;
    }
    Results friends()
    {
        return Results(m_ombix, person()->get_linklist(col("friends"), 0));
    }
    // The message of what `f` throws, "no error" when it returns.
    template <class F>
    static std::string error_of(F&& f)
    {
        // Only exceptions derived from std::exception become text; others pass through to the
        // test. A failed EXPECT inside `f` throws nothing: it is recorded by itself and the result
        // is still "no error".
        try {
            f();
        }
        catch (const std::exception& e) {
            return e.what();
        }
        return "no error";
    }
};

using Mode = Results::Mode;

TEST_F(ResultsTest, DefaultConstructedIsEmptyAndRefusesWrites)
{
    Results r;
    EXPECT_EQ(r.size(), 0u);
    EXPECT_FALSE(r.first());
    EXPECT_EQ(r.index_of(int64_t(5)), Results::npos);
    EXPECT_EQ(r.get_type(), PropertyType::Object);
    EXPECT_EQ(r.get_object_type().size(), 0u);
    EXPECT_TRUE(r.is_valid());
    EXPECT_FALSE(r.max(0));
    EXPECT_EQ(error_of([&] { r.validate_write(); }), "Must be in a write transaction");
    // Written out instead of through error_of because the fields of the exception are checked as
    // well as its text. FAIL() records a failure and returns from the test without throwing, so
    // the handler below cannot swallow it.
    try {
        r.get(0);
        FAIL();
    }
    catch (const Results::OutOfBoundsIndexException& e) {
        EXPECT_EQ(e.requested_index, 0u);
        EXPECT_EQ(e.row_count, 0u);
        // Not "greater than max 18446744073709551615".
        EXPECT_STREQ(e.what(), "Requested index 0 in empty Results");
    }
    r.clear(); // nothing to delete, nothing checked
    EXPECT_EQ(r.sort({{"age", true}}).size(), 0u);
}

TEST_F(ResultsTest, ADetachedListReadsAsEmpty)
{
    // The sort is given as a descriptor here because the first result set is built over a list
    // that was never attached, yet still has to carry an ordering.
    const SortDescriptor by_age(*person(), {{col("age")}});
    Results never_attached(m_ombix, LinkView::new_detached(), util::none, by_age);
    m_ombix->begin_transaction();
    // These two are made while the list exists and lose it when row 0 is removed further down,
    // while `never_attached` had no rows to begin with. The three must behave alike: size 0, no
    // first row, no maximum, and the error text of an empty result set for get(0).
    Results plain = friends();
    Results sorted = friends().sort({{"age", true}});
    person()->move_last_over(0); // the list's row goes
    for (Results* r : {&never_attached, &plain, &sorted}) {
        EXPECT_EQ(r->size(), 0u);
        EXPECT_FALSE(r->first());
        EXPECT_EQ(error_of([&] { r->get(0); }), "Requested index 0 in empty Results");
        EXPECT_FALSE(r->max(col("age")));
    }
    m_ombix->cancel_transaction();
}

TEST_F(ResultsTest, EveryModeListsItsRows)
{
    Query adults = Query(*person()).greater_equal(col("age"), int64_t(30));
    // Each case builds its result set inside the loop, under its own trace. With ages 30, 10, 50,
    // 20, 40 the query for 30 and over lists 0, 2, 4, and the sort by descending age lists 2 (50),
    // 4 (40), 0 (30), 3 (20), 1 (10).
    struct Case {
        const char* name;
        std::function<Results()> make;
        Mode mode;
        std::vector<int64_t> ids;
    } cases[] = {
        {"table", [&] { return all(); }, Mode::Table, {0, 1, 2, 3, 4}},
        {"query", [&] { return Results(m_ombix, adults); }, Mode::Query, {0, 2, 4}},
        {"link list", [&] { return friends(); }, Mode::LinkView, {3, 1, 4}},
        {"link list and query",
         [&] {
             // The query starts from the list instead of the table, so it keeps list order: of 3
             // (aged 20), 1 (10) and 4 (40) it drops only person 1, which leaves 3, 4.
             Query q = Query(*person(), person()->get_linklist(col("friends"), 0)).greater(col("age"), int64_t(15));
             return Results(m_ombix, person()->get_linklist(col("friends"), 0), q);
         },
         Mode::Query,
         {3, 4}},
        {"table view", [&] { return Results(m_ombix, TableView(adults)); }, Mode::TableView, {0, 2, 4}},
        {"sorted query", [&] { return all().sort({{"age", false}}); }, Mode::Query, {2, 4, 0, 3, 1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Results r = c.make();
        // The mode is compared before a row is read, because reading rows turns a query into a
        // table view.
        EXPECT_EQ(r.get_mode(), c.mode);
        EXPECT_EQ(r.get_object_type(), "Person");
        EXPECT_EQ(r.get_type(), PropertyType::Object);
        EXPECT_EQ(ids(r), c.ids);
        // Reading a row by position and asking for the position of that row must be inverse to
        // each other in every mode, also where position and row index differ, as in the link list.
        for (size_t i = 0; i < c.ids.size(); ++i)
            EXPECT_EQ(r.index_of(r.get(i)), i);
        EXPECT_EQ(r.first()->get_table()->get_int(col("id"), r.first()->get_index()), c.ids[0]);
        // One past the end is the smallest index that must be refused. With three rows the text is
        // "Requested index 3 greater than max 2".
        EXPECT_EQ(error_of([&] { r.get(c.ids.size()); }),
                  "Requested index " + std::to_string(c.ids.size()) + " greater than max " +
                      std::to_string(c.ids.size() - 1));
        // A copy lists the same rows.
        Results copy = r;
        EXPECT_EQ(ids(copy), c.ids);
    }
}

// Follows the mode as a sign of when the rows are evaluated: a size that can be had by counting
// leaves the mode alone, while reading a row, counting under a distinct or computing an aggregate
// moves to TableView.
TEST_F(ResultsTest, QueriesAndSortedListsEvaluateOnlyWhenRowsAreRead)
{
    Results q = where("age >= 20");
    EXPECT_EQ(q.size(), 4u);
    EXPECT_EQ(q.get_mode(), Mode::Query); // counted without a view
    q.get(0);
    EXPECT_EQ(q.get_mode(), Mode::TableView);

    // A distinct count needs the view.
    DescriptorOrdering distinct;
    // The key is the pair of friend and age. No two persons share such a pair, so the distinct
    // drops nothing and the count stays 5; what matters is that it had to build the view to know
    // that.
    distinct.append_distinct(CommonDescriptor(*person(), {{col("friend"), col("age")}}));
    Results d = all().apply_ordering(std::move(distinct));
    EXPECT_EQ(d.size(), 5u);
    EXPECT_EQ(d.get_mode(), Mode::TableView);

    Results plain = friends();
    EXPECT_EQ(ids(plain), (std::vector<int64_t>{3, 1, 4}));
    EXPECT_EQ(plain.get_mode(), Mode::LinkView);

    Results sorted = friends().sort({{"age", true}});
    // Sorting a list neither evaluates it nor changes how many rows it has, so the mode stays
    // LinkView through size() and changes only when ids() reads the rows in age order: 1 (10), 3
    // (20), 4 (40).
    EXPECT_EQ(sorted.get_mode(), Mode::LinkView);
    EXPECT_EQ(sorted.size(), 3u);
    EXPECT_EQ(sorted.get_mode(), Mode::LinkView);
    EXPECT_EQ(ids(sorted), (std::vector<int64_t>{1, 3, 4}));
    EXPECT_EQ(sorted.get_mode(), Mode::TableView);

    // Aggregates always leave link-list mode.
    Results unsorted = friends();
    EXPECT_EQ(unsorted.max(col("age"))->get_int(), 40);
    EXPECT_EQ(unsorted.get_mode(), Mode::TableView);
}

// Live views read again and again, with nothing changed between two reads or
// after every kind of change (a value set, a link set through which a filter
// reads, rows added, removed or cleared, inside a write, committed or
// cancelled, by this handle or by another one and then refreshed), list what
// the same query evaluated afresh lists.
TEST_F(ResultsTest, LiveViewsReadAgainAgreeWithAFreshQueryAfterEveryKindOfChange)
{
    // The steps are drawn at random from this seed. The trace prints it with each failure, so that
    // a failing sequence can be run again.
    const uint64_t seed = test::test_seed();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937_64 rng(seed);
    const char* const predicates[] = {"age >= 25", "friend.age > 20", "TRUEPREDICATE"};
    // Entry i belongs to predicate i. The first and third orders end in the id, which settles
    // ties; the second sorts by name alone, so persons with equal names must come out of the held
    // view in the same order as out of a new one.
    const std::vector<std::pair<std::string, bool>> orders[] = {{{"age", true}, {"id", true}},
                                                                {{"name", false}},
                                                                {{"friend.age", false}, {"id", false}}};
    auto fresh = [&](size_t i) { return where(predicates[i]).sort(orders[i]); };
    std::vector<Results> live;
    for (size_t i = 0; i < 3; ++i)
        live.push_back(fresh(i));
    int64_t next_id = 5;
    // Compares each held view with the same query built anew on the same handle. The ids are read
    // twice because the second read finds nothing changed since the first and must still agree. An
    // ASSERT that fails returns from this lambda only, not from the test.
    auto check = [&](const char* when) {
        SCOPED_TRACE(when);
        for (size_t i = 0; i < live.size(); ++i) {
            SCOPED_TRACE(predicates[i]);
            const std::vector<int64_t> expected = ids(fresh(i));
            ASSERT_EQ(ids(live[i]), expected);
            ASSERT_EQ(ids(live[i]), expected);
            ASSERT_EQ(live[i].size(), expected.size());
        }
    };
    // One change of the persons of `ombix`.
    auto change = [&](Ombix& ombix) {
        TableRef p = person(&ombix);
        const size_t n = p->size();
        // An empty table leaves only the insertion to choose, since the other cases draw a row
        // with rng() % n, which would divide by zero. The age has two of the six cases, as both a
        // filter and a sort key depend on it.
        switch (n == 0 ? 0 : rng() % 6) {
            case 0:
                // Ids count up from 5 and are not used again after a removal or a cancelled write,
                // so an id names one person throughout the run.
                add_persons({int64_t(rng() % 60)}, next_id++, &ombix);
                break;
            case 1:
            case 2:
                p->set_int(col("age"), rng() % n, int64_t(rng() % 60));
                break;
            case 3:
                p->set_link(col("friend"), rng() % n, rng() % n);
                break;
            case 4:
                p->move_last_over(rng() % n);
                break;
            case 5:
                if (rng() % 4 == 0)
                    p->clear();
                else
                    p->set_string(col("name"), rng() % n, "q" + std::to_string(rng() % 100));
                break;
        }
    };
    check("at the start");
    for (int step = 0; step < 150; ++step) {
        switch (rng() % 3) {
            case 0: {
                m_ombix->begin_transaction();
                change(*m_ombix);
                check("inside a write");
                // This second change is not followed by a check, so the views meet the end of the
                // transaction with a change they have not read yet, whether it is committed or
                // cancelled.
                change(*m_ombix);
                if (rng() % 2) {
                    m_ombix->commit_transaction();
                    check("after a commit");
                }
                else {
                    m_ombix->cancel_transaction();
                    check("after a cancelled write");
                }
                break;
            }
            case 1:
                write_elsewhere([&](Ombix& other) { change(other); });
                // The held views and the new ones are both read through m_ombix, so they must
                // agree on the data it has now, and again after the refresh has moved it on.
                check("before the refresh");
                m_ombix->refresh();
                check("after the refresh");
                break;
            case 2:
                // Deliveries of the views' notifiers hand new views over.
                m_ombix->refresh();
                check("after a delivery");
                break;
        }
    }
}

// Live views whose rows come from elsewhere: a person's list of friends,
// sorted and filtered, and the persons whose friend is a given one, each
// also copied and moved, read again and again while rows move, lists and
// links change and a list's owner or the linked person goes, inside a write
// (committed or cancelled), by another handle and then refreshed, and from
// inside a callback's delivery; each must list what the rows say now.
TEST_F(ResultsTest, ViewsOfListsAndLinkingRowsReadAgainFollowEveryChange)
{
    const uint64_t seed = test::test_seed();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937_64 rng(seed);
    auto pick = [&](size_t n) { return size_t(rng() % n); };
    // Rows move when others are removed, so persons are followed by id and their row is searched
    // for at each use. Table::npos means that the person is gone.
    auto row_of = [&](int64_t id) {
        TableRef p = person();
        for (size_t row = 0; row < p->size(); ++row)
            if (p->get_int(col("id"), row) == id)
                return row;
        return Table::npos;
    };
    auto id_of = [&](size_t row) { return person()->get_int(col("id"), row); };
    // The same order as a sort by age, then id. Both ids must belong to existing persons, since
    // their rows are read without a check; the callers pass only ids just read from a list.
    auto age_then_id = [&](int64_t a, int64_t b) {
        const int64_t x = person()->get_int(col("age"), row_of(a)), y = person()->get_int(col("age"), row_of(b));
        return x != y ? x < y : a < b;
    };
    // What the rows say now.
    auto list_ids = [&](int64_t owner) {
        // The expected values are worked out from the rows directly, without a Results, so that
        // they do not share its caching. An owner that no longer exists gives an empty list.
        std::vector<int64_t> out;
        const size_t row = row_of(owner);
        if (row == Table::npos)
            return out;
        LinkViewRef list = person()->get_linklist(col("friends"), row);
        for (size_t i = 0; i < list->size(); ++i)
            out.push_back(id_of(list->get(i)));
        return out;
    };
    auto sorted_list = [&](int64_t owner) {
        std::vector<int64_t> out = list_ids(owner);
        // The random changes can put the same person into a list twice. Both entries compare equal
        // and have the same id, so their order among themselves cannot show in the result.
        std::stable_sort(out.begin(), out.end(), age_then_id);
        return out;
    };
    auto filtered_list = [&](int64_t owner) {
        std::vector<int64_t> out;
        for (int64_t id : list_ids(owner))
            if (person()->get_int(col("age"), row_of(id)) >= 25)
                out.push_back(id);
        return out;
    };
    auto friends_of = [&](int64_t target) {
        std::vector<int64_t> out;
        const size_t row = row_of(target);
        TableRef p = person();
        // The search does not start when the target is gone. change() passes Table::npos to leave
        // a person without a friend, and comparing such links with the npos of a missing target
        // could count those persons as linking to it.
        for (size_t r = 0; row != Table::npos && r < p->size(); ++r)
            if (p->get_link(col("friend"), r) == row)
                out.push_back(id_of(r));
        std::sort(out.begin(), out.end());
        return out;
    };

    // Person 0's list is viewed sorted and filtered, person 1's sorted;
    // person 2's and 3's friends are viewed by id.
    struct Viewed {
        const char* what;
        // Called again at each check. It captures the id of a person and not a row number, so it
        // stays right while rows move.
        std::function<std::vector<int64_t>()> expected;
        Results results;
    };
    std::vector<Viewed> viewed;
    // The owner's row is looked up only now, when the list is made. From here on the List has to
    // follow its owner through the changes by itself, which is what the checks compare with
    // row_of().
    auto list_of = [&](int64_t owner) { return List(m_ombix, *person(), col("friends"), row_of(owner)); };
    auto linking = [&](int64_t target) {
        return Results(m_ombix, person()->get_backlink_view(row_of(target), *person(), col("friend")))
            .sort({{"id", true}});
    };
    viewed.push_back({"sorted list", [&] { return sorted_list(0); }, list_of(0).sort({{"age", true}, {"id", true}})});
    viewed.push_back(
        {"filtered list", [&] { return filtered_list(0); }, list_of(0).filter(where("age >= 25").get_query())});
    viewed.push_back(
        {"other sorted list", [&] { return sorted_list(1); }, list_of(1).sort({{"age", true}, {"id", true}})});
    viewed.push_back({"linking", [&] { return friends_of(2); }, linking(2)});
    viewed.push_back({"other linking", [&] { return friends_of(3); }, linking(3)});
    // Read once, then copied and moved: the copies read on their own.
    for (size_t i = 0, n = viewed.size(); i < n; ++i) {
        // Reading first means that the copies are taken from an evaluated result set. `n` is fixed
        // at 5 before the vector grows, so only the five original entries are copied and the loop
        // ends with 15. The entries are reached by index because push_back may move them.
        ids(viewed[i].results);
        viewed.push_back({"copy", viewed[i].expected, viewed[i].results});
        Results moved_from = viewed[i].results;
        ids(moved_from);
        viewed.push_back({"moved", viewed[i].expected, std::move(moved_from)});
    }
    // Some with callbacks, whose deliveries hand new views over.
    std::vector<CallbackToken> tokens;
    // The callbacks below call `check` by reference before it has a body: it is assigned further
    // down. This flag stays false until a refresh in the main loop sets it, so a delivery can
    // never call the empty function.
    bool check_in_callback = false;
    std::function<void(const char*)> check;
    // Takes entries 0, 2, 4 up to 14, so originals, copies and moved ones occur both with and
    // without a callback. The tokens are kept for the whole test, because a callback is removed
    // once its token goes.
    for (size_t i = 0; i < viewed.size(); i += 2)
        tokens.push_back(viewed[i].results.add_notification_callback(
            [&](const CollectionChangeSet&, std::exception_ptr e) {
                EXPECT_FALSE(e);
                if (check_in_callback)
                    check("in a callback");
            }));
    check = [&](const char* when) {
        SCOPED_TRACE(when);
        for (Viewed& v : viewed) {
            SCOPED_TRACE(v.what);
            const std::vector<int64_t> expected = v.expected();
            ASSERT_EQ(ids(v.results), expected);
            ASSERT_EQ(ids(v.results), expected);
            ASSERT_EQ(v.results.size(), expected.size());
        }
    };

    int64_t next_id = 5;
    auto change = [&](Ombix& ombix) {
        TableRef p = person(&ombix);
        const size_t n = p->size();
        auto any_row = [&] { return pick(n); };
        // Unlike the test before, this one never has to deal with an empty table: it starts with
        // five persons and removes one only while there are more than three, so pick(n) has at
        // least 3 to draw from.
        switch (pick(9)) {
            case 0: {
                add_persons({int64_t(pick(60))}, next_id++, &ombix);
                // `n` is the size from before the insertion and so the row of the new person.
                // Drawing from n + 1 rows lets the new person be its own friend.
                p->set_link(col("friend"), n, pick(n + 1));
                break;
            }
            case 1:
            case 2:
                p->set_int(col("age"), any_row(), int64_t(pick(60)));
                break;
            case 3:
                // With a chance of one in n + 1 the link is cleared instead of set. Otherwise a
                // second draw chooses the target, which may be the same friend as before.
                p->set_link(col("friend"), any_row(), pick(n + 1) == n ? Table::npos : pick(n));
                break;
            case 4:
            case 5: {
                // Two times in three the list of row 0 or 1 is changed, where the owners of the
                // viewed lists are at the start; otherwise it is the list of a random row. A list
                // that is not viewed must leave the views as they are.
                const size_t owner = pick(3) == 0 ? any_row() : size_t(pick(2));
                if (owner >= n)
                    break;
                LinkViewRef list = p->get_linklist(col("friends"), owner);
                const size_t size = list->size();
                // An empty list can only take an insertion, since the other cases draw a position
                // with pick(size). For the insertion size + 1 positions are open, the last of
                // which appends.
                switch (size == 0 ? 0 : pick(5)) {
                    case 0:
                        list->insert(pick(size + 1), any_row());
                        break;
                    case 1:
                        list->remove(pick(size));
                        break;
                    case 2:
                        list->set(pick(size), any_row());
                        break;
                    case 3:
                        list->move(pick(size), pick(size));
                        break;
                    default:
                        if (pick(4) == 0)
                            list->clear();
                        else
                            list->swap(pick(size), pick(size));
                }
                break;
            }
            default: {
                // Rarely the list's owner or the linked person, mostly others.
                const size_t row = any_row();
                // Ids 0 to 3 are the owners of the viewed lists and the targets of the viewed
                // links. Once one of them is gone for good its views stay empty and test little,
                // so seven of eight draws that hit one are skipped.
                if (p->get_int(col("id"), row) < 4 && pick(8) != 0)
                    break;
                if (n > 3) {
                    // The two removals move rows differently: move_last_over puts the last row
                    // into the gap, while remove shifts the later rows down by one. The views have
                    // to follow both.
                    if (pick(2))
                        p->move_last_over(row);
                    else
                        p->remove(row);
                }
            }
        }
    };

    check("at the start");
    for (int step = 0; step < 200; ++step) {
        switch (pick(4)) {
            case 0: {
                m_ombix->begin_transaction();
                change(*m_ombix);
                check("inside a write");
                change(*m_ombix);
                if (pick(2)) {
                    m_ombix->commit_transaction();
                    check("after a commit");
                }
                else {
                    m_ombix->cancel_transaction();
                    check("after a cancelled write");
                }
                break;
            }
            case 1:
            case 2:
                write_elsewhere([&](Ombix& other) {
                    // One to three changes come in at once, so a refresh may have to bring the
                    // views over several row moves together.
                    for (size_t n = 1 + pick(3); n > 0; --n)
                        change(other);
                });
                check("before the refresh");
                // Set for this refresh only. In about half of them the callbacks read the views in
                // the middle of the delivery, when some may have their new rows and others not
                // yet; in the other half the first read comes after it.
                check_in_callback = pick(2) == 0;
                m_ombix->refresh();
                check_in_callback = false;
                check("after the refresh");
                break;
            case 3:
                m_ombix->refresh();
                check("after a delivery");
                break;
        }
        // A failed ASSERT in `check` leaves only the lambda. Without this test the remaining steps
        // would repeat the same failure many times.
        if (::testing::Test::HasFatalFailure())
            return;
    }
}

TEST_F(ResultsTest, RowPositionsAndTheirRefusals)
{
    TableRef dogs = table("Dog");
    m_ombix->begin_transaction();
    // A Dog row has to exist before a row accessor of the wrong table can be made for the refusal
    // below.
    dogs->insert_empty_row(0);
    m_ombix->commit_transaction();

    for (Results r : {all(), where("age > 15"), friends(), friends().sort({{"age", true}})}) {
        SCOPED_TRACE(int(r.get_mode()));
        // A default-made RowExpr belongs to no row. The text is compared letter by letter, so the
        // spelling of the message is part of what is checked.
        EXPECT_EQ(error_of([&] { r.index_of(RowExpr()); }), "Atempting to access an invalid object");
        try {
            r.index_of(RowExpr(dogs.get(), 0));
            FAIL();
        }
        catch (const Results::IncorrectTableException& e) {
            EXPECT_STREQ(e.what(), "Attempting to get the index of a Row of the wrong type");
            EXPECT_EQ(e.expected_type, "Person");
            EXPECT_EQ(e.actual_type, "Dog");
        }
    }
    // Person 1 (age 10) is not among the persons older than 15.
    EXPECT_EQ(where("age > 15").index_of(RowExpr(person().get(), 1)), Results::npos);
    // The filter keeps persons 0, 2, 3 and 4, so row 2 stands at position 1: index_of gives the
    // position within the results, not the row in the table.
    EXPECT_EQ(where("age > 15").index_of(RowExpr(person().get(), 2)), 1u);
    // Person 0 is in no friends list.
    EXPECT_EQ(friends().index_of(RowExpr(person().get(), 0)), Results::npos);
    // A list of objects holds no values to find: an error, not the end of the process.
    EXPECT_EQ(error_of([&] { friends().index_of(int64_t(3)); }),
              "A list of objects has no values to find; find its objects by row instead");
    // Column 0 is "id".
    EXPECT_EQ(all().index_of(int64_t(3)), 3u);
    // Looked up by value in the id column: among the ids 0, 2, 3, 4 the value 4 is at position 3.
    // In the unfiltered table above, id and position are the same.
    EXPECT_EQ(where("age > 15").index_of(int64_t(4)), 3u);

    // A value of another type than column 0's, or a row past the table, is an
    // error in every mode that reads the table, not a crash or a position.
    const std::string invalid_object = "Atempting to access an invalid object";
    for (Results r : {all(), where("age > 15")}) {
        SCOPED_TRACE(int(r.get_mode()));
        EXPECT_EQ(error_of([&] { r.index_of(StringData("3")); }), LogicError::message(LogicError::type_mismatch));
        EXPECT_EQ(error_of([&] { r.index_of(3.0); }), LogicError::message(LogicError::type_mismatch));
        EXPECT_EQ(error_of([&] { r.index_of(util::Optional<float>(3)); }),
                  LogicError::message(LogicError::type_mismatch));
        // The rows are 0 to 4, so 5 is the first index past the table. The accessor itself can be
        // made; it is index_of that has to refuse it.
        EXPECT_EQ(error_of([&] { r.index_of(RowExpr(person().get(), 5)); }), invalid_object);
    }
    EXPECT_EQ(error_of([&] { friends().index_of(RowExpr(person().get(), 5)); }), invalid_object);
}

// Reads of every element type from lists of values, and the defaults a
// snapshot gives for a row deleted since.
template <class T>
void check_reads(const SharedOmbix& ombix, Table& values, const std::vector<T>& expected, T none)
{
    // `expected` must hold three values or more, and the first two must differ, or
    // index_of(expected[1]) would find position 0. `none` is what a read gives for an entry whose
    // row is gone. The trace names the type, since the failures of all instances point at the same
    // lines.
    SCOPED_TRACE(typeid(T).name());
    Results r(ombix, values);
    ASSERT_EQ(r.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i)
        EXPECT_TRUE(r.get<T>(i) == expected[i]) << i;
    EXPECT_TRUE(*r.first<T>() == expected[0]);
    EXPECT_EQ(r.index_of(expected[1]), 1u);
    EXPECT_THROW(r.get<T>(expected.size()), Results::OutOfBoundsIndexException);

    Results snapshot = r.snapshot();
    // The helper commits a write of its own, so it must be called outside a transaction. It also
    // leaves `values` one entry shorter, so each list can be passed in only once.
    ombix->begin_transaction();
    values.remove(1);
    ombix->commit_transaction();
    EXPECT_EQ(r.size(), expected.size() - 1);
    // The live result set now has two entries and the snapshot still three. Its entry 1 reads as
    // the default, and its entry 2 must still give the third value although that row has moved up
    // to row 1.
    ASSERT_EQ(snapshot.size(), expected.size());
    EXPECT_TRUE(snapshot.get<T>(0) == expected[0]);
    EXPECT_TRUE(snapshot.get<T>(1) == none);
    EXPECT_TRUE(snapshot.get<T>(2) == expected[2]);
}

TEST_F(ResultsTest, TypedReadsOfListsOfValues)
{
    TableRef v = table("Values");
    m_ombix->begin_transaction();
    v->insert_empty_row(0);
    // Gives the list of values kept in column `name` of the single row, with three empty entries
    // ready to be set.
    auto list = [&](const char* name) {
        TableRef sub = v->get_subtable(v->get_column_index(name), 0);
        sub->insert_empty_row(0, 3);
        return sub;
    };
    // The binary values are the first one, two and three bytes of this array: "a", "ab" and "abc".
    // It has to outlive the checks below, which build their expected values from it again.
    const char bytes[] = "abc";
    TableRef bools = list("bools"), ints = list("ints"), floats = list("floats"), doubles = list("doubles"),
             strings = list("strings"), datas = list("datas"), dates = list("dates"), obools = list("obools"),
             oints = list("oints"), ofloats = list("ofloats"), odoubles = list("odoubles");
    for (size_t i = 0; i < 3; ++i) {
        bools->set_bool(0, i, i != 1);
        ints->set_int(0, i, int64_t(i) * 10 + 1);
        floats->set_float(0, i, float(i) + 0.5f);
        doubles->set_double(0, i, double(i) + 0.25);
        strings->set_string(0, i, std::string(i + 1, 's'));
        datas->set_binary(0, i, BinaryData(bytes, i + 1));
        dates->set_timestamp(0, i, Timestamp(int64_t(i) + 100, 0));
        // Entry 1 of the nullable lists is left as it was inserted, which is null. For these types
        // index_of in check_reads therefore searches for a null and must find it at position 1.
        if (i != 1) {
            obools->set_bool(0, i, true);
            oints->set_int(0, i, int64_t(i));
            ofloats->set_float(0, i, float(i));
            odoubles->set_double(0, i, double(i));
        }
    }
    m_ombix->commit_transaction();

    EXPECT_EQ(Results(m_ombix, *ints).get_type(), PropertyType::Int);
    EXPECT_EQ(Results(m_ombix, *odoubles).get_type(), PropertyType::Double | PropertyType::Nullable);
    EXPECT_EQ(Results(m_ombix, *ints).get_object_type().size(), 0u);

    check_reads<bool>(m_ombix, *bools, {true, false, true}, false);
    check_reads<int64_t>(m_ombix, *ints, {1, 11, 21}, 0);
    check_reads<float>(m_ombix, *floats, {0.5f, 1.5f, 2.5f}, 0.0f);
    check_reads<double>(m_ombix, *doubles, {0.25, 1.25, 2.25}, 0.0);
    check_reads<StringData>(m_ombix, *strings, {"s", "ss", "sss"}, StringData());
    check_reads<BinaryData>(m_ombix, *datas, {BinaryData(bytes, 1), BinaryData(bytes, 2), BinaryData(bytes, 3)},
                            BinaryData());
    check_reads<Timestamp>(m_ombix, *dates, {Timestamp(100, 0), Timestamp(101, 0), Timestamp(102, 0)},
                           Timestamp());
    check_reads<util::Optional<bool>>(m_ombix, *obools, {true, util::none, true}, util::none);
    check_reads<util::Optional<int64_t>>(m_ombix, *oints, {0, util::none, 2}, util::none);
    check_reads<util::Optional<float>>(m_ombix, *ofloats, {0.0f, util::none, 2.0f}, util::none);
    check_reads<util::Optional<double>>(m_ombix, *odoubles, {0.0, util::none, 2.0}, util::none);
}

TEST_F(ResultsTest, SnapshotOfObjectsKeepsDeletedRowsAsDetachedEntries)
{
    Results live = where("age >= 20");
    Results frozen = live.snapshot();
    Results table_snapshot = all().snapshot();
    EXPECT_EQ(frozen.get_update_policy(), Results::UpdatePolicy::Snapshot);
    EXPECT_EQ(table_snapshot.get_mode(), Mode::TableView);
    EXPECT_EQ(live.get_update_policy(), Results::UpdatePolicy::Live);

    m_ombix->begin_transaction();
    // Afterwards the rows hold the ids 0, 1, 4, 3, and the person added next goes to the end as id
    // 5. The live query thus lists 0, 4, 3, 5, while the snapshot keeps its old order, shows the
    // missing person as -1 and finds id 4 at its new row.
    person()->move_last_over(2); // id 2 goes, id 4 takes its row
    add_persons({60}, 5);
    m_ombix->commit_transaction();

    EXPECT_EQ(ids(live), (std::vector<int64_t>{0, 4, 3, 5}));
    EXPECT_EQ(ids(frozen), (std::vector<int64_t>{0, -1, 3, 4}));
    EXPECT_EQ(ids(table_snapshot), (std::vector<int64_t>{0, 1, -1, 3, 4}));
    EXPECT_FALSE(frozen.get(1).is_attached());
    EXPECT_EQ(frozen.get<int64_t>(1), 0);
    EXPECT_EQ(error_of([&] { frozen.add_notification_callback([](const CollectionChangeSet&, std::exception_ptr) {}); }),
              "Cannot create asynchronous query for snapshotted Results.");

    // Deleting through a snapshot removes the rows and keeps its size.
    m_ombix->begin_transaction();
    // Deletes persons 0, 3 and 4, which the snapshot still lists. Person 1 was too young for the
    // query and person 5 came after the snapshot, so those two remain.
    frozen.clear();
    EXPECT_EQ(ids(frozen), (std::vector<int64_t>{-1, -1, -1, -1}));
    EXPECT_EQ(sorted_ids(all()), (std::vector<int64_t>{1, 5}));
    // A live result set empties itself.
    live.clear();
    EXPECT_EQ(live.size(), 0u);
    m_ombix->cancel_transaction();
    // Cancelling brings back the four rows of the live query. In the snapshot only persons 0, 3
    // and 4 return: the removal of person 2 was committed earlier, so entry 1 stays detached.
    EXPECT_EQ(live.size(), 4u);
    // Cancelled, the deletion through the snapshot is undone in it too.
    EXPECT_EQ(ids(frozen), (std::vector<int64_t>{0, -1, 3, 4}));
}

// A snapshot, of a table, a query or a list, lists the rows a cancelled write
// deleted again at their places, whether it was read during the write or not.
TEST_F(ResultsTest, SnapshotsListTheRowsOfACancelledWriteAgain)
{
    struct Case {
        const char* what;
        std::function<void()> write;
    };
    const std::vector<Case> cases = {
        {"one row", [&] { person()->move_last_over(1); }},
        {"several rows, one moved by another's removal",
         [&] {
             // The rows go from 0 1 2 3 4 to 4 1 2 3, then to 4 1 2, then to 2 1. Person 4 is
             // first moved into row 0 and then removed from there, so undoing this has to trace it
             // back through row 0 to row 4.
             person()->move_last_over(0);
             person()->move_last_over(3);
             person()->move_last_over(0);
         }},
        {"every row", [&] { person()->clear(); }},
        {"a removal, then a new row", [&] {
             // Person 4 moves into row 2 and the new person takes row 4. After the cancel, row 4
             // must be person 4 again in the snapshots, not the person who had the row in the
             // meantime.
             person()->move_last_over(2);
             add_persons({70}, 5);
         }},
    };
    for (const Case& c : cases) {
        for (bool read_during : {false, true}) {
            SCOPED_TRACE(std::string(c.what) + (read_during ? ", read during the write" : ""));
            Results table_snapshot = all().snapshot();
            Results query_snapshot = filtered(all(), "age >= 20").sort({{"age", false}}).snapshot();
            Results list_snapshot = friends().snapshot();
            const std::vector<std::vector<int64_t>> before = {ids(table_snapshot), ids(query_snapshot),
                                                              ids(list_snapshot)};
            m_ombix->begin_transaction();
            c.write();
            // The snapshots have to recover in both runs. Reading during the write makes the table
            // snapshot notice the missing rows, which show as -1; without this read it meets the
            // removal and its undoing together.
            if (read_during)
                EXPECT_NE(ids(table_snapshot), before[0]);
            m_ombix->cancel_transaction();
            EXPECT_EQ(ids(table_snapshot), before[0]);
            EXPECT_EQ(ids(query_snapshot), before[1]);
            EXPECT_EQ(ids(list_snapshot), before[2]);
            EXPECT_TRUE(table_snapshot.get(1).is_attached());
        }
    }
}

TEST_F(ResultsTest, ClearDeletesTheRowsOfEveryMode)
{
    struct Case {
        const char* name;
        std::function<Results()> make;
        std::vector<int64_t> left;
    } cases[] = {
        {"table", [&] { return all(); }, {}},
        {"query", [&] { return where("age < 25"); }, {0, 2, 4}},
        {"link list", [&] { return friends(); }, {0, 2}},
        {"sorted", [&] { return all().sort({{"age", true}}).filter(where("age > 35").get_query()); }, {0, 1, 3}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Results r = c.make();
        // Refused before anything is deleted: the same result set is cleared inside a write just
        // below, and the rows left are compared with the full set less its own.
        EXPECT_EQ(error_of([&] { r.clear(); }), "Must be in a write transaction");
        m_ombix->begin_transaction();
        r.clear();
        EXPECT_EQ(r.size(), 0u);
        // The rows left are those outside the result set. The query for ages under 25 deletes
        // persons 1 and 3, the list deletes 3, 1 and 4, and the sorted set, filtered to ages over
        // 35, deletes 2 and 4.
        EXPECT_EQ(sorted_ids(all()), c.left);
        m_ombix->cancel_transaction();
    }
}

TEST_F(ResultsTest, InvalidatedWhenTheTableGoes)
{
    m_ombix->begin_transaction();
    Results dogs(m_ombix, *table("Dog"));
    Results counters = Results(m_ombix, *table("Counter")).filter(Query(*table("Counter")));
    counters.size();
    // Dog is linked from Person: only Counter can be removed.
    m_ombix->read_group().remove_table(table("Counter")->get_index_in_group());
    EXPECT_FALSE(counters.is_valid());
    EXPECT_TRUE(dogs.is_valid());
    // After its table is gone is_valid() answers false without an error, but each of these calls
    // must throw the same message, whether it reads rows, computes or only derives a new result
    // set.
    for (auto read : std::vector<std::function<void()>>{[&] { counters.size(); }, [&] { counters.get(0); },
                                                        [&] { counters.max(0); }, [&] { counters.snapshot(); },
                                                        [&] { counters.sort({{"step", true}}); }}) {
        EXPECT_EQ(error_of(read), "Access to invalidated Results objects");
    }
    m_ombix->cancel_transaction();
}

// Puts the type in front of the value so that a comparison covers both: the sum of an int column
// must be "int 150" and its average "double 30". A missing value becomes "none", and a date shows
// its whole seconds only.
std::string show(const util::Optional<Mixed>& value)
{
    if (!value)
        return "none";
    std::ostringstream out;
    switch (value->get_type()) {
        case type_Int:
            out << "int " << value->get_int();
            break;
        case type_Float:
            out << "float " << value->get_float();
            break;
        case type_Double:
            out << "double " << value->get_double();
            break;
        case type_Timestamp:
            out << "date " << value->get_timestamp().get_seconds();
            break;
        default:
            out << "type " << int(value->get_type());
    }
    return out.str();
}

TEST_F(ResultsTest, AggregatesAndTheirRefusals)
{
    enum Op { Max, Min, Sum, Avg };
    struct Case {
        const char* results; // "table", "query" (age >= 20), "list" (ids 3, 1, 4), "none" (age > 100)
        Op op;
        const char* column;
        const char* expected; // the value, or the error's message
    } cases[] = {
        {"table", Max, "age", "int 50"},
        {"table", Min, "age", "int 10"},
        {"table", Sum, "age", "int 150"},
        {"table", Avg, "age", "double 30"},
        {"query", Max, "age", "int 50"},
        {"query", Min, "age", "int 20"},
        {"query", Sum, "age", "int 140"},
        {"query", Avg, "age", "double 35"},
        {"list", Max, "age", "int 40"},
        {"list", Min, "age", "int 10"},
        {"list", Sum, "age", "int 70"},
        // Nulls are left out: scores 0, 1 and 2 of ids 0, 2 and 4.
        {"table", Max, "score", "double 2"},
        {"table", Min, "score", "double 0"},
        {"table", Sum, "score", "double 3"},
        {"table", Avg, "score", "double 1"},
        {"list", Avg, "score", "double 2"},
        // A float column keeps its type in extremes and sums to a double.
        {"table", Max, "weight", "float 4"},
        {"table", Sum, "weight", "double 10"},
        {"query", Avg, "weight", "double 2.25"},
        {"table", Max, "born", "date 4"},
        {"query", Min, "born", "date 0"},
        // No rows.
        {"none", Max, "age", "none"},
        {"none", Avg, "age", "none"},
        {"none", Sum, "age", "int 0"},
        {"none", Sum, "weight", "double 0"},
        {"none", Max, "born", "none"},
        // Refusals.
        {"table", Sum, "born", "Cannot sum property 'born': operation not supported for 'date' properties"},
        {"query", Avg, "born", "Cannot average property 'born': operation not supported for 'date' properties"},
        {"table", Max, "name", "Cannot max property 'name': operation not supported for 'string' properties"},
        {"list", Min, "friend", "Cannot min property 'friend': operation not supported for 'object' properties"},
        {"none", Max, "friends", "Cannot max property 'friends': operation not supported for 'array' properties"},
        {"table", Avg, "photo", "Cannot average property 'photo': operation not supported for 'data' properties"},
        {"table", Max, "", "Requested index 11 greater than max 10"},
        {"list", Sum, "", "Requested index 11 greater than max 10"},
    };
    // The query holds ages 30, 50, 20 and 40, so its sum is 140 and its average 35. Of the listed
    // persons 3, 1 and 4 only the last has a score, so that average is 2 / 1 = 2. Over no rows a
    // sum is zero in its own type, while extremes and averages are missing.
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.results) + " " + std::to_string(int(c.op)) + " " + c.column);
        Results r = std::string(c.results) == "table"   ? all()
                    : std::string(c.results) == "query" ? where("age >= 20")
                    : std::string(c.results) == "list"  ? friends()
                                                        : where("age > 100");
        // An empty column name stands for the index one past the last column. Person has 11
        // columns, 0 to 10, so this asks for column 11 and gets the message about max 10.
        const size_t column = *c.column ? col(c.column) : person()->get_column_count();
        std::string got;
        try {
            switch (c.op) {
                case Max:
                    got = show(r.max(column));
                    break;
                case Min:
                    got = show(r.min(column));
                    break;
                case Sum:
                    got = show(r.sum(column));
                    break;
                case Avg:
                    // The average is wrapped into a Mixed so that show() can print it like the
                    // other results; a missing one is passed on as none.
                    got = show(r.average(column) ? util::Optional<Mixed>(Mixed(*r.average(column))) : util::none);
                    break;
            }
        }
        catch (const Results::UnsupportedColumnTypeException& e) {
            got = e.what();
            // The exception must name the column it was asked about, by index as well as by name,
            // and not only mention it in the text.
            EXPECT_EQ(e.column_index, column);
            EXPECT_EQ(e.column_name, c.column);
        }
        catch (const Results::OutOfBoundsIndexException& e) {
            got = e.what();
        }
        EXPECT_EQ(got, c.expected);
    }
}

TEST_F(ResultsTest, AggregatesOfListsOfValuesNameTheArray)
{
    TableRef v = table("Values");
    m_ombix->begin_transaction();
    v->insert_empty_row(0);
    m_ombix->commit_transaction();
    Results strings(m_ombix, *v->get_subtable(v->get_column_index("strings"), 0));
    Results dates(m_ombix, *v->get_subtable(v->get_column_index("dates"), 0));
    try {
        // The list is empty here. The refusal therefore depends on the element type alone and does
        // not wait for a value to fail on.
        strings.max(0);
        FAIL();
    }
    catch (const Results::UnsupportedColumnTypeException& e) {
        EXPECT_STREQ(e.what(), "Cannot max 'string' array: operation not supported");
        EXPECT_EQ(e.property_type, PropertyType::String);
    }
    EXPECT_EQ(error_of([&] { dates.sum(0); }), "Cannot sum 'date' array: operation not supported");
    // Dates can be compared but not added: the sum above is refused, while the maximum is allowed
    // and simply missing because the list has no entries.
    EXPECT_FALSE(dates.max(0));
}

TEST_F(ResultsTest, SortKeyPathsAndTheirRefusals)
{
    struct Case {
        const char* key_path;
        const char* expected; // ids in order, or the error's message
    } cases[] = {
        {"age", "1 3 0 4 2"},
        {"friend.age", "0 2 4 3 1"},
        {"friend.friend.age", "4 1 3 2 0"},
        {"name", "0 1 2 3 4"},
        {"", "Cannot sort on key path '': missing property name."},
        {".age", "Cannot sort on key path '.age': missing property name."},
        {"age.", "Cannot sort on key path 'age.': missing property name."},
        {"friend..age", "Cannot sort on key path 'friend..age': missing property name."},
        {"friend.", "Cannot sort on key path 'friend.': missing property name."},
        {"nothing", "Cannot sort on key path 'nothing': property 'Person.nothing' does not exist."},
        {"dog.nothing", "Cannot sort on key path 'dog.nothing': property 'Dog.nothing' does not exist."},
        {"friends", "Cannot sort on key path 'friends': property 'Person.friends' is of unsupported type 'array'."},
        {"tags", "Cannot sort on key path 'tags': property 'Person.tags' is of unsupported type 'array'."},
        {"photo", "Cannot sort on key path 'photo': property 'Person.photo' is of unsupported type 'data'."},
        {"dog.owners",
         "Cannot sort on key path 'dog.owners': property 'Dog.owners' is of unsupported type 'linking objects'."},
        {"friend", "Cannot sort on key path 'friend': property 'Person.friend' of type 'object' cannot be the final "
                   "property in the key path."},
        {"name.size", "Cannot sort on key path 'name.size': property 'Person.name' of type 'string' may only be the "
                      "final property in the key path."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key_path);
        std::string got;
        try {
            // A path is followed through its links to the final property. For "friend.age" persons
            // 0 to 4 compare by 10, 50, 20, 40, 30, which gives 0 2 4 3 1; for "friend.friend.age"
            // by 50, 20, 40, 30, 10, which gives 4 1 3 2 0.
            Results sorted = all().sort({{c.key_path, true}});
            for (int64_t id : ids(sorted))
                got += (got.empty() ? "" : " ") + std::to_string(id);
        }
        catch (const std::invalid_argument& e) {
            // Only this type is turned into text. A refusal thrown as something else escapes the
            // loop and fails the test, so the kind of exception is checked along with the message.
            got = e.what();
        }
        EXPECT_EQ(got, c.expected);
    }
}

TEST_F(ResultsTest, SortingATypeTheSchemaDoesNotKnowIsAClearError)
{
    // A table of objects this handle's schema does not hold (another writer's type).
    m_ombix->begin_transaction();
    TableRef cats = m_ombix->read_group().add_table("class_Cat");
    cats->add_column(type_Int, "age");
    Results r(m_ombix, *cats);
    EXPECT_EQ(error_of([&] { r.sort({{"age", true}}); }), "Object type 'Cat' is not in the schema");
    // Only the sort needs the schema, to resolve its key path. An aggregate goes by column index
    // and still works on the unknown type; the table has no rows, so there is no maximum.
    EXPECT_TRUE(r.max(0) == util::none);
    m_ombix->cancel_transaction();
}

TEST_F(ResultsTest, SortingFollowsAColumnAnotherWriterInserted)
{
    // A handle without a schema of its own takes the file's schema anew
    // after every change of another writer.
    Ombix::Config c;
    c.path = m_path;
    c.cache = false;
    SharedOmbix dynamic = Ombix::get_shared_ombix(c);
    Results r(dynamic, *person(dynamic.get()));
    EXPECT_EQ(ids(r.sort({{"age", true}})), (std::vector<int64_t>{1, 3, 0, 4, 2}));
    // A new type too: the handle's schema grows into new storage.
    write_elsewhere([](Ombix& other) {
        // A column at position 0 moves the others up by one. `r` was made before that, and its
        // later sorts must look up "age" and "name" at their new positions, or they would order by
        // a neighbouring column.
        ObjectStore::table_for_object_type(other.read_group(), "Person")->insert_column(0, type_Int, "extra");
        other.read_group().add_table("class_Cat")->add_column(type_Int, "age");
    });
    dynamic->refresh();
    EXPECT_EQ(ids(r.sort({{"age", true}})), (std::vector<int64_t>{1, 3, 0, 4, 2}));
    EXPECT_EQ(ids(r.sort({{"name", false}})), (std::vector<int64_t>{4, 3, 2, 1, 0}));
}

// A cancelled write that removed the sort key's column, or one in front of
// it, leaves the columns as they were: a held result set still sorts by its
// key, read during the write or not.
TEST_F(ResultsTest, SortingStaysWhenAWriteRemovingColumnsIsCancelled)
{
    const std::vector<int64_t> by_age = {1, 3, 0, 4, 2};
    for (const char* removed : {"age", "name"}) {
        for (bool read_in_write : {false, true}) {
            SCOPED_TRACE(std::string(removed) + (read_in_write ? ", read during the write" : ""));
            Results sorted = all().sort({{"age", true}});
            ASSERT_EQ(ids(sorted), by_age);
            m_ombix->begin_transaction();
            person()->remove_column(col(removed));
            // The message is dropped on purpose, since the outcome differs: with "age" removed the
            // key is gone, with "name" removed it has only moved. What counts is that a read in
            // this state leaves nothing behind that spoils the one after the cancel.
            if (read_in_write)
                error_of([&] { sorted.size(); }); // an error while the key is gone
            m_ombix->cancel_transaction();
            // The outer error_of turns an exception into a readable mismatch, so the remaining
            // combinations still run. The inner EXPECT reports a wrong order on its own.
            EXPECT_EQ(error_of([&] { EXPECT_EQ(ids(sorted), by_age); }), "no error");
        }
    }
}

// A held result set keeps its sort and distinct keys on their columns when
// a column inserted in front shifts them: through its notifier (listened),
// its own view (made inside a write, it has no notifier) or both (held).
TEST_F(ResultsTest, SortAndDistinctKeysFollowShiftedColumns)
{
    struct Case {
        const char* what;
        const char* text;
        const char* table; // where the column goes in
        size_t at;
        std::vector<int64_t> expected;
    };
    // After the write: ages 60, 45, 26, 45, 40; person i's dog d<i> is aged
    // 5, 3, 1, 4, 2. Read by the columns the keys had before, the orders are
    // by name, by friend's id or by dog name instead.
    const std::vector<int64_t> by_age = {0, 1, 3, 4, 2};
    // By descending age the new ages give 0 (60), then 1 and 3 (both 45, settled by id), 4 (40)
    // and 2 (26). The dogs' ages 5, 3, 1, 4, 2 give 2 4 1 3 0. The distinct by age drops person 3,
    // whose 45 person 1 already has.
    const Case cases[] = {
        {"in front of the keys", "age >= 25 SORT(age DESC, id ASC)", "class_Person", 0, by_age},
        {"between the keys", "age >= 25 SORT(age DESC, id ASC)", "class_Person", 1, by_age},
        {"after the keys", "age >= 25 SORT(age DESC, id ASC)", "class_Person", 3, by_age},
        {"in front of a link path's link", "TRUEPREDICATE SORT(dog.age ASC)", "class_Person", 0, {2, 4, 1, 3, 0}},
        {"in a link path's target", "TRUEPREDICATE SORT(dog.age ASC)", "class_Dog", 0, {2, 4, 1, 3, 0}},
        {"in front of a distinct key", "TRUEPREDICATE DISTINCT(age)", "class_Person", 0, {0, 1, 2, 4}},
    };
    // Works on a plain Group so that the same write can be made by a separate SharedGroup and by
    // this handle. The column goes in first and the others are then looked up by name, because
    // their earlier positions may no longer be right.
    auto write = [](Group& g, const Case& c) {
        g.get_table_by_name(c.table)->insert_column(c.at, type_Int, "extra");
        TableRef p = g.get_table_by_name("class_Person");
        TableRef d = g.get_table_by_name("class_Dog");
        const size_t age = p->get_column_index("age");
        const size_t dog_age = d->get_column_index("age");
        const int64_t ages[] = {60, 45, 26, 45, 40};
        const int64_t dog_ages[] = {5, 3, 1, 4, 2};
        for (size_t i = 0; i < 5; ++i) {
            p->set_int(age, i, ages[i]);
            d->set_int(dog_age, i, dog_ages[i]);
        }
    };
    // Within this test the name hides the alias Mode for Results::Mode that the rest of the file
    // uses.
    enum class Mode { held, listened, made_in_write };
    const std::pair<Mode, const char*> modes[] = {
        {Mode::held, "held"}, {Mode::listened, "listened"}, {Mode::made_in_write, "made inside a write"}};
    for (const Case& c : cases) {
        for (const auto& [mode, mode_name] : modes) {
            for (bool elsewhere : {true, false}) {
                SCOPED_TRACE(std::string(c.what) + ", " + mode_name +
                             (elsewhere ? ", another writer" : ", this handle"));
                // A fresh file for each run: the writes change its schema.
                TearDown();
                SetUp();
                m_ombix->begin_transaction();
                TableRef dogs = table("Dog");
                dogs->insert_empty_row(0, 5);
                for (size_t i = 0; i < 5; ++i) {
                    // The dog's name is column 0 and its age column 1 at this point, before the
                    // extra column is inserted. Dog i starts with age i, so the order by dog age
                    // is 0 1 2 3 4 and the later write must visibly change it.
                    dogs->set_string(0, i, "d" + std::to_string(i));
                    dogs->set_int(1, i, int64_t(i));
                    person()->set_link(col("dog"), i, i);
                }
                if (mode != Mode::made_in_write)
                    m_ombix->commit_transaction();
                Results held = filtered(all(), c.text);
                // Read once while the columns are still in their old places, so that the result
                // set has something to carry over. In the third mode this happens inside the open
                // write, which is committed only afterwards.
                held.size();
                if (mode == Mode::made_in_write)
                    m_ombix->commit_transaction();
                size_t deliveries = 0;
                std::optional<CallbackToken> token;
                if (mode == Mode::listened) {
                    token = held.add_notification_callback([&](const CollectionChangeSet&, std::exception_ptr e) {
                        EXPECT_FALSE(e);
                        ++deliveries;
                    });
                    m_ombix->refresh();
                }

                if (elsewhere) {
                    // The other writer uses its own SharedGroup on a thread of its own. The join
                    // makes sure that its commit is finished before this handle refreshes;
                    // otherwise the refresh could miss it.
                    std::thread([&] {
                        auto history = make_in_ombix_history(m_path);
                        SharedGroup sg(*history);
                        write(sg.begin_write(), c);
                        sg.commit();
                    }).join();
                    m_ombix->refresh();
                }
                else {
                    m_ombix->begin_transaction();
                    write(m_ombix->read_group(), c);
                    m_ombix->commit_transaction();
                    m_ombix->refresh();
                }
                // One delivery came from the refresh after the callback was added, and the write
                // must bring exactly one more, although it both inserts a column and changes
                // values.
                if (mode == Mode::listened)
                    EXPECT_EQ(deliveries, 2u);
                EXPECT_EQ(ids(held), c.expected);
                // A query parsed after the change must give the same rows. This tells a key that
                // was not carried over in the held result set from a wrong expected order.
                EXPECT_EQ(ids(filtered(all(), c.text)), c.expected);
            }
        }
    }
}

TEST_F(ResultsTest, SortingAListOfValuesOnlyBySelf)
{
    m_ombix->begin_transaction();
    TableRef tags = person()->get_subtable(col("tags"), 0);
    tags->insert_empty_row(0, 3);
    for (size_t i = 0; i < 3; ++i)
        tags->set_int(0, i, int64_t((i + 1) % 3 + 1)); // 2, 3, 1
    m_ombix->commit_transaction();
    Results r(m_ombix, *tags);
    // "self" stands for the element itself, since a list of values has no named properties. The
    // values 2, 3, 1 come out as 3, 2, 1, of which the two ends are checked.
    Results descending = r.sort({{"self", false}});
    EXPECT_EQ(descending.get<int64_t>(0), 3);
    EXPECT_EQ(descending.get<int64_t>(2), 1);
    EXPECT_EQ(error_of([&] { r.sort({{"value", true}}); }),
              "Cannot sort on key path 'value': arrays of 'int' can only be sorted on 'self'");
    EXPECT_EQ(error_of([&] { r.sort({{"self", true}, {"self", false}}); }),
              "Cannot sort array of 'int' on more than one key path");
    // No key paths: the same rows, unchecked.
    EXPECT_EQ(r.sort(std::vector<std::pair<std::string, bool>>()).get<int64_t>(0), 2);
}

TEST_F(ResultsTest, NewerSortsLeadAndFiltersKeepTheOrdering)
{
    m_ombix->begin_transaction();
    // The two writes leave ages 30, 10, 30, 20, 10. Persons 0 and 2 tie, as do 1 and 4, and
    // without such ties the earlier sort would have nothing to decide.
    person()->set_int(col("age"), 2, 30); // ages 30, 10, 30, 20, 40
    person()->set_int(col("age"), 4, 10); // ages 30, 10, 30, 20, 10
    m_ombix->commit_transaction();
    auto text = [&](Results r) {
        std::string out;
        for (int64_t id : ids(r))
            out += (out.empty() ? "" : " ") + std::to_string(id);
        return out;
    };
    // Age first, the earlier sort by name (descending) breaking ties.
    EXPECT_EQ(text(all().sort({{"name", false}}).sort({{"age", true}})), "4 1 3 2 0");
    // With a single sort, ties stay in table order: 1 before 4 and 0 before 2. In the line above,
    // the older sort by descending name turns both pairs round.
    EXPECT_EQ(text(all().sort({{"age", true}})), "1 4 3 0 2");
    // A sorted link list keeps only the newer sort.
    EXPECT_EQ(text(friends().sort({{"age", true}}).sort({{"name", false}})), "4 3 1");
    // The sort still applies after a filter.
    EXPECT_EQ(text(all().sort({{"age", false}}).filter(where("age >= 20").get_query())), "0 2 3");
    // A filtered list stays in list order: of 3 (aged 20), 1 (10) and 4 (10), the last two remain.
    EXPECT_EQ(text(friends().filter(where("age < 20").get_query())), "1 4");

    // SORT and DISTINCT clauses of a query string.
    EXPECT_EQ(text(filtered(all(), "age > 0 SORT(age DESC) DISTINCT(age)")), "0 3 1");

    // A distinct applies after a later filter: it keeps the first of each age
    // among the rows that match, here row 4 (aged 10 as row 1, which the
    // filter drops), which the distinct results alone do not list.
    DescriptorOrdering by_age;
    by_age.append_distinct(CommonDescriptor(*person(), {{col("age")}}));
    const Results distinct = all().apply_ordering(std::move(by_age));
    // Ages 30, 10 and 20 first occur at persons 0, 1 and 3. Were the later filter applied to these
    // three only, it would leave 0 3; applied before the distinct, it lets person 4 stand in for
    // age 10.
    EXPECT_EQ(text(distinct), "0 1 3");
    EXPECT_EQ(text(distinct.filter(where("id != 1").get_query())), "0 3 4");
    EXPECT_EQ(text(filtered(filtered(all(), "TRUEPREDICATE DISTINCT(age)"), "id != 1")), "0 3 4");
}

TEST_F(ResultsTest, AnImmutableHandleReadsSortsAndTakesCallbacks)
{
    // The fixture's handle is closed and let go and the cached coordinators are cleared, so that
    // the file is opened afresh with the immutable mode instead of joining a session that is
    // already open.
    m_ombix->close();
    m_ombix.reset();
    _impl::OmbixCoordinator::clear_all_caches();
    Ombix::Config c = config();
    c.schema_mode = SchemaMode::Immutable;
    SharedOmbix immutable = Ombix::get_shared_ombix(c);
    TableRef p = table("Person", immutable.get());
    Query q = Query(*p).greater(p->get_column_index("age"), int64_t(25));
    Results r(immutable, std::move(q));
    EXPECT_EQ(ids(r), (std::vector<int64_t>{0, 2, 4}));
    EXPECT_EQ(ids(r.sort({{"age", false}})), (std::vector<int64_t>{2, 4, 0}));
    EXPECT_EQ(error_of([&] { r.add_notification_callback([](const CollectionChangeSet&, std::exception_ptr) {}); }),
              "no error");
}

TEST_F(ResultsTest, UseFromAnotherThreadIsRefused)
{
    Results r = where("age > 15");
    std::vector<std::string> errors;
    std::thread([&] {
        // The messages are only collected on the other thread and are compared after the join, so
        // the vector is never used by two threads at once. Even is_valid(), which reads no rows,
        // must be refused.
        errors.push_back(error_of([&] { r.size(); }));
        errors.push_back(error_of([&] { r.is_valid(); }));
        errors.push_back(error_of([&] { r.snapshot(); }));
    }).join();
    EXPECT_EQ(errors, std::vector<std::string>(3, "Ombix accessed from incorrect thread."));
}

// Result sets and lists kept in vectors that grow after their callbacks were
// added: each growth moves what the vector holds, and every callback is still
// called for the commit that follows.
TEST_F(ResultsTest, CallbacksStayWithResultsAndListsMovedByAGrowingVector)
{
    // No space is reserved, so the vectors have to move their elements as they grow, and they do
    // so after earlier elements already have their callbacks. Reserving up front would take the
    // point out of the test.
    std::vector<Results> results;
    std::vector<List> lists;
    std::vector<CallbackToken> tokens;
    std::vector<size_t> calls(8, 0);
    // Returns a callback that counts into slot i. The result sets use slots 0 to 3 and the lists 4
    // to 7, so a wrong count shows which collection lost its callback or was called twice.
    auto counting = [&calls](size_t i) {
        return [&calls, i](const CollectionChangeSet&, std::exception_ptr) { ++calls[i]; };
    };
    for (size_t i = 0; i < 4; ++i) {
        results.push_back(where("age > " + std::to_string(i)));
        tokens.push_back(results.back().add_notification_callback(counting(i)));
        lists.push_back(List(m_ombix, *person(), col("friends"), i));
        tokens.push_back(lists.back().add_notification_callback(counting(4 + i)));
    }
    m_ombix->refresh(); // the first calls
    m_ombix->begin_transaction();
    // One commit touches all eight: the new person, aged 60, matches each "age > i", and as row 5
    // it is appended to the four listened lists. Each callback thus ends with two calls, the first
    // one and this one.
    add_persons({60}, 5);
    for (size_t i = 0; i < 4; ++i) {
        LinkViewRef friends = person()->get_linklist(col("friends"), i);
        friends->insert(friends->size(), 5);
    }
    m_ombix->commit_transaction();
    m_ombix->refresh();
    EXPECT_EQ(calls, std::vector<size_t>(8, 2));
}

// A write removes the owner of a listened list and is cancelled: the list,
// and everything that reads it, reads its rows again and hears nothing, as if
// there had been no write; the next change of the list is heard at its place.
TEST_F(ResultsTest, AListReadsItsRowsAgainOnceTheRemovalOfItsOwnerIsCancelled)
{
    const struct Removal {
        const char* name;
        std::function<void(Table&)> remove;
    } removals[] = {
        {"move last over", [](Table& t) { t.move_last_over(0); }},
        {"in order", [](Table& t) { t.remove(0); }},
        {"the whole table", [](Table& t) { t.clear(); }},
        {"after rows moved", [](Table& t) {
             // Person 0 moves to row 1 when a row is inserted in front, is swapped to row 3 and is
             // removed there. Undoing it has to lead back through both moves to row 0.
             t.insert_empty_row(0);
             t.swap_rows(1, 3);
             t.move_last_over(3);
         }},
        // The second removal at the same place and size removes a row with no list held.
        {"then a new row at its place", [](Table& t) {
             t.move_last_over(0);
             t.insert_empty_row(0);
             t.move_last_over(0);
         }},
        {"with others of the list's rows", [](Table& t) {
             // Removes person 4, then the owner, whose row person 3 takes, and then person 1 at
             // row 1. Two of the three listed persons go along with the list and must be back in
             // their old places.
             t.remove(4);
             t.move_last_over(0);
             t.remove(1);
         }},
    };
    for (const Removal& removal : removals) {
        SCOPED_TRACE(removal.name);
        Results listened = friends();
        Results plain = friends();
        Results by_age = friends().sort({{"age", true}});
        List list(m_ombix, *person(), col("friends"), 0);
        List other_list(m_ombix, *person(), col("friends"), 4);
        std::vector<CollectionChangeSet> heard;
        CallbackToken token = listened.add_notification_callback(
            [&](const CollectionChangeSet& changes, std::exception_ptr) { heard.push_back(changes); });
        m_ombix->refresh();
        ASSERT_EQ(heard.size(), 1u);

        m_ombix->begin_transaction();
        removal.remove(*person());
        // During the write the list has no owner and reads as empty. This read matters for the
        // rest: having seen the list as gone, `plain` must still find its rows after the cancel.
        EXPECT_EQ(plain.size(), 0u);
        m_ombix->cancel_transaction();

        const std::vector<int64_t> rows = {3, 1, 4};
        EXPECT_EQ(ids(listened), rows);
        EXPECT_EQ(ids(plain), rows);
        EXPECT_EQ(ids(by_age), std::vector<int64_t>({1, 3, 4}));
        ASSERT_TRUE(list.is_valid());
        EXPECT_EQ(ids(list.as_results()), rows);
        EXPECT_EQ(ids(list.snapshot()), rows);
        EXPECT_TRUE(other_list.is_valid());
        EXPECT_EQ(other_list.size(), 0u);

        m_ombix->begin_transaction();
        list.add(RowExpr(person().get(), 2));
        m_ombix->commit_transaction();
        m_ombix->refresh();
        EXPECT_EQ(ids(listened), std::vector<int64_t>({3, 1, 4, 2}));
        // The first delivery and the one for the added person make two, so the cancelled write was
        // not heard. Person 2 was appended to 3, 1, 4, hence a single insertion at position 3 and
        // no deletion.
        ASSERT_EQ(heard.size(), 2u);
        EXPECT_EQ(heard[1].insertions.count(), 1u);
        EXPECT_TRUE(heard[1].insertions.contains(3));
        EXPECT_TRUE(heard[1].deletions.empty());
        m_ombix->begin_transaction();
        // Takes the added person out again, so that the next kind of removal starts from the list
        // 3, 1, 4.
        list.remove(3);
        m_ombix->commit_transaction();
    }
}

TEST_F(ResultsTest, CallbackRefusals)
{
    Results r = all();
    m_ombix->begin_transaction();
    EXPECT_EQ(error_of([&] { r.add_notification_callback([](const CollectionChangeSet&, std::exception_ptr) {}); }),
              "Cannot create asynchronous query while in a write transaction");
    // Read inside a write transaction: evaluated, but no notifier made.
    Results q = where("age > 15");
    EXPECT_EQ(q.size(), 4u);
    m_ombix->cancel_transaction();
}

// Inside a write a result set takes a callback only when it has one already,
// as a list does: a notifier left by an earlier evaluation, or by callbacks
// since removed, does not count.
TEST_F(ResultsTest, InsideAWriteOnlyAListenedCollectionTakesACallback)
{
    auto nothing = [](const CollectionChangeSet&, std::exception_ptr) {};
    struct Past {
        const char* name;
        // Receives a function that adds a callback and a place to keep its token. The second case
        // drops the token at once, which removes the callback; the third keeps it, so the
        // collection still has a listener when the write begins.
        std::function<void(std::function<CallbackToken()>, std::vector<CallbackToken>&)> live;
        bool taken;
    };
    const Past pasts[] = {
        {"never listened", [](auto, auto&) {}, false},
        {"callback removed", [&](auto listen, auto&) { listen(); m_ombix->refresh(); }, false},
        {"listened", [&](auto listen, auto& kept) { kept.push_back(listen()); m_ombix->refresh(); }, true},
    };
    for (const Past& past : pasts) {
        Results query = where("age > 15");
        EXPECT_EQ(query.size(), 4u); // read outside the write: a notifier runs it
        Results table = all();
        List list(m_ombix, *person(), col("friends"), 0);
        std::vector<CallbackToken> kept;
        past.live([&] { return query.add_notification_callback(nothing); }, kept);
        past.live([&] { return table.add_notification_callback(nothing); }, kept);
        past.live([&] { return list.add_notification_callback(nothing); }, kept);
        m_ombix->begin_transaction();
        const std::string expected =
            past.taken ? "no error" : "Cannot create asynchronous query while in a write transaction";
        // The query, the table and the list must give the same answer, with the same text when
        // they refuse. Tokens that are granted are kept until the end of the round, after the
        // write has been cancelled.
        EXPECT_EQ(error_of([&] { kept.push_back(query.add_notification_callback(nothing)); }), expected) << past.name;
        EXPECT_EQ(error_of([&] { kept.push_back(table.add_notification_callback(nothing)); }), expected) << past.name;
        EXPECT_EQ(error_of([&] { kept.push_back(list.add_notification_callback(nothing)); }), expected) << past.name;
        m_ombix->cancel_transaction();
    }
}

} // namespace
