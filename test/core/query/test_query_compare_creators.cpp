#include "core/query/query.hpp"
#include "core/query/query_columns.hpp"
#include "core/query/query_compare.hpp"
#include "core/query/query_engine_logic.hpp"
#include "core/table/table.hpp"

#include "test/support/group_test_util.hpp"
#include "test/support/query_test_util.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

// The comparison creators: where they take the engine's own nodes and where
// they build expressions, the mirrored conditions, the types mixed numbers
// are compared in, and the null rules of the comparison with null.

using namespace ombix;

namespace {

enum Col : size_t { c_age, c_nage, c_flag, c_nflag, c_f, c_nf, c_d, c_nd, c_born, c_friend };

/// The expression a query built by a creator holds, or null when its
/// condition is one of the engine's own nodes.
const Expression* expression_of(const Query& q)
{
    const auto* node = dynamic_cast<const ExpressionNode*>(q.root_node());
    return node ? node->expression() : nullptr;
}

template <class E>
bool holds_expression(const Query& q)
{
    return dynamic_cast<const E*>(expression_of(q)) != nullptr;
}

/// Rows: age 0, 10, 20, 30; nage null, 5, null, 30; flags true, false, true,
/// false (nflag null at row 2); f 1.5, null, 2, 30; nf the same but 2 at
/// row 1; d = f; born null at row 1, else row seconds; friends in a ring.
class QueryCompareCreators : public ::testing::Test {
protected:
    test::TempGroup g;
    TableRef t;

    void SetUp() override
    {
        t = g->add_table("P");
        t->add_column(type_Int, "age");
        t->add_column(type_Int, "nage", true);
        t->add_column(type_Bool, "flag");
        t->add_column(type_Bool, "nflag", true);
        t->add_column(type_Float, "f");
        t->add_column(type_Float, "nf", true);
        t->add_column(type_Double, "d");
        t->add_column(type_Double, "nd", true);
        t->add_column(type_Timestamp, "born", true);
        t->add_column_link(type_Link, "friend", *t);
        t->insert_empty_row(0, 4);
        const float fs[] = {1.5f, 0, 2, 30};
        for (size_t r = 0; r < 4; ++r) {
            t->set_int(c_age, r, int64_t(10 * r));
            if (r == 1 || r == 3)
                t->set_int(c_nage, r, r == 1 ? 5 : 30);
            else
                t->set_null(c_nage, r);
            t->set_bool(c_flag, r, r % 2 == 0);
            if (r == 2)
                t->set_null(c_nflag, r);
            else
                t->set_bool(c_nflag, r, r % 2 == 0);
            t->set_float(c_f, r, r == 1 ? 2 : fs[r]);
            t->set_double(c_d, r, r == 1 ? 2 : fs[r]);
            if (r == 1) {
                t->set_null(c_nf, r);
                t->set_null(c_nd, r);
                t->set_null(c_born, r);
            }
            else {
                t->set_float(c_nf, r, fs[r]);
                t->set_double(c_nd, r, fs[r]);
                t->set_timestamp(c_born, r, Timestamp(int64_t(r), 0));
            }
            t->set_link(c_friend, r, (r + 1) % 4);
        }
    }

    template <class T>
    Columns<T> plain(size_t col)
    {
        return t->column_operand<T>(col);
    }
    template <class T>
    Columns<T> linked(size_t col)
    {
        return t->link(c_friend).column_operand<T>(col);
    }
    std::vector<size_t> rows(std::initializer_list<size_t> r) { return r; }
};

} // namespace

// A constant against a plain column becomes the engine's node, mirrored; the
// same through a link becomes a Compare with the constant on the left.
TEST_F(QueryCompareCreators, ConstantAgainstColumnMirrors)
{
    using Make = std::function<Query(const Subexpr2<long long>&)>;
    struct Case {
        const char* predicate;
        Make make;
        const char* native;
        const char* expression;
        std::vector<size_t> plain_rows;  // on age
        std::vector<size_t> linked_rows; // on friend.age
    };
    const Case cases[] = {
        {"age > 10", [](auto& x) { return x.template make_value_compare<Less>(10LL, x); }, "age > 10",
         "10 < friend.age", {2, 3}, {1, 2}},
        {"age >= 10", [](auto& x) { return x.template make_value_compare<LessEqual>(10LL, x); }, "age > 9",
         "10 <= friend.age", {1, 2, 3}, {0, 1, 2}},
        {"age < 10", [](auto& x) { return x.template make_value_compare<Greater>(10LL, x); }, "age < 10",
         "10 > friend.age", {0}, {3}},
        {"age <= 10", [](auto& x) { return x.template make_value_compare<GreaterEqual>(10LL, x); }, "age < 11",
         "10 >= friend.age", {0, 1}, {0, 3}},
        {"age == 10", [](auto& x) { return x.template make_value_compare<Equal>(10LL, x); }, "age == 10",
         "10 == friend.age", {1}, {0}},
        {"age != 10", [](auto& x) { return x.template make_value_compare<NotEqual>(10LL, x); }, "age != 10",
         "10 != friend.age", {0, 2, 3}, {1, 2, 3}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.predicate);
        Query native = c.make(plain<long long>(c_age));
        EXPECT_EQ(expression_of(native), nullptr);
        EXPECT_EQ(native.get_description(), c.native);
        EXPECT_EQ(test::found_rows(native), c.plain_rows);
        Query expression = c.make(linked<long long>(c_age));
        ASSERT_NE(expression_of(expression), nullptr);
        EXPECT_EQ(expression.get_description(), c.expression);
        EXPECT_EQ(test::found_rows(expression), c.linked_rows);
    }
    // "age > 5" and "5 < age" are the one creator call, hence one node; the
    // engine's own "age > 5" describes itself alike.
    Columns<long long> age = plain<long long>(c_age);
    Query q = Overloads<long long, long long>::make_value_compare<Less>(5LL, age);
    Query direct(*t);
    direct.greater(c_age, int64_t(5));
    EXPECT_EQ(q.get_description(), direct.get_description());
    EXPECT_EQ(q.get_description(), "age > 5");
}

// Every type's constant creator takes the fast path on a plain column,
// nullable or not, and builds a Compare through a link or against null.
TEST_F(QueryCompareCreators, FastPathsByType)
{
    Columns<long long> nage = plain<long long>(c_nage);
    Query q = nage.make_value_compare<Less>(4LL, nage);
    EXPECT_EQ(expression_of(q), nullptr);
    EXPECT_EQ(test::found_rows(q), rows({1, 3}));

    Columns<float> nf = plain<float>(c_nf);
    Query qf = nf.make_value_compare<GreaterEqual>(2.0f, nf);
    EXPECT_EQ(expression_of(qf), nullptr);
    EXPECT_EQ(test::found_rows(qf), rows({0, 2}));
    Columns<double> nd = plain<double>(c_nd);
    Query qd = nd.make_value_compare<Equal>(30.0, nd);
    EXPECT_EQ(expression_of(qd), nullptr);
    EXPECT_EQ(test::found_rows(qd), rows({3}));
    Columns<Timestamp> born = plain<Timestamp>(c_born);
    Query qt = born.make_value_compare<Less>(Timestamp(1, 0), born);
    EXPECT_EQ(expression_of(qt), nullptr);
    EXPECT_EQ(test::found_rows(qt), rows({2, 3}));
    Query qt_linked = born.make_value_compare<Less>(Timestamp(1, 0), linked<Timestamp>(c_born));
    EXPECT_TRUE((holds_expression<Compare<Less, Timestamp>>(qt_linked)));
    EXPECT_EQ(test::found_rows(qt_linked), rows({1, 2}));

    // Bool: != true is the 32-bit int inequality with 1, == false the bool
    // equality; a constant on the left of a bool compares as int.
    Columns<bool> nflag = plain<bool>(c_nflag);
    Query ne_true = nflag.make_value_compare<NotEqual>(true, nflag);
    EXPECT_EQ(expression_of(ne_true), nullptr);
    EXPECT_EQ(ne_true.get_description(), "nflag != 1");
    EXPECT_EQ(test::found_rows(ne_true), rows({1, 2, 3}));
    Query eq_false = nflag.make_value_compare<Equal>(false, nflag);
    EXPECT_EQ(eq_false.get_description(), "nflag == 0");
    EXPECT_EQ(test::found_rows(eq_false), rows({1, 3}));
    Query int_linked = Overloads<bool, int>::make_value_compare<Equal>(1, linked<bool>(c_nflag));
    EXPECT_TRUE((holds_expression<Compare<Equal, int>>(int_linked)));
    EXPECT_EQ(test::found_rows(int_linked), rows({3}));
    Query int_plain = Overloads<bool, int>::make_value_compare<NotEqual>(0, nflag);
    EXPECT_EQ(expression_of(int_plain), nullptr);
    EXPECT_EQ(test::found_rows(int_plain), rows({0, 2}));

    // Against null: always a Compare with the null on the left.
    Query is_null = nage.make_null_compare<Equal>(nage);
    ASSERT_TRUE((holds_expression<Compare<Equal, long long>>(is_null)));
    EXPECT_NE(dynamic_cast<const Value<null>*>(
                  &static_cast<const Compare<Equal, long long>*>(expression_of(is_null))->get_left()),
              nullptr);
    EXPECT_EQ(is_null.get_description(), "NULL == nage");
    EXPECT_EQ(test::found_rows(is_null), rows({0, 2}));
    Query not_null = born.make_null_compare<NotEqual>(linked<Timestamp>(c_born));
    EXPECT_EQ(test::found_rows(not_null), rows({1, 2, 3}));
    Query nf_null = nf.make_null_compare<Equal>(nf);
    EXPECT_EQ(test::found_rows(nf_null), rows({1}));
}

// At the ends of the 64-bit range the condition is still a node: it rejects
// nulls and keeps its place under OR and NOT.
TEST_F(QueryCompareCreators, ExtremeIntegerConstants)
{
    Columns<long long> nage = plain<long long>(c_nage);
    const long long lo = std::numeric_limits<long long>::min();
    const long long hi = std::numeric_limits<long long>::max();
    Query at_least_min = nage.make_value_compare<LessEqual>(lo, nage);
    EXPECT_EQ(test::found_rows(at_least_min), rows({1, 3}));
    Query at_most_max = nage.make_value_compare<GreaterEqual>(hi, nage);
    EXPECT_EQ(test::found_rows(at_most_max), rows({1, 3}));
    EXPECT_EQ(nage.make_value_compare<LessEqual>(lo + 1, nage).get_description(),
              "nage > -9223372036854775808");

    // NOT (nage >= min) OR age == 30: the null rows and row 3.
    Query q(*t);
    q.Not();
    q.and_query(nage.make_value_compare<LessEqual>(lo, nage));
    q.Or();
    Columns<long long> age = plain<long long>(c_age);
    q.and_query(age.make_value_compare<Equal>(30LL, age));
    EXPECT_EQ(test::found_rows(q), rows({0, 2, 3}));
}

// Two plain non-nullable columns of one type: the two-column node; a nullable
// column, a link or timestamps: a Compare.
TEST_F(QueryCompareCreators, TwoColumns)
{
    Columns<float> f = plain<float>(c_f);
    Columns<double> d = plain<double>(c_d);
    Columns<long long> age = plain<long long>(c_age);
    Columns<bool> flag = plain<bool>(c_flag);

    Query ff = f.make_operand_compare<Equal>(plain<float>(c_f));
    EXPECT_EQ(expression_of(ff), nullptr);
    EXPECT_EQ(test::found_rows(ff).size(), 4u);
    Query dd = d.make_operand_compare<Less>(plain<double>(c_d));
    EXPECT_EQ(expression_of(dd), nullptr);
    EXPECT_TRUE(test::found_rows(dd).empty());
    Query ii = age.make_operand_compare<GreaterEqual>(plain<long long>(c_age));
    EXPECT_EQ(expression_of(ii), nullptr);
    Query bb = flag.make_operand_compare<NotEqual>(plain<bool>(c_flag));
    EXPECT_EQ(expression_of(bb), nullptr);
    EXPECT_TRUE(test::found_rows(bb).empty());

    // age == nage: a nullable side.
    Query mixed_null = age.make_operand_compare<Equal>(plain<long long>(c_nage));
    EXPECT_TRUE((holds_expression<Compare<Equal, long long>>(mixed_null)));
    EXPECT_EQ(test::found_rows(mixed_null), rows({3}));
    EXPECT_EQ(mixed_null.get_description(), "age == nage");
    Query through_link = age.make_operand_compare<Less>(linked<long long>(c_age));
    EXPECT_NE(expression_of(through_link), nullptr);
    EXPECT_EQ(test::found_rows(through_link), rows({0, 1, 2}));
    Columns<Timestamp> born = plain<Timestamp>(c_born);
    Query times = born.make_operand_compare<Equal>(plain<Timestamp>(c_born));
    EXPECT_TRUE((holds_expression<Compare<Equal, Timestamp>>(times)));
    EXPECT_EQ(test::found_rows(times).size(), 4u);
    // Different numeric types never take the two-column node.
    Query cross = f.make_operand_compare<Equal>(plain<double>(c_d));
    EXPECT_TRUE((holds_expression<Compare<Equal, double>>(cross)));
    EXPECT_EQ(test::found_rows(cross).size(), 4u);
}

// Mixed numbers compare in double, whatever the pair: an integer meets a float
// in double too, so 2^24 + 1 never equals the float 2^24.
TEST_F(QueryCompareCreators, MixedNumericsCompareInDouble)
{
    TableRef m = g->add_table("M");
    m->add_column(type_Int, "i");
    m->add_column(type_Float, "f", true);
    m->add_column(type_Double, "d", true);
    m->insert_empty_row(0, 1);
    Columns<long long> i = m->column_operand<long long>(0);
    Columns<float> f = m->column_operand<float>(1);
    Columns<double> d = m->column_operand<double>(2);

    struct Case {
        const char* what;
        int64_t i;
        std::optional<float> f;
        std::optional<double> d;
        std::function<Query()> make;
        bool matches;
    };
    const int64_t big = (int64_t(1) << 24) + 1;
    const Case cases[] = {
        {"i < f: 2 < 2.5", 2, 2.5f, 0.0, [&] { return i.make_operand_compare<Less>(f); }, true},
        {"i < d: 2 < 2.5", 2, 0.0f, 2.5, [&] { return i.make_operand_compare<Less>(d); }, true},
        {"i == f: 2^24+1 == 2^24", big, float(1 << 24), 0.0, [&] { return i.make_operand_compare<Equal>(f); }, false},
        {"f == i: 2^24 == 2^24+1", big, float(1 << 24), 0.0, [&] { return f.make_operand_compare<Equal>(i); }, false},
        {"f != i: 2^24 != 2^24+1", big, float(1 << 24), 0.0, [&] { return f.make_operand_compare<NotEqual>(i); }, true},
        {"d == i: 2.5 == 2", 2, 0.0f, 2.5, [&] { return d.make_operand_compare<Equal>(i); }, false},
        {"d > i: 2.5 > 2", 2, 0.0f, 2.5, [&] { return d.make_operand_compare<Greater>(i); }, true},
        {"f < d: 0.1f < 0.1", 0, 0.1f, 0.1, [&] { return f.make_operand_compare<Less>(d); }, false},
        {"d < f: 0.1 < 0.1f", 0, 0.1f, 0.1, [&] { return d.make_operand_compare<Less>(f); }, true},
        {"i > null f", 1, std::nullopt, 0.0, [&] { return i.make_operand_compare<Greater>(f); }, false},
        {"i == null f", 1, std::nullopt, 0.0, [&] { return i.make_operand_compare<Equal>(f); }, false},
        {"i != null f", 1, std::nullopt, 0.0, [&] { return i.make_operand_compare<NotEqual>(f); }, true},
        {"null d <= i", 1, 0.0f, std::nullopt, [&] { return d.make_operand_compare<LessEqual>(i); }, false},
        // Constants keep their type; the comparison is in double.
        {"2.5 > i (i < 2.5)", 2, 0.0f, 0.0, [&] { return i.make_value_compare<Greater>(2.5, i); }, true},
        {"2^24 == i (float constant)", big, 0.0f, 0.0,
         [&] { return i.make_value_compare<Equal>(float(1 << 24), i); }, false},
        {"2.5f == d", 0, 0.0f, 2.5, [&] { return d.make_value_compare<Equal>(2.5f, d); }, true},
        {"0.1f == d (0.1)", 0, 0.0f, 0.1, [&] { return d.make_value_compare<Equal>(0.1f, d); }, false},
        {"3 > d (d < 3)", 0, 0.0f, 2.5, [&] { return d.make_value_compare<Greater>(3LL, d); }, true},
        {"3 > null d", 0, 0.0f, std::nullopt, [&] { return d.make_value_compare<Greater>(3LL, d); }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        m->set_int(0, 0, c.i);
        if (c.f)
            m->set_float(1, 0, *c.f);
        else
            m->set_null(1, 0);
        if (c.d)
            m->set_double(2, 0, *c.d);
        else
            m->set_null(2, 0);
        Query q = c.make();
        EXPECT_NE(expression_of(q), nullptr); // never a fast path
        EXPECT_EQ(q.count(), c.matches ? 1u : 0u);
    }
    // The compared type and the constant's own type.
    Query q = i.make_value_compare<Greater>(2.5, i);
    ASSERT_TRUE((holds_expression<Compare<Greater, double>>(q)));
    const auto& compare = static_cast<const Compare<Greater, double>&>(*expression_of(q));
    EXPECT_NE(dynamic_cast<const Value<double>*>(&compare.get_left()), nullptr);
    EXPECT_EQ(q.get_description(), "2.5 > i");
    EXPECT_TRUE((holds_expression<Compare<Equal, double>>(i.make_operand_compare<Equal>(f))));
    EXPECT_TRUE((holds_expression<Compare<Equal, double>>(f.make_operand_compare<Equal>(i))));
}

// A creator's query is independent of the operands it was made from.
TEST_F(QueryCompareCreators, OperandsAreCopied)
{
    Query q;
    {
        Columns<long long> friend_age = linked<long long>(c_age);
        q = friend_age.make_value_compare<Equal>(20LL, friend_age);
    }
    EXPECT_EQ(test::found_rows(q), rows({1}));
    Query copy(q);
    EXPECT_EQ(test::found_rows(copy), rows({1}));
}
