/*
 * Pins down the small text helpers of the parser with tables of inputs and expected results, one
 * test per group of helpers. The name lookups are called with raw integer codes, so that codes
 * without a name are covered next to the named ones. The splitting of key paths and the stripping
 * of the type prefix are checked mostly on their edge cases.
 */
#include "core/parser/parser_utils.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace ombix;
using Op = parser::Expression::KeyPathOp;
using Quantifier = parser::Predicate::Quantifier;

TEST(ParserUtils, NamesOfTypesOperatorsAndQuantifiers)
{
    // Gaps inside the range (3, 11, 14) and codes outside it (-1, 1000) share one fallback name.
    const std::vector<std::pair<int, std::string>> types = {
        {0, "Int"},       {1, "Bool"},  {2, "String"},  {3, "type_Unknown"}, {4, "Binary"},
        {5, "Table"},     {6, "Mixed"}, {7, "DateTime"}, {8, "Timestamp"},   {9, "Float"},
        {10, "Double"},   {11, "type_Unknown"}, {12, "Link"}, {13, "LinkList"}, {14, "type_Unknown"},
        {-1, "type_Unknown"}, {1000, "type_Unknown"}};
    for (const auto& [code, name] : types)
        EXPECT_EQ(parser::data_type_name(DataType(code)), name) << code;

    // 6 and 7 give the same text; codes past 8 or below 0 give an empty string.
    const std::vector<std::pair<int, std::string>> ops = {
        {0, "NONE"},   {1, "@min"},  {2, "@max"},  {3, "@avg"},          {4, "@sum"}, {5, "@count"},
        {6, "@size"},  {7, "@size"}, {8, "@links.@count"}, {9, ""}, {-1, ""}};
    for (const auto& [code, name] : ops)
        EXPECT_EQ(parser::collection_operator_name(Op(code)), name) << code;

    // 0 stands for no quantifier and prints as nothing, as do codes out of range.
    const std::vector<std::pair<int, std::string>> quantifiers = {
        {0, ""}, {1, "ANY"}, {2, "ALL"}, {3, "NONE"}, {4, ""}, {-1, ""}};
    for (const auto& [code, name] : quantifiers)
        EXPECT_EQ(parser::quantifier_name(Quantifier(code)), name) << code;

    EXPECT_STREQ(parser::type_name_of<bool>(), "Bool");
    EXPECT_STREQ(parser::type_name_of<float>(), "Float");
    EXPECT_STREQ(parser::type_name_of<double>(), "Double");
    EXPECT_STREQ(parser::type_name_of<StringData>(), "String");
    EXPECT_STREQ(parser::type_name_of<BinaryData>(), "Binary");
    EXPECT_STREQ(parser::type_name_of<Timestamp>(), "Timestamp");
}

TEST(ParserUtils, SplitKeyPath)
{
    // Leading and doubled dots give empty pieces, but a final dot adds none: "a." is one piece,
    // ".." two empty ones. Blanks are kept.
    const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
        {"a.b.c", {"a", "b", "c"}},
        {"", {}},
        {".a", {"", "a"}},
        {"a..b", {"a", "", "b"}},
        {"a.", {"a"}},
        {".", {""}},
        {"..", {"", ""}},
        {" a . b", {" a ", " b"}},
        {"@links.Person.dogs", {"@links", "Person", "dogs"}},
    };
    for (const auto& [path, pieces] : cases)
        EXPECT_EQ(parser::split_key_path(path), pieces) << '"' << path << '"';
}

TEST(ParserUtils, PrintableTypeName)
{
    // The prefix goes once, and only if something follows it: "class_class_X" becomes "class_X",
    // while "class_" stays.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"class_Person", "Person"}, {"class_", "class_"}, {"Person", "Person"},
        {"classic", "classic"},     {"class_class_X", "class_X"}, {"", ""}};
    for (const auto& [name, printable] : cases)
        EXPECT_EQ(parser::printable_type_name(name), printable) << name;

    // A view of the same characters.
    const std::string name = "class_Dog";
    // Compares addresses, so a copy would fail; 6 is the length of "class_".
    EXPECT_EQ(parser::printable_type_name(name).data(), name.data() + 6);
}
