#include "core/query/query.hpp"
#include "core/query/query_columns.hpp"
#include "core/query/query_compare.hpp"
#include "core/query/query_engine_logic.hpp"
#include "core/query/query_string_compare.hpp"
#include "core/table/table.hpp"

#include "test/support/group_test_util.hpp"
#include "test/support/query_test_util.hpp"
#include "test/support/string_compare_test_util.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

// String and binary comparisons built by the column operands' operations:
// the truth table over null / empty / value, case folding of ASCII letters
// only, LIKE's wildcards, the fast path on the queried table's own columns,
// descriptions, and constants that own their bytes.

using namespace ombix;

namespace test_query_string_compare {

namespace {

// Both tables: needle n and value v as strings, the same as binary values,
// and a link to the row itself (the same values through a link, so through
// the expression path).
enum Col : size_t { c_n, c_v, c_bn, c_bv, c_self };

using Text = std::optional<std::string>;

const char* const op_names[] = {"equal", "not_equal", "begins_with", "ends_with", "contains", "like"};

template <class T>
T view(const Text& text)
{
    return text ? T(text->data(), text->size()) : T();
}

class StringTable {
public:
    test::TempGroup g;
    TableRef t;

    explicit StringTable(const std::vector<std::pair<Text, Text>>& rows)
    {
        t = g->add_table("S");
        t->add_column(type_String, "n", true);
        t->add_column(type_String, "v", true);
        t->add_column(type_Binary, "bn", true);
        t->add_column(type_Binary, "bv", true);
        t->add_column_link(type_Link, "self", *t);
        t->insert_empty_row(0, rows.size());
        for (size_t r = 0; r < rows.size(); ++r) {
            t->set_string(c_n, r, view<StringData>(rows[r].first));
            t->set_string(c_v, r, view<StringData>(rows[r].second));
            t->set_binary(c_bn, r, view<BinaryData>(rows[r].first));
            t->set_binary(c_bv, r, view<BinaryData>(rows[r].second));
            t->set_link(c_self, r, r);
        }
    }

    template <class T>
    Columns<T> column(size_t col, bool through_link)
    {
        if (through_link)
            t->link(c_self);
        return t->column_operand<T>(col);
    }

    /// Whether row r matches: value form (needle `needle`, on the row's v)
    /// or operand form (the row's n against its v).
    template <class T>
    bool value_form(size_t op, bool cs, bool through_link, const Text& needle, size_t r)
    {
        Columns<T> values = column<T>(std::is_same_v<T, StringData> ? c_v : c_bv, through_link);
        Query q = test::apply_string_operation(op, cs, values, view<T>(needle));
        EXPECT_EQ(dynamic_cast<const ExpressionNode*>(q.root_node()) != nullptr, through_link);
        return q.count(r, r + 1) == 1;
    }
    template <class T>
    bool operand_form(size_t op, bool cs, bool through_link, size_t r)
    {
        const bool s = std::is_same_v<T, StringData>;
        Columns<T> needles = column<T>(s ? c_n : c_bn, false);
        Query q = test::apply_string_operation(op, cs, column<T>(s ? c_v : c_bv, through_link), needles);
        EXPECT_NE(dynamic_cast<const ExpressionNode*>(q.root_node()), nullptr);
        return q.count(r, r + 1) == 1;
    }
};

} // namespace

// Needle (left) null, empty or "a" against value (right) null, empty or "A":
// every condition, exact and ignoring case, strings and binary, constant and
// operand, on the table's own column and through a link.
TEST(QueryStringCompare, TruthTable)
{
    const Text needles[] = {std::nullopt, std::string(), std::string("a")};
    const Text values[] = {std::nullopt, std::string(), std::string("A")};
    // Rows of each: L null, L empty, L "a"; columns R null, empty, "A".
    struct Expected {
        size_t op;
        bool cs;
        const char* bits;
    };
    const Expected table[] = {
        {0, true, "TFF FTF FFF"},  {1, true, "FTT TFT TTT"},  {2, true, "TTT FTT FFF"},  {3, true, "TTT FTT FFF"},
        {4, true, "TTT FTT FFF"},  {5, true, "TFF FTF FFF"},  {0, false, "TFF FTF FFT"}, {1, false, "FTT TFT TTF"},
        {2, false, "TTT FTT FFT"}, {3, false, "TTT FTT FFT"}, {4, false, "FTT FTT FFT"}, {5, false, "TFF FTF FFT"},
    };
    std::vector<std::pair<Text, Text>> rows;
    for (const Text& l : needles)
        for (const Text& r : values)
            rows.emplace_back(l, r);
    StringTable st(rows);

    for (const Expected& e : table) {
        for (size_t l = 0; l < 3; ++l) {
            for (size_t r = 0; r < 3; ++r) {
                const bool expected = e.bits[4 * l + r] == 'T';
                const size_t row = 3 * l + r;
                SCOPED_TRACE(std::string(op_names[e.op]) + (e.cs ? "" : "[c]") + " L" + std::to_string(l) + " R" +
                             std::to_string(r));
                EXPECT_EQ(st.value_form<StringData>(e.op, e.cs, true, needles[l], row), expected);
                EXPECT_EQ(st.value_form<StringData>(e.op, e.cs, false, needles[l], row), expected);
                EXPECT_EQ(st.value_form<BinaryData>(e.op, e.cs, true, needles[l], row), expected);
                EXPECT_EQ(st.value_form<BinaryData>(e.op, e.cs, false, needles[l], row), expected);
                EXPECT_EQ(st.operand_form<StringData>(e.op, e.cs, false, row), expected);
                EXPECT_EQ(st.operand_form<StringData>(e.op, e.cs, true, row), expected);
                if (e.op != 5) {
                    EXPECT_EQ(st.operand_form<BinaryData>(e.op, e.cs, false, row), expected);
                    EXPECT_EQ(st.operand_form<BinaryData>(e.op, e.cs, true, row), expected);
                }
            }
        }
    }
}

// Case folding touches ASCII letters only; zero bytes are bytes like any
// other; LIKE's "?" takes one whole UTF-8 character.
TEST(QueryStringCompare, CasesAndPatterns)
{
    struct Case {
        size_t op;
        bool cs;
        std::string needle;
        std::string value;
        bool expected;
    };
    using namespace std::string_literals;
    const Case cases[] = {
        {0, false, "ABC", "abc", true},
        {0, false, "\xC3\xA9", "\xC3\x89", false}, // é, É
        {0, false, "\xC3\x9F", "SS", false},       // ß
        {1, false, "\xC3\xA9", "\xC3\x89", true},
        {0, true, "a\0b"s, "a\0b"s, true},
        {0, true, "a\0b"s, "a\0c"s, false},
        {0, true, "a"s, "a\0"s, false},
        {4, true, "\0"s, "a\0b"s, true},
        {4, false, "\0B"s, "a\0b"s, true},
        {4, false, "\xC3\x89", "caf\xC3\xA9", false},
        {4, false, "F\xC3\xA9", "caf\xC3\xA9", true},
        {2, false, "\xC3\x89", "\xC3\xA9t\xC3\xA9", false},
        {2, true, "ab", "a", false},
        {3, true, "\xC3\x9F", "stra\xC3\x9F", true},
        {3, false, "A\xC3\x9F", "stra\xC3\x9F", true},
        {5, true, "*", "", true},
        {5, true, "?", "\xC3\xA9", true},
        {5, true, "?", "\xE2\x82\xAC", true}, // a three-byte character
        {5, true, "?", "", false},
        {5, true, "?", "ab", false},
        {5, true, "a?c", "a\xC3\xA9" "c", true},
        {5, true, "a??c", "a\xC3\xA9" "c", false},
        {5, true, "a*", "a", true},
        {5, true, "a**", "a", true}, // trailing stars all match nothing, as "a*" does
        {5, true, "a**", "ab", true},
        {5, true, "*b*", "abc", true},
        {5, true, "*b", "abc", false},
        {5, true, "a*c*e", "abcdcxe", true},
        {5, true, "a\0*"s, "a\0bc"s, true},
        {5, true, "A?C", "abc", false},
        {5, false, "A?C", "abc", true},
        {5, false, "\xC3\x89*", "\xC3\xA9t\xC3\xA9", false},
    };
    std::vector<std::pair<Text, Text>> rows;
    for (const Case& c : cases)
        rows.emplace_back(c.needle, c.value);
    StringTable st(rows);
    for (size_t r = 0; r < std::size(cases); ++r) {
        const Case& c = cases[r];
        SCOPED_TRACE("case " + std::to_string(r));
        EXPECT_EQ(st.operand_form<StringData>(c.op, c.cs, true, r), c.expected);
        EXPECT_EQ(st.value_form<StringData>(c.op, c.cs, true, c.needle, r), c.expected);
        EXPECT_EQ(st.value_form<StringData>(c.op, c.cs, false, c.needle, r), c.expected);
        EXPECT_EQ(st.value_form<BinaryData>(c.op, c.cs, true, c.needle, r), c.expected);
        EXPECT_EQ(st.value_form<BinaryData>(c.op, c.cs, false, c.needle, r), c.expected);
    }
}

// Over a link list a row matches when any value passes; an empty list never.
TEST(QueryStringCompare, LinkLists)
{
    test::TempGroup g;
    TableRef person = g->add_table("Person");
    TableRef dog = g->add_table("Dog");
    dog->add_column(type_String, "name", true);
    person->add_column_link(type_LinkList, "dogs", *dog);
    dog->insert_empty_row(0, 3);
    dog->set_string(0, 0, "Rex");
    dog->set_string(0, 1, "rover");
    person->insert_empty_row(0, 3);
    person->get_linklist(0, 0)->insert(0, 0);
    person->get_linklist(0, 0)->insert(1, 2); // null name
    person->get_linklist(0, 1)->insert(0, 1);
    auto names = [&] { return person->link(0).column_operand<StringData>(0); };
    Query begins = names().begins_with("r", false);
    EXPECT_EQ(test::found_rows(begins), (std::vector<size_t>{0, 1}));
    Query not_rex = names().not_equal("Rex");
    EXPECT_EQ(test::found_rows(not_rex), (std::vector<size_t>{0, 1})); // person 0 through the null name
    Query null_name = names().equal(StringData());
    EXPECT_EQ(test::found_rows(null_name), (std::vector<size_t>{0}));
    EXPECT_EQ(begins.get_description(), "dogs.name BEGINSWITH[c] \"r\"");
}

// The operand order of each condition's text: the needle first for the
// equalities, the tested column first for the others.
TEST(QueryStringCompare, Descriptions)
{
    StringTable st({{std::string("x"), std::string("y")}});
    auto linked = [&] { return st.column<StringData>(c_v, true); };
    auto plain = [&](size_t col) { return st.column<StringData>(col, false); };
    EXPECT_EQ(linked().contains("ab", false).get_description(), "self.v CONTAINS[c] \"ab\"");
    EXPECT_EQ(linked().not_equal("ab").get_description(), "\"ab\" != self.v");
    EXPECT_EQ(linked().equal("ab", false).get_description(), "\"ab\" ==[c] self.v");
    EXPECT_EQ(linked().like("a*", true).get_description(), "self.v LIKE \"a*\"");
    EXPECT_EQ(linked().equal(StringData()).get_description(), "NULL == self.v");
    EXPECT_EQ(plain(c_v).begins_with(plain(c_n)).get_description(), "v BEGINSWITH n");
    EXPECT_EQ(plain(c_v).ends_with(plain(c_n), false).get_description(), "v ENDSWITH[c] n");
    EXPECT_EQ(plain(c_v).not_equal(plain(c_n), false).get_description(), "n !=[c] v");
    EXPECT_EQ(plain(c_v).contains("ab", false).get_description(), "v CONTAINS[c] \"ab\"");
    Columns<BinaryData> bin = st.column<BinaryData>(c_bv, true);
    EXPECT_EQ(bin.begins_with(BinaryData("ab", 2)).get_description(), "self.bv BEGINSWITH \"ab\"");
    // The binary creator reached directly, as the query language does.
    Query q = Overloads<BinaryData, BinaryData>::make_value_compare<NotEqual>(BinaryData("y", 1), bin);
    EXPECT_EQ(q.get_description(), "\"y\" != self.bv");
    EXPECT_EQ(q.count(), 0u);
}

// The query keeps its own copy of a string or binary constant: the caller's
// buffer may be freed and reused at once (the sanitizers see any late read).
TEST(QueryStringCompare, ConstantsOwnTheirBytes)
{
    StringTable st({{std::string("x"), std::string("abc")}, {std::string("x"), std::string("xyz")}});
    auto buffer = std::make_unique<char[]>(3);
    std::memcpy(buffer.get(), "abc", 3);
    Query strings = st.column<StringData>(c_v, true).equal(StringData(buffer.get(), 3));
    Query binary = st.column<BinaryData>(c_bv, true).equal(BinaryData(buffer.get(), 3));
    Query binary_fast = st.column<BinaryData>(c_bv, false).equal(BinaryData(buffer.get(), 3));
    std::memcpy(buffer.get(), "xyz", 3);
    buffer.reset();
    for (Query* q : {&strings, &binary, &binary_fast}) {
        EXPECT_EQ(test::found_rows(*q), (std::vector<size_t>{0}));
        Query copy(*q);
        EXPECT_EQ(test::found_rows(copy), (std::vector<size_t>{0}));
    }

    // Null and empty constants differ; a copy views its own bytes and keeps
    // its count.
    ConstantStringValue null_value{StringData()};
    ConstantStringValue empty{StringData("", 0)};
    EXPECT_TRUE(null_value.get(7).is_null());
    EXPECT_FALSE(empty.get(7).is_null());
    EXPECT_EQ(empty.get(7).size(), 0u);
    ConstantStringValue hello{StringData("hello", 5)};
    hello.init(false, 3);
    for (size_t i = 0; i < 3; ++i)
        hello.set(i, StringData("hello", 5)); // pointing elsewhere until copied
    std::unique_ptr<Subexpr> copy = hello.clone(nullptr);
    auto& c = dynamic_cast<ConstantStringValue&>(*copy);
    ASSERT_EQ(c.m_values, 3u);
    EXPECT_EQ(c.get(2), StringData("hello", 5));
    EXPECT_NE(c.get(0).data(), hello.get(0).data());
    EXPECT_EQ(c.get(0).data(), c.get(2).data());
}

} // namespace test_query_string_compare
