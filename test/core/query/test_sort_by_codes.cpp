// Long lists whose keys are numbers (integers, bools, floating point values,
// timestamps) are ordered by radix sorts of the keys' codes rather than by
// comparisons; the order must be the one a stable sort by the values gives.
#include "core/query/radix_sort.hpp"
#include "core/query/views.hpp"
#include "core/table/table.hpp"

#include "test/support/test_seed.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <tuple>
#include <vector>

using namespace ombix;

namespace test_sort_by_codes {

namespace {

TEST(RadixSort, KeysDifferingInAnyBitsSortStably)
{
    const uint64_t seed = test::test_seed();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937_64 rng(seed);
    const uint64_t top = uint64_t(1) << 63;
    struct Case {
        const char* what;
        std::function<uint64_t()> key;
    };
    const std::vector<Case> cases = {
        {"all equal", [] { return uint64_t(7); }},
        {"the top bit only", [&] { return rng() % 2 ? top : 0; }},
        {"the lowest and the top bit", [&] { return (rng() % 2 ? top : 0) | rng() % 2; }},
        {"ten small values", [&] { return rng() % 10; }},
        {"eleven bits, one digit", [&] { return rng() % 2048; }},
        {"twelve bits, two digits", [&] { return rng() % 4096; }},
        {"bits 10 to 12 across digits", [&] { return (rng() % 8) << 10; }},
        {"any 64 bits", [&] { return rng(); }},
        {"few distinct 64-bit values", [&] {
             static const uint64_t values[] = {0, ~uint64_t(0), top, top - 1, 12345};
             return values[rng() % 5];
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        for (size_t n : {0, 1, 2, 3, 1000}) {
            std::vector<uint64_t> keys(n);
            for (uint64_t& k : keys)
                k = c.key();
            std::vector<uint32_t> order(n);
            std::vector<uint32_t> scratch(n);
            for (size_t i = 0; i < n; ++i)
                order[i] = uint32_t(i);
            const uint32_t* sorted =
                stable_radix_sort(order.data(), scratch.data(), n, [&](size_t i) { return keys[i]; });
            std::vector<uint32_t> expected(order.size());
            for (size_t i = 0; i < n; ++i)
                expected[i] = uint32_t(i);
            std::stable_sort(expected.begin(), expected.end(),
                             [&](uint32_t a, uint32_t b) { return keys[a] < keys[b]; });
            EXPECT_EQ(std::vector<uint32_t>(sorted, sorted + n), expected) << "n " << n;
        }
    }
}

// Columns of the fixture table, every one a number of some kind.
enum { col_int, col_opt_int, col_bool, col_opt_bool, col_double, col_float, col_time, num_cols };

/// A value of any column in the order the column sorts by: null first, then
/// a negative NaN, the values (-0 equal to 0), a positive NaN.
struct Value {
    int rank = 0; // 0 null, 1 negative NaN, 2 value, 3 positive NaN
    int64_t a = 0;
    int64_t b = 0;
    double d = 0;
    bool operator<(const Value& o) const
    {
        if (std::tie(rank, a, b) != std::tie(o.rank, o.a, o.b))
            return std::tie(rank, a, b) < std::tie(o.rank, o.a, o.b);
        return d < o.d;
    }
};

Value floating(std::optional<double> v)
{
    if (!v)
        return {};
    if (std::isnan(*v))
        return {std::signbit(*v) ? 1 : 3};
    return {2, 0, 0, *v};
}

/// How the values of one round are drawn: how many are null, and which
/// numbers the rest take.
struct Profile {
    const char* what;
    int null_percent;
    std::function<int64_t(std::mt19937_64&)> integer;
    std::function<double(std::mt19937_64&)> real;
};

const std::vector<Profile>& profiles()
{
    const int64_t min = std::numeric_limits<int64_t>::min();
    const int64_t max = std::numeric_limits<int64_t>::max();
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    static const std::vector<Profile> p = {
        {"ten values, no nulls", 0, [](auto& r) { return int64_t(r() % 10); },
         [](auto& r) { return double(r() % 10) / 4; }},
        {"ten values, a few nulls", 5, [](auto& r) { return int64_t(r() % 10) - 5; },
         [](auto& r) { return double(r() % 10) - 5; }},
        {"every value null", 100, [](auto&) { return int64_t(0); }, [](auto&) { return 0.0; }},
        {"across a digit boundary", 20, [](auto& r) { return int64_t(r() % 4096) - 2048; },
         [](auto& r) { return double(r() % 4096) / 8; }},
        {"any bits", 10, [](auto& r) { return int64_t(r()); },
         [](auto& r) {
             uint64_t bits = r();
             double d;
             static_assert(sizeof d == sizeof bits);
             std::memcpy(&d, &bits, sizeof d);
             // One NaN of each sign: NaNs of other payloads are kept apart.
             return std::isnan(d) ? std::copysign(std::numeric_limits<double>::quiet_NaN(), d) : d;
         }},
        {"the edges", 30,
         [=](auto& r) {
             const int64_t v[] = {min, min + 1, -1, 0, 1, max - 1, max};
             return v[r() % 7];
         },
         [=](auto& r) {
             const double v[] = {-inf, -1.5, -0.0, 0.0, 1e-300, 2.5, inf, nan, -nan};
             return v[r() % 9];
         }},
    };
    return p;
}

struct Fixture {
    TableRef table = Table::create();
    /// Per row, per column.
    std::vector<std::vector<Value>> values;

    Fixture()
    {
        table->add_column(type_Int, "int");
        table->add_column(type_Int, "opt_int", true);
        table->add_column(type_Bool, "bool");
        table->add_column(type_Bool, "opt_bool", true);
        table->add_column(type_Double, "double", true);
        table->add_column(type_Float, "float", true);
        table->add_column(type_Timestamp, "time", true);
    }

    void fill(size_t n, const Profile& p, std::mt19937_64& rng)
    {
        table->insert_empty_row(0, n);
        values.assign(n, std::vector<Value>(num_cols));
        auto null = [&] { return int(rng() % 100) < p.null_percent; };
        for (size_t r = 0; r < n; ++r) {
            std::vector<Value>& v = values[r];
            const int64_t i = p.integer(rng);
            table->set_int(col_int, r, i);
            v[col_int] = {2, i};
            if (null()) {
                table->set_null(col_opt_int, r);
            }
            else {
                const int64_t j = p.integer(rng);
                table->set_int(col_opt_int, r, j);
                v[col_opt_int] = {2, j};
            }
            const bool b = rng() % 2;
            table->set_bool(col_bool, r, b);
            v[col_bool] = {2, b};
            if (null()) {
                table->set_null(col_opt_bool, r);
            }
            else {
                table->set_bool(col_opt_bool, r, !b);
                v[col_opt_bool] = {2, !b};
            }
            if (null()) {
                table->set_null(col_double, r);
            }
            else {
                const double d = p.real(rng);
                table->set_double(col_double, r, d);
                v[col_double] = floating(d);
            }
            if (null()) {
                table->set_null(col_float, r);
            }
            else {
                const double d = p.real(rng);
                const float f = std::isnan(d) ? std::copysign(std::numeric_limits<float>::quiet_NaN(), float(d))
                                              : float(d);
                table->set_float(col_float, r, f);
                v[col_float] = floating(double(f));
            }
            if (null()) {
                table->set_null(col_time, r);
            }
            else {
                // Nanoseconds take the sign of the seconds, or either at 0.
                const int64_t s = p.integer(rng) / 4;
                const int32_t ns = int32_t(rng() % 1000) * (s < 0 ? -1 : s > 0 ? 1 : rng() % 2 ? -1 : 1);
                table->set_timestamp(col_time, r, Timestamp(s, ns));
                v[col_time] = {2, s, ns};
            }
        }
    }
};

struct Step {
    bool sort;
    std::vector<size_t> cols;
    std::vector<bool> ascending;
};

/// A stable sort per sort step; per distinct step the first row of each
/// combination of values, in the list's order.
std::vector<int64_t> model_apply(const Fixture& f, const std::vector<int64_t>& list, const std::vector<Step>& steps)
{
    size_t detached = 0;
    std::vector<int64_t> v;
    for (int64_t r : list)
        r == -1 ? ++detached : (v.push_back(r), 0);
    for (const Step& s : steps) {
        auto before = [&](int64_t x, int64_t y) {
            for (size_t k = 0; k < s.cols.size(); ++k) {
                const Value& a = f.values[size_t(x)][s.cols[k]];
                const Value& b = f.values[size_t(y)][s.cols[k]];
                if (a < b || b < a)
                    return (a < b) == (!s.sort || s.ascending[k]);
            }
            return false;
        };
        if (s.sort) {
            std::stable_sort(v.begin(), v.end(), before);
            continue;
        }
        std::set<int64_t, decltype(before)> seen(before);
        std::vector<int64_t> kept;
        for (int64_t r : v) {
            if (seen.insert(r).second)
                kept.push_back(r);
        }
        v = kept;
    }
    v.insert(v.end(), detached, -1);
    return v;
}

/// A row list in the default allocator, freed on destruction.
struct RowList {
    IntegerColumn col{Allocator::default_instance(), IntegerColumn::create(Allocator::default_instance())};
    explicit RowList(const std::vector<int64_t>& v)
    {
        for (int64_t r : v)
            col.append(r);
    }
    ~RowList() { col.destroy(); }
    std::vector<int64_t> get() const
    {
        std::vector<int64_t> v;
        for (size_t i = 0; i < col.size(); ++i)
            v.push_back(col.get(i));
        return v;
    }
};

// Lists just below, at and above the length from which the codes are radix
// sorted, and longer ones; keys of every kind with few or many values, nulls,
// NaNs and the extremes; one key or two, either direction; distinct steps
// before and after sorts (a sort after a distinct step starts from a list
// that is not in its previous order).
TEST(SortByCodes, NumericKeysAgreeWithStableSortAndFirstOccurrence)
{
    const uint64_t seed = test::test_seed();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937_64 rng(seed);
    auto pick = [&](size_t n) { return size_t(rng() % n); };
    // Wide keys are radix sorted in long lists only, narrow ones from the
    // least length on.
    const size_t least = RowComparator::min_entries_sorted_by_codes;
    const size_t lengths[] = {least - 1, least, least + 1, 300, 1000, 5000};

    for (const Profile& profile : profiles()) {
        SCOPED_TRACE(profile.what);
        for (size_t length : lengths) {
            Fixture f;
            // Fewer rows than entries, so that rows repeat in the list.
            const size_t n = 1 + length / 2 + pick(length);
            f.fill(n, profile, rng);
            std::vector<int64_t> list;
            for (size_t i = 0; i < length; ++i)
                list.push_back(pick(50) == 0 ? -1 : int64_t(pick(n)));
            const size_t attached =
                size_t(std::count_if(list.begin(), list.end(), [](int64_t r) { return r != -1; }));
            // The steps: one key, two keys, and distinct steps around a sort.
            for (int round = 0; round < 6; ++round) {
                std::vector<Step> steps;
                auto add_step = [&](bool sort, size_t keys) {
                    Step s{sort, {}, {}};
                    for (size_t j = 0; j < keys; ++j) {
                        s.cols.push_back(pick(num_cols));
                        s.ascending.push_back(pick(2) == 0);
                    }
                    steps.push_back(s);
                };
                switch (round) {
                    case 0:
                    case 1:
                        add_step(true, 1);
                        break;
                    case 2:
                        add_step(true, 2);
                        break;
                    case 3:
                        add_step(false, 1);
                        add_step(true, 1);
                        break;
                    case 4:
                        add_step(true, 1);
                        add_step(false, 1 + pick(2));
                        break;
                    default:
                        add_step(false, 2);
                        add_step(true, 2);
                        add_step(false, 1);
                        break;
                }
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
                ASSERT_EQ(rows.get(), model_apply(f, list, steps))
                    << "length " << length << " (" << attached << " attached) "
                    << ordering.get_description(*f.table);
            }
        }
    }
}

// The radix sorts against the comparison sort on the same keys, at every
// length and key width (where a whole ordering would choose comparisons for
// wide keys in short lists), from entries in the order of their positions
// and from entries shuffled.
TEST(SortByCodes, RadixOrderAgreesWithTheComparisonSort)
{
    const uint64_t seed = test::test_seed();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937_64 rng(seed);
    auto pick = [&](size_t n) { return size_t(rng() % n); };
    using RowPosition = RowComparator::RowPosition;

    for (const Profile& profile : profiles()) {
        SCOPED_TRACE(profile.what);
        for (size_t length : {1, 2, 64, 300, 2049}) {
            Fixture f;
            const size_t n = 1 + length / 2 + pick(length);
            f.fill(n, profile, rng);
            std::vector<int64_t> list;
            for (size_t i = 0; i < length; ++i)
                list.push_back(int64_t(pick(n)));
            RowList rows(list);
            for (int round = 0; round < 8; ++round) {
                CommonDescriptor::Paths paths;
                std::vector<bool> ascending;
                for (size_t keys = 1 + size_t(round % 2); keys > 0; --keys) {
                    paths.push_back({pick(num_cols)});
                    ascending.push_back(pick(2) == 0);
                }
                const SortDescriptor sort(*f.table, paths, ascending);
                const RowComparator cmp = sort.make_comparator(rows.col);
                RowComparator::Entries entries;
                for (size_t i = 0; i < length; ++i)
                    entries.push_back({uint32_t(list[i]), uint32_t(i), uint32_t(i)});
                const bool in_position_order = round % 4 < 2;
                if (!in_position_order)
                    std::shuffle(entries.begin(), entries.end(), rng);

                RowComparator::Entries expected = entries;
                cmp.set_prefixes(expected);
                std::sort(expected.begin(), expected.end(),
                          [&](const RowPosition& a, const RowPosition& b) { return cmp.less(a, b, true); });
                const SortBuffer<uint32_t> order = cmp.order_by_codes(entries, in_position_order);
                ASSERT_EQ(order.size(), length);
                for (size_t i = 0; i < length; ++i) {
                    const RowPosition& got = entries[order[i]];
                    ASSERT_EQ(got.pos, expected[i].pos) << "place " << i << " of " << length << ", "
                                                        << sort.get_description(*f.table);
                    // The prefixes are left for the comparator's own use.
                    ASSERT_EQ(got.prefix, expected[i].prefix);
                }
            }
        }
    }
}

} // namespace

} // namespace test_sort_by_codes
