/*
 * Flattens a parsed query into one line of text, so that two trees can be compared as strings.
 * print_query writes the predicate tree and then the orderings; print_predicate and
 * print_expression call each other, as a comparison holds expressions and a sub-query expression
 * holds a predicate. Both first build the text for the node's kind and then check fields that this
 * kind does not use.
 */
#ifndef OMBIX_TEST_PARSER_PREDICATE_PRINTER_HPP
#define OMBIX_TEST_PARSER_PREDICATE_PRINTER_HPP

#include "core/parser/predicate.hpp"

#include <string>

// A compact s-expression of a parsed query, written independently of the
// parser's own name tables:
//   comparison   (op[c] left right), quantified (ANY op left right)
//   groups       (AND ...), (OR ...), (NOT x), TRUEPREDICATE, FALSEPREDICATE
//   operands     num:1.5  "text as written"  key.path  $3  true:tRuE  false:F
//                null:nil  ts(1,2)  b64:B64"..."  (@sum items price)
//                (@count items)  (@links.@count)  (SUBQUERY path $v pred)
//   orderings    appended as " SORT(a ASC, b DESC)" and " DISTINCT(c)"
// A field that the node's kind leaves unused but that is set anyway prints as
// "<junk>", so stale parse state shows up in the comparison.

namespace ombix::test {

// Declared ahead because print_predicate calls it before its definition.
inline std::string print_expression(const parser::Expression& e);

inline std::string print_predicate(const parser::Predicate& p)
{
    using parser::Predicate;
    std::string out;
    const Predicate::Comparison& c = p.comparison;
    // True while the comparison still has its unset values. Groups and constants are expected to
    // leave it so, and a left-over operator or operand marks them as junk.
    const bool default_comparison = c.op == Predicate::Operator::None && c.option == Predicate::OperatorOption::None &&
                                    c.quantifier == Predicate::Quantifier::Unspecified &&
                                    c.left.kind == parser::Expression::Kind::None &&
                                    c.right.kind == parser::Expression::Kind::None;
    switch (p.kind) {
        case Predicate::Kind::Comparison: {
            // Indexed by the enum value, as are the quantifiers below, so a new operator needs its
            // name at the same position.
            static const char* const ops[] = {"<none>", "==", "!=", "<", "<=", ">", ">=", "BEGINSWITH",
                                              "ENDSWITH", "CONTAINS", "LIKE", "IN"};
            static const char* const quantifiers[] = {"", "ANY ", "ALL ", "NONE "};
            out = "(";
            out += quantifiers[int(c.quantifier)];
            out += ops[int(c.op)];
            if (c.option == Predicate::OperatorOption::CaseInsensitive)
                out += "[c]";
            out += " " + print_expression(c.left) + " " + print_expression(c.right) + ")";
            if (!p.children.empty())
                out += "<junk>";
            break;
        }
        case Predicate::Kind::And:
        case Predicate::Kind::Or:
            // A group with one child keeps its AND, so (a == 1) prints as (AND (== a num:1)) and
            // differs from the bare comparison.
            out = p.kind == Predicate::Kind::And ? "(AND" : "(OR";
            for (const Predicate& child : p.children)
                out += " " + print_predicate(child);
            out += ")";
            if (!default_comparison)
                out += "<junk>";
            break;
        case Predicate::Kind::True:
        case Predicate::Kind::False:
            out = p.kind == Predicate::Kind::True ? "TRUEPREDICATE" : "FALSEPREDICATE";
            if (!default_comparison || !p.children.empty())
                out += "<junk>";
            break;
    }
    // Negation wraps the finished text, junk mark included, whatever the kind.
    return p.negate ? "(NOT " + out + ")" : out;
}

inline std::string print_expression(const parser::Expression& e)
{
    using Kind = parser::Expression::Kind;
    using Op = parser::Expression::KeyPathOp;
    std::string out;
    // This flag and the next tell the final check whether text and post_op_path belong to the kind
    // that was printed.
    bool uses_text = true;
    bool uses_post_op = false;
    switch (e.kind) {
        case Kind::None:
            out = "<none>";
            break;
        case Kind::Number:
            out = "num:" + e.text;
            break;
        case Kind::String:
            out = "\"" + e.text + "\"";
            break;
        case Kind::KeyPath: {
            static const char* const ops[] = {"", "@min", "@max", "@avg", "@sum", "@count", "@size",
                                              "@size(binary)", "@links.@count"};
            // A plain path prints bare. Leaving here keeps uses_post_op false, so a left-over
            // post_op_path still shows.
            if (e.collection_op == Op::None) {
                out = e.text;
                break;
            }
            out = std::string("(") + ops[int(e.collection_op)];
            // The path before the operator may be empty, as in @links.@count == 0, which prints as
            // (@links.@count) without a trailing blank.
            if (!e.text.empty())
                out += " " + e.text;
            // These four take a second path after the operator, so post_op_path is printed and not
            // counted as junk.
            uses_post_op = e.collection_op == Op::Min || e.collection_op == Op::Max || e.collection_op == Op::Avg ||
                           e.collection_op == Op::Sum;
            if (uses_post_op)
                out += " " + e.post_op_path;
            out += ")";
            break;
        }
        case Kind::Argument:
            out = "$" + e.text;
            break;
        case Kind::True:
            out = "true:" + e.text;
            break;
        case Kind::False:
            out = "false:" + e.text;
            break;
        case Kind::Null:
            out = "null:" + e.text;
            break;
        case Kind::Timestamp:
            uses_text = false;
            out = "ts(";
            for (size_t i = 0; i < e.timestamp_parts.size(); ++i)
                out += (i ? "," : "") + e.timestamp_parts[i];
            out += ")";
            break;
        case Kind::Base64:
            out = "b64:" + e.text;
            break;
        case Kind::SubQuery:
            uses_text = false;
            // A null sub-query pointer is printed as a marker instead of being dereferenced.
            out = "(SUBQUERY " + e.subquery_path + " " + e.subquery_variable + " " +
                  (e.subquery ? print_predicate(*e.subquery) : "<null>") + ")";
            break;
    }
    // One condition for each group of fields. For example, a number 1 whose collection_op was left
    // at Sum prints as num:1<junk>.
    const bool junk = (!uses_text && !e.text.empty()) || (e.kind != Kind::KeyPath && e.collection_op != Op::None) ||
                      (!uses_post_op && !e.post_op_path.empty()) ||
                      (e.kind != Kind::Timestamp && !e.timestamp_parts.empty()) ||
                      (e.kind != Kind::SubQuery &&
                       (e.subquery || !e.subquery_path.empty() || !e.subquery_variable.empty()));
    return junk ? out + "<junk>" : out;
}

inline std::string print_query(const parser::ParsedQuery& q)
{
    std::string out = print_predicate(q.predicate);
    for (const parser::OrderingClause& clause : q.orderings) {
        out += clause.is_distinct ? " DISTINCT(" : " SORT(";
        for (size_t i = 0; i < clause.properties.size(); ++i) {
            const parser::OrderingProperty& p = clause.properties[i];
            out += (i ? ", " : "") + p.key_path;
            // DISTINCT has no direction, so ascending is expected to be false there.
            if (!clause.is_distinct)
                out += p.ascending ? " ASC" : " DESC";
            else if (p.ascending)
                out += "<junk>";
        }
        out += ")";
    }
    return out;
}

} // namespace ombix::test

#endif
