/*
 * Checks the value lists that queries are evaluated on and the comparisons built over them. The
 * first half converts lists between element types, moves the null marker when a real value
 * collides with it, and tests storage and printed descriptions. The second half clones two lists
 * into a Compare, scans it with find_first and checks the row returned, for single values, link
 * lists and scan bounds. Nulls are held in the entries themselves, as a marker value or a reserved
 * NaN pattern, so many cases here sit right beside such a value.
 */
#include "core/query/query_compare.hpp"
#include "core/query/query_description.hpp"
#include "core/query/query_value.hpp"

#include "test/support/query_test_util.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <array>
#include <string>
#include <vector>

using namespace ombix;

namespace test_query_value {

namespace {

constexpr size_t not_found = Expression::not_found;

using test::from_bits;

/// A one-entry list of type S holding `v` (or null), exported to D; answers
/// the destination's entry 0 and whether it is null.
template <class S, class D>
std::pair<typename Value<D>::Entry, bool> convert_one(std::optional<S> v)
{
    Value<S> source;
    source.init(false, 1);
    if (v)
        source.set(0, typename Value<S>::Entry(*v));
    else
        source.set_null(0);
    // The import replaces the destination's own count: a default Value<long long> starts with 8
    // entries, and must come out with the source's single one.
    Value<D> destination;
    destination.import_from(source);
    EXPECT_EQ(destination.m_values, 1u);
    return {destination.get(0), destination.is_null(0)};
}

} // namespace

// One row per conversion the comparisons rely on: every numeric source to every
// numeric destination, nulls carried, the edges of truncation, and the float
// and double null patterns (other NaNs are values).
TEST(QueryValue, ConversionTable)
{
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double neg_nan = from_bits<double>(0xfff8000000000000);
    // Both null patterns are themselves NaNs, so isnan() cannot tell a null from a NaN value; only
    // the exact bits can. That is why they are built from bits here and kept apart from the two
    // ordinary NaNs above.
    const float float_null = from_bits<float>(0x7fc000aa);
    const double double_null = from_bits<double>(0x7ff80000000000aa);

    // long long sources.
    EXPECT_EQ((convert_one<long long, int>(4294967296LL)), std::make_pair(int64_t(0), false));
    // 4294967295 is 0xFFFFFFFF, whose low 32 bits read as a signed int give -1. One more, 2^32,
    // has all low bits zero and gives 0 as an int.
    EXPECT_EQ((convert_one<long long, int>(4294967295LL)), std::make_pair(int64_t(-1), false));
    // Truth is taken from all 64 bits: 2^32 is true although its low 32 bits are zero, so this
    // conversion must not pass through int.
    EXPECT_EQ((convert_one<long long, bool>(4294967296LL)), std::make_pair(int64_t(1), false));
    EXPECT_EQ((convert_one<long long, bool>(0)), std::make_pair(int64_t(0), false));
    // 16777217 is 2^24 + 1, the first integer a float cannot hold; it rounds to the even neighbour
    // 16777216.
    EXPECT_EQ((convert_one<long long, float>(16777217)).first, 16777216.0f);
    EXPECT_EQ((convert_one<long long, double>(-7)).first, -7.0);
    EXPECT_TRUE((convert_one<long long, double>(std::nullopt)).second);
    // int sources use their low 32 bits only.
    EXPECT_EQ((convert_one<int, long long>(-5)), std::make_pair(int64_t(-5), false));
    EXPECT_EQ((convert_one<int, bool>(0)), std::make_pair(int64_t(0), false));
    EXPECT_EQ((convert_one<int, float>(3)).first, 3.0f);
    EXPECT_TRUE((convert_one<int, long long>(std::nullopt)).second);
    // bool sources.
    EXPECT_EQ((convert_one<bool, long long>(true)), std::make_pair(int64_t(1), false));
    EXPECT_EQ((convert_one<bool, double>(true)).first, 1.0);
    EXPECT_TRUE((convert_one<bool, float>(std::nullopt)).second);
    // float and double sources: truncation toward zero, clamping, NaN.
    EXPECT_EQ((convert_one<double, long long>(2.9)).first, 2);
    EXPECT_EQ((convert_one<double, long long>(-2.9)).first, -2);
    EXPECT_EQ((convert_one<float, int>(-7.5f)).first, -7);
    EXPECT_EQ((convert_one<double, long long>(1e300)).first, std::numeric_limits<int64_t>::max());
    EXPECT_EQ((convert_one<double, long long>(-1e300)).first, std::numeric_limits<int64_t>::min());
    // 3e9 exceeds the int maximum 2147483647, so the result is clamped to int's own range, not
    // merely to that of the 64-bit entry that stores it.
    EXPECT_EQ((convert_one<double, int>(3e9)).first, std::numeric_limits<int32_t>::max());
    EXPECT_EQ((convert_one<float, int>(-3e9f)).first, std::numeric_limits<int32_t>::min());
    EXPECT_EQ((convert_one<double, long long>(nan)), std::make_pair(int64_t(0), false));
    // NaN becomes 0 as an integer but true as a bool, because bool asks whether the value differs
    // from zero. By the same test -0.0 is false, since it equals zero.
    EXPECT_EQ((convert_one<double, bool>(nan)), std::make_pair(int64_t(1), false));
    EXPECT_EQ((convert_one<double, bool>(neg_nan)), std::make_pair(int64_t(1), false));
    EXPECT_EQ((convert_one<double, bool>(-0.0)), std::make_pair(int64_t(0), false));
    // Narrowing to float overflows to infinity with the sign kept; it does not clamp to the
    // largest finite float as the integer conversions clamp to their limits.
    EXPECT_EQ((convert_one<double, float>(1e300)).first, std::numeric_limits<float>::infinity());
    EXPECT_EQ((convert_one<double, float>(-1e300)).first, -std::numeric_limits<float>::infinity());
    EXPECT_EQ((convert_one<double, float>(0.1)).first, 0.1f);
    // The null patterns: null to null across float and double, and back.
    EXPECT_TRUE((convert_one<float, double>(float_null)).second);
    EXPECT_TRUE((convert_one<double, float>(double_null)).second);
    EXPECT_TRUE((convert_one<float, long long>(float_null)).second);
    // An ordinary NaN must not turn into a null on the way, whether the type stays the same or
    // narrows to float.
    EXPECT_FALSE((convert_one<double, double>(nan)).second);
    EXPECT_TRUE(std::isnan((convert_one<double, float>(nan)).first));
    EXPECT_FALSE((convert_one<double, float>(nan)).second);
}

TEST(QueryValue, OtherTypesConvertOnlyToThemselvesAndNull)
{
    Value<StringData> text(StringData("abc"));
    Value<long long> numbers(5LL);
    numbers.import_from(text); // no effect
    // A constant fills all 8 entries of its list. Count and contents both stay as they were, so an
    // unsupported import leaves the destination usable.
    EXPECT_EQ(numbers.m_values, 8u);
    EXPECT_EQ(numbers.get(0), 5);

    Value<StringData> copy;
    copy.import_from(text);
    EXPECT_EQ(copy.get(3), StringData("abc"));
    // Since only the pointer is carried over, the bytes behind `text` must outlive `copy`.
    EXPECT_EQ(copy.get(3).data(), text.get(3).data()); // a view, not a copy

    Value<Timestamp> times(Timestamp(5, 7));
    times.import_from(Value<null>());
    // A Timestamp list accepts nulls from a null list, while the RowIndex list below keeps its old
    // value.
    EXPECT_TRUE(times.is_null(0));
    Value<RowIndex> rows(RowIndex(3));
    rows.import_from(Value<null>()); // no effect
    EXPECT_EQ(rows.get(0), RowIndex(3));

    // Every type to null: count and flag only.
    Value<long long> list(false, 3);
    Value<null> nulls;
    nulls.import_from(list);
    // The entries of `list` were never set, which is fine here because the import does not depend
    // on their contents.
    EXPECT_EQ(nulls.m_values, 3u);
    EXPECT_TRUE(nulls.m_from_link_list);
    EXPECT_TRUE(nulls.is_null(2));
    // null to numbers: nulls.
    Value<double> doubles(1.0);
    doubles.import_from(nulls);
    EXPECT_EQ(doubles.m_values, 3u);
    EXPECT_TRUE(doubles.is_null(0));
}

// A value equal to a list's null marker stays a value: the marker moves, nulls
// stay null, and a converted value that hits the destination's marker too.
TEST(QueryValue, NullMarkerCollision)
{
    Value<long long> v;
    v.init(false, 4);
    v.set(0, 10);
    v.set_null(1);
    v.set(2, 20);
    v.set_null(3);
    // The marker is read before the colliding write, because that write changes it.
    const int64_t marker = v.null_marker();
    v.set(2, marker);
    EXPECT_NE(v.null_marker(), marker);
    EXPECT_FALSE(v.is_null(0));
    // Moving the marker has to rewrite the entries that were null, otherwise rows 1 and 3 would
    // still hold the old marker and now read as the plain value in row 2.
    EXPECT_TRUE(v.is_null(1));
    EXPECT_FALSE(v.is_null(2));
    EXPECT_EQ(v.get(2), marker);
    EXPECT_TRUE(v.is_null(3));
    for (size_t i = 0; i < 4; ++i)
        EXPECT_EQ(v.is_null(i), v.get(i) == v.null_marker());

    // The next candidate is taken too: the marker skips it.
    Value<long long> w;
    w.init(false, 2);
    const int64_t m = w.null_marker();
    // The marker moves in steps of 0xFFFFFFFB, so this occupies the first candidate. The sum is
    // done unsigned, where wrapping is defined.
    w.set(1, int64_t(uint64_t(m) + 0xFFFFFFFB));
    w.set_null(0);
    // Row 0 turns from null into the value m. The marker cannot stay at m, and m + 0xFFFFFFFB is
    // taken by row 1, so it ends two steps on.
    w.set(0, m);
    EXPECT_EQ(uint64_t(w.null_marker()), uint64_t(m) + 2 * uint64_t(0xFFFFFFFB));
    EXPECT_FALSE(w.is_null(0));
    EXPECT_FALSE(w.is_null(1));

    // A conversion whose result equals the destination's marker.
    Value<int> ints;
    Value<long long> source;
    source.init(false, 2);
    source.set(0, ints.null_marker());
    source.set_null(1);
    Value<long long> back;
    back.import_from(source); // same type: taken over as it is
    EXPECT_FALSE(back.is_null(0));
    EXPECT_TRUE(back.is_null(1));
    Value<double> d;
    d.import_from(source);
    EXPECT_TRUE(d.is_null(1));
    Value<long long> dest;
    Value<long long> one;
    one.init(false, 1);
    one.set(0, dest.null_marker());
    Value<bool> via_bool;
    // The large marker value collapses to 1 as a bool, and coming back as a long long it is simply
    // 1, with no trace of the marker it started from.
    via_bool.import_from(one); // 1
    Value<long long> from_bool;
    from_bool.import_from(via_bool);
    EXPECT_EQ(from_bool.get(0), 1);
    Value<float> f;
    f.init(false, 1);
    f.set(0, 3.0f);
    dest.import_from(f);
    EXPECT_EQ(dest.get(0), 3);

    // Values written as a whole chunk, one of them equal to the marker: all
    // stay values as they were written.
    Value<long long> chunk;
    const int64_t chunk_marker = chunk.null_marker();
    for (size_t i = 0; i < ValueBase::chunk_size; ++i)
        chunk.entries()[i] = i == 3 ? chunk_marker : int64_t(i);
    // Writing through entries() bypasses the collision check that set() makes, so this call must
    // follow the writes. Without it entry 3 would equal the marker and read as null.
    chunk.values_written();
    EXPECT_NE(chunk.null_marker(), chunk_marker);
    for (size_t i = 0; i < ValueBase::chunk_size; ++i) {
        EXPECT_FALSE(chunk.is_null(i)) << i;
        EXPECT_EQ(chunk.get(i), i == 3 ? chunk_marker : int64_t(i)) << i;
    }
}

TEST(QueryValue, StorageAndDescriptions)
{
    Value<long long> v;
    EXPECT_EQ(v.m_values, 8u);
    const int64_t* inline_area = v.entries();
    v.resize(9);
    // Up to 8 entries live inside the object and a ninth needs other storage. Pointers from
    // entries() therefore do not survive a resize across that limit; shrinking back to 8 returns
    // to the inline area.
    EXPECT_NE(v.entries(), inline_area);
    v.resize(8);
    EXPECT_EQ(v.entries(), inline_area);
    v.resize(0);
    EXPECT_EQ(v.m_values, 0u);

    SerialisationState state;
    EXPECT_EQ(Value<long long>(-12LL).describe(state), "-12");
    EXPECT_EQ(Value<int>(7).describe(state), "7");
    EXPECT_EQ(Value<bool>(true).describe(state), "true");
    EXPECT_EQ(Value<double>(2.5).describe(state), "2.5");
    // Floats are printed with enough digits to tell them from their neighbours, hence the final 4
    // instead of a shorter 0.333333.
    EXPECT_EQ(Value<float>(1.0f / 3).describe(state), "0.33333334");
    EXPECT_EQ(Value<Timestamp>(Timestamp(-1, 5)).describe(state), "T-1:5");
    EXPECT_EQ(Value<StringData>(StringData("a b")).describe(state), "\"a b\"");
    EXPECT_EQ(Value<StringData>(StringData("\n")).describe(state), "B64\"Cg==\"");
    EXPECT_EQ(Value<BinaryData>(BinaryData()).describe(state), "NULL");
    EXPECT_EQ(Value<null>().describe(state), "NULL");
    EXPECT_EQ(Value<RowIndex>(RowIndex()).describe(state), "NULL");
    // A null row index has a text form, but one naming a row or marked detached has none, so
    // describing it throws instead of yielding misleading text.
    EXPECT_THROW(Value<RowIndex>(RowIndex(4)).describe(state), SerialisationError);
    EXPECT_THROW(Value<RowIndex>(RowIndex(RowIndex::DetachedTag())).describe(state), SerialisationError);
    // The constructor's `false` makes a link list, described by its count. In init() the same
    // `false` means the opposite, not a link list, so the empty list below prints as nothing.
    EXPECT_EQ(Value<long long>(false, 0).describe(state), "0 values");
    EXPECT_EQ(Value<long long>(false, 1).describe(state), "1 value");
    EXPECT_EQ(Value<long long>(false, 2).describe(state), "2 values");
    Value<long long> empty;
    empty.init(false, 0);
    EXPECT_EQ(empty.describe(state), "");
}

namespace {

enum class Op { eq, ne, lt, le, gt, ge };

/// Cond(left, right) of two one-value operands, through Compare<Cond, T>.
template <class T>
bool compare_values(Op op, const Value<T>& left, const Value<T>& right)
{
    // The condition object is passed only for its type, which selects the Compare instantiation.
    auto run = [&](auto cond) {
        using Cond = decltype(cond);
        // Compare takes ownership of its operands, so it gets clones and the caller can reuse
        // `left` and `right` for the next operator.
        Compare<Cond, T> c(left.clone(nullptr), right.clone(nullptr));
        return c.find_first(0, 1) == 0;
    };
    switch (op) {
        case Op::eq:
            return run(Equal());
        case Op::ne:
            return run(NotEqual());
        default:
            break;
    }
    // The ordered cases sit in the discarded branch of an `if constexpr`, so Compare<Less, bool>
    // and the like are never instantiated; a plain `if` would still compile them.
    if constexpr (std::is_same_v<T, bool> || std::is_same_v<T, int>) {
        ADD_FAILURE() << "no ordered comparison of this type";
        return false;
    }
    else {
        switch (op) {
            case Op::lt:
                return run(Less());
            case Op::le:
                return run(LessEqual());
            case Op::gt:
                return run(Greater());
            default:
                return run(GreaterEqual());
        }
    }
}

template <class T>
Value<T> one_value(std::optional<T> v)
{
    Value<T> out;
    // init(false, 1) gives one entry that is not from a link list, so the comparison is a plain
    // one and not the match-any form that list_of() leads to.
    out.init(false, 1);
    if constexpr (std::is_same_v<T, bool>) {
        if (v)
            out.set(0, *v ? 1 : 0);
        else
            out.set_null(0);
    }
    else {
        if (v)
            out.set(0, typename Value<T>::Entry(*v));
        else
            out.set_null(0);
    }
    return out;
}

/// Expected results for eq ne lt le gt ge.
using Row = std::array<bool, 6>;

template <class T>
void check_row(const char* what, std::optional<T> x, std::optional<T> y, Row expected)
{
    const Value<T> left = one_value(x);
    const Value<T> right = one_value(y);
    const Op ops[] = {Op::eq, Op::ne, Op::lt, Op::le, Op::gt, Op::ge};
    // For bool and int only the first two results, eq and ne, are checked; the other four in
    // `expected` are ignored. The order of `ops` has to match that of Row.
    const size_t n = std::is_same_v<T, bool> || std::is_same_v<T, int> ? 2 : 6;
    for (size_t i = 0; i < n; ++i)
        EXPECT_EQ(compare_values(ops[i], left, right), expected[i]) << what << " op " << i;
}

} // namespace

// Each comparison class against nulls, NaN, -0, equal and ordered values.
TEST(QueryCompare, ClassesByCase)
{
    // Null equals null, so le and ge hold along with eq. A null against a value satisfies ne
    // alone, even for lt or gt against 0.
    const Row both_null = {true, false, false, true, false, true};
    const Row one_null = {false, true, false, false, false, false};
    const Row equal = {true, false, false, true, false, true};
    const Row less = {false, true, true, true, false, false};
    const Row greater = {false, true, false, false, true, true};
    // The same results as for one null, yet kept apart: two NaNs are still unequal, while two
    // nulls are equal.
    const Row unordered = {false, true, false, false, false, false};
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double other_nan = from_bits<double>(0xfff8000000000001);

    using LL = long long;
    check_row<LL>("ll nulls", std::nullopt, std::nullopt, both_null);
    check_row<LL>("ll null left", std::nullopt, LL(0), one_null);
    check_row<LL>("ll null right", LL(0), std::nullopt, one_null);
    check_row<LL>("ll equal", LL(-5), LL(-5), equal);
    check_row<LL>("ll less", std::numeric_limits<LL>::min(), LL(0), less);
    check_row<LL>("ll greater", LL(3), LL(-3), greater);

    check_row<double>("double nulls", std::nullopt, std::nullopt, both_null);
    check_row<double>("double null", 1.0, std::nullopt, one_null);
    // Equality goes by value, not by bits: -0.0 and 0.0 differ in the sign bit but compare equal.
    check_row<double>("double -0", -0.0, 0.0, equal);
    check_row<double>("double nan", nan, 1.0, unordered);
    check_row<double>("double nans", nan, nan, unordered);
    check_row<double>("double other nan", other_nan, 1.0, unordered);
    check_row<double>("double less", -1.5, 2.0, less);
    check_row<float>("float nulls", std::nullopt, std::nullopt, both_null);
    check_row<float>("float -0", -0.0f, 0.0f, equal);
    check_row<float>("float nan", float(nan), 0.0f, unordered);
    check_row<float>("float greater", 2.0f, 1.0f, greater);

    check_row<Timestamp>("ts nulls", std::nullopt, std::nullopt, both_null);
    check_row<Timestamp>("ts null", Timestamp(0, 0), std::nullopt, one_null);
    check_row<Timestamp>("ts nanos", Timestamp(5, 100), Timestamp(5, 200), less);
    // Seconds decide before nanoseconds: -1 is below 0 although 999999999 is far above 0.
    check_row<Timestamp>("ts seconds first", Timestamp(-1, 999999999), Timestamp(0, 0), less);
    check_row<Timestamp>("ts equal", Timestamp(7, 1), Timestamp(7, 1), equal);

    check_row<bool>("bool nulls", std::nullopt, std::nullopt, both_null);
    check_row<bool>("bool null", true, std::nullopt, one_null);
    check_row<bool>("bool equal", true, true, equal);
    check_row<bool>("bool differ", false, true, less);
    check_row<int>("int nulls", std::nullopt, std::nullopt, both_null);
    check_row<int>("int equal", -1, -1, equal);
    check_row<int>("int differ", 1, 2, less);

    // int compares the low 32 bits, bool truth values.
    Value<int> low;
    low.init(false, 1);
    low.set(0, int64_t(0x100000005));
    EXPECT_TRUE(compare_values(Op::eq, low, one_value<int>(5)));
    Value<bool> truth;
    truth.init(false, 1);
    truth.set(0, 7);
    EXPECT_TRUE(compare_values(Op::eq, truth, one_value<bool>(true)));
}

namespace {

Value<long long> list_of(std::vector<std::optional<long long>> values)
{
    // This constructor form marks the list as coming from a link list, which is what turns on
    // match-any, including for an empty one.
    Value<long long> out(false, values.size());
    for (size_t i = 0; i < values.size(); ++i) {
        if (values[i])
            out.set(i, *values[i]);
        else
            out.set_null(i);
    }
    return out;
}

} // namespace

// ANY over a link list, on either side; an empty list and two lists never match.
TEST(QueryCompare, LinkListsMatchAny)
{
    const Value<long long> list = list_of({1, 5});
    const Value<long long> three(3LL);
    const Op ops[] = {Op::eq, Op::ne, Op::lt, Op::le, Op::gt, Op::ge};
    // Only eq fails, since neither 1 nor 5 is 3. With the list on the left, lt passes through 1
    // and gt through 5; with it on the right the two elements swap roles.
    const Row list_left = {false, true, true, true, true, true};
    const Row list_right = {false, true, true, true, true, true};
    for (size_t i = 0; i < 6; ++i) {
        EXPECT_EQ(compare_values(ops[i], list, three), list_left[i]) << i;
        EXPECT_EQ(compare_values(ops[i], three, list), list_right[i]) << i;
        EXPECT_FALSE(compare_values(ops[i], list_of({}), three)) << i;
        EXPECT_FALSE(compare_values(ops[i], three, list_of({}))) << i;
        EXPECT_FALSE(compare_values(ops[i], list, list)) << i;
    }
    // Only 1 is below 3, only 5 above: each direction matches through one element.
    EXPECT_FALSE(compare_values(Op::lt, list_of({5, 7}), three));
    EXPECT_TRUE(compare_values(Op::lt, three, list_of({5, 7})));
    // 3 is greater than neither 5 nor 7. An implementation that moved the list to the left without
    // mirroring the condition would test 5 > 3 and wrongly match.
    EXPECT_FALSE(compare_values(Op::gt, three, list_of({5, 7})));
    // NotEqual means some element differs.
    EXPECT_TRUE(compare_values(Op::ne, list_of({3, 4}), three));
    EXPECT_FALSE(compare_values(Op::ne, list_of({3, 3}), three));
    // A null element against a null constant.
    Value<long long> null_constant;
    null_constant.init(false, 1);
    null_constant.set_null(0);
    // Against null, the null element satisfies eq, le and ge, and the element 2 satisfies ne.
    // Nothing satisfies lt or gt.
    const Row null_in_list = {true, true, false, true, false, true};
    for (size_t i = 0; i < 6; ++i)
        EXPECT_EQ(compare_values(ops[i], list_of({std::nullopt, 2}), null_constant), null_in_list[i]) << i;
}

// The scan: a chunk's match at or past `end` is no match, an empty range
// evaluates nothing, and constants pair row by row.
TEST(QueryCompare, ScanBounds)
{
    Compare<Equal, long long> always(std::make_unique<Value<long long>>(1LL), std::make_unique<Value<long long>>(1LL));
    EXPECT_EQ(always.find_first(3, 3), not_found);
    // A start beyond the end counts as an empty range, not as an error.
    EXPECT_EQ(always.find_first(4, 2), not_found);
    EXPECT_EQ(always.find_first(5, 6), 5u);
    Value<long long> late;
    late.init(false, 8);
    for (size_t i = 0; i < 8; ++i)
        late.set(i, i == 6 ? 1 : 0);
    // A constant list ignores row numbers: a scan starting at 10 pairs row 10 with entry 0, so
    // entry 6 stands for row 16. With the exclusive end at 16 that row is just outside, with 17 it
    // is inside.
    Compare<Equal, long long> at_six(late.clone(nullptr), std::make_unique<Value<long long>>(1LL));
    EXPECT_EQ(at_six.find_first(10, 16), not_found); // the match is row 16
    EXPECT_EQ(at_six.find_first(10, 17), 16u);

    SerialisationState state;
    // Only the first entry of a list that is not from links goes into the text, so `late` shows as
    // 0 although its entry 6 is 1.
    EXPECT_EQ(at_six.describe(state), "0 == 1");
    // Neither operand refers to a column, so there is no table to report.
    EXPECT_EQ(at_six.base_table(), nullptr);
    TrueExpression yes;
    FalseExpression no;
    EXPECT_EQ(yes.find_first(2, 5), 2u);
    EXPECT_EQ(yes.find_first(5, 5), not_found);
    EXPECT_EQ(no.find_first(0, 5), not_found);
    // A subquery variable in the state must leave the text of these two constant predicates
    // unchanged, as they name no column to prefix.
    state.m_subquery_variables.push_back("$x");
    EXPECT_EQ(yes.describe(state), "TRUEPREDICATE");
    EXPECT_EQ(no.describe(state), "FALSEPREDICATE");
}

} // namespace test_query_value
