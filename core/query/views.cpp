#include "core/query/views.hpp"

#include "core/column/column.hpp"
#include "core/column/column_string.hpp"
#include "core/column/column_string_enum.hpp"
#include "core/column/column_timestamp.hpp"
#include "core/exceptions.hpp"
#include "core/query/radix_sort.hpp"
#include "core/query/sequential_getter.hpp"
#include "core/table/column_link.hpp"
#include "core/table/table.hpp"
#include "core/util/collation.hpp"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <limits>
#include <stdexcept>
#include <typeinfo>

namespace ombix {

RowIndexes::RowIndexes(Allocator& alloc)
    : m_row_indexes(alloc)
{
}


// ---- comparator

namespace {

/// The order of the string columns' `compare_values`.
int compare_strings(StringData a, StringData b) noexcept
{
    if (a.is_null() || b.is_null()) {
        if (!b.is_null())
            return 1;
        return a.is_null() ? 0 : -1;
    }
    return -utf8_collate_compare(a, b);
}

/// Nulls first, then the order of the text's prefix from byte `start`, which
/// every text compared with it shares.
uint64_t string_prefix(StringData s, size_t start) noexcept
{
    return s.is_null() ? 0 : uint64_t(1) << 60 | utf8_collate_prefix(s, start);
}

/// How many bytes from the starts of `a` and `b` are the same.
size_t common_bytes(const char* a, const char* b, size_t n) noexcept
{
    static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the first byte of a word is its lowest");
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        uint64_t wa, wb;
        std::memcpy(&wa, a + i, 8);
        std::memcpy(&wb, b + i, 8);
        if (wa != wb)
            return i + size_t(__builtin_ctzll(wa ^ wb)) / 8;
    }
    while (i < n && a[i] == b[i])
        ++i;
    return i;
}

constexpr uint64_t sign_bit = uint64_t(1) << 63;

/// The order of signed integers as unsigned ones.
uint64_t integer_code(int64_t v) noexcept
{
    return uint64_t(v) ^ sign_bit;
}

/// Null lowest, then the values in the order of their IEEE total order with
/// -0 equal to +0; NaNs, which compare with nothing, go below -inf (a
/// negative one) or above +inf, each in one place, so that sorts stay well
/// defined.
template <class T>
uint64_t floating_code(T v) noexcept
{
    if (is_basic_null(v))
        return 0;
    if (v == 0)
        v = 0; // -0
    uint64_t bits;
    if constexpr (sizeof(T) == sizeof(uint64_t)) {
        std::memcpy(&bits, &v, sizeof bits);
    }
    else {
        uint32_t narrow;
        std::memcpy(&narrow, &v, sizeof narrow);
        bits = uint64_t(narrow) << 32;
    }
    const uint64_t code = bits & sign_bit ? ~bits : bits | sign_bit;
    return std::max<uint64_t>(code, 1);
}

} // namespace

void RowComparator::set_prefixes(Entries& entries) const noexcept
{
    if (!m_prefixed)
        return;
    const Key& key = m_keys[0];
    const uint64_t flip = key.ascending ? 0 : ~uint64_t(0);
    for (RowPosition& p : entries)
        p.prefix = key.codes[p.ndx] ^ flip;
}

bool RowComparator::in_order(Entries& entries) const
{
    const Key* first_key = m_prefixed ? &m_keys[0] : nullptr;
    const uint64_t flip = first_key && !first_key->ascending ? ~uint64_t(0) : 0;
    for (size_t i = 0; i < entries.size(); ++i) {
        if (first_key)
            entries[i].prefix = first_key->codes[entries[i].ndx] ^ flip;
        if (i > 0 && !less(entries[i - 1], entries[i], true))
            return false;
    }
    return true;
}

bool RowComparator::less_by_keys(const RowPosition& a, const RowPosition& b, bool total, size_t first_key) const
{
    for (size_t k = first_key; k < m_keys.size(); ++k) {
        const Key& key = m_keys[k];
        size_t row_a = a.row;
        size_t row_b = b.row;
        if (!key.translated.empty()) {
            row_a = key.translated[a.ndx];
            row_b = key.translated[b.ndx];
            if (row_a == npos || row_b == npos) {
                if (row_a == row_b)
                    continue;
                return key.ascending ? row_b == npos : row_a == npos;
            }
        }
        int c; // 1: a first by value, -1: b first
        switch (key.kind) {
            case Codes::none:
                c = key.column->compare_values(row_a, row_b);
                break;
            case Codes::exact:
                c = key.codes[a.ndx] == key.codes[b.ndx] ? 0 : key.codes[a.ndx] < key.codes[b.ndx] ? 1 : -1;
                break;
            case Codes::detailed:
                if (key.codes[a.ndx] != key.codes[b.ndx])
                    c = key.codes[a.ndx] < key.codes[b.ndx] ? 1 : -1;
                else
                    c = key.details[a.ndx] == key.details[b.ndx] ? 0 : key.details[a.ndx] < key.details[b.ndx] ? 1 : -1;
                break;
            case Codes::strings:
                if (key.codes[a.ndx] != key.codes[b.ndx])
                    c = key.codes[a.ndx] < key.codes[b.ndx] ? 1 : -1;
                else
                    c = compare_strings(key.strings[a.ndx], key.strings[b.ndx]);
                break;
        }
        if (c != 0)
            return key.ascending ? c == 1 : c == -1;
    }
    return total && a.pos < b.pos;
}

bool RowComparator::less_by_text(const RowPosition& a, const RowPosition& b, bool total, size_t k) const
{
    const Key& key = m_keys[k];
    const int c = compare_strings(key.strings[a.ndx], key.strings[b.ndx]);
    if (c != 0)
        return key.ascending ? c == 1 : c == -1;
    return less_by_keys(a, b, total, k + 1);
}

namespace {

/// Below this many entries a run is ordered by comparisons at once.
constexpr size_t min_entries_split = 16;
/// Text that shares more characters than this many prefixes' worth is
/// compared whole: a run's depth stays bounded whatever the text's length.
constexpr unsigned max_text_depth = 16;

/// Whether a text's prefix (its null mark included) leaves its order to the
/// characters after it: the text goes on past the prefix, every character
/// in it weighted.
bool prefix_leads_on(uint64_t code) noexcept
{
    constexpr uint64_t last_char = collation_prefix_unweighted;
    return code >> 60 != 0 && (code & last_char) != 0 && (code & last_char) != last_char;
}

template <class F>
void for_each_run(RowComparator::RowPosition* first, RowComparator::RowPosition* last, F&& f)
{
    while (first != last) {
        RowComparator::RowPosition* end = first + 1;
        while (end != last && end->prefix == first->prefix)
            ++end;
        f(first, end);
        first = end;
    }
}

bool all_prefixes_equal(const RowComparator::RowPosition* first, const RowComparator::RowPosition* last) noexcept
{
    return std::all_of(first + 1, last, [&](const RowComparator::RowPosition& p) { return p.prefix == first->prefix; });
}

/// Orders [first, last) by prefix, equal prefixes in any order. A range too
/// long for the cache is first parted in place by the highest bits in which
/// its prefixes differ, so that each part is then sorted where it fits.
void sort_by_prefixes(RowComparator::RowPosition* first, RowComparator::RowPosition* last)
{
    using RowPosition = RowComparator::RowPosition;
    // 128 KiB of entries.
    constexpr size_t min_entries_parted = 4096;
    constexpr unsigned max_part_bits = 11;
    const size_t n = size_t(last - first);
    if (n < min_entries_parted) {
        std::sort(first, last, [](const RowPosition& a, const RowPosition& b) { return a.prefix < b.prefix; });
        return;
    }
    uint64_t differ = 0;
    for (const RowPosition* p = first; p != last; ++p)
        differ |= p->prefix ^ first->prefix;
    if (differ == 0)
        return;
    const unsigned high = 64 - unsigned(__builtin_clzll(differ));
    const unsigned bits = std::min(high, max_part_bits);
    const unsigned shift = high - bits;
    const size_t parts = size_t(1) << bits;
    auto part_of = [&](const RowPosition& p) { return size_t(p.prefix >> shift) & (parts - 1); };
    // Each part's next free place and its end; every entry is moved once,
    // along the cycles of places that the parts' order gives.
    std::vector<size_t> next(parts, 0), ends(parts);
    for (const RowPosition* p = first; p != last; ++p)
        ++next[part_of(*p)];
    size_t sum = 0;
    for (size_t b = 0; b < parts; ++b) {
        const size_t count = next[b];
        next[b] = sum;
        sum += count;
        ends[b] = sum;
    }
    for (size_t b = 0; b < parts; ++b) {
        while (next[b] < ends[b]) {
            RowPosition moving = first[next[b]];
            size_t to = part_of(moving);
            while (to != b) {
                std::swap(moving, first[next[to]++]);
                to = part_of(moving);
            }
            first[next[b]++] = moving;
        }
    }
    size_t begin = 0;
    for (size_t b = 0; b < parts; ++b) {
        if (ends[b] - begin > 1)
            sort_by_prefixes(first + begin, first + ends[b]);
        begin = ends[b];
    }
}

} // namespace

void RowComparator::sort(Entries& entries) const
{
    // A view's rows come in the table's order, which is the sort's order
    // when the table was filled in it: one pass of comparisons of neighbours
    // finds that, and stops at the first pair out of order otherwise.
    if (in_order(entries))
        return;
    // Sized by sort_text when a run of text goes on past its first prefixes.
    SortBuffer<uint32_t> offsets;
    sort_from_key(entries.data(), entries.data() + entries.size(), 0, offsets);
}

void RowComparator::sort_from_key(RowPosition* first, RowPosition* last, size_t k,
                                  SortBuffer<uint32_t>& offsets) const
{
    if (last - first < 2)
        return;
    if (k == m_keys.size()) {
        auto by_position = [](const RowPosition& a, const RowPosition& b) { return a.pos < b.pos; };
        if (!std::is_sorted(first, last, by_position))
            std::sort(first, last, by_position);
        return;
    }
    const Key& key = m_keys[k];
    if (size_t(last - first) < min_entries_split || !key.translated.empty() ||
        (key.kind != Codes::exact && key.kind != Codes::strings)) {
        std::sort(first, last, [&](const RowPosition& a, const RowPosition& b) { return less_by_keys(a, b, true, k); });
        return;
    }
    if (key.kind == Codes::strings) {
        sort_text(first, last, k, offsets);
        return;
    }
    const uint64_t flip = key.ascending ? 0 : ~uint64_t(0);
    for (RowPosition* p = first; p != last; ++p)
        p->prefix = key.codes[p->ndx] ^ flip;
    if (!all_prefixes_equal(first, last))
        sort_by_prefixes(first, last);
    for_each_run(first, last, [&](RowPosition* begin, RowPosition* end) { sort_from_key(begin, end, k + 1, offsets); });
}

void RowComparator::sort_text(RowPosition* first, RowPosition* last, size_t k,
                              SortBuffer<uint32_t>& offsets) const
{
    const Key& key = m_keys[k];
    const uint64_t flip = key.ascending ? 0 : ~uint64_t(0);
    auto by_text = [&](RowPosition* begin, RowPosition* end) {
        std::sort(begin, end, [&](const RowPosition& a, const RowPosition& b) { return less_by_text(a, b, true, k); });
    };
    // The first prefixes are the key's codes, from the text's start; the
    // text after them is read from the offsets, which only the entries of a
    // run that goes on need. At depth 0 they are not yet set.
    auto ensure_offsets = [&] {
        if (offsets.empty())
            offsets.resize(key.strings.size());
    };
    auto next_prefixes = [&](RowPosition* begin, RowPosition* end, bool from_start) {
        for (RowPosition* p = begin; p != end; ++p) {
            size_t offset = key.text_start;
            const StringData text = key.strings[p->ndx];
            if (from_start)
                utf8_collate_prefix(text, offset);
            else
                offset = offsets[p->ndx];
            p->prefix = (uint64_t(1) << 60 | utf8_collate_prefix(text, offset)) ^ flip;
            offsets[p->ndx] = uint32_t(offset);
        }
    };
    // A run whose prefixes were all equal, as text sharing a long start (the
    // same scheme and host of URLs) has them: the bytes every entry shares
    // from its offset are passed at once rather than six characters at a
    // step. Answers false, having changed nothing, when they are fewer than
    // the characters of a prefix at depth 0, which the next prefixes pass.
    auto pass_shared = [&](RowPosition* begin, RowPosition* end, bool from_start) {
        const StringData ref = key.strings[begin->ndx];
        const size_t ref_offset = from_start ? key.text_start : offsets[begin->ndx];
        size_t shared = ref.size() - ref_offset;
        for (RowPosition* p = begin + 1; p != end && shared != 0; ++p) {
            const StringData text = key.strings[p->ndx];
            const size_t offset = from_start ? key.text_start : offsets[p->ndx];
            shared = common_bytes(ref.data() + ref_offset, text.data() + offset, std::min(shared, text.size() - offset));
        }
        size_t chars;
        const size_t passed = utf8_whole_chars(ref, ref_offset, ref_offset + shared, chars) - ref_offset;
        if (from_start && chars < collation_prefix_chars)
            return false;
        for (RowPosition* p = begin; p != end; ++p)
            offsets[p->ndx] = uint32_t((from_start ? key.text_start : offsets[p->ndx]) + passed);
        return true;
    };
    for (RowPosition* p = first; p != last; ++p)
        p->prefix = key.codes[p->ndx] ^ flip;
    // Each run of equal prefixes goes on to the next ones; a list that
    // shares them all does so without a sort.
    struct Run {
        RowPosition* first;
        RowPosition* last;
        unsigned depth;
    };
    // The runs waiting are apart from each other, of two entries or more:
    // room for half the entries is never outgrown.
    SortBuffer<Run> runs;
    runs.reserve(size_t(last - first) / 2);
    runs.push_back({first, last, 0});
    while (!runs.empty()) {
        const Run run = runs.back();
        runs.pop_back();
        if (size_t(run.last - run.first) < 2)
            continue;
        if (size_t(run.last - run.first) < min_entries_split || run.depth == max_text_depth) {
            by_text(run.first, run.last);
            continue;
        }
        const bool shared = all_prefixes_equal(run.first, run.last);
        if (!shared)
            sort_by_prefixes(run.first, run.last);
        for_each_run(run.first, run.last, [&](RowPosition* begin, RowPosition* end) {
            if (end - begin < 2)
                return;
            if (!prefix_leads_on(begin->prefix ^ flip)) {
                by_text(begin, end);
                return;
            }
            ensure_offsets();
            const bool from_start = run.depth == 0;
            const bool passed = shared && pass_shared(begin, end, from_start);
            next_prefixes(begin, end, from_start && !passed);
            runs.push_back({begin, end, run.depth + 1});
        });
    }
}

bool RowComparator::sorts_by_codes(const Entries& entries, bool in_position_order) const
{
    const size_t n = entries.size();
    // Entries are numbered in 32 bits, one number kept free.
    if (n < min_entries_sorted_by_codes || n >= std::numeric_limits<uint32_t>::max())
        return false;
    const bool decided = !m_keys.empty() && std::all_of(m_keys.begin(), m_keys.end(), [](const Key& key) {
        return key.translated.empty() && (key.kind == Codes::exact || key.kind == Codes::detailed);
    });
    if (!decided)
        return false;
    // Measured: a pass of a radix sort costs about two levels of a
    // comparison sort per entry, and a quarter of one per bucket of its
    // digit. Wide keys sort quicker by comparisons in short lists.
    const size_t budget = n * size_t(63 - __builtin_clzll(uint64_t(n)));
    // Most wide keys show in a few entries from across the list, without a
    // read of them all: a pass sorts by at most max_bits of the bits in
    // which the keys differ.
    const Key& first_key = m_keys[0];
    const uint64_t first_code = first_key.codes[entries[0].ndx];
    uint64_t sampled = 0;
    for (size_t i = 0; i < n; i += n / 8)
        sampled |= first_key.codes[entries[i].ndx] ^ first_code;
    const size_t least_passes =
        (size_t(__builtin_popcountll(sampled)) + RadixDigits::max_bits - 1) / RadixDigits::max_bits;
    if (2 * n * least_passes >= budget)
        return false;
    size_t cost = 0;
    auto add_passes = [&](auto&& key_of) {
        const uint64_t first = key_of(entries[0]);
        uint64_t differ = 0;
        for (const RowPosition& p : entries)
            differ |= key_of(p) ^ first;
        const RadixDigits digits(differ);
        for (size_t d = 0; d < digits.size(); ++d)
            cost += 2 * n + digits.buckets(d) / 4;
    };
    if (!in_position_order)
        add_passes([](const RowPosition& p) { return uint64_t(p.pos); });
    for (const Key& key : m_keys) {
        if (key.kind == Codes::detailed)
            add_passes([&](const RowPosition& p) { return uint64_t(key.details[p.ndx]); });
        add_passes([&](const RowPosition& p) { return key.codes[p.ndx]; });
    }
    return cost < budget;
}

SortBuffer<uint32_t> RowComparator::order_by_codes(Entries& entries, bool in_position_order) const
{
    const size_t n = entries.size();
    // Each key's codes in turn are the entries' prefixes, where the sort
    // reads them: it needs room for two lists of entry numbers only.
    SortBuffer<uint32_t> order(n);
    // Left unset, as each pass writes it before reading it.
    SortScratch<uint32_t> spare(n);
    for (size_t i = 0; i < n; ++i)
        order[i] = uint32_t(i);
    auto sort_by = [&](auto&& key_of) {
        for (RowPosition& p : entries)
            p.prefix = key_of(p);
        const uint32_t* sorted =
            stable_radix_sort(order.data(), spare.data(), n, [&](size_t i) { return entries[i].prefix; });
        if (sorted != order.data())
            std::copy(sorted, sorted + n, order.begin());
    };
    if (!in_position_order)
        sort_by([](const RowPosition& p) { return uint64_t(p.pos); });
    for (size_t k = m_keys.size(); k-- > 0;) {
        const Key& key = m_keys[k];
        // A descending key reverses its codes and details alike, while ties
        // keep their order.
        const uint64_t flip = key.ascending ? 0 : ~uint64_t(0);
        if (key.kind == Codes::detailed)
            sort_by([&](const RowPosition& p) { return integer_code(key.details[p.ndx]) ^ flip; });
        // The first key's codes, sorted last, stay as set_prefixes sets them.
        sort_by([&](const RowPosition& p) { return key.codes[p.ndx] ^ flip; });
    }
    return order;
}

bool RowComparator::meets_null_link(const RowPosition& p) const noexcept
{
    return std::any_of(m_keys.begin(), m_keys.end(), [&](const Key& key) {
        return !key.translated.empty() && key.translated[p.ndx] == npos;
    });
}

bool RowComparator::has_links() const noexcept
{
    return std::any_of(m_keys.begin(), m_keys.end(), [](const Key& key) { return !key.translated.empty(); });
}


// ---- steps

CommonDescriptor::CommonDescriptor(const Table& table, const Paths& column_indices)
{
    if (!table.is_attached())
        throw LogicError(LogicError::detached_accessor);
    m_columns.reserve(column_indices.size());
    for (const std::vector<size_t>& path : column_indices) {
        Chain chain;
        chain.reserve(path.size());
        const Table* current = &table;
        for (size_t i = 0; i < path.size(); ++i) {
            chain.push_back({current, path[i], current->column_shift_count()});
            if (current->get_spec().get_column_type(path[i]) == col_type_Link)
                current = current->get_link_target_table(path[i]);
            else if (i + 1 < path.size())
                throw LogicError(LogicError::type_mismatch);
        }
        m_columns.push_back(std::move(chain));
    }
}

std::unique_ptr<CommonDescriptor> CommonDescriptor::clone() const
{
    return std::make_unique<CommonDescriptor>(*this);
}

namespace {

/// Calls `f(j, leaf value)` for each entry j of `rows` whose row (`row_of(j)`)
/// is not npos, reading the column a leaf at a time.
template <class ColumnType, class RowOf, class F>
void read_leaf_values(const ColumnType& column, size_t n, RowOf&& row_of, F&& f)
{
    SequentialGetter<ColumnType> getter(&column);
    for (size_t j = 0; j < n; ++j) {
        const size_t row = row_of(j);
        if (row == CommonDescriptor::npos)
            continue;
        const size_t i = getter.cache_next(row);
        if constexpr (SequentialGetter<ColumnType>::is_floating)
            f(j, getter.leaf_value(i));
        else if constexpr (SequentialGetter<ColumnType>::is_nullable_int)
            f(j, getter.leaf_int(i), getter.leaf_int(i) == getter.leaf_null_marker());
        else
            f(j, getter.leaf_int(i));
    }
}

/// 1 when row a comes first by the column's value, -1 when row b does, 0
/// when they are equal: the order the codes of a key give.
int compare_as_keys(const ColumnBase& column, size_t a, size_t b)
{
    auto order = [](auto x, auto y) { return x == y ? 0 : x < y ? 1 : -1; };
    const std::type_info& type = typeid(column);
    if (type == typeid(IntegerColumn)) {
        const auto& c = static_cast<const IntegerColumn&>(column);
        return order(c.get(a), c.get(b));
    }
    if (type == typeid(IntNullColumn)) {
        const auto& c = static_cast<const IntNullColumn&>(column);
        const util::Optional<int64_t> x = c.get(a);
        const util::Optional<int64_t> y = c.get(b);
        if (!x || !y)
            return order(bool(x), bool(y));
        return order(*x, *y);
    }
    if (type == typeid(Column<double>)) {
        const auto& c = static_cast<const Column<double>&>(column);
        return order(floating_code(c.get(a)), floating_code(c.get(b)));
    }
    if (type == typeid(Column<float>)) {
        const auto& c = static_cast<const Column<float>&>(column);
        return order(floating_code(c.get(a)), floating_code(c.get(b)));
    }
    return column.compare_values(a, b);
}

} // namespace

const ColumnBase& CommonDescriptor::ChainStep::column() const noexcept
{
    return table->get_column_base(index);
}

void CommonDescriptor::follow_column_shifts() const
{
    for (const Chain& chain : m_columns) {
        for (const ChainStep& step : chain) {
            const size_t shifts = step.table->column_shift_count();
            if (step.shifts_seen == shifts)
                continue;
            const size_t index = step.table->follow_column_shifts(step.index, step.shifts_seen);
            if (index == npos)
                throw LogicError(LogicError::column_does_not_exist);
            step.index = index;
            step.shifts_seen = shifts;
        }
    }
}

RowComparator::Key CommonDescriptor::make_key(const Chain& chain, bool ascending, const IntegerColumn& rows) const
{
    using Codes = RowComparator::Codes;
    RowComparator::Key key{&chain.back().column(), ascending, {}, Codes::none, {}, {}, {}};
    const size_t n = rows.size();
    // The rows are read in list order, once per key: a chain of one column
    // reads them as it goes rather than keeping a copy.
    SequentialGetter<IntegerColumn> rows_getter(&rows);
    auto listed_row = [&rows_getter](size_t j) {
        const int64_t entry = rows_getter.leaf_int(rows_getter.cache_next(j));
        return entry == -1 ? npos : size_t(entry);
    };
    if (chain.size() > 1) {
        std::vector<const LinkColumn*> links;
        links.reserve(chain.size() - 1);
        for (size_t k = 0; k + 1 < chain.size(); ++k)
            links.push_back(static_cast<const LinkColumn*>(&chain[k].column()));
        key.translated.resize(n, npos);
        for (size_t j = 0; j < n; ++j) {
            size_t row = listed_row(j);
            for (size_t k = 0; k < links.size() && row != npos; ++k)
                row = links[k]->get_link(row);
            key.translated[j] = row;
        }
    }
    // Called with j rising from 0 in each pass over the list.
    auto row_of = [&](size_t j) { return key.translated.empty() ? listed_row(j) : key.translated[j]; };
    // Every comparison of a sort would otherwise descend the column's tree
    // twice: the values are read once, in order, as numbers that compare as
    // the values do.
    const std::type_info& type = typeid(*key.column);
    if (type == typeid(IntegerColumn)) {
        key.kind = Codes::exact;
        key.codes.resize(n);
        read_leaf_values(static_cast<const IntegerColumn&>(*key.column), n, row_of,
                         [&](size_t j, int64_t v) { key.codes[j] = integer_code(v); });
    }
    else if (type == typeid(IntNullColumn)) {
        key.kind = Codes::detailed;
        key.codes.resize(n);
        key.details.resize(n);
        read_leaf_values(static_cast<const IntNullColumn&>(*key.column), n, row_of, [&](size_t j, int64_t v, bool null) {
            key.codes[j] = null ? 0 : integer_code(v);
            key.details[j] = null ? 0 : 1;
        });
    }
    else if (type == typeid(Column<double>)) {
        key.kind = Codes::exact;
        key.codes.resize(n);
        read_leaf_values(static_cast<const Column<double>&>(*key.column), n, row_of,
                         [&](size_t j, double v) { key.codes[j] = floating_code(v); });
    }
    else if (type == typeid(Column<float>)) {
        key.kind = Codes::exact;
        key.codes.resize(n);
        read_leaf_values(static_cast<const Column<float>&>(*key.column), n, row_of,
                         [&](size_t j, float v) { key.codes[j] = floating_code(v); });
    }
    else if (type == typeid(TimestampColumn)) {
        key.kind = Codes::detailed;
        key.codes.resize(n);
        key.details.resize(n);
        const auto& column = static_cast<const TimestampColumn&>(*key.column);
        for (size_t j = 0; j < n; ++j) {
            const size_t row = row_of(j);
            if (row == npos)
                continue;
            const Timestamp t = column.get(row);
            // A null timestamp shares its code with the lowest seconds and
            // comes first by its detail, below any nanoseconds.
            key.codes[j] = t.is_null() ? 0 : integer_code(t.get_seconds());
            key.details[j] = t.is_null() ? std::numeric_limits<int64_t>::min() : t.get_nanoseconds();
        }
    }
    else {
        // A string read costs a tree descent too. Every entry's slot is
        // written once, without a pass that clears them first.
        // Text that every value starts alike (a word and a number, the
        // scheme and host of URLs) is weighed from where the values part, so
        // that the codes alone order most of them.
        auto read_strings = [&](auto&& get) {
            key.kind = Codes::strings;
            key.strings.resize(n);
            StringData first;
            size_t shared = 0;
            for (size_t j = 0; j < n; ++j) {
                const size_t row = row_of(j);
                if (row == npos)
                    continue;
                const StringData value = get(row);
                key.strings[j] = value;
                if (value.is_null())
                    continue;
                if (first.is_null()) {
                    first = value;
                    shared = value.size();
                }
                else if (shared != 0 && (value.size() < shared || std::memcmp(first.data(), value.data(), shared) != 0)) {
                    shared = common_bytes(first.data(), value.data(), std::min(shared, value.size()));
                }
            }
            size_t chars = 0;
            key.text_start = first.is_null() ? 0 : utf8_whole_chars(first, 0, shared, chars);
            key.codes.resize(n);
            for (size_t j = 0; j < n; ++j)
                key.codes[j] = string_prefix(key.strings[j], key.text_start);
        };
        if (type == typeid(StringColumn)) {
            // Rows listed in the table's order, as most are, share leaves.
            const auto& column = static_cast<const StringColumn&>(*key.column);
            const char* leaf = nullptr;
            size_t begin = 0, end = 0;
            Allocator& alloc = column.get_alloc();
            const bool nullable = column.is_nullable();
            read_strings([&](size_t row) {
                if (row < begin || row >= end)
                    leaf = column.get_leaf_header(row, begin, end);
                return StringColumn::get_from_leaf(leaf, row - begin, alloc, nullable);
            });
        }
        else if (type == typeid(StringEnumColumn)) {
            const auto& column = static_cast<const StringEnumColumn&>(*key.column);
            read_strings([&](size_t row) { return column.get(row); });
        }
    }
    return key;
}

RowComparator CommonDescriptor::make_comparator(const IntegerColumn& rows) const
{
    follow_column_shifts();
    std::vector<RowComparator::Key> keys;
    keys.reserve(m_columns.size());
    for (const Chain& chain : m_columns)
        keys.push_back(make_key(chain, true, rows));
    return RowComparator(std::move(keys));
}

CommonDescriptor::Paths CommonDescriptor::export_column_indices() const
{
    follow_column_shifts();
    Paths paths;
    paths.reserve(m_columns.size());
    for (const Chain& chain : m_columns) {
        std::vector<size_t> path;
        for (const ChainStep& step : chain)
            path.push_back(step.index);
        paths.push_back(std::move(path));
    }
    return paths;
}

std::string CommonDescriptor::describe_chain(const Table& table, const Chain& chain)
{
    std::string text;
    const Table* current = &table;
    for (size_t i = 0; i < chain.size(); ++i) {
        if (i > 0)
            text += '.';
        text += std::string(current->get_spec().get_column_name(chain[i].index));
        if (i + 1 < chain.size())
            current = current->get_link_target_table(chain[i].index);
    }
    return text;
}

std::string CommonDescriptor::get_description(const Table& table) const
{
    follow_column_shifts();
    std::string text = "DISTINCT(";
    for (size_t i = 0; i < m_columns.size(); ++i) {
        if (i > 0)
            text += ", ";
        text += describe_chain(table, m_columns[i]);
    }
    return text + ")";
}

SortDescriptor::SortDescriptor(const Table& table, const Paths& column_indices, std::vector<bool> ascending)
    : CommonDescriptor(table, column_indices)
    , m_ascending(std::move(ascending))
{
    if (m_columns.empty())
        m_ascending.clear();
    else if (m_ascending.empty())
        m_ascending.assign(m_columns.size(), true);
}

std::unique_ptr<CommonDescriptor> SortDescriptor::clone() const
{
    return std::make_unique<SortDescriptor>(*this);
}

RowComparator SortDescriptor::make_comparator(const IntegerColumn& rows) const
{
    follow_column_shifts();
    std::vector<RowComparator::Key> keys;
    keys.reserve(m_columns.size());
    for (size_t i = 0; i < m_columns.size(); ++i) {
        // A flag list shorter than the chains sorts the extra keys ascending.
        const bool ascending = i < m_ascending.size() ? bool(m_ascending[i]) : true;
        keys.push_back(make_key(m_columns[i], ascending, rows));
    }
    return RowComparator(std::move(keys));
}

std::string SortDescriptor::get_description(const Table& table) const
{
    follow_column_shifts();
    std::string text = "SORT(";
    for (size_t i = 0; i < m_columns.size(); ++i) {
        if (i > 0)
            text += ", ";
        text += describe_chain(table, m_columns[i]);
        if (i < m_ascending.size())
            text += m_ascending[i] ? " ASC" : " DESC";
    }
    return text + ")";
}

bool SortDescriptor::is_flat() const noexcept
{
    return std::all_of(m_columns.begin(), m_columns.end(), [](const Chain& chain) { return chain.size() == 1; });
}

bool SortDescriptor::row_before(size_t row_a, size_t row_b) const
{
    for (size_t i = 0; i < m_columns.size(); ++i) {
        const int c = compare_as_keys(m_columns[i][0].column(), row_a, row_b);
        if (c != 0)
            return i >= m_ascending.size() || m_ascending[i] ? c == 1 : c == -1;
    }
    return row_a < row_b;
}

void SortDescriptor::merge_with(SortDescriptor&& other)
{
    m_columns.insert(m_columns.begin(), std::make_move_iterator(other.m_columns.begin()),
                     std::make_move_iterator(other.m_columns.end()));
    m_ascending.insert(m_ascending.begin(), other.m_ascending.begin(), other.m_ascending.end());
}


// ---- ordering

DescriptorOrdering::DescriptorOrdering(const DescriptorOrdering& other)
{
    m_descriptors.reserve(other.m_descriptors.size());
    for (const auto& d : other.m_descriptors)
        m_descriptors.push_back(d->clone());
}

DescriptorOrdering& DescriptorOrdering::operator=(const DescriptorOrdering& other)
{
    if (this != &other) {
        DescriptorOrdering copy(other);
        m_descriptors = std::move(copy.m_descriptors);
    }
    return *this;
}

void DescriptorOrdering::append_sort(SortDescriptor sort)
{
    if (!sort.is_valid())
        return;
    if (!m_descriptors.empty()) {
        if (auto* last = dynamic_cast<SortDescriptor*>(m_descriptors.back().get())) {
            last->merge_with(std::move(sort));
            return;
        }
    }
    m_descriptors.push_back(std::make_unique<SortDescriptor>(std::move(sort)));
}

void DescriptorOrdering::append_distinct(CommonDescriptor distinct)
{
    if (distinct.is_valid())
        m_descriptors.push_back(std::make_unique<CommonDescriptor>(std::move(distinct)));
}

const CommonDescriptor& DescriptorOrdering::operator[](size_t i) const
{
    return *m_descriptors.at(i);
}

bool DescriptorOrdering::will_apply_sort() const noexcept
{
    return std::any_of(m_descriptors.begin(), m_descriptors.end(), [](const auto& d) {
        return dynamic_cast<const SortDescriptor*>(d.get()) != nullptr;
    });
}

bool DescriptorOrdering::will_apply_distinct() const noexcept
{
    return std::any_of(m_descriptors.begin(), m_descriptors.end(), [](const auto& d) {
        return dynamic_cast<const SortDescriptor*>(d.get()) == nullptr;
    });
}

std::string DescriptorOrdering::get_description(const Table& table) const
{
    std::string text;
    for (size_t i = 0; i < m_descriptors.size(); ++i) {
        if (i > 0)
            text += ' ';
        text += m_descriptors[i]->get_description(table);
    }
    return text;
}

namespace {

/// Puts `entries[order[i]]` at i, in cycles, without a second list of the
/// entries; `order` is used up (a place is done once its number is taken).
void move_to_order(RowComparator::Entries& entries, SortBuffer<uint32_t>& order)
{
    constexpr uint32_t done = std::numeric_limits<uint32_t>::max();
    for (size_t i = 0; i < entries.size(); ++i) {
        if (order[i] == done)
            continue;
        const RowComparator::RowPosition first = entries[i];
        size_t to = i;
        for (;;) {
            const size_t from = order[to];
            order[to] = done;
            if (from == i) {
                entries[to] = first;
                break;
            }
            entries[to] = entries[from];
            to = from;
        }
    }
}

} // namespace

void DescriptorOrdering::apply(const DescriptorOrdering& ordering, IntegerColumn& rows)
{
    if (ordering.is_empty() || !rows.is_attached() || rows.size() == 0)
        return;
    sort_begins();
    using RowPosition = RowComparator::RowPosition;
    RowComparator::Entries v;
    const size_t n = rows.size();
    // Entries are numbered in 32 bits, as a table's rows are.
    if (n > std::numeric_limits<uint32_t>::max())
        throw std::length_error("A list of rows too long to order");
    v.reserve(n);
    size_t detached = 0;
    SequentialGetter<IntegerColumn> getter(&rows);
    for (size_t i = 0; i < n; ++i) {
        const int64_t row = getter.leaf_int(getter.cache_next(i));
        if (row == -1)
            ++detached;
        else
            v.push_back({uint32_t(row), uint32_t(i), uint32_t(i)});
    }

    const size_t steps = ordering.size();
    // Whether `v` is ordered by the positions, which break the keys' ties.
    bool in_position_order = true;
    // The order of `v` that the last step gave by codes, where the result is
    // read from rather than the entries moved.
    SortBuffer<uint32_t> last_order;
    for (size_t k = 0; k < steps; ++k) {
        const CommonDescriptor& step = ordering[k];
        const bool is_sort = dynamic_cast<const SortDescriptor*>(&step) != nullptr;
        const RowComparator cmp = step.make_comparator(rows);
        if (!is_sort && cmp.has_links())
            v.erase(std::remove_if(v.begin(), v.end(), [&](const RowPosition& p) { return cmp.meets_null_link(p); }),
                    v.end());
        // Numbers that decide the order sort in a few passes over them,
        // without the comparisons' branches.
        if (cmp.sorts_by_codes(v, in_position_order)) {
            SortBuffer<uint32_t> order = cmp.order_by_codes(v, in_position_order);
            if (is_sort && k + 1 == steps) {
                last_order = std::move(order);
                break;
            }
            move_to_order(v, order);
        }
        else {
            cmp.sort(v);
        }
        if (is_sort) {
            if (k + 1 < steps) {
                for (size_t i = 0; i < v.size(); ++i)
                    v[i].pos = uint32_t(i);
            }
            in_position_order = true;
            continue;
        }
        // Of each run of equal keys the first (smallest position) stays.
        cmp.set_prefixes(v);
        size_t kept = 0;
        for (size_t i = 1; i < v.size(); ++i) {
            if (cmp.less(v[kept], v[i], false))
                v[++kept] = v[i];
        }
        if (!v.empty())
            v.resize(kept + 1);
        const bool sort_follows = k + 1 < steps && dynamic_cast<const SortDescriptor*>(&ordering[k + 1]);
        if (!sort_follows)
            std::sort(v.begin(), v.end(), [](const RowPosition& a, const RowPosition& b) { return a.pos < b.pos; });
        in_position_order = !sort_follows;
    }

    // The rows go out through a small buffer, a leaf's worth of appends at a
    // time, rather than through a copy of the whole list.
    rows.clear(n, false);
    int64_t buffer[1024];
    size_t buffered = 0;
    auto put = [&](int64_t row) {
        buffer[buffered++] = row;
        if (buffered == std::size(buffer)) {
            rows.append(buffer, buffered);
            buffered = 0;
        }
    };
    if (last_order.empty()) {
        for (const RowPosition& p : v)
            put(int64_t(p.row));
    }
    else {
        for (uint32_t i : last_order)
            put(int64_t(v[i].row));
    }
    for (size_t i = 0; i < detached; ++i)
        put(-1);
    rows.append(buffer, buffered);
}

} // namespace ombix
