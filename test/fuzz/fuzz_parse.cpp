// libFuzzer target over the query parser. Any input either parses into a tree
// that keeps the promises the query builder relies on, or raises a parse error
// that names the query and a position inside it; nothing else may happen.
// scripts/fuzz.sh parse builds and runs it.

#include "core/parser/parser.hpp"

#include "test/core/parser/query_cases.hpp"

#include <tao/pegtl/parse_error.hpp>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

using namespace ombix;
using parser::Expression;
using parser::Predicate;

namespace {

void check(bool condition)
{
    if (!condition)
        __builtin_trap();
}

bool is_control(char c)
{
    const auto u = static_cast<unsigned char>(c);
    return (u < 0x20 && c != '\t' && c != '\n' && c != '\r') || u == 0x7F;
}

void check_tree(const Predicate& p);

void check_operand(const Expression& e)
{
    check(e.kind != Expression::Kind::None);
    check(e.kind == Expression::Kind::KeyPath || e.collection_op == Expression::KeyPathOp::None);
    check(e.collection_op != Expression::KeyPathOp::SizeBinary);
    const bool aggregate = e.collection_op >= Expression::KeyPathOp::Min && e.collection_op <= Expression::KeyPathOp::Sum;
    check(aggregate == !e.post_op_path.empty());
    if (e.kind == Expression::Kind::Timestamp) {
        const size_t parts = e.timestamp_parts.size();
        check(parts == 2 || parts == 6 || parts == 7);
    }
    if (e.kind == Expression::Kind::SubQuery) {
        check(!e.subquery_path.empty() && e.subquery_variable.size() > 1 && e.subquery_variable[0] == '$');
        check(e.subquery && (e.subquery->kind == Predicate::Kind::And || e.subquery->kind == Predicate::Kind::Or));
        check_tree(*e.subquery);
    }
    else {
        check(!e.subquery && e.subquery_path.empty() && e.subquery_variable.empty());
    }
}

void check_tree(const Predicate& p)
{
    switch (p.kind) {
        case Predicate::Kind::And:
            check(p.children.size() >= 1);
            break;
        case Predicate::Kind::Or:
            check(p.children.size() >= 2);
            break;
        case Predicate::Kind::Comparison:
            check(p.comparison.op != Predicate::Operator::None);
            check_operand(p.comparison.left);
            check_operand(p.comparison.right);
            if (p.comparison.quantifier != Predicate::Quantifier::Unspecified)
                check(p.comparison.left.kind == Expression::Kind::KeyPath &&
                      p.comparison.left.collection_op == Expression::KeyPathOp::None);
            [[fallthrough]];
        case Predicate::Kind::True:
        case Predicate::Kind::False:
            check(p.children.empty());
            break;
    }
    for (const Predicate& child : p.children)
        check_tree(child);
}

} // namespace

// With OMBIX_FUZZ_SEEDS set, writes the texts of the parser's test tables
// into that directory as the first inputs.
extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    const char* dir = std::getenv("OMBIX_FUZZ_SEEDS");
    if (!dir)
        return 0;
    int n = 0;
    auto write = [&](const char* text) {
        std::ofstream(std::string(dir) + "/seed-" + std::to_string(n++), std::ios::binary) << text;
    };
    for (const auto& c : test::accepted_queries)
        write(c.text);
    for (const auto& c : test::rejected_queries)
        write(c.text);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string query(reinterpret_cast<const char*>(data), size);
    try {
        const parser::ParsedQuery q = parser::parse(query);
        check_tree(q.predicate);
        for (const parser::OrderingClause& clause : q.orderings)
            check(!clause.properties.empty());
    }
    catch (const tao::pegtl::parse_error& e) {
        check(e.positions().size() == 1);
        const auto& where = e.positions()[0];
        check(where.byte <= size && where.line == 1 && where.column == where.byte && where.source == query);
        // The message starts with the query, shown as it is up to its first
        // control character, which is shown escaped: a zero cannot end it.
        size_t plain = 0;
        while (plain < size && !is_control(query[plain]))
            ++plain;
        check(std::strncmp(e.what(), query.c_str(), plain) == 0);
        check(plain == size || std::strncmp(e.what() + plain, "\\u00", 4) == 0);
    }
    return 0;
}
