/*
 * Decides which rows of a string or binary column satisfy a text condition, for searches that ask
 * for the first match in a row range. A matcher prepared from the needle tests single values, and
 * the nodes walk the column leaf by leaf, keeping the current leaf between calls. On an enumerated
 * column the rows hold key indexes, so a verdict is remembered per key, or the needle's own key is
 * looked for. Equality on an indexed string column reads a list of matching rows instead of
 * scanning. A node has to be bound to its column by `table_changed` and prepared by `init` before
 * a search, because the caches and match lists describe the column as it was at that `init`.
 */
#include "core/query/query_engine_string.hpp"

#include "core/array/array_blobs_big.hpp"
#include "core/array/array_string.hpp"
#include "core/array/array_string_long.hpp"
#include "core/column/column_binary.hpp"
#include "core/column/column_string.hpp"
#include "core/column/column_string_enum.hpp"
#include "core/column/column_type.hpp"
#include "core/column/spec.hpp"
#include "core/exceptions.hpp"
#include "core/query/query_link_map.hpp"
#include "core/util/case_insensitive.hpp"
#include "core/util/wildcard.hpp"

#include <algorithm>
#include <cstring>
#include <type_traits>

namespace ombix {

// ---- LIKE

bool LikeMatcher::match(StringData text, StringData pattern) noexcept
{
    return util::wildcard_match(text.data(), text.size(), pattern.data(), pattern.size());
}

// One length, that of `pattern_upper`, is passed for both forms, so the two must be equally long
// and agree position by position.
bool LikeMatcher::match_ins(StringData text, StringData pattern_upper, StringData pattern_lower) noexcept
{
    return util::wildcard_match_ins(text.data(), text.size(), pattern_upper.data(), pattern_lower.data(),
                                    pattern_upper.size());
}

// ---- matching one value

namespace {

/// Horspool search for a needle of at least one byte.
bool contains_bytes(StringData haystack, StringData needle, const std::array<uint8_t, 256>& skip) noexcept
{
    // The needle must have at least one byte, since its last byte is read as `v[n - 1]`; the
    // caller answers the empty needle itself.
    const size_t n = needle.size();
    const size_t size = haystack.size();
    if (n > size)
        return false;
    const char* h = haystack.data();
    const char* v = needle.data();
    const char last = v[n - 1];
    // `p` is the haystack position under the needle's last byte. Looking for "abcab" in "xxabcab",
    // `p` starts at 4 on 'c', whose shift is 2; at 6 the 'b' equals the last byte, the four bytes
    // before it equal "abca", and the search succeeds.
    for (size_t p = n - 1; p < size;) {
        const char c = h[p];
        if (c == last && std::memcmp(h + p - (n - 1), v, n - 1) == 0)
            return true;
        const uint8_t s = skip[static_cast<unsigned char>(c)];
        // A shift of 0 marks a byte that does not occur in the needle before its last position, so
        // the whole needle can move past it. Adding the 0 itself would loop forever.
        p += s ? s : n;
    }
    return false;
}

// A view of the same bytes without a copy, which lets binary values go through the string
// matchers; it must not outlive the bytes behind `b`.
inline StringData as_string(BinaryData b) noexcept
{
    return StringData(b.data(), b.size());
}

} // namespace

// Prepares what depends on the needle alone, so that testing a value does not repeat it. The
// needle itself is not kept here: each call has to pass the same one the matcher was built from.
template <class Cond>
StringMatcher<Cond>::StringMatcher(StringData needle)
{
    if constexpr (ignores_case<Cond>) {
        m_upper_value = change_ascii_case_or_empty(needle, true);
        m_lower_value = change_ascii_case_or_empty(needle, false);
    }
    if constexpr (std::is_same_v<Cond, Contains>) {
        const size_t n = needle.size();
        // The shift is the distance from a byte's last occurrence to the needle's end, the final
        // byte left out. For "abcab" that gives c = 2, a = 1 (the later 'a' overwrites the 4 of
        // the first) and b = 3. Distances are capped at 255 to fit a byte; a shift that is too
        // short costs time but skips no match.
        for (size_t i = 0; i + 1 < n; ++i)
            m_skip_table[static_cast<unsigned char>(needle[i])] = uint8_t(std::min<size_t>(n - 1 - i, 255));
    }
    if constexpr (std::is_same_v<Cond, ContainsIns>)
        m_skip_table = make_case_insensitive_skip_table(m_upper_value.data(), m_lower_value.data(), needle.size());
}

// Tests one value. Null and the empty string are different values with the same size 0, which is
// why several branches ask for null explicitly.
template <class Cond>
bool StringMatcher<Cond>::operator()(StringData value, StringData needle) const noexcept
{
    const size_t n = needle.size();
    const char* upper = m_upper_value.data();
    const char* lower = m_lower_value.data();
    auto equal_ins = [&] {
        // The length is compared first because the case forms are passed as bare pointers that
        // carry no length of their own.
        return value.size() == n && value.is_null() == needle.is_null() && equals_ignoring_case(value, upper, lower);
    };
    // A non-null needle is never found in null; otherwise the needle must fit.
    auto fits = [&] { return n <= value.size() && (needle.is_null() || !value.is_null()); };

    if constexpr (std::is_same_v<Cond, Equal>)
        return value == needle;
    else if constexpr (std::is_same_v<Cond, NotEqual>)
        return value != needle;
    else if constexpr (std::is_same_v<Cond, BeginsWith>)
        return value.begins_with(needle);
    else if constexpr (std::is_same_v<Cond, EndsWith>)
        return value.ends_with(needle);
    else if constexpr (std::is_same_v<Cond, Contains>) {
        // A null needle is contained in any value, null included, so this test has to come before
        // the one that rejects a null value.
        if (needle.is_null())
            return true;
        if (value.is_null())
            return false;
        // The empty needle is answered here, as `contains_bytes` needs at least one byte.
        return n == 0 || contains_bytes(value, needle, m_skip_table);
    }
    else if constexpr (std::is_same_v<Cond, Like>) {
        // Null matches null and nothing else; no pattern, not even one that accepts the empty
        // string, matches a null value.
        if (value.is_null() || needle.is_null())
            return value.is_null() && needle.is_null();
        return LikeMatcher::match(value, needle);
    }
    else if constexpr (std::is_same_v<Cond, EqualIns>)
        return equal_ins();
    else if constexpr (std::is_same_v<Cond, NotEqualIns>)
        return !equal_ins();
    else if constexpr (std::is_same_v<Cond, BeginsWithIns>)
        return fits() && equals_ignoring_case(value.prefix(n), upper, lower);
    else if constexpr (std::is_same_v<Cond, EndsWithIns>)
        return fits() && equals_ignoring_case(value.suffix(n), upper, lower);
    else if constexpr (std::is_same_v<Cond, ContainsIns>) {
        // Null is rejected whatever the needle is. For a value that is not null, both a null and
        // an empty needle have `n == 0` and are accepted.
        if (value.is_null())
            return false;
        return n == 0 || contains_ignoring_case(value, upper, lower, n, m_skip_table);
    }
    else {
        static_assert(std::is_same_v<Cond, LikeIns>);
        if (value.is_null() || needle.is_null())
            return value.is_null() && needle.is_null();
        // The whole pattern takes part, zero bytes included.
        return LikeMatcher::match_ins(value, StringData(upper, n), StringData(lower, n));
    }
}

// These functors take the needle first and the value second, the reverse of `StringMatcher`. A
// matcher is built for each call, case forms and tables included, so code that tests many values
// against one needle does better to keep a matcher, as the nodes do.
#define OMBIX_INS_FUNCTOR(Cond)                                                                               \
    bool Cond::operator()(StringData needle, StringData value) const                                          \
    {                                                                                                         \
        return StringMatcher<Cond>(needle)(value, needle);                                                    \
    }                                                                                                         \
    bool Cond::operator()(BinaryData needle, BinaryData value) const                                          \
    {                                                                                                         \
        return (*this)(as_string(needle), as_string(value));                                                  \
    }
OMBIX_INS_FUNCTOR(EqualIns)
OMBIX_INS_FUNCTOR(NotEqualIns)
OMBIX_INS_FUNCTOR(BeginsWithIns)
OMBIX_INS_FUNCTOR(EndsWithIns)
OMBIX_INS_FUNCTOR(ContainsIns)
OMBIX_INS_FUNCTOR(LikeIns)
#undef OMBIX_INS_FUNCTOR

// ---- column binding shared by the string and binary nodes

namespace {

/// Throws "Column does not exist" unless `column` is still one of the table's
/// column accessors (at `ndx`, or anywhere after a move).
void check_column_accessor(const Table& table, size_t ndx, const ColumnBase* column)
{
    const size_t count = table.get_column_count();
    // Just addresses are compared and `column` is never dereferenced, so the check can be made
    // with a pointer whose accessor no longer exists. The expected index is tried first to spare
    // the walk over all columns.
    if (ndx < count && &table.get_column_base(ndx) == column)
        return;
    for (size_t c = 0; c < count; ++c) {
        if (&table.get_column_base(c) == column)
            return;
    }
    throw LogicError(LogicError::column_does_not_exist);
}

std::string describe_condition_text(SerialisationState& state, const ParentNode& node, const ColumnBase* column,
                                    StringData needle)
{
    // The accessor is asked for its index first, because the one stored in the node may date from
    // before a column move. The stored index serves when there is no accessor or it reports
    // `npos`.
    size_t col = column ? column->get_column_index() : ParentNode::npos;
    if (col == ParentNode::npos)
        col = node.m_condition_column_idx;
    return state.describe_column(node.m_table.get(), col) + " " + node.describe_condition() + " " +
           util::serializer::print_value(needle);
}

} // namespace

// ---- StringNodeBase

StringNodeBase::StringNodeBase(StringData needle, size_t column)
{
    // The bytes are copied, so the node does not depend on the caller's buffer. A null needle
    // leaves `m_value` unassigned, while an empty one assigns an empty string.
    if (!needle.is_null())
        m_value = std::string(needle);
    m_condition_column_idx = column;
}

// Copies the condition and its column binding but not the cached leaf, the key getter or the key
// verdicts; the copy gets its own when its `init` runs.
StringNodeBase::StringNodeBase(const StringNodeBase& from, QueryNodeHandoverPatches* patches)
    : ParentNode(from, patches)
    , m_value(from.m_value)
    , m_condition_column(from.m_condition_column)
    , m_column_type(from.m_column_type)
    , m_column_name(from.m_column_name)
    , m_leaf_kind(from.m_leaf_kind)
{
    // `table_changed` finds the column by index alone, so a copy made for handover must carry the
    // index the column has now, not the one it had when the condition was built.
    if (patches && m_condition_column)
        m_condition_column_idx = m_condition_column->get_column_index();
}

// Answers from the type recorded by the last `table_changed`, not from the table. The casts to
// `StringEnumColumn` in this code rest on it, so accessor and type must be updated together.
bool StringNodeBase::column_is_enumerated() const noexcept
{
    return m_column_type == col_type_StringEnum;
}

void StringNodeBase::init()
{
    // Rebinding comes first: everything below casts `m_condition_column` according to the recorded
    // type, and a replaced accessor would be read as the wrong class.
    if (column_replaced())
        table_changed();
    ParentNode::init();
    m_row_cost = 10.0;
    m_leaf.reset();
    // An empty range contains no row, so the first row asked for fails the range test and loads
    // its leaf.
    m_leaf_begin = m_leaf_end = 0;
    // Verdicts are indexed by key position and hold for one state of the key list, so they cannot
    // be carried into another run.
    m_key_verdicts.clear();
    if (m_condition_column && column_is_enumerated())
        m_key_getter.bind(static_cast<const StringEnumColumn*>(m_condition_column)->get_tree());
    else
        m_key_getter.unbind();
}

void StringNodeBase::verify_column() const
{
    // A node inside an OR or a NOT is verified before its own init binds it;
    // an accessor still at its index passes, whatever kind init finds it of.
    if (m_condition_column_idx == npos || !m_table)
        return;
    if (m_condition_column_idx < m_table->get_column_count() &&
        &m_table->get_column_base(m_condition_column_idx) == m_condition_column)
        return;
    // An accessor that was merely replaced is no error, since `init` will bind the new one.
    // Otherwise the column may have moved, and the check throws when it is nowhere in the table.
    if (!column_replaced())
        check_column_accessor(*m_table, m_condition_column_idx, m_condition_column);
}

std::string StringNodeBase::describe(SerialisationState& state) const
{
    // An accessor that optimize() replaced since the last search is gone:
    // the column is then named by its index.
    return describe_condition_text(state, *this, column_replaced() ? nullptr : m_condition_column, needle());
}

// Accessor, type and name are recorded together, since `column_replaced` later compares the table
// against all three.
void StringNodeBase::table_changed()
{
    m_condition_column = &m_table->get_column_base(m_condition_column_idx);
    m_column_type = int(m_table->get_spec().get_column_type(m_condition_column_idx));
    m_column_name = std::string(m_table->get_column_name(m_condition_column_idx));
}

bool StringNodeBase::column_replaced() const
{
    if (!m_table || m_condition_column_idx == npos)
        return false;
    const size_t col = m_condition_column_idx;
    if (col >= m_table->get_column_count())
        return false;
    // optimize() replaces a string column's accessor by an enumerated one at
    // the same index, and a rollback of it puts a plain one back, of the kind
    // the condition last saw: the condition follows its column there, as the
    // sort keys do. An accessor made anew may also take the address of the
    // one before it, under the other kind.
    if (&m_table->get_column_base(col) == m_condition_column) {
        // The same address is not proof of the same column object. Only a change between the two
        // string kinds counts as a replacement; another type at this index is left for
        // `verify_column` or the caller to deal with.
        const int type = int(m_table->get_spec().get_column_type(col));
        return type != m_column_type && (type == col_type_String || type == col_type_StringEnum);
    }
    return string_accessor_replaced(*m_table, col, m_condition_column, m_column_name);
}

// Loads the leaf that holds `row` and works out the rows it covers. If row 1005 is entry 5 of a
// leaf with 200 entries, the range becomes [1000, 1200). The column must be a plain string column,
// because the accessor is cast to `StringColumn` unchecked.
void StringNodeBase::cache_leaf(size_t row)
{
    size_t ndx_in_leaf;
    StringColumn::LeafType kind;
    m_leaf = static_cast<const StringColumn*>(m_condition_column)->get_leaf(row, ndx_in_leaf, kind);
    m_leaf_kind = int(kind);
    m_leaf_begin = row - ndx_in_leaf;
    size_t size;
    // The size has to be read through the class that matches the leaf's layout; `m_leaf_kind`
    // keeps that layout for later reads of the same leaf.
    switch (kind) {
        case StringColumn::LeafType::small:
            size = static_cast<const ArrayString&>(*m_leaf).size();
            break;
        case StringColumn::LeafType::medium:
            size = static_cast<const ArrayStringLong&>(*m_leaf).size();
            break;
        default:
            size = static_cast<const ArrayBigBlobs&>(*m_leaf).size();
            break;
    }
    m_leaf_end = m_leaf_begin + size;
}

// Walks [start, end) in ascending order. `wanted` is asked before the value is read, so a row it
// declines costs no test; `visit` receives the outcome and stops the walk by returning true. The
// result is the row it stopped at, or `npos`.
template <class Test, class Wanted, class Visit>
size_t StringNodeBase::scan_rows(size_t start, size_t end, const Test& test, const Wanted& wanted, const Visit& visit)
{
    if (column_is_enumerated()) {
        const StringColumn& keys = static_cast<const StringEnumColumn*>(m_condition_column)->get_keys();
        for (size_t s = start; s < end;) {
            const Array& leaf = m_key_getter.fetch(s);
            const size_t b = m_key_getter.leaf_begin();
            const size_t e = std::min(m_key_getter.leaf_end(), end);
            for (size_t row = s; row < e; ++row) {
                if (!wanted(row))
                    continue;
                const size_t key = size_t(leaf.get(row - b));
                // The verdict table grows to the size of the key list the first time a key lies
                // beyond it. New entries are 0, meaning not tested yet. A key index outside the
                // key list itself is reported as damage.
                if (key >= m_key_verdicts.size()) {
                    if (key >= keys.size())
                        keys.get_alloc().report_damage("Enumerated string without its key");
                    m_key_verdicts.resize(keys.size());
                }
                uint8_t& verdict = m_key_verdicts[key];
                // 0 is untested, 2 is tested and failed, 3 is tested and passed. A thousand rows
                // sharing three keys therefore cost at most three string tests. The table outlives
                // this call, so every scan between two `init` calls must use a test that gives the
                // same answer for the same string.
                if (verdict == 0)
                    verdict = uint8_t(2 | int(test(keys.get(key))));
                if (visit(row, (verdict & 1) != 0))
                    return row;
            }
            s = e;
        }
        return npos;
    }

    // Taking the getter as a parameter lets the leaf's layout be chosen once per leaf rather than
    // once per row.
    auto scan = [&](size_t s, size_t e, auto get) {
        for (size_t row = s; row < e; ++row) {
            if (wanted(row) && visit(row, test(get(row - m_leaf_begin))))
                return row;
        }
        return npos;
    };
    for (size_t s = start; s < end;) {
        // The cached leaf is kept across calls, so consecutive ranges inside one leaf load it
        // once. The second half of the condition covers a search that starts before the cached
        // leaf.
        if (s >= m_leaf_end || s < m_leaf_begin)
            cache_leaf(s);
        const size_t e = std::min(m_leaf_end, end);
        size_t found;
        switch (StringColumn::LeafType(m_leaf_kind)) {
            case StringColumn::LeafType::small: {
                const auto& leaf = static_cast<const ArrayString&>(*m_leaf);
                found = scan(s, e, [&](size_t i) { return leaf.get(i); });
                break;
            }
            case StringColumn::LeafType::medium: {
                const auto& leaf = static_cast<const ArrayStringLong&>(*m_leaf);
                found = scan(s, e, [&](size_t i) { return leaf.get(i); });
                break;
            }
            default: {
                const char* header = m_leaf->get_header();
                Allocator& alloc = m_leaf->get_alloc();
                const bool nullable = m_condition_column->is_nullable();
                found = scan(s, e, [&](size_t i) { return StringColumn::get_from_leaf(header, i, alloc, nullable); });
                break;
            }
        }
        if (found != npos)
            return found;
        s = e;
    }
    return npos;
}

// Tests rows without a filter and stops at the first that passes; on enumerated columns it gains
// from the remembered verdicts.
template <class Test>
size_t StringNodeBase::find_first_passing(size_t start, size_t end, const Test& test)
{
    return scan_rows(
        start, end, test, [](size_t) { return true; }, [](size_t, bool passes) { return passes; });
}

// `matches` has one entry per row, entry 0 standing for `start`. Rows already at 0 are not tested
// and stay 0, so several conditions can narrow the same block one after another.
template <class Test>
void StringNodeBase::filter_passing(size_t start, size_t end, uint8_t* matches, const Test& test)
{
    scan_rows(
        start, end, test, [&](size_t row) { return matches[row - start] != 0; },
        [&](size_t row, bool passes) {
            matches[row - start] = passes;
            // Returning false keeps the scan going to the end of the block, whatever the row's
            // outcome.
            return false;
        });
}

// ---- StringNode

namespace {

/// The slot test of BEGINSWITH (exact) or BEGINSWITH[c] for a needle of at
/// most 8 bytes. Ignoring case, a letter matches its two forms and any other
/// byte itself: the forms of a multi-byte character are the character itself.
template <class Cond>
std::optional<ArrayString::Prefix> short_prefix(StringData needle) noexcept
{
    if constexpr (std::is_same_v<Cond, BeginsWith> || std::is_same_v<Cond, BeginsWithIns>) {
        // Eight bytes are what the 64-bit `bytes` and `fold` can hold. Longer and null needles go
        // through the matcher instead.
        if (needle.is_null() || needle.size() > 8)
            return std::nullopt;
        ArrayString::Prefix prefix;
        prefix.size = needle.size();
        for (size_t k = 0; k < needle.size(); ++k) {
            unsigned char c = static_cast<unsigned char>(needle[k]);
            // Setting bit 0x20 folds A-Z onto a-z, and the unsigned subtraction turns anything
            // below 'a' into a huge number, so a single comparison checks both bounds. '[' becomes
            // 0x7b, which gives 26 and is no letter.
            const bool letter = unsigned((c | 0x20) - 'a') < 26;
            if (std::is_same_v<Cond, BeginsWithIns> && letter) {
                c |= 0x20;
                prefix.fold |= uint64_t(0x20) << (8 * k);
            }
            // Byte `k` of the needle lands in bits 8k and up. Ignoring case, "Ab" gives `bytes`
            // 0x6261 and `fold` 0x2020; "a1" gives 0x3161 and 0x0020, as the digit has to match
            // exactly.
            prefix.bytes |= uint64_t(c) << (8 * k);
        }
        return prefix;
    }
    else {
        (void)needle;
        // The other conditions have no prefix form, which makes `filter_block` use the matcher for
        // them.
        return std::nullopt;
    }
}

} // namespace

// The matcher and the prefix are both derived from the needle here and are copied by the copy
// constructor, so a clone does not prepare them again.
template <class Cond>
StringNode<Cond>::StringNode(StringData needle, size_t column)
    : StringNodeBase(needle, column)
    , m_matcher(needle)
    , m_prefix(short_prefix<Cond>(needle))
{
}

template <class Cond>
StringNode<Cond>::StringNode(const StringNode& from, QueryNodeHandoverPatches* patches)
    : StringNodeBase(from, patches)
    , m_matcher(from.m_matcher)
    , m_prefix(from.m_prefix)
{
}

template <class Cond>
void StringNode<Cond>::init()
{
    StringNodeBase::init();
    m_match_distance = 100.0;
}

template <class Cond>
size_t StringNode<Cond>::find_first_local(size_t start, size_t end)
{
    if (start >= end)
        return npos;
    const StringData n = needle();
    return find_first_passing(start, end, [&](StringData value) { return m_matcher(value, n); });
}

// Clears the entries of `matches` whose rows fail the condition. A short prefix is tested on whole
// stretches of a small leaf at once; everything else goes value by value through `filter_passing`.
template <class Cond>
void StringNode<Cond>::filter_block(size_t start, size_t end, uint8_t* matches)
{
    const StringData n = needle();
    auto test = [&](StringData value) { return m_matcher(value, n); };
    // Leaves of an enumerated column hold key indexes rather than text, so the prefix test cannot
    // read them.
    if (!m_prefix || column_is_enumerated()) {
        filter_passing(start, end, matches, test);
        return;
    }
    for (size_t s = start; s < end;) {
        if (s >= m_leaf_end || s < m_leaf_begin)
            cache_leaf(s);
        const size_t e = std::min(m_leaf_end, end);
        // Positions shift twice: rows count from the leaf's start for the array and from `start`
        // for `matches`. With `start` 100 and leaves [0, 200) and [200, 400), the second round
        // begins at leaf entry 0 and at `matches + 100`. Since `e` does not pass the leaf's end,
        // `filter_passing` works on the leaf already cached.
        if (StringColumn::LeafType(m_leaf_kind) == StringColumn::LeafType::small)
            static_cast<const ArrayString&>(*m_leaf).filter_prefix(s - m_leaf_begin, e - s, *m_prefix,
                                                                   matches + (s - start));
        else
            filter_passing(s, e, matches + (s - start), test);
        s = e;
    }
}

template <class Cond>
std::unique_ptr<ParentNode> StringNode<Cond>::clone(QueryNodeHandoverPatches* patches) const
{
    return std::make_unique<StringNode>(*this, patches);
}

template <class Cond>
std::string StringNode<Cond>::describe_condition() const
{
    return string_condition_word<Cond>();
}

// ---- StringNodeEqualBase

StringNodeEqualBase::StringNodeEqualBase(StringData needle, size_t column)
    : StringNodeBase(needle, column)
{
}

// The match list is not copied, so two nodes never free the same one; the clone loads its own in
// `init`.
StringNodeEqualBase::StringNodeEqualBase(const StringNodeEqualBase& from, QueryNodeHandoverPatches* patches)
    : StringNodeBase(from, patches)
{
}

StringNodeEqualBase::~StringNodeEqualBase()
{
    release_matches();
}

// The getter reads from the tree of `m_matches` and is unbound before that goes away. The storage
// is destroyed only if this node created it; a list borrowed from the search index loses its
// accessor here and nothing else.
void StringNodeEqualBase::release_matches() noexcept
{
    m_leaf.reset();
    m_matches_getter.unbind();
    if (m_matches_owned && m_matches)
        m_matches->destroy();
    m_matches_owned = false;
    m_matches.reset();
}

// Gives the node an empty list of its own. Any earlier list must have been released, as `init`
// does, because replacing `m_matches` does not destroy the storage behind it.
void StringNodeEqualBase::make_owned_matches()
{
    Allocator& alloc = Allocator::default_instance();
    const NodeRef ref = Column<int64_t>::create(alloc);
    try {
        m_matches = std::make_unique<Column<int64_t>>(alloc, ref);
    }
    catch (...) {
        // The storage exists before an accessor holds it, so a failure to make that accessor has
        // to free it through a temporary one.
        Column<int64_t>(alloc, ref).destroy();
        throw;
    }
    m_matches_owned = true;
}

void StringNodeEqualBase::init()
{
    // Goes first because a list from the previous run may be borrowed from an index that has
    // changed since.
    release_matches();
    StringNodeBase::init();
    m_match_distance = 10.0;
    m_key_index = npos;
    // Any real `start` is below `npos`, so the first search puts the cursor at `m_matches_begin`.
    m_last_start = npos;
    m_matches_cursor = m_matches_begin = m_matches_end = 0;
    m_has_index = m_condition_column && m_condition_column->has_search_index();
    if (column_is_enumerated()) {
        m_row_cost = 1.0;
        // The needle is looked up among the keys once per run; `npos` means that no key equals it
        // exactly.
        m_key_index = static_cast<const StringEnumColumn*>(m_condition_column)->get_key_ndx(needle());
    }
    else if (m_has_index) {
        m_row_cost = 0.0;
    }
    if (m_has_index) {
        // The derived class fills `m_matches` and its bounds. It may leave `m_matches` null to say
        // that no row matches, so the getter is bound only afterwards and only to a list that
        // exists.
        load_index_matches();
        if (m_matches)
            m_matches_getter.bind(m_matches->get_tree());
    }
}

// With an index, this steps through the ascending list of matching rows. With matches 3, 8, 20,
// the range [5, 10) moves the cursor to 8 and returns it; [9, 10) moves it to 20 and returns
// `npos`, and [10, 30) then finds 20 without looking at the earlier entries again.
size_t StringNodeEqualBase::find_first_local(size_t start, size_t end)
{
    if (start >= end)
        return npos;
    if (!m_has_index)
        return find_first_by_scan(start, end);
    if (!m_matches)
        return npos;
    // The cursor has passed entries below the last `start`, so a search that begins earlier must
    // rewind or it would miss them.
    if (start < m_last_start)
        m_matches_cursor = m_matches_begin;
    m_last_start = start;
    while (m_matches_cursor < m_matches_end) {
        const Array& leaf = m_matches_getter.fetch(m_matches_cursor);
        const size_t b = m_matches_getter.leaf_begin();
        const size_t e = std::min(m_matches_getter.leaf_end(), m_matches_end);
        const size_t p = leaf.find_first_ge(int64_t(start), m_matches_cursor - b, e - b);
        if (p == npos) {
            // The rest of this leaf lies below `start`, so the search goes on in the next leaf of
            // the list.
            m_matches_cursor = e;
            continue;
        }
        // Every earlier entry is below start, and later calls start no lower.
        m_matches_cursor = b + p;
        const size_t row = size_t(leaf.get(p));
        // A row at or past `end` stays under the cursor for a later range.
        return row < end ? row : npos;
    }
    return npos;
}

// ---- StringNode<Equal>

StringNode<Equal>::StringNode(StringData needle, size_t column)
    : StringNodeEqualBase(needle, column)
{
}

StringNode<Equal>::StringNode(const StringNode& from, QueryNodeHandoverPatches* patches)
    : StringNodeEqualBase(from, patches)
{
}

std::unique_ptr<ParentNode> StringNode<Equal>::clone(QueryNodeHandoverPatches* patches) const
{
    return std::make_unique<StringNode>(*this, patches);
}

std::string StringNode<Equal>::describe_condition() const
{
    return string_condition_word<Equal>();
}

// Asks the index for the rows equal to the needle without copying a list. When nothing is found,
// `m_matches` stays null, which `find_first_local` takes as no match.
void StringNode<Equal>::load_index_matches()
{
    SearchIndex::InternalFindResult found;
    SearchIndex::FindResult kind;
    if (column_is_enumerated())
        kind = static_cast<const StringEnumColumn*>(m_condition_column)->find_all_no_copy(needle(), found);
    else
        kind = static_cast<const StringColumn*>(m_condition_column)->find_all_no_copy(needle(), found);
    switch (kind) {
        case SearchIndex::FindResult::not_found:
            return;
        case SearchIndex::FindResult::single:
            // The payload is here the matching row itself. Putting it into a one-entry list lets
            // `find_first_local` treat it like any other result.
            make_owned_matches();
            m_matches->append(found.payload);
            m_matches_begin = 0;
            m_matches_end = 1;
            return;
        case SearchIndex::FindResult::column:
            // The index's own list: read, never freed.
            m_matches = std::make_unique<Column<int64_t>>(m_condition_column->get_alloc(), NodeRef(found.payload));
            // Only the entries from `start_ndx` up to `end_ndx` belong to the needle, so the
            // search must keep to these bounds and not to the list's size.
            m_matches_begin = found.start_ndx;
            m_matches_end = found.end_ndx;
            return;
    }
}

size_t StringNode<Equal>::find_first_by_scan(size_t start, size_t end)
{
    const StringData value = needle();
    // Null is no value of a column that is not nullable (whose leaves read
    // null slots as empty strings).
    if (value.is_null() && !m_condition_column->is_nullable())
        return npos;

    if (column_is_enumerated()) {
        // A needle that is no key of the column cannot be the value of any row, so no leaf is
        // read.
        if (m_key_index == npos)
            return npos;
        for (size_t s = start; s < end;) {
            const Array& leaf = m_key_getter.fetch(s);
            const size_t b = m_key_getter.leaf_begin();
            const size_t e = std::min(m_key_getter.leaf_end(), end);
            // Comparing key indexes as integers avoids reading strings. Positions are relative to
            // the leaf: in a leaf starting at row 1000, a hit at entry 510 is row 1510.
            const size_t p = leaf.find_first(int64_t(m_key_index), s - b, e - b);
            if (p != npos)
                return b + p;
            s = e;
        }
        return npos;
    }

    for (size_t s = start; s < end;) {
        if (s >= m_leaf_end || s < m_leaf_begin)
            cache_leaf(s);
        const size_t b = m_leaf_begin;
        const size_t e = std::min(m_leaf_end, end);
        size_t p;
        // Each leaf layout has its own search for a whole value, so the needle is handed to the
        // array instead of being tested row by row.
        switch (StringColumn::LeafType(m_leaf_kind)) {
            case StringColumn::LeafType::small:
                p = static_cast<const ArrayString&>(*m_leaf).find_first(value, s - b, e - b);
                break;
            case StringColumn::LeafType::medium:
                p = static_cast<const ArrayStringLong&>(*m_leaf).find_first(value, s - b, e - b);
                break;
            default:
                p = static_cast<const ArrayBigBlobs&>(*m_leaf).find_first(BinaryData(value.data(), value.size()),
                                                                          true, s - b, e - b);
                break;
        }
        if (p != npos)
            return b + p;
        s = e;
    }
    return npos;
}

// ---- StringNode<EqualIns>

StringNode<EqualIns>::StringNode(StringData needle, size_t column)
    : StringNodeEqualBase(needle, column)
    , m_matcher(needle)
{
}

StringNode<EqualIns>::StringNode(const StringNode& from, QueryNodeHandoverPatches* patches)
    : StringNodeEqualBase(from, patches)
    , m_matcher(from.m_matcher)
{
}

std::unique_ptr<ParentNode> StringNode<EqualIns>::clone(QueryNodeHandoverPatches* patches) const
{
    return std::make_unique<StringNode>(*this, patches);
}

std::string StringNode<EqualIns>::describe_condition() const
{
    return string_condition_word<EqualIns>();
}

void StringNode<EqualIns>::load_index_matches()
{
    // The index holds the rows' strings on enumerated columns too.
    make_owned_matches();
    // The rows are collected into a list this node owns, so the bounds span all of it. When
    // nothing matches the list is empty rather than null, and `find_first_local` ends without
    // entering its loop. It relies on the rows being in ascending order.
    m_condition_column->get_search_index()->find_all(m_matches->get_tree(), needle(), true);
    m_matches_begin = 0;
    m_matches_end = m_matches->size();
}

// Does not use `m_key_index`, since several keys, such as "Abc" and "abc", can equal the needle
// when case is ignored. The matcher judges each key it meets instead.
size_t StringNode<EqualIns>::find_first_by_scan(size_t start, size_t end)
{
    const StringData n = needle();
    return find_first_passing(start, end, [&](StringData value) { return m_matcher(value, n); });
}

// ---- BinaryNode

template <class Cond>
BinaryNode<Cond>::BinaryNode(BinaryData value, size_t column)
    : m_matcher(as_string(value))
{
    // The bytes are copied so that the node does not depend on the caller's buffer; a null value
    // leaves `m_value` unassigned.
    if (!value.is_null())
        m_value = std::string(value.data(), value.size());
    m_row_cost = 100.0;
    m_condition_column_idx = column;
}

template <class Cond>
BinaryNode<Cond>::BinaryNode(const BinaryNode& from, QueryNodeHandoverPatches* patches)
    : ParentNode(from, patches)
    , m_value(from.m_value)
    , m_condition_column(from.m_condition_column)
    , m_matcher(from.m_matcher)
{
    // As in the string nodes, a handover copy needs the column's present index, because
    // `table_changed` binds by index.
    if (patches && m_condition_column)
        m_condition_column_idx = m_condition_column->get_column_index();
}

template <class Cond>
void BinaryNode<Cond>::init()
{
    ParentNode::init();
    m_match_distance = 100.0;
}

// Reads each value through the column accessor and keeps no leaf between calls, so the node has no
// cache to reset in `init`.
template <class Cond>
size_t BinaryNode<Cond>::find_first_local(size_t start, size_t end)
{
    const StringData n = needle();
    for (size_t row = start; row < end; ++row) {
        if (m_matcher(as_string(m_condition_column->get(row)), n))
            return row;
    }
    return npos;
}

template <class Cond>
std::unique_ptr<ParentNode> BinaryNode<Cond>::clone(QueryNodeHandoverPatches* patches) const
{
    return std::make_unique<BinaryNode>(*this, patches);
}

// Unlike the string nodes, this makes no allowance for a replaced accessor: the bound one must
// still belong to the table, at its index or elsewhere.
template <class Cond>
void BinaryNode<Cond>::verify_column() const
{
    if (m_condition_column_idx != npos && m_table)
        check_column_accessor(*m_table, m_condition_column_idx, m_condition_column);
}

template <class Cond>
std::string BinaryNode<Cond>::describe(SerialisationState& state) const
{
    return describe_condition_text(state, *this, m_condition_column, needle());
}

template <class Cond>
std::string BinaryNode<Cond>::describe_condition() const
{
    return string_condition_word<Cond>();
}

template <class Cond>
void BinaryNode<Cond>::table_changed()
{
    // The cast is unchecked, so the column at this index must be a binary one.
    m_condition_column = static_cast<const BinaryColumn*>(&m_table->get_column_base(m_condition_column_idx));
}

// The templates are defined in this source file, so a condition has to be instantiated here before
// other translation units can link against its matcher and nodes.
#define OMBIX_DEFINE_NODES(Cond)                                                                              \
    template class StringMatcher<Cond>;                                                                       \
    template class StringNode<Cond>;                                                                          \
    template class BinaryNode<Cond>;
OMBIX_STRING_CONDITIONS(OMBIX_DEFINE_NODES)
#undef OMBIX_DEFINE_NODES
template class StringMatcher<Equal>;
// `Equal` and `EqualIns` are instantiated for the matcher and the binary node alone; their
// `StringNode` classes are full specialisations with the members defined above.
template class StringMatcher<EqualIns>;
template class BinaryNode<Equal>;
template class BinaryNode<EqualIns>;

} // namespace ombix
