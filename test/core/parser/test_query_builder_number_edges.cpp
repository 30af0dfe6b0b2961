// Float and double properties compared with numbers at the edges of what the
// property's type holds: beyond the float range, integers between two floats
// or two doubles, infinities and NaN. Every query must find the rows a plain
// loop finds comparing the stored value with the number itself.

#include "core/group/group.hpp"
#include "core/parser/argument_list.hpp"
#include "core/parser/keypath_mapping.hpp"
#include "core/parser/parser.hpp"
#include "core/parser/query_builder.hpp"
#include "core/query/query.hpp"
#include "core/table/table.hpp"

#include "test/support/group_test_util.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <cstdint>
#include <limits>
#include <string>
#include <variant>
#include <vector>

using namespace ombix;

namespace test_query_builder_number_edges {

namespace {

constexpr float float_max = std::numeric_limits<float>::max();
constexpr double double_max = std::numeric_limits<double>::max();
constexpr double inf = std::numeric_limits<double>::infinity();
const double nan = std::numeric_limits<double>::quiet_NaN();
constexpr double two_53 = 9007199254740992.0;
constexpr double two_63 = 9223372036854775808.0;

// A constant of a query: literal text, or an argument (an integer or a double).
struct Constant {
    std::string literal; // empty for an argument
    query_builder::ArgumentList::Value argument;
};

Constant literal(const char* text)
{
    return {text, null()};
}
Constant argument(int64_t value)
{
    return {"", value};
}
Constant argument(double value)
{
    return {"", value};
}

// The number a constant names, wide enough to hold every int64 and double (and
// near enough to the integer literals beyond 64 bits to order them among the
// doubles).
// A number that is not an integer is first rounded to a float for a float
// property, as storing it would round it, unless it lies beyond every float.
long double number_of(const Constant& c, bool for_float)
{
    long double value;
    bool integer;
    if (c.literal.empty()) {
        integer = std::holds_alternative<int64_t>(c.argument);
        value = integer ? (long double)std::get<int64_t>(c.argument) : (long double)std::get<double>(c.argument);
    }
    else {
        // "12.0" names an integer too.
        const size_t dot = c.literal.find('.');
        integer = c.literal.find_first_of("eE") == std::string::npos &&
                  (dot == std::string::npos || c.literal.find_first_not_of('0', dot + 1) == std::string::npos);
        if (!integer && for_float) {
            // Rounded from the text at once (through a double, a number just
            // short of the rounding boundary would land on it).
            const float rounded = std::strtof(c.literal.c_str(), nullptr);
            if (!std::isinf(rounded))
                return rounded;
        }
        // Any other literal names the double nearest to it.
        value = integer ? std::strtold(c.literal.c_str(), nullptr) : (long double)std::strtod(c.literal.c_str(), nullptr);
    }
    const long double rounds_to_infinity = (long double)float_max + std::ldexp(1.0L, 103);
    if (for_float && !integer && std::fabs(value) < rounds_to_infinity)
        return (long double)(float)value;
    return value;
}

std::string shown(const Constant& c)
{
    if (!c.literal.empty())
        return c.literal;
    if (const int64_t* integer = std::get_if<int64_t>(&c.argument))
        return "integer " + std::to_string(*integer);
    char text[40];
    std::snprintf(text, sizeof text, "double %.17g", std::get<double>(c.argument));
    return text;
}

bool holds(const std::string& op, long double stored, long double number)
{
    if (op == "==")
        return stored == number;
    if (op == "!=")
        return stored != number;
    if (op == "<")
        return stored < number;
    if (op == "<=")
        return stored <= number;
    if (op == ">")
        return stored > number;
    return stored >= number;
}

std::string mirrored(const std::string& op)
{
    if (op == "<")
        return ">";
    if (op == "<=")
        return ">=";
    if (op == ">")
        return "<";
    if (op == ">=")
        return "<=";
    return op;
}

class NumberEdges : public ::testing::Test {
protected:
    enum Col : size_t { f, d, nf, nd, link };

    test::TempGroup group;
    TableRef table;
    parser::KeyPathMapping mapping;
    std::vector<double> doubles;
    std::vector<float> floats;

    void SetUp() override
    {
        doubles = {-inf, -double_max, -1e300, -two_63, -1.0, 0.0, 1.0, 16777216.0, 16777218.0, two_53,
                   two_53 + 2, two_63, 3.4028234663852886e38, 3.4028235677973366e38, 1e300, double_max, inf, nan};
        for (double v : doubles)
            floats.push_back(std::fabs(v) > float_max && !std::isinf(v) ? std::copysign(float_max, float(v)) : float(v));
        table = group->add_table("class_Item");
        table->add_column(type_Float, "f");
        table->add_column(type_Double, "d");
        table->add_column(type_Float, "nf", true);
        table->add_column(type_Double, "nd", true);
        table->add_column_link(type_Link, "link", *table);
        // One more row than values: null in the nullable columns.
        table->insert_empty_row(0, doubles.size() + 1);
        for (size_t r = 0; r <= doubles.size(); ++r) {
            table->set_link(link, r, r);
            if (r == doubles.size()) {
                table->set_null(nf, r);
                table->set_null(nd, r);
                continue;
            }
            table->set_float(f, r, floats[r]);
            table->set_float(nf, r, floats[r]);
            table->set_double(d, r, doubles[r]);
            table->set_double(nd, r, doubles[r]);
        }
    }

    std::vector<size_t> found(const std::string& text, const Constant& c)
    {
        query_builder::ArgumentList arguments{c.argument};
        Query q(*table);
        try {
            query_builder::apply_predicate(q, parser::parse(text).predicate, &arguments, mapping);
        }
        catch (const std::exception& e) {
            ADD_FAILURE() << "refused: " << e.what();
            return {Table::npos};
        }
        std::vector<size_t> rows;
        for (size_t r = q.find(0); r != Table::npos; r = q.find(r + 1))
            rows.push_back(r);
        return rows;
    }

    // The rows a plain loop finds; a null holds no number and differs from
    // every one.
    std::vector<size_t> expected(Col column, const std::string& op, const Constant& c)
    {
        const bool is_float = column == f || column == nf;
        const long double number = number_of(c, is_float);
        std::vector<size_t> rows;
        for (size_t r = 0; r < table->size(); ++r) {
            if (table->is_null(column, r)) {
                if (op == "!=")
                    rows.push_back(r);
                continue;
            }
            const long double stored =
                is_float ? (long double)table->get_float(column, r) : (long double)table->get_double(column, r);
            if (holds(op, stored, number))
                rows.push_back(r);
        }
        return rows;
    }
};

TEST_F(NumberEdges, ComparisonsMatchAPlainLoopOverTheStoredValues)
{
    if (std::numeric_limits<long double>::digits < 64)
        GTEST_SKIP() << "the plain loop needs a type holding every 64-bit integer";
    const Constant constants[] = {
        literal("1e300"), literal("-1e300"), literal("3.4028235e38"), literal("3.4028236e38"),
        literal("-3.4028236e38"), literal("-340282356779733661637539395458142568447.99"), literal("340282356779733661637539395458142568448"),
        literal("340282366920938463463374607431768211456"), literal("1000000000000000000000000000000000000000"),
        literal("9007199254740993"), literal("9007199254740992"), literal("9223372036854775807"),
        literal("-9223372036854775808"), literal("9223372036854775808"), literal("16777217"), literal("16777217.0"),
        literal("16777217.5"), literal("1.5e-50"), literal("0.1"),
        argument(1e300), argument(-1e300), argument(3.4028235677973366e38), argument(3.4028235677973362e38),
        argument(3.402823567797337e38), argument(double_max), argument(inf), argument(-inf), argument(nan),
        argument(two_53 + 2), argument(int64_t(9007199254740993)), argument(std::numeric_limits<int64_t>::max()),
        argument(std::numeric_limits<int64_t>::min()), argument(int64_t(16777217)), argument(16777217.0),
    };
    const char* const ops[] = {"==", "!=", "<", "<=", ">", ">="};
    const struct {
        Col column;
        const char* path;
    } operands[] = {{f, "f"}, {d, "d"}, {nf, "nf"}, {nd, "nd"}, {f, "link.f"}, {d, "link.d"}, {nf, "link.nf"}};
    for (const Constant& c : constants) {
        // The query text has no exponents; a string literal is read as a number.
        const std::string value = c.literal.empty()                                    ? "$0"
                                  : c.literal.find_first_of("eE") == std::string::npos ? c.literal
                                                                                       : "'" + c.literal + "'";
        for (const char* op : ops) {
            for (const auto& operand : operands) {
                const std::vector<size_t> rows = expected(operand.column, op, c);
                const std::string right = std::string(operand.path) + " " + op + " " + value;
                const std::string left = value + " " + mirrored(op) + " " + operand.path;
                for (const std::string& text : {right, left}) {
                    SCOPED_TRACE(text + " with " + shown(c));
                    EXPECT_EQ(found(text, c), rows);
                }
            }
        }
    }
}

} // namespace

} // namespace test_query_builder_number_edges
