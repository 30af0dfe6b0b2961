#ifndef OMBIX_PARSER_PREDICATE_HPP
#define OMBIX_PARSER_PREDICATE_HPP

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

// The parsed form of a query string: a predicate tree whose comparisons hold
// their operands exactly as written (no unescaping, case folding or number
// conversion), and the SORT and DISTINCT clauses. The enumeration values are
// shared with the query builder and must not change.

namespace ombix::parser {

struct Predicate;

/// One operand of a comparison.
struct Expression {
    enum class Kind : int32_t {
        None = 0, // the slot is empty
        Number = 1,
        String = 2,
        KeyPath = 3,
        Argument = 4,
        True = 5,
        False = 6,
        Null = 7,
        Timestamp = 8,
        Base64 = 9,
        SubQuery = 10,
    };
    enum class KeyPathOp : int32_t {
        None = 0,
        Min = 1,
        Max = 2,
        Avg = 3,
        Sum = 4,
        Count = 5,
        SizeString = 6,
        SizeBinary = 7, // never produced by the parser
        BacklinkCount = 8,
    };

    Kind kind = Kind::None;
    KeyPathOp collection_op = KeyPathOp::None;
    /// Number: as written, sign included. String: the text between the quotes.
    /// KeyPath: the path, or for a collection operator the path in front of it
    /// (empty for a bare "@links.@count"). Argument: the digits after "$".
    /// True, False, Null: the keyword as written. Base64: the whole literal,
    /// prefix and quotes included. Empty for Timestamp and SubQuery.
    std::string text;
    /// Timestamp: two parts ("T<s>:<ns>") or six or seven (Y-M-D@h:m:s[:ns]),
    /// each as written with its sign.
    std::vector<std::string> timestamp_parts;
    /// The property after @min, @max, @avg or @sum.
    std::string post_op_path;
    std::string subquery_path;
    /// With its "$".
    std::string subquery_variable;
    /// The sub-query's predicate (an And or Or with at least one child); a
    /// copy of the expression shares it.
    std::shared_ptr<Predicate> subquery;
};

struct Predicate {
    enum class Kind : int32_t {
        Comparison = 0,
        Or = 1,
        And = 2,
        True = 3,
        False = 4,
    };
    enum class Operator : int32_t {
        None = 0,
        Equal = 1,
        NotEqual = 2,
        LessThan = 3,
        LessThanOrEqual = 4,
        GreaterThan = 5,
        GreaterThanOrEqual = 6,
        BeginsWith = 7,
        EndsWith = 8,
        Contains = 9,
        Like = 10,
        In = 11,
    };
    enum class OperatorOption : int32_t {
        None = 0,
        CaseInsensitive = 1,
    };
    enum class Quantifier : int32_t {
        Unspecified = 0,
        Any = 1,
        All = 2,
        None = 3,
    };

    struct Comparison {
        Operator op = Operator::None;
        OperatorOption option = OperatorOption::None;
        Expression left;
        Expression right;
        Quantifier quantifier = Quantifier::Unspecified;
    };

    Predicate() = default;
    explicit Predicate(Kind k, bool negated = false)
        : kind(k)
        , negate(negated)
    {
    }

    Kind kind = Kind::Comparison;
    /// Meaningful for a Comparison only.
    Comparison comparison;
    /// The operands of an And (at least one) or an Or (at least two), in order.
    std::vector<Predicate> children;
    bool negate = false;
};

struct OrderingProperty {
    std::string key_path;
    /// Always false in a DISTINCT clause.
    bool ascending = false;
};

struct OrderingClause {
    std::vector<OrderingProperty> properties;
    bool is_distinct = false;
};

struct ParsedQuery {
    /// Never an And with exactly one child.
    Predicate predicate;
    /// Every SORT and DISTINCT clause, wherever written, in source order.
    std::vector<OrderingClause> orderings;
};

} // namespace ombix::parser

#endif
