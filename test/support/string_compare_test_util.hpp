/*
 * Maps an operation number to the matching string comparison of a query column, so that a test can
 * loop over the operations.
 */
#ifndef OMBIX_TEST_STRING_COMPARE_TEST_UTIL_HPP
#define OMBIX_TEST_STRING_COMPARE_TEST_UTIL_HPP

#include "core/query/query.hpp"
#include "core/query/query_columns.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <type_traits>

namespace ombix::test {

/// `column.<op>(arg, case_sensitive)`, op 0 to 5 standing for equal,
/// not_equal, begins_with, ends_with, contains and like.
template <class T, class Arg>
Query apply_string_operation(size_t op, bool case_sensitive, const Columns<T>& column, const Arg& arg)
{
    switch (op) {
        case 0:
            return column.equal(arg, case_sensitive);
        case 1:
            return column.not_equal(arg, case_sensitive);
        case 2:
            return column.begins_with(arg, case_sensitive);
        case 3:
            return column.ends_with(arg, case_sensitive);
        case 4:
            return column.contains(arg, case_sensitive);
        // Takes 5 and also every larger number.
        default:
            // Decided at compile time, so the like() call is not even instantiated for a binary
            // column with an operand of another type. Reaching it there records a test failure and
            // returns an empty Query, without throwing.
            if constexpr (std::is_same_v<T, BinaryData> && !std::is_same_v<Arg, BinaryData>) {
                ADD_FAILURE() << "binary values have no LIKE with an operand";
                return Query();
            }
            else {
                return column.like(arg, case_sensitive);
            }
    }
}

} // namespace ombix::test

#endif
