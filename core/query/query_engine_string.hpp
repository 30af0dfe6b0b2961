#ifndef OMBIX_QUERY_ENGINE_STRING_HPP
#define OMBIX_QUERY_ENGINE_STRING_HPP

#include "core/array/array_string.hpp"
#include "core/query/query_engine.hpp"
#include "core/query/query_index_rows.hpp"
#include "core/util/binary_data.hpp"
#include "core/util/optional.hpp"
#include "core/util/string_data.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

// Condition nodes of string and binary columns: equality, inequality, prefix,
// suffix, substring and LIKE, each exact or ignoring case (the "[c]" forms).
//
// Values and needles are byte views; a null view is the null value and an
// empty non-null view the empty value, a different one. Ignoring case folds
// ASCII letters only: the needle's upper- and lower-case forms are made once
// when a node is built, and a multi-byte UTF-8 character must match exactly.
// LIKE patterns know "*" (any run of bytes) and "?" (one UTF-8 character) and
// no escape.
//
// Null rules of the tests (V the tested value, N the needle):
//   ==, ==[c]                 null matches null only
//   !=, !=[c]                 the negation of ==, ==[c]
//   BEGINSWITH, ENDSWITH      a null N matches every V; a non-null N never a
//   and their [c] forms       null V; the empty N every non-null V
//   CONTAINS                  as BEGINSWITH
//   CONTAINS[c]               a null or empty N matches every non-null V and
//                             no null V
//   LIKE, LIKE[c]             a null N matches null V only; a non-null N never
//                             a null V

namespace ombix {

class BinaryColumn;

/// Whole-value LIKE matching. The search is greedy and keeps one restart
/// point, so it takes at most O(text size * pattern size) time whatever the
/// number of stars, and allocates nothing. Any run of trailing stars matches
/// the end of the text. Neither entry point takes a null view.
struct LikeMatcher {
    static bool match(StringData text, StringData pattern) noexcept;
    /// Case-insensitive: the pattern in both case forms (same size, wildcards
    /// at the same places; they are read from `pattern_upper`).
    static bool match_ins(StringData text, StringData pattern_upper, StringData pattern_lower) noexcept;
};

// Condition tags of the string and binary nodes (Equal and NotEqual are the
// integer tags). The "...Ins" tags are also stateless functors over a needle
// and a value, which make the needle's case forms on every call.
struct BeginsWith {};
struct EndsWith {};
struct Contains {};
struct Like {};

struct EqualIns {
    bool operator()(StringData needle, StringData value) const;
    bool operator()(BinaryData needle, BinaryData value) const;
};
struct NotEqualIns {
    bool operator()(StringData needle, StringData value) const;
    bool operator()(BinaryData needle, BinaryData value) const;
};
struct BeginsWithIns {
    bool operator()(StringData needle, StringData value) const;
    bool operator()(BinaryData needle, BinaryData value) const;
};
struct EndsWithIns {
    bool operator()(StringData needle, StringData value) const;
    bool operator()(BinaryData needle, BinaryData value) const;
};
/// The binary rule: a null or empty needle matches every non-null value.
struct ContainsIns {
    bool operator()(StringData needle, StringData value) const;
    bool operator()(BinaryData needle, BinaryData value) const;
};
struct LikeIns {
    bool operator()(StringData needle, StringData value) const;
    bool operator()(BinaryData needle, BinaryData value) const;
};

/// Whether Cond is one of the "[c]" conditions, which compare ASCII letters without case.
template <class Cond>
constexpr bool ignores_case = std::is_same_v<Cond, EqualIns> || std::is_same_v<Cond, NotEqualIns> ||
                              std::is_same_v<Cond, BeginsWithIns> || std::is_same_v<Cond, EndsWithIns> ||
                              std::is_same_v<Cond, ContainsIns> || std::is_same_v<Cond, LikeIns>;

/// The operator word of a string or binary condition.
template <class Cond>
constexpr const char* string_condition_word() noexcept
{
    if constexpr (std::is_same_v<Cond, Equal> || std::is_same_v<Cond, NotEqual>)
        return condition_word<Cond>();
    else if constexpr (std::is_same_v<Cond, EqualIns>)
        return "==[c]";
    else if constexpr (std::is_same_v<Cond, NotEqualIns>)
        return "!=[c]";
    else if constexpr (std::is_same_v<Cond, BeginsWith>)
        return "BEGINSWITH";
    else if constexpr (std::is_same_v<Cond, BeginsWithIns>)
        return "BEGINSWITH[c]";
    else if constexpr (std::is_same_v<Cond, EndsWith>)
        return "ENDSWITH";
    else if constexpr (std::is_same_v<Cond, EndsWithIns>)
        return "ENDSWITH[c]";
    else if constexpr (std::is_same_v<Cond, Contains>)
        return "CONTAINS";
    else if constexpr (std::is_same_v<Cond, ContainsIns>)
        return "CONTAINS[c]";
    else if constexpr (std::is_same_v<Cond, Like>)
        return "LIKE";
    else {
        static_assert(std::is_same_v<Cond, LikeIns>);
        return "LIKE[c]";
    }
}

/// What the test of condition Cond needs of a needle, made once: its case
/// forms for the "[c]" conditions, a skip table for the substring searches.
template <class Cond>
class StringMatcher {
public:
    explicit StringMatcher(StringData needle);

    /// Whether `value` passes the test against `needle` (the one the matcher
    /// was made from), by the binary null rules of the header comment.
    bool operator()(StringData value, StringData needle) const noexcept;

private:
    std::string m_upper_value;
    std::string m_lower_value;
    std::array<uint8_t, 256> m_skip_table{};
};

/// Base of the string nodes: the needle, the tested column (plain or
/// enumerated), reading rows through a leaf cache, and the description.
class StringNodeBase : public ParentNode {
public:
    void init() override;
    void verify_column() const override;
    /// Description: the column, the operator word and the needle.
    std::string describe(SerialisationState& state) const override;
    void table_changed() override;

protected:
    StringNodeBase(StringData needle, size_t column);
    /// The copy searches afresh; with a patch list it names the column by the
    /// accessor's current index.
    StringNodeBase(const StringNodeBase& from, QueryNodeHandoverPatches* patches);

    StringData needle() const noexcept { return m_value ? StringData(*m_value) : StringData(); }
    bool column_is_enumerated() const noexcept;
    /// The string of `row`, which lies below the column's size.
    StringData read_string(size_t row);
    /// First row of [start, end) whose string passes `test`, or npos. A plain
    /// column is read leaf by leaf; on an enumerated column each distinct
    /// string is tested at most once per search.
    template <class Test>
    size_t find_first_passing(size_t start, size_t end, const Test& test);
    /// Sets matches[i] to whether row start + i passes `test`, for each row
    /// of [start, end) whose entry is not 0 already.
    template <class Test>
    void filter_passing(size_t start, size_t end, uint8_t* matches, const Test& test);
    /// Makes the plain column's leaf holding `row` the cached one.
    void cache_leaf(size_t row);

private:
    /// Whether the column's accessor was replaced by another under the same
    /// index and name (the string kind it has may have changed), which init
    /// binds.
    bool column_replaced() const;
    /// Calls `visit(row, verdict)` with the verdict of `test` for each row of
    /// [start, end), in order, that is `wanted`, until it answers true; answers
    /// that row, or npos.
    template <class Test, class Wanted, class Visit>
    size_t scan_rows(size_t start, size_t end, const Test& test, const Wanted& wanted, const Visit& visit);

protected:

    util::Optional<std::string> m_value;
    const ColumnBase* m_condition_column = nullptr;
    int m_column_type = 0;
    std::string m_column_name;
    std::unique_ptr<Array> m_leaf;
    int m_leaf_kind = 0;
    size_t m_leaf_begin = 0;
    size_t m_leaf_end = 0;
    // Enumerated column: the key-index reader and, per key, whether its
    // string was tested (bit 1) and passed (bit 0). Reset by every init.
    LeafCursor m_key_getter;
    std::vector<uint8_t> m_key_verdicts;
};

/// Inequality, prefix, suffix, substring and LIKE, exact or ignoring case.
template <class Cond>
class StringNode final : public StringNodeBase, public BlockScan {
public:
    StringNode(StringData needle, size_t column);
    StringNode(const StringNode& from, QueryNodeHandoverPatches* patches);

    void init() override;
    size_t find_first_local(size_t start, size_t end) override;
    void filter_block(size_t start, size_t end, uint8_t* matches) override;
    std::unique_ptr<ParentNode> clone(QueryNodeHandoverPatches* patches) const override;
    std::string describe_condition() const override;

private:
    StringMatcher<Cond> m_matcher;
    /// A prefix condition's needle of at most 8 bytes, tested on the slots of
    /// short-string leaves directly.
    std::optional<ArrayString::Prefix> m_prefix;
};

/// Equality, answered by the column's search index when it has one: the node
/// then walks the index's ascending list of the needle's rows with a cursor
/// that successive calls move forward. Without an index an enumerated column
/// is searched by key index, a plain column scanned.
class StringNodeEqualBase : public StringNodeBase {
public:
    ~StringNodeEqualBase() override;
    void init() override;
    size_t find_first_local(size_t start, size_t end) override;

protected:
    StringNodeEqualBase(StringData needle, size_t column);
    StringNodeEqualBase(const StringNodeEqualBase& from, QueryNodeHandoverPatches* patches);

    /// Frees the row list when the node built it (never the index's own).
    void release_matches() noexcept;
    /// Fills m_matches (and the range) from the index; leaves none when no
    /// row can hold the needle.
    virtual void load_index_matches() = 0;
    /// The first matching row of [start, end) without an index, or npos.
    virtual size_t find_first_by_scan(size_t start, size_t end) = 0;
    /// A new, empty row list of the node's own on the default allocator.
    void make_owned_matches();

    bool m_has_index = false;
    size_t m_key_index = npos;
    size_t m_matches_cursor = 0;
    std::unique_ptr<Column<int64_t>> m_matches;
    bool m_matches_owned = false;
    LeafCursor m_matches_getter;
    size_t m_matches_begin = 0;
    size_t m_matches_end = 0;
    size_t m_last_start = npos;
};

template <>
class StringNode<Equal> final : public StringNodeEqualBase {
public:
    StringNode(StringData needle, size_t column);
    StringNode(const StringNode& from, QueryNodeHandoverPatches* patches);

    std::unique_ptr<ParentNode> clone(QueryNodeHandoverPatches* patches) const override;
    std::string describe_condition() const override;

protected:
    void load_index_matches() override;
    size_t find_first_by_scan(size_t start, size_t end) override;
};

/// Ignoring case every spelling matches, also on an enumerated column.
template <>
class StringNode<EqualIns> final : public StringNodeEqualBase {
public:
    StringNode(StringData needle, size_t column);
    StringNode(const StringNode& from, QueryNodeHandoverPatches* patches);

    std::unique_ptr<ParentNode> clone(QueryNodeHandoverPatches* patches) const override;
    std::string describe_condition() const override;

protected:
    void load_index_matches() override;
    size_t find_first_by_scan(size_t start, size_t end) override;

private:
    StringMatcher<EqualIns> m_matcher;
};

/// A binary column compared with a constant, row by row.
template <class Cond>
class BinaryNode final : public ParentNode {
public:
    BinaryNode(BinaryData value, size_t column);
    BinaryNode(const BinaryNode& from, QueryNodeHandoverPatches* patches);

    void init() override;
    size_t find_first_local(size_t start, size_t end) override;
    std::unique_ptr<ParentNode> clone(QueryNodeHandoverPatches* patches) const override;
    void verify_column() const override;
    std::string describe(SerialisationState& state) const override;
    std::string describe_condition() const override;
    void table_changed() override;

private:
    util::Optional<std::string> m_value;
    const BinaryColumn* m_condition_column = nullptr;
    StringMatcher<Cond> m_matcher;

    StringData needle() const noexcept { return m_value ? StringData(*m_value) : StringData(); }
};

#define OMBIX_STRING_CONDITIONS(X)                                                                            \
    X(NotEqual) X(NotEqualIns) X(BeginsWith) X(BeginsWithIns) X(EndsWith) X(EndsWithIns) X(Contains)          \
        X(ContainsIns) X(Like) X(LikeIns)
#define OMBIX_DECLARE_NODES(Cond)                                                                             \
    extern template class StringNode<Cond>;                                                                   \
    extern template class BinaryNode<Cond>;
OMBIX_STRING_CONDITIONS(OMBIX_DECLARE_NODES)
#define OMBIX_DECLARE_MATCHER(Cond) extern template class StringMatcher<Cond>;
OMBIX_STRING_CONDITIONS(OMBIX_DECLARE_MATCHER)
#undef OMBIX_DECLARE_MATCHER
extern template class StringMatcher<Equal>;
extern template class StringMatcher<EqualIns>;
extern template class BinaryNode<Equal>;
extern template class BinaryNode<EqualIns>;
#undef OMBIX_DECLARE_NODES

} // namespace ombix

#endif
