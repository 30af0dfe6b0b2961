/*
 * Runs lists of row indexes through DescriptorOrdering::apply and compares the outcome with a
 * simple reference model or with a list written out by hand. The fixtures store each row twice, in
 * a table and in a vector of plain structs, and the models read just the vector. A randomized test
 * fills a fixture, builds descriptors and matching steps side by side, copies the list into a
 * RowList that apply rewrites in place, then compares it with what the steps give. In a list, -1
 * stands for a detached entry. The remaining tests fix ties, nulls, descriptions and construction
 * errors.
 */
#include "core/exceptions.hpp"
#include "core/group/group.hpp"
#include "core/query/views.hpp"
#include "core/table/table.hpp"
#include "core/util/collation.hpp"

#include "test/support/group_test_util.hpp"
#include "test/support/test_allocator.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <functional>
#include <iterator>
#include <limits>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

using namespace ombix;

namespace test_sort_distinct {

namespace {

// The row index that stands for a null link in the link fixture. It is the largest size_t, so
// adding one wraps it to 0, below the 1 that row 0 gives; the link models rely on this to put null
// links first.
constexpr size_t npos = size_t(-1);

// Columns of the fixture table: a nullable integer, a plain integer, a
// nullable string, a nullable double.
enum { col_a, col_b, col_name, col_d, num_cols };

// The model's copy of one table row, where an empty optional is a null cell. Its fields follow the
// order of the column enum.
struct Row {
    std::optional<int64_t> a;
    int64_t b;
    std::optional<std::string> name;
    std::optional<double> d;
};

/// -1, 0, 1: whether x's value sorts before (-1) or after (1) y's; null first.
int model_compare(const Row& x, const Row& y, size_t col)
{
    // Ranks two optionals: two nulls tie, a single null goes first, and otherwise less is asked in
    // both directions. With std::less on doubles, 0.0 and -0.0 are then a tie, so they count as
    // one key in distinct steps too.
    auto cmp_opt = [](const auto& p, const auto& q, auto less) {
        if (!p || !q)
            return !p && !q ? 0 : !p ? -1 : 1;
        return less(*p, *q) ? -1 : less(*q, *p) ? 1 : 0;
    };
    switch (col) {
        case col_a:
            return cmp_opt(x.a, y.a, std::less<int64_t>());
        case col_b:
            return x.b < y.b ? -1 : x.b > y.b ? 1 : 0;
        case col_name:
            return cmp_opt(x.name, y.name, [](const std::string& p, const std::string& q) {
                // Identical strings are settled as not less before the collation is asked, so they
                // tie whatever it would answer.
                return p != q && utf8_collate_less(StringData(p), StringData(q));
            });
        // Stands for col_d, the one column left.
        default:
            return cmp_opt(x.d, y.d, std::less<double>());
    }
}

// One sort or distinct step for the model. cols and ascending run in parallel in a sort step; a
// distinct step never has its ascending read, so it may be empty.
struct Step {
    bool sort;
    std::vector<size_t> cols;
    std::vector<bool> ascending;
};

/// A stable sort per sort step; the first of each key group per distinct step.
std::vector<int64_t> model_apply(const std::vector<Row>& rows, std::vector<int64_t> list, const std::vector<Step>& steps)
{
    // Detached entries are counted and set aside, since they have no row to compare, and are put
    // back at the end whatever the steps are.
    size_t detached = 0;
    std::vector<int64_t> v;
    // The comma expression gives the push_back branch a value, since a conditional cannot mix void
    // with a number.
    for (int64_t r : list)
        r == -1 ? ++detached : (v.push_back(r), 0);
    for (const Step& s : steps) {
        // Compares key by key and lets the first difference decide. Returning false when all keys
        // tie keeps this a strict ordering, which std::stable_sort requires.
        auto order = [&](int64_t x, int64_t y) {
            for (size_t k = 0; k < s.cols.size(); ++k) {
                const int c = model_compare(rows[size_t(x)], rows[size_t(y)], s.cols[k]);
                // A descending key turns the test round instead of reversing the result, so equal
                // rows stay equal and keep their list order in both directions. s.sort is tested
                // first because a distinct step may have no flags to index.
                if (c != 0)
                    return s.sort && !s.ascending[k] ? c > 0 : c < 0;
            }
            return false;
        };
        if (s.sort) {
            // Each sort works on the order the previous step left. Sorting by a and then by b thus
            // gives the order of one sort by b with a as the tie breaker, which is how the
            // ordering merges consecutive sorts.
            std::stable_sort(v.begin(), v.end(), order);
            continue;
        }
        std::vector<int64_t> kept;
        for (int64_t r : v) {
            // A row is a duplicate when neither it nor a kept row goes before the other, so
            // distinct uses the same idea of equality as the sort. The scan covers all kept rows,
            // which makes the step quadratic when most keys differ.
            const bool seen = std::any_of(kept.begin(), kept.end(), [&](int64_t k) {
                return !order(k, r) && !order(r, k);
            });
            if (!seen)
                kept.push_back(r);
        }
        v = kept;
    }
    // Detached entries close the list, as many as came in; distinct steps do not merge them.
    v.insert(v.end(), detached, -1);
    return v;
}

// A table and its model copy. Row i of the table and rows[i] must hold the same values, which
// holds as long as rows are added through add().
struct Fixture {
    TableRef table = Table::create();
    std::vector<Row> rows;

    Fixture()
    {
        // The columns must be added in the order of the enum, because the enumerators are used as
        // column indexes.
        table->add_column(type_Int, "a", true);
        table->add_column(type_Int, "b");
        table->add_column(type_String, "name", true);
        table->add_column(type_Double, "d", true);
    }
    // Appends the row to the table and to the model, so both give it the same index.
    void add(const Row& r)
    {
        const size_t row = table->size();
        table->insert_empty_row(row);
        // The table's setters take util::Optional, so the std::optional of the model is converted
        // by hand.
        table->set_optional_int(col_a, row, r.a ? util::Optional<int64_t>(*r.a) : util::none);
        table->set_int(col_b, row, r.b);
        // Null and empty text are different values here: an empty string goes through set_string,
        // and just a missing one is stored as null.
        if (r.name)
            table->set_string(col_name, row, StringData(*r.name));
        else
            table->set_null(col_name, row);
        table->set_optional_double(col_d, row, r.d ? util::Optional<double>(*r.d) : util::none);
        rows.push_back(r);
    }
};

/// A row list in the default allocator, freed on destruction.
struct RowList {
    // The column's storage is created in the default allocator and belongs to this object, whose
    // destructor frees it.
    IntegerColumn col{Allocator::default_instance(), IntegerColumn::create(Allocator::default_instance())};
    explicit RowList(const std::vector<int64_t>& v)
    {
        for (int64_t r : v)
            col.append(r);
    }
    ~RowList() { col.destroy(); }
    // Copies the entries into a vector, which the assertions can compare and print.
    std::vector<int64_t> get() const
    {
        std::vector<int64_t> v;
        for (size_t i = 0; i < col.size(); ++i)
            v.push_back(col.get(i));
        return v;
    }
};

TEST(SortDistinct, RandomOrderingsAgreeWithStableSortAndFirstOccurrence)
{
    // All random draws of the test come from a generator started with this seed, and the trace
    // shows it with a failure, so the failing data can be made again.
    const uint64_t seed = test::test_seed();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937_64 rng(seed);
    // Gives 0 to n - 1; n must not be 0. The remainder depends on nothing but the generator's
    // output, while the algorithm of std::uniform_int_distribution is left to each standard
    // library.
    auto pick = [&](int n) { return int(rng() % unsigned(n)); };
    // Few names, so that ties are common: empty text, one name that is the start of another,
    // letters in both cases, and text beyond ASCII.
    const char* names[] = {"", "a", "B", "b", "ab", "Zed", "\xc3\xa9t\xc3\xa9"};

    for (int round = 0; round < 40; ++round) {
        Fixture f;
        const int n = 1 + pick(60);
        for (int i = 0; i < n; ++i) {
            Row r;
            // One value in five is left null. The others run from -3 to 2, so negative numbers and
            // zero meet null in the same column.
            if (pick(5) != 0)
                r.a = pick(6) - 3;
            r.b = pick(4);
            if (pick(5) != 0)
                r.name = names[pick(7)];
            // A third of the doubles that are set are -0.0 and the rest run from 0 to 2 in halves,
            // so both zeros occur in the same column and must tie.
            if (pick(5) != 0)
                r.d = pick(3) == 0 ? -0.0 : double(pick(5)) / 2;
            f.add(r);
        }
        // Rows picked with repeats, and a few detached entries.
        std::vector<int64_t> list;
        // Runs from 0 to 2n, so the list may be empty, and a list longer than the table must
        // repeat rows.
        const int len = pick(2 * n + 1);
        for (int i = 0; i < len; ++i)
            list.push_back(pick(8) == 0 ? -1 : pick(n));

        DescriptorOrdering ordering;
        std::vector<Step> steps;
        const int num_steps = 1 + pick(3);
        for (int k = 0; k < num_steps; ++k) {
            Step s{pick(2) == 0, {}, {}};
            const int keys = 1 + pick(2);
            for (int j = 0; j < keys; ++j) {
                // The two keys of a step may be the same column, even with opposite directions;
                // the second then never decides anything in the model.
                s.cols.push_back(size_t(pick(num_cols)));
                s.ascending.push_back(pick(2) == 0);
            }
            // Each key is a path of column indexes; here each path has a single column, as the
            // fixture has no links.
            CommonDescriptor::Paths paths;
            for (size_t c : s.cols)
                paths.push_back({c});
            if (s.sort)
                ordering.append_sort(SortDescriptor(*f.table, paths, s.ascending));
            else
                ordering.append_distinct(CommonDescriptor(*f.table, paths));
            // The model keeps consecutive sorts as separate steps while the ordering merges them.
            // The two agree because the model's sorts are stable.
            steps.push_back(s);
        }
        RowList rows(list);
        // Rewrites the column in place, so the RowList must be filled anew for each ordering.
        DescriptorOrdering::apply(ordering, rows.col);
        ASSERT_EQ(rows.get(), model_apply(f.rows, list, steps)) << "round " << round << " "
                                                                << ordering.get_description(*f.table);
    }
}

// Long lists sorted first by a string are put in order by the strings'
// leading characters before any comparison: strings that share those (or
// all) characters, nulls, non-ASCII text, either direction and a second key
// must still come out as the stable sort has them.
TEST(SortDistinct, LongListsSortedByStringsAgreeWithStableSort)
{
    const uint64_t seed = test::test_seed();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937_64 rng(seed);
    auto pick = [&](int n) { return int(rng() % unsigned(n)); };
    // Stems that agree for six characters and part at the seventh, or differ just in case, beside
    // empty text and text beyond ASCII.
    const char* stems[] = {"", "a", "abcdef", "abcdefg", "ABCDEF", "\xc3\xa9t\xc3\xa9", "zzzzzzzz", "\xe4\xb8\xad"};

    for (int round = 0; round < 6; ++round) {
        Fixture f;
        const int n = 500 + pick(800);
        for (int i = 0; i < n; ++i) {
            Row r;
            r.b = pick(3);
            if (pick(10) != 0) {
                std::string name = stems[pick(8)];
                // Adds up to three letters out of a, b and c, so that many rows end with equal
                // names and the second key has ties to settle.
                for (int k = pick(4); k > 0; --k)
                    name += char('a' + pick(3));
                r.name = name;
            }
            f.add(r);
        }
        std::vector<int64_t> list;
        // From n to 2n - 1 entries, about one in fifty of them detached.
        for (int i = 0, len = n + pick(n); i < len; ++i)
            list.push_back(pick(50) == 0 ? -1 : pick(n));

        for (bool ascending : {true, false}) {
            // The second key runs against the first, so a direction applied to the wrong key, or
            // to the whole list, would show.
            const std::vector<Step> steps = {{true, {col_name, col_b}, {ascending, !ascending}}};
            DescriptorOrdering ordering;
            ordering.append_sort(SortDescriptor(*f.table, {{col_name}, {col_b}}, {ascending, !ascending}));
            RowList rows(list);
            DescriptorOrdering::apply(ordering, rows.col);
            ASSERT_EQ(rows.get(), model_apply(f.rows, list, steps)) << "round " << round << " ascending " << ascending;
        }
    }
}

// A view sorted again is handed its rows in the table's order, which may
// already be the sort's order, or nearly: lists in order, reversed, in order
// but for a few swaps, in a few ordered runs, at random, over rows of unique
// or of few values (many equal keys), nulls and detached entries among them,
// short and long enough for the sort's lists to be mapped apart from the
// heap, must come out as the stable sort has them.
TEST(SortDistinct, ListsAlreadyOrNearlyInOrderSortAsTheStableSortHasThem)
{
    const uint64_t seed = test::test_seed();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937_64 rng(seed);
    auto pick = [&](size_t n) { return size_t(rng() % n); };
    const char* few_names[] = {"task 1", "task 2", "\xc3\xa9t\xc3\xa9"};
    enum ListShape { in_order, reversed, few_swaps, ordered_runs, at_random };
    // Text alone in both directions, text before and after a number, a nullable integer, and a
    // nullable double with a second key, so each shape of list meets different kinds of leading
    // key.
    const std::vector<Step> step_sets[] = {
        {{true, {col_name}, {true}}},
        {{true, {col_name}, {false}}},
        {{true, {col_b, col_name}, {true, true}}},
        {{true, {col_name, col_b}, {true, false}}},
        {{true, {col_a}, {true}}},
        {{true, {col_d, col_b}, {false, true}}},
    };

    // The first pass draws values that seldom repeat, the second two or three values per column,
    // which leaves long stretches of equal keys.
    for (bool few_values : {false, true}) {
        Fixture f;
        const size_t n = 3000;
        for (size_t i = 0; i < n; ++i) {
            Row r;
            r.b = int64_t(pick(few_values ? 2 : 10));
            if (pick(10) != 0) {
                if (few_values) {
                    r.name = few_names[pick(3)];
                }
                else {
                    // Four to fifteen random letters, so equal names are rare among the 3000 rows.
                    std::string name(4 + pick(12), 'a');
                    for (char& c : name)
                        c = char('a' + pick(26));
                    r.name = name;
                }
            }
            if (pick(10) != 0)
                r.a = int64_t(pick(few_values ? 3 : 1000));
            // Quarters are exact in binary, so the comparison is not blurred by rounding.
            if (pick(10) != 0)
                r.d = double(pick(few_values ? 3 : 1000)) / 4;
            f.add(r);
        }
        // The longest list has four times as many entries as the table has rows, so it has to
        // repeat rows.
        for (size_t length : {size_t(12), size_t(1500), size_t(12000)}) {
            // Holds no detached entries yet. The model's result therefore has the same length, and
            // any position below length is valid in both lists.
            std::vector<int64_t> random_list;
            for (size_t i = 0; i < length; ++i)
                random_list.push_back(int64_t(pick(n)));
            for (const std::vector<Step>& steps : step_sets) {
                // The rows in the sort's order; the shapes are made from it.
                const std::vector<int64_t> sorted = model_apply(f.rows, random_list, steps);
                for (ListShape shape : {in_order, reversed, few_swaps, ordered_runs, at_random}) {
                    // The shapes other than at_random start from the ordered list and are then
                    // disturbed.
                    std::vector<int64_t> list = shape == at_random ? random_list : sorted;
                    // Reversing also reverses rows with equal keys. The expected list is therefore
                    // worked out again from the reversed list, since `sorted` may have the ties
                    // the other way round.
                    if (shape == reversed)
                        std::reverse(list.begin(), list.end());
                    // Each swap takes two random positions, which may coincide and then change
                    // nothing.
                    if (shape == few_swaps) {
                        for (size_t k = 0; k < 3; ++k)
                            std::swap(list[pick(length)], list[pick(length)]);
                    }
                    // The two rotations add up to one by the larger pick. With length 12 and picks
                    // 3 and 8, the first brings position 3 to the front and the second moves on by
                    // 5, giving positions 8 to 11 followed by 0 to 7: two ordered runs.
                    if (shape == ordered_runs) {
                        const size_t a = pick(length), b = pick(length);
                        std::rotate(list.begin(), list.begin() + std::min(a, b), list.end());
                        std::rotate(list.begin(), list.begin() + std::max(a, b) - std::min(a, b), list.end());
                    }
                    // Overwrites one to three entries, as positions may coincide. This comes after
                    // the shaping, so the detached entries sit inside otherwise ordered stretches
                    // and have to be moved to the end.
                    for (size_t k = 0; k < 3; ++k)
                        list[pick(length)] = -1;
                    DescriptorOrdering ordering;
                    for (const Step& s : steps) {
                        CommonDescriptor::Paths paths;
                        for (size_t c : s.cols)
                            paths.push_back({c});
                        ordering.append_sort(SortDescriptor(*f.table, paths, s.ascending));
                    }
                    RowList rows(list);
                    DescriptorOrdering::apply(ordering, rows.col);
                    ASSERT_EQ(rows.get(), model_apply(f.rows, list, steps))
                        << "few values " << few_values << ", length " << length << ", shape " << shape << ", "
                        << ordering.get_description(*f.table);
                }
            }
        }
    }
}

// Long lists sorted by text, alone or after or before a number, go down the
// text six characters at a time, or past what a whole run shares at once:
// text that shares long prefixes (across several of those steps, and more
// than eight bytes, the whole list at times), equal text, empty text
// and nulls, characters of two and three bytes (with and without weight) and
// an overlong encoding, in either direction, must come out as a stable sort
// by the collation has them.
TEST(SortDistinct, TextSharingLongPrefixesSortsAsTheCollationOrdersIt)
{
    const uint64_t seed = test::test_seed();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937_64 rng(seed);
    auto pick = [&](size_t n) { return size_t(rng() % n); };
    // "task 1" fills one step of six characters exactly and "task 12" goes one past it; the last
    // two stems are 26 characters long and cover several steps.
    const char* stems[] = {"", "task 1", "task 12", "https://example.com/items/", "abcdefghijklmnopqrstuvwxyz"};
    const char* tails[] = {"a", "B", "b", "0", "9", " ", "\xc3\xa9", "\xe4\xb8\xad", "\xc1\xa1"};
    // Every text of a list starting alike, the same characters in other
    // bytes (an overlong 'a') at times: the whole list shares its first steps.
    const char* starts[] = {"https://example.com/", "https://ex\xc1\xa1mple.com/"};
    // null first, then the collation, then the bytes
    auto model_less_text = [](const std::optional<std::string>& x, const std::optional<std::string>& y) {
        // True just when x is null and y is not. Two nulls give false in both directions and so
        // tie.
        if (!x || !y)
            return !x && y;
        // Uses the three-way comparison where model_compare uses utf8_collate_less, so the two
        // models check the sort against different collation functions.
        return utf8_collate_compare(StringData(*x), StringData(*y)) < 0;
    };
    struct Keys {
        std::vector<size_t> cols;
    };
    const Keys key_sets[] = {{{col_name}}, {{col_b, col_name}}, {{col_name, col_b}}};

    for (int round = 0; round < 10; ++round) {
        Fixture f;
        const size_t n = 300 + pick(2000);
        // Odd rounds give each text one of the two starts and make no nulls or empty text, either
        // of which would end the shared prefix at once.
        const bool shared_start = round % 2 == 1;
        std::vector<std::optional<std::string>> seen;
        for (size_t i = 0; i < n; ++i) {
            Row r;
            r.b = int64_t(pick(3));
            // One row in eight copies the name of an earlier row, null included, so equal keys
            // turn up even among long texts.
            if (!seen.empty() && pick(8) == 0) {
                r.name = seen[pick(seen.size())];
            }
            else if (shared_start || pick(20) != 0) {
                // One shared start in eight is the one with the overlong bytes, so texts that
                // agree by character may still differ in bytes early on.
                std::string name = shared_start ? std::string(starts[pick(8) == 0 ? 1 : 0]) + stems[pick(5)]
                                                : std::string(stems[pick(5)]);
                // Adds up to 39 pieces, a quarter of them from tails and the others single
                // letters, so texts differ in length and part at many depths.
                for (size_t k = pick(40); k > 0; --k)
                    name += pick(4) == 0 ? tails[pick(9)] : std::string(1, char('a' + pick(3)));
                r.name = name;
            }
            seen.push_back(r.name);
            f.add(r);
        }
        // Every third list is long enough to be parted by its prefixes'
        // highest bits before it is sorted.
        std::vector<int64_t> list;
        // Rounds 2, 5 and 8 list 4096 to 8191 entries, the others n to 2n - 1. Round 5 is also an
        // odd round, so one long list has the shared start.
        for (size_t i = 0, len = round % 3 == 2 ? 4096 + pick(4096) : n + pick(n); i < len; ++i)
            list.push_back(pick(50) == 0 ? -1 : int64_t(pick(n)));

        for (const Keys& keys : key_sets) {
            for (bool ascending : {true, false}) {
                std::vector<bool> flags;
                CommonDescriptor::Paths paths;
                for (size_t c : keys.cols) {
                    // Text and number get opposite directions, so a key set with both always mixes
                    // them.
                    flags.push_back(c == col_name ? ascending : !ascending);
                    paths.push_back({c});
                }
                DescriptorOrdering ordering;
                ordering.append_sort(SortDescriptor(*f.table, paths, flags));
                RowList rows(list);
                DescriptorOrdering::apply(ordering, rows.col);

                // The steps of model_apply are repeated here with model_less_text as the
                // comparison of names; detached entries are again counted and put last.
                std::vector<int64_t> expected;
                size_t detached = 0;
                for (int64_t r : list)
                    r == -1 ? ++detached : (expected.push_back(r), 0);
                std::stable_sort(expected.begin(), expected.end(), [&](int64_t x, int64_t y) {
                    const Row& rx = f.rows[size_t(x)];
                    const Row& ry = f.rows[size_t(y)];
                    for (size_t k = 0; k < keys.cols.size(); ++k) {
                        // Both directions are worked out so that a tie can be told from a
                        // difference. On a tie the next key decides, and a descending key answers
                        // with `after`.
                        bool before, after;
                        if (keys.cols[k] == col_name) {
                            before = model_less_text(rx.name, ry.name);
                            after = model_less_text(ry.name, rx.name);
                        }
                        else {
                            before = rx.b < ry.b;
                            after = ry.b < rx.b;
                        }
                        if (before || after)
                            return flags[k] ? before : after;
                    }
                    return false;
                });
                expected.insert(expected.end(), detached, -1);
                ASSERT_EQ(rows.get(), expected) << "round " << round << " " << ordering.get_description(*f.table);
            }
        }
    }
}

// A list whose texts all start alike is weighed from where they part: a word
// and numbers of every length, a start of characters without weight, starts
// that part inside a character or where one of them ends. Nulls, texts that
// end where the others part, characters of two and three bytes after the
// start, a second key and distinct steps must come out as the model has them.
TEST(SortDistinct, TextsStartingAlikeSortAndDistinctAsTheCollationOrdersThem)
{
    const uint64_t seed = test::test_seed();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937_64 rng(seed);
    auto pick = [&](size_t n) { return size_t(rng() % n); };
    // In turn: a plain word, a start of three-byte characters, two starts that differ just in the
    // second byte of a two-byte character, and two of which one is the beginning of the other.
    const std::vector<std::vector<std::string>> start_sets = {
        {"task "}, {"\xe4\xb8\xad\xe6\x96\x87/"}, {"caf\xc3\xa9 ", "caf\xc3\xa8 "}, {"task ", "task"}};
    const char* tails[] = {"a", "B", " ", "\xc3\xa9", "\xe4\xb8\xad"};
    // The last two orderings mix in distinct steps: one removes duplicates before sorting, the
    // other keeps the first row of each name in the order the number sort left.
    const std::vector<std::vector<Step>> orderings = {
        {{true, {col_name}, {true}}},
        {{true, {col_name}, {false}}},
        {{true, {col_b, col_name}, {false, true}}},
        {{true, {col_name, col_b}, {false, true}}},
        {{false, {col_name}, {}}, {true, {col_name}, {true}}},
        {{true, {col_b}, {true}}, {false, {col_name}, {}}},
    };

    // Eight rounds go through the four start sets twice.
    for (size_t round = 0; round < 8; ++round) {
        const std::vector<std::string>& starts = start_sets[round % start_sets.size()];
        // Half the rounds also list empty text, which shares no start.
        const bool empty_text = round >= start_sets.size() && round % 2 == 1;
        Fixture f;
        const size_t n = 300 + pick(1500);
        for (size_t i = 0; i < n; ++i) {
            // The name stays null when the empty branch below is taken, for about a tenth of the
            // rows that do not copy a name.
            Row r;
            r.b = int64_t(pick(3));
            // Copies the name of an earlier row. The i > 0 test must come first, since pick(0)
            // would divide by zero; rows holds exactly i entries at this point.
            if (i > 0 && pick(8) == 0) {
                r.name = f.rows[pick(i)].name;
            }
            else if (pick(10) == 0) {
            }
            else if (empty_text && pick(50) == 0) {
                // Reached in rounds 5 and 7, which use the second and the fourth start set; in the
                // others the texts that are set begin with a start of their set.
                r.name = "";
            }
            else {
                std::string name = starts[pick(starts.size())];
                // One fresh text in twenty gets no number, so it may consist of the start alone
                // and end where the others go on.
                if (pick(20) != 0) {
                    size_t bound = 1;
                    // Draws the number of digits before the number: with three digits the bound is
                    // 1000 and the number runs from 0 to 999. A single draw below ten million
                    // would have seven digits nine times in ten, and short numbers would be rare.
                    for (size_t digits = 1 + pick(7); digits > 0; --digits)
                        bound *= 10;
                    name += std::to_string(pick(bound));
                }
                // A quarter of the texts get one to three further pieces after the number.
                for (size_t k = pick(4) == 0 ? 1 + pick(3) : 0; k > 0; --k)
                    name += tails[pick(std::size(tails))];
                r.name = name;
            }
            f.add(r);
        }
        std::vector<int64_t> list;
        for (size_t i = 0, len = n + pick(n); i < len; ++i)
            list.push_back(pick(50) == 0 ? -1 : int64_t(pick(n)));

        for (const std::vector<Step>& steps : orderings) {
            DescriptorOrdering ordering;
            for (const Step& s : steps) {
                CommonDescriptor::Paths paths;
                for (size_t c : s.cols)
                    paths.push_back({c});
                if (s.sort)
                    ordering.append_sort(SortDescriptor(*f.table, paths, s.ascending));
                else
                    ordering.append_distinct(CommonDescriptor(*f.table, paths));
            }
            RowList rows(list);
            DescriptorOrdering::apply(ordering, rows.col);
            ASSERT_EQ(rows.get(), model_apply(f.rows, list, steps))
                << "round " << round << " " << ordering.get_description(*f.table);
        }
    }
}

TEST(SortDistinct, TiesKeepTheirPreviousOrderAndNullsSortFirstAscending)
{
    // Column a holds 1, null, 1, 0, null.
    Fixture f;
    f.add({1, 0, {}, {}});
    f.add({{}, 1, {}, {}});
    f.add({1, 2, {}, {}});
    f.add({0, 3, {}, {}});
    f.add({{}, 4, {}, {}});
    {
        // The list runs backwards, so ties kept in list order differ from ties put in row order:
        // the nulls must come out as 4, 1 and the ones as 2, 0. A sort that fell back on the row
        // index would give 1, 4 and 0, 2.
        RowList rows({4, 3, 2, 1, 0});
        DescriptorOrdering o;
        // Without direction flags each key sorts ascending.
        o.append_sort(SortDescriptor(*f.table, {{col_a}}));
        DescriptorOrdering::apply(o, rows.col);
        EXPECT_EQ(rows.get(), (std::vector<int64_t>{4, 1, 3, 2, 0}));
    }
    {
        RowList rows({0, 1, 2, 3, 4});
        DescriptorOrdering o;
        o.append_sort(SortDescriptor(*f.table, {{col_a}}, {false}));
        DescriptorOrdering::apply(o, rows.col);
        // The values are reversed but the ties are not: the ones still come as 0, 2 and the nulls
        // as 1, 4, where reversing an ascending result would turn them round.
        EXPECT_EQ(rows.get(), (std::vector<int64_t>{0, 2, 3, 1, 4}));
    }
}

// Each kind of column sorts by numbers read once per row: the edges of each
// kind must keep the order of its values, with nulls first and ties in list
// order. NaNs compare with nothing; they take fixed places (a negative one
// below -inf, a positive one above +inf) rather than leave the sort undefined.
TEST(SortDistinct, EveryKindOfKeyKeepsTheOrderOfItsEdgeValues)
{
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    const int64_t min = std::numeric_limits<int64_t>::min();
    const int64_t max = std::numeric_limits<int64_t>::max();
    // One column of six values and the order that the list 0 to 5 must take in each direction.
    // Both orders are written out because ties keep the list order in both, so one is not the
    // reverse of the other.
    struct Case {
        const char* what;
        DataType type;
        std::function<void(Table&, size_t col)> fill; // six rows
        std::vector<int64_t> ascending;
        std::vector<int64_t> descending;
    };
    // Returns a filler that holds its own copy of the values: it runs later, from the list of
    // cases, when the parameter v is long gone.
    auto ints = [](std::vector<std::optional<int64_t>> v) {
        return [v](Table& t, size_t col) {
            for (size_t r = 0; r < v.size(); ++r)
                t.set_optional_int(col, r, v[r] ? util::Optional<int64_t>(*v[r]) : util::none);
        };
    };
    // Serves float and double columns alike by asking the column for its type. The finite values
    // used are exact as floats, so narrowing them changes no order.
    auto doubles = [](std::vector<std::optional<double>> v) {
        return [v](Table& t, size_t col) {
            for (size_t r = 0; r < v.size(); ++r) {
                if (!v[r])
                    t.set_null(col, r);
                else if (t.get_column_type(col) == type_Float)
                    t.set_float(col, r, float(*v[r]));
                else
                    t.set_double(col, r, *v[r]);
            }
        };
    };
    // In the first case the lowest 64-bit integer sits beside two nulls. A null must still go
    // below it, so it cannot simply borrow an integer value: the expected order is rows 1 and 4,
    // then 2.
    const std::vector<Case> cases = {
        {"integers, the lowest beside null", type_Int, ints({5, {}, min, max, {}, -1}),
         {1, 4, 2, 5, 0, 3}, {3, 0, 5, 2, 1, 4}},
        {"bools", type_Bool,
         [](Table& t, size_t col) {
             for (size_t r = 0; r < 6; ++r)
                 t.set_bool(col, r, r % 3 == 0);
         },
         {1, 2, 4, 5, 0, 3}, {0, 3, 1, 2, 4, 5}},
        {"doubles, -0 equal to 0", type_Double, doubles({0.0, -0.0, {}, -inf, inf, 1.5}),
         {2, 3, 0, 1, 5, 4}, {4, 5, 0, 1, 3, 2}},
        {"floats, -0 equal to 0", type_Float, doubles({0.0, -0.0, {}, -inf, inf, 1.5}),
         {2, 3, 0, 1, 5, 4}, {4, 5, 0, 1, 3, 2}},
        {"doubles with NaNs", type_Double, doubles({nan, 1.0, -nan, 0.5, {}, nan}),
         {4, 2, 3, 1, 0, 5}, {0, 5, 1, 3, 2, 4}},
        {"timestamps, by seconds then nanoseconds", type_Timestamp,
         [](Table& t, size_t col) {
             // Seconds decide before nanoseconds: the value with -1 seconds goes before (0, 0) in
             // spite of its 999 nanoseconds, and (1, 2) goes before the two equal (1, 5), which
             // keep their list order.
             const std::optional<Timestamp> v[] = {Timestamp(1, 5), {}, Timestamp(1, 2), Timestamp(-1, 999),
                                                   Timestamp(1, 5), Timestamp(0, 0)};
             for (size_t r = 0; r < 6; ++r) {
                 if (v[r])
                     t.set_timestamp(col, r, *v[r]);
                 else
                     t.set_null(col, r);
             }
         },
         {1, 3, 5, 2, 0, 4}, {0, 4, 2, 5, 3, 1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TableRef t = Table::create();
        // The column is nullable for each type, and being the table's single column it has index
        // 0, which fill and the descriptor use.
        t->add_column(c.type, "v", true);
        t->insert_empty_row(0, 6);
        c.fill(*t, 0);
        for (bool ascending : {true, false}) {
            RowList rows({0, 1, 2, 3, 4, 5});
            DescriptorOrdering o;
            o.append_sort(SortDescriptor(*t, {{0}}, {ascending}));
            DescriptorOrdering::apply(o, rows.col);
            EXPECT_EQ(rows.get(), ascending ? c.ascending : c.descending);
        }
    }
}

TEST(SortDistinct, DistinctKeepsTheFirstInCurrentOrderUnlessASortFollows)
{
    // Column b becomes 5, 3, 5, 1, 3 and column a, its remainder by 3, becomes 2, 0, 2, 1, 0.
    Fixture f;
    for (int64_t b : {5, 3, 5, 1, 3})
        f.add({b % 3, b, {}, {}});
    {
        RowList rows({4, 3, 2, 1, 0, -1});
        DescriptorOrdering o;
        o.append_distinct(CommonDescriptor(*f.table, {{col_b}}));
        DescriptorOrdering::apply(o, rows.col);
        // Read from the front, the list has b as 3, 1, 5, 3, 5, so rows 4, 3 and 2 are the first
        // with their values. Which row survives depends on the list, not on the row index, and the
        // detached entry stays.
        EXPECT_EQ(rows.get(), (std::vector<int64_t>{4, 3, 2, -1}));
    }
    {
        // SORT(b) then DISTINCT(a): for each a the row first by b, in b order.
        RowList rows({0, 1, 2, 3, 4});
        DescriptorOrdering o;
        // Descending by b the list becomes 0, 2, 1, 4, 3, where a reads 2, 2, 0, 0, 1. The first
        // row of each value is then 0, 1 and 3.
        o.append_sort(SortDescriptor(*f.table, {{col_b}}, {false}));
        o.append_distinct(CommonDescriptor(*f.table, {{col_a}}));
        DescriptorOrdering::apply(o, rows.col);
        EXPECT_EQ(rows.get(), (std::vector<int64_t>{0, 1, 3}));
    }
}

TEST(SortDistinct, AppendingMergesSortsAndIgnoresEmptySteps)
{
    Fixture f;
    DescriptorOrdering o;
    EXPECT_TRUE(o.is_empty());
    EXPECT_EQ(o.get_description(*f.table), "");
    // A descriptor made without arguments has no keys, and appending it must leave the ordering
    // empty instead of adding a step that does nothing.
    o.append_sort(SortDescriptor());
    o.append_distinct(CommonDescriptor());
    EXPECT_TRUE(o.is_empty());
    o.append_sort(SortDescriptor(*f.table, {{col_a}}));
    // Two sorts in a row become one step in which the later sort's keys lead and the earlier ones
    // break ties, so the size stays 1 and b is described before a.
    o.append_sort(SortDescriptor(*f.table, {{col_b}}, {false}));
    ASSERT_EQ(o.size(), 1u);
    EXPECT_EQ(o.get_description(*f.table), "SORT(b DESC, a ASC)");
    EXPECT_TRUE(o.will_apply_sort());
    EXPECT_FALSE(o.will_apply_distinct());
    o.append_distinct(CommonDescriptor(*f.table, {{col_name}, {col_b}}));
    // This sort is not merged with the first, because the distinct step between them depends on
    // the order it receives; the size becomes 3.
    o.append_sort(SortDescriptor(*f.table, {{col_d}}));
    ASSERT_EQ(o.size(), 3u);
    EXPECT_TRUE(o.will_apply_distinct());
    EXPECT_EQ(o.get_description(*f.table), "SORT(b DESC, a ASC) DISTINCT(name, b) SORT(d ASC)");
    EXPECT_EQ(o[1].export_column_indices(), (CommonDescriptor::Paths{{col_name}, {col_b}}));
    // A distinct step has no directions. The merged sort has one per key in the merged order, so
    // b's false comes before a's true.
    EXPECT_TRUE(o[1].get_ascending().empty());
    EXPECT_EQ(o[0].get_ascending(), (std::vector<bool>{false, true}));
    // Three steps have indexes 0 to 2; the index equal to the size must throw.
    EXPECT_THROW(o[3], std::out_of_range);

    // The copy must describe itself as the original does, both after copying and after being
    // assigned to itself through the reference.
    DescriptorOrdering copy = o;
    DescriptorOrdering& same = copy; // self-assignment keeps the copy whole
    copy = same;
    EXPECT_EQ(copy.get_description(*f.table), o.get_description(*f.table));
    // Descriptors without keys can still be described on their own, although an ordering never
    // takes them up.
    EXPECT_EQ(SortDescriptor().get_description(*f.table), "SORT()");
    EXPECT_EQ(CommonDescriptor().get_description(*f.table), "DISTINCT()");
}

TEST(SortDistinct, ConstructionChecksTheTableAndTheChains)
{
    Fixture f;
    try {
        // A path can go on just from a link column, and col_a holds integers. The exception is
        // caught by hand instead of with EXPECT_THROW because its kind is checked as well.
        CommonDescriptor(*f.table, {{col_a, col_b}});
        FAIL();
    }
    catch (const LogicError& e) {
        EXPECT_EQ(e.kind(), LogicError::type_mismatch);
    }
    // Comes last because the table can no longer be used through this accessor afterwards. The
    // path itself is valid, so the detached table is the one reason for the constructor to throw.
    f.table->detach();
    try {
        SortDescriptor(*f.table, {{col_a}});
        FAIL();
    }
    catch (const LogicError& e) {
        EXPECT_EQ(e.kind(), LogicError::detached_accessor);
    }
}

// Three tables joined by links: dog.owner -> person, person.city -> city.
// Keys are chains through them; the model follows the links itself.
struct LinkFixture {
    // The enumerators are column indexes and must follow the order in which the constructor adds
    // the columns.
    enum { dog_name, dog_owner, dog_weight };
    enum { person_name, person_age, person_city };
    enum { city_name };

    // Must be declared before the three tables: members are initialized in declaration order, and
    // the tables are created from the group. They are also released before it, as destruction runs
    // the other way.
    test::TempGroup group;
    TableRef city = group->add_table("city");
    TableRef person = group->add_table("person");
    TableRef dog = group->add_table("dog");

    struct City {
        std::optional<std::string> name;
    };
    struct Person {
        std::optional<std::string> name;
        std::optional<int64_t> age;
        // A row of cities, or npos for a null link; Dog::owner refers to persons in the same way.
        size_t city;
    };
    struct Dog {
        std::optional<std::string> name;
        size_t owner;
        std::optional<double> weight;
    };
    std::vector<City> cities;
    std::vector<Person> persons;
    std::vector<Dog> dogs;

    // All three tables exist by now, so each link column can name its target. The row vectors stay
    // in step with the tables as long as rows go in through the add functions.
    LinkFixture()
    {
        city->add_column(type_String, "name", true);
        person->add_column(type_String, "name", true);
        person->add_column(type_Int, "age", true);
        person->add_column_link(type_Link, "city", *city, link_Weak);
        dog->add_column(type_String, "name", true);
        dog->add_column_link(type_Link, "owner", *person, link_Weak);
        dog->add_column(type_Double, "weight", true);
    }
    static void set_name(Table& t, size_t col, size_t row, const std::optional<std::string>& v)
    {
        if (v)
            t.set_string(col, row, StringData(*v));
        else
            t.set_null(col, row);
    }
    // Rows must be added from the far end of the links: cities before the persons living there,
    // and persons before their dogs, so that the target of a link is already there.
    void add_city(const City& c)
    {
        const size_t row = city->size();
        city->insert_empty_row(row);
        set_name(*city, city_name, row, c.name);
        cities.push_back(c);
    }
    void add_person(const Person& p)
    {
        const size_t row = person->size();
        person->insert_empty_row(row);
        set_name(*person, person_name, row, p.name);
        person->set_optional_int(person_age, row, p.age ? util::Optional<int64_t>(*p.age) : util::none);
        // Passes npos on when there is no city; the model treats that as a null link.
        person->set_link(person_city, row, p.city);
        persons.push_back(p);
    }
    void add_dog(const Dog& d)
    {
        const size_t row = dog->size();
        dog->insert_empty_row(row);
        set_name(*dog, dog_name, row, d.name);
        dog->set_link(dog_owner, row, d.owner);
        dog->set_optional_double(dog_weight, row, d.weight ? util::Optional<double>(*d.weight) : util::none);
        dogs.push_back(d);
    }

    /// The chains used as keys, as column-index paths from dog.
    static const std::vector<std::vector<size_t>>& chains()
    {
        // The position in this list is the chain number that value() and compare() switch on, so
        // the list and both functions must change together. Number 5, the city's name, has no case
        // there and is handled by their last return.
        static const std::vector<std::vector<size_t>> c = {
            {dog_name}, {dog_weight}, {dog_owner}, {dog_owner, person_name},
            {dog_owner, person_age}, {dog_owner, person_city, city_name}, {dog_owner, person_city}};
        return c;
    }

    /// The value a chain reaches from dog `row`, encoded so that equal values
    /// (and only they) give equal keys; none when the chain meets a null link.
    /// A null value is "n"; link cells compare as the stored target plus one.
    std::optional<std::string> value(size_t chain, size_t row) const
    {
        // The leading letter keeps different things apart: the text "n" becomes "sn" and cannot be
        // taken for null, and empty text becomes "s".
        auto str = [](const std::optional<std::string>& v) { return v ? "s" + *v : std::string("n"); };
        // A null link gives "l0", since npos + 1 wraps to 0, and row 0 gives "l1". A link at the
        // end of a chain is a value like others, so a null one here is not a broken chain.
        auto link = [](size_t target) { return "l" + std::to_string(target + 1); };
        const Dog& d = dogs[row];
        switch (chain) {
            case 0:
                return str(d.name);
            case 1:
                // std::to_string writes six decimals, so weights must differ by more than that to
                // get different keys. The tests use halves.
                return d.weight ? "d" + std::to_string(*d.weight) : std::string("n");
            case 2:
                return link(d.owner);
        }
        // The chains left all go through the owner. Returning here also keeps npos from being used
        // as an index into persons.
        if (d.owner == npos)
            return std::nullopt;
        const Person& p = persons[d.owner];
        switch (chain) {
            case 3:
                return str(p.name);
            case 4:
                return p.age ? "i" + std::to_string(*p.age) : std::string("n");
            case 6:
                return link(p.city);
        }
        // Just chain 5 gets this far, and it needs the city's row.
        if (p.city == npos)
            return std::nullopt;
        return str(cities[p.city].name);
    }

    /// -1, 0, 1 as x's value sorts before, with or after y's (null first).
    int compare(size_t chain, size_t x, size_t y) const
    {
        // Ranks numbers with null first, for the weight and the age.
        auto cmp = [](const auto& p, const auto& q) {
            if (!p || !q)
                return !p && !q ? 0 : !p ? -1 : 1;
            return *p < *q ? -1 : *q < *p ? 1 : 0;
        };
        auto str_cmp = [](const std::optional<std::string>& p, const std::optional<std::string>& q) {
            if (!p || !q)
                return !p && !q ? 0 : !p ? -1 : 1;
            // Text that is neither equal nor less is taken to be greater, so the collation is
            // asked once.
            return *p == *q ? 0 : utf8_collate_less(StringData(*p), StringData(*q)) ? -1 : 1;
        };
        // Adding one wraps npos to 0, which places a null link before row 0.
        auto link_cmp = [](size_t p, size_t q) { return p + 1 < q + 1 ? -1 : q + 1 < p + 1 ? 1 : 0; };
        const Dog& a = dogs[x];
        const Dog& b = dogs[y];
        switch (chain) {
            case 0:
                return str_cmp(a.name, b.name);
            case 1:
                return cmp(a.weight, b.weight);
            case 2:
                return link_cmp(a.owner, b.owner);
        }
        // Chains 3 to 6 follow the owner link of both dogs, and chain 5 the city link too, so
        // value() must have found no null link for either row; model_apply_links checks that
        // first. Chains 0 to 2 have returned already and may have npos as owner.
        const Person& p = persons[a.owner];
        const Person& q = persons[b.owner];
        switch (chain) {
            case 3:
                return str_cmp(p.name, q.name);
            case 4:
                return cmp(p.age, q.age);
            case 6:
                return link_cmp(p.city, q.city);
        }
        return str_cmp(cities[p.city].name, cities[q.city].name);
    }
};

// The counterpart of Step for chains: each entry of chains is a position in LinkFixture::chains(),
// with its direction at the same place in ascending.
struct LinkStep {
    bool sort;
    std::vector<size_t> chains;
    std::vector<bool> ascending;
};

/// std::stable_sort for a sort step (a null link after every value ascending,
/// before them descending); for a distinct step the rows meeting a null link
/// go, then a set of the keys seen keeps the first row of each.
std::vector<int64_t> model_apply_links(const LinkFixture& f, std::vector<int64_t> list,
                                       const std::vector<LinkStep>& steps)
{
    size_t detached = 0;
    std::vector<int64_t> v;
    for (int64_t r : list)
        r == -1 ? ++detached : (v.push_back(r), 0);
    for (const LinkStep& s : steps) {
        if (s.sort) {
            std::stable_sort(v.begin(), v.end(), [&](int64_t x, int64_t y) {
                for (size_t k = 0; k < s.chains.size(); ++k) {
                    // An empty result means the chain met a null link on its way. A null cell at
                    // the end of a complete chain gives "n" and goes on to compare().
                    const bool null_x = !f.value(s.chains[k], size_t(x));
                    const bool null_y = !f.value(s.chains[k], size_t(y));
                    int c;
                    // A broken chain ranks above each value while a null value ranks below the
                    // others. Ascending thus gives null values, other values, broken chains, and
                    // descending the exact reverse, with ties in list order.
                    if (null_x || null_y)
                        c = null_x == null_y ? 0 : null_x ? 1 : -1;
                    else
                        c = f.compare(s.chains[k], size_t(x), size_t(y));
                    if (c != 0)
                        return s.ascending[k] ? c < 0 : c > 0;
                }
                return false;
            });
            continue;
        }
        // The keys seen start empty for each distinct step, so a step looks just at the rows the
        // previous one left.
        std::set<std::vector<std::string>> seen;
        std::vector<int64_t> kept;
        for (int64_t r : v) {
            std::vector<std::string> key;
            bool null_link = false;
            for (size_t c : s.chains) {
                const std::optional<std::string> val = f.value(c, size_t(r));
                null_link |= !val;
                // The placeholder keeps the key at full length but is never stored, as a row with
                // a null link is turned away before the insert.
                key.push_back(val.value_or(""));
            }
            // The order of the test matters: a dropped row must not enter its key, and insert
            // reports through second whether the key is new.
            if (!null_link && seen.insert(key).second)
                kept.push_back(r);
        }
        v = kept;
    }
    v.insert(v.end(), detached, -1);
    return v;
}

TEST(SortDistinct, LinkChainsAgreeWithStableSortAndSetReference)
{
    const uint64_t seed = test::test_seed();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937_64 rng(seed);
    auto pick = [&](int n) { return int(rng() % unsigned(n)); };
    const char* names[] = {"", "a", "B", "b", "ab", "Zed"};
    auto name = [&]() { return pick(5) == 0 ? std::nullopt : std::optional<std::string>(names[pick(6)]); };
    // A target row, or a null link one time in four.
    auto target = [&](size_t n) { return n == 0 || pick(4) == 0 ? npos : size_t(pick(int(n))); };

    for (int round = 0; round < 30; ++round) {
        LinkFixture f;
        // Zero to three cities. With none, each person gets a null city link, as the target picker
        // returns npos before drawing from an empty range.
        for (int i = pick(4); i > 0; --i)
            f.add_city({name()});
        // Persons come after the cities because their links are drawn from the number of cities
        // present; the dogs below depend on the persons in the same way.
        for (int i = pick(8); i > 0; --i)
            f.add_person({name(), pick(5) == 0 ? std::nullopt : std::optional<int64_t>(pick(4)),
                          target(f.cities.size())});
        const int n = 1 + pick(40);
        for (int i = 0; i < n; ++i)
            f.add_dog({name(), target(f.persons.size()),
                       pick(5) == 0 ? std::nullopt : std::optional<double>(double(pick(4)) / 2)});
        std::vector<int64_t> list;
        for (int i = pick(2 * n + 1); i > 0; --i)
            list.push_back(pick(8) == 0 ? -1 : pick(n));

        DescriptorOrdering ordering;
        std::vector<LinkStep> steps;
        for (int k = 1 + pick(3); k > 0; --k) {
            LinkStep s{pick(2) == 0, {}, {}};
            CommonDescriptor::Paths paths;
            for (int j = 1 + pick(2); j > 0; --j) {
                s.chains.push_back(size_t(pick(int(LinkFixture::chains().size()))));
                s.ascending.push_back(pick(2) == 0);
                // The path is looked up by the chain number just drawn, so the descriptor and the
                // model speak of the same key.
                paths.push_back(LinkFixture::chains()[s.chains.back()]);
            }
            if (s.sort) {
                // The model merges consecutive sorts as the ordering does.
                if (!steps.empty() && steps.back().sort) {
                    // The keys of the earlier sort go behind the new ones and break their ties;
                    // the earlier step is removed once its keys are copied.
                    s.chains.insert(s.chains.end(), steps.back().chains.begin(), steps.back().chains.end());
                    s.ascending.insert(s.ascending.end(), steps.back().ascending.begin(),
                                       steps.back().ascending.end());
                    steps.pop_back();
                }
                ordering.append_sort(SortDescriptor(*f.dog, paths, s.ascending));
            }
            else {
                ordering.append_distinct(CommonDescriptor(*f.dog, paths));
            }
            steps.push_back(s);
        }
        RowList rows(list);
        DescriptorOrdering::apply(ordering, rows.col);
        ASSERT_EQ(rows.get(), model_apply_links(f, list, steps))
            << "round " << round << " " << ordering.get_description(*f.dog);
    }
}

TEST(SortDistinct, NullLinksSortLastAscendingAndDistinctDropsThem)
{
    // Person 0 is named b and person 1 is named a, so an order by owner name differs from one by
    // owner row.
    LinkFixture f;
    f.add_person({std::string("b"), 30, npos});
    f.add_person({std::string("a"), 20, npos});
    // Dogs 0 and 3 have no owner; 1 and 4 share owner b.
    for (size_t owner : {npos, size_t(0), size_t(1), npos, size_t(0)})
        f.add_dog({std::nullopt, owner, std::nullopt});
    // Starts each time from the list 0 to 4, so the cases do not affect one another.
    auto apply = [&](const DescriptorOrdering& o) {
        RowList rows({0, 1, 2, 3, 4});
        DescriptorOrdering::apply(o, rows.col);
        return rows.get();
    };
    const std::vector<size_t> owner_name = {LinkFixture::dog_owner, LinkFixture::person_name};
    // Ascending, dog 2 (owner a) comes before 1 and 4 (owner b), and the ownerless 0 and 3 are
    // last. Descending turns the groups round but not the ties. Distinct keeps 1 and 2, the first
    // dog of each name, and drops 0 and 3; its ascending flag is not used.
    struct Case {
        bool sort;
        bool ascending;
        std::vector<int64_t> expected;
    } cases[] = {
        {true, true, {2, 1, 4, 0, 3}},
        {true, false, {0, 3, 1, 4, 2}},
        {false, true, {1, 2}},
    };
    for (const Case& c : cases) {
        DescriptorOrdering o;
        if (c.sort)
            o.append_sort(SortDescriptor(*f.dog, {owner_name}, {c.ascending}));
        else
            o.append_distinct(CommonDescriptor(*f.dog, {owner_name}));
        EXPECT_EQ(apply(o), c.expected) << o.get_description(*f.dog);
    }
}

TEST(SortDistinct, DescriptionsNameEachColumnOfAChainInItsOwnTable)
{
    LinkFixture f;
    const std::vector<size_t> owner_age = {LinkFixture::dog_owner, LinkFixture::person_age};
    const std::vector<size_t> owner_city_name = {LinkFixture::dog_owner, LinkFixture::person_city,
                                                 LinkFixture::city_name};
    // The column indexes of a chain belong to different tables: owner is looked up in dog and age
    // in person. The names are joined with dots, and the direction follows the whole chain.
    EXPECT_EQ(SortDescriptor(*f.dog, {{LinkFixture::dog_name}, owner_age}, {true, false}).get_description(*f.dog),
              "SORT(name ASC, owner.age DESC)");
    EXPECT_EQ(CommonDescriptor(*f.dog, {{LinkFixture::dog_name}, owner_age}).get_description(*f.dog),
              "DISTINCT(name, owner.age)");
    EXPECT_EQ(SortDescriptor(*f.dog, {owner_city_name}).get_description(*f.dog), "SORT(owner.city.name ASC)");
    // The path must come back at full length, not just its first or last column.
    EXPECT_EQ(CommonDescriptor(*f.dog, {owner_city_name}).export_column_indices(),
              (CommonDescriptor::Paths{owner_city_name}));
    // Only a link column leads on: not a plain column, nor a link list.
    const size_t list_col = f.dog->add_column_link(type_LinkList, "friends", *f.person, link_Weak);
    // The first path tries to go on from a text column, the second from a link list, which can
    // lead to several rows and so gives no single value to compare.
    for (const std::vector<size_t>& path :
         {std::vector<size_t>{LinkFixture::dog_name, 0}, std::vector<size_t>{list_col, LinkFixture::person_name}}) {
        try {
            CommonDescriptor(*f.dog, {path});
            // Records the failure without leaving the test, so the second path is tried even if
            // the first is accepted.
            ADD_FAILURE();
        }
        catch (const LogicError& e) {
            EXPECT_EQ(e.kind(), LogicError::type_mismatch);
        }
    }
}

} // namespace

} // namespace test_sort_distinct
