#ifndef OMBIX_PARSER_OPERAND_HOLDER_HPP
#define OMBIX_PARSER_OPERAND_HOLDER_HPP

#include "core/data_type.hpp"
#include "core/parser/keypath_mapping.hpp"
#include "core/parser/predicate.hpp"
#include "core/util/any.hpp"

#include <cstdint>
#include <utility>

// One side of a parsed comparison resolved against the queried table, and the
// type in which two sides are compared.

namespace ombix {

class Query;

namespace query_builder {

class Arguments;

struct OperandHolder {
    /// The class held in `operand`:
    /// Value                 parser::ValueExpression
    /// Property              parser::PropertyExpression
    /// Min ... BacklinkCount parser::CollectionOperatorExpression of that operator
    ///                       (Count for "@count" or "@size" after a link or a list,
    ///                       SizeString after a string, SizeBinary after binary)
    /// SubqueryCount         parser::SubqueryExpression
    enum class Kind : int32_t {
        Value = 0,
        Property = 1,
        Min = 2,
        Max = 3,
        Sum = 4,
        Avg = 5,
        Count = 6,
        SizeString = 7,
        SizeBinary = 8,
        BacklinkCount = 9,
        SubqueryCount = 10,
    };

    /// Resolves `expression` on `query`'s table. The pointers kept by a value
    /// operand (`expression`, `arguments`, `query`) must outlive the holder.
    ///
    /// A sub-query registers its variable in `mapping` as an empty alias on the
    /// sub-query's table while its predicate is applied to the sub-query (with
    /// a copy of the mapping), and removes it afterwards, also on failure; a
    /// variable registered there already (a nested sub-query over the same
    /// table with the same variable) throws std::logic_error "Unable to create
    /// a subquery expression with variable '%1' since an identical variable
    /// already exists in this context".
    ///
    /// "@count" or "@size" after anything but a link, a list, a string or
    /// binary throws std::runtime_error "Invalid query: @size and @count can
    /// only operate on types list, binary, or string". Errors of resolution and
    /// of the sub-query's predicate pass through. Leaves the query's table's
    /// pending link chain as it found it.
    OperandHolder(Query& query, const parser::Expression& expression, Arguments* arguments,
                  parser::KeyPathMapping& mapping);
    /// An operand resolved already: `operand` holds the class of `kind`.
    OperandHolder(Kind kind, util::Any operand)
        : kind(kind)
        , operand(std::move(operand))
    {
    }

    Kind kind = Kind::Value;
    util::Any operand;
};

/// A value operand that is the null literal or a placeholder whose argument is null.
bool holds_null_value(const OperandHolder& holder);

/// The type in which the two sides are compared, decided by the first that
/// applies: a property side (left first) gives its type, an aggregate side
/// (left first) the aggregated column's type, and the other side must accept
/// it (`check_operand_type`); a count, size, backlink count or sub-query count
/// on either side gives Int. Two values throw std::runtime_error "Unsupported
/// query (type undeductable). A comparison must include at least one keypath."
DataType deduce_comparison_type(const OperandHolder& left, const OperandHolder& right);

/// `type` when `holder` can be compared as `type`: a value always; a property
/// or aggregate of exactly that type; a size as Int only; a count, backlink
/// count or sub-query count as Int, Float or Double. Otherwise throws
/// std::runtime_error "Comparison between properties of different types is
/// not supported ('%1' and '%2')." (`type`, the holder's type) or, for counts,
/// "The result of a @count or @size operation must be compaired to a numeric
/// type (found type '%1').".
DataType check_operand_type(const OperandHolder& holder, DataType type);

} // namespace query_builder
} // namespace ombix

#endif
