#include "core/parser/parse_state.hpp"

#include <iterator>
#include <utility>

namespace ombix::parser {

namespace {

// The group turns into an Or; what it held so far becomes its first operand.
void combine_or(Predicate& group)
{
    if (group.kind == Predicate::Kind::Or)
        return;
    group.kind = Predicate::Kind::Or;
    auto& children = group.children;
    if (children.size() <= 2)
        return;
    Predicate first(Predicate::Kind::And);
    first.children.reserve(children.size() - 1);
    std::move(children.begin(), children.end() - 1, std::back_inserter(first.children));
    Predicate last = std::move(children.back());
    children.clear();
    children.push_back(std::move(first));
    children.push_back(std::move(last));
}

// In an Or, the newest operand joins the one before it under an And. A
// negated And must not take it in: the negation covers only its own operands.
void combine_and(Predicate& group)
{
    if (group.kind == Predicate::Kind::And)
        return;
    auto& children = group.children;
    Predicate& before = children[children.size() - 2];
    if (before.kind == Predicate::Kind::And && !before.negate) {
        before.children.push_back(std::move(children.back()));
        children.pop_back();
        return;
    }
    Predicate joined(Predicate::Kind::And);
    joined.children.reserve(2);
    joined.children.push_back(std::move(before));
    joined.children.push_back(std::move(children.back()));
    children.pop_back();
    children.back() = std::move(joined);
}

} // namespace

Predicate& ParseState::last_predicate() noexcept
{
    Predicate* node = &current_group();
    while (node->kind != Predicate::Kind::Comparison && !node->children.empty())
        node = &node->children.back();
    return *node;
}

void ParseState::append_predicate(Predicate::Kind kind)
{
    Predicate& group = current_group();
    group.children.emplace_back(kind, negate_next);
    negate_next = false;
    if (group.children.size() > 1) {
        if (next_kind == Predicate::Kind::Or)
            combine_or(group);
        else
            combine_and(group);
    }
}

void ParseState::add_operand(Expression e)
{
    Predicate& newest = last_predicate();
    if (newest.kind == Predicate::Kind::Comparison && newest.comparison.right.kind == Expression::Kind::None) {
        newest.comparison.right = std::move(e);
        return;
    }
    append_predicate(Predicate::Kind::Comparison);
    last_predicate().comparison.left = std::move(e);
}

} // namespace ombix::parser
