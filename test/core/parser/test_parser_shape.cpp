#include "core/parser/parser.hpp"

#include "test/core/parser/predicate_printer.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <utility>
#include <vector>

// Random chains of comparisons, constant predicates and groups, with NOT,
// every spelling of AND and OR and random blanks, against a model of the tree
// they must give: the operands between two ORs form one And (a lone operand
// stands for itself), and the ORs join these; without an OR the operands form
// one And. One refinement: after an OR, a parenthesised And that is not
// negated takes the operands that are ANDed to it as its own children.

using namespace ombix;
using parser::Predicate;

namespace {

class ChainGenerator {
public:
    explicit ChainGenerator(unsigned seed)
        : m_rng(seed)
    {
    }

    // Writes a chain to `text` and returns its model: the group it forms,
    // before the root collapse.
    Predicate chain(std::string& text, int depth)
    {
        const int n = pick(1, 5);
        std::vector<Predicate> terms;
        std::vector<bool> or_before; // or_before[i]: an OR precedes terms[i]
        for (int i = 0; i < n; ++i) {
            if (i > 0) {
                const bool is_or = pick(0, 1);
                static const char* const ands[] = {"&&", "AND", "and"};
                static const char* const ors[] = {"||", "OR", "oR"};
                text += blanks(1) + (is_or ? ors[pick(0, 2)] : ands[pick(0, 2)]) + blanks(1);
                or_before.push_back(is_or);
            }
            else {
                or_before.push_back(false);
            }
            terms.push_back(term(text, depth, i > 0 || depth > 0));
        }
        return combine(std::move(terms), or_before);
    }

private:
    std::mt19937 m_rng;
    int m_next_name = 0;

    int pick(int lo, int hi)
    {
        return std::uniform_int_distribution<int>(lo, hi)(m_rng);
    }

    std::string blanks(int min)
    {
        static const char* const choices[] = {"", " ", "\t", "  ", " \t "};
        std::string b = choices[pick(min, 4)];
        return b;
    }

    // `may_lead_with_blanks`: blanks before a NOT are allowed everywhere but at
    // the very start of the query.
    Predicate term(std::string& text, int depth, bool may_lead_with_blanks)
    {
        const bool negate = pick(0, 3) == 0;
        const int kind = pick(0, depth < 3 ? 4 : 3);
        if (negate) {
            static const char* const nots[] = {"!", "NOT ", "not\t"};
            text += nots[pick(0, 2)];
        }
        else if (may_lead_with_blanks) {
            text += blanks(0);
        }
        Predicate p;
        switch (kind) {
            case 0:
            case 1: {
                const std::string n = std::to_string(m_next_name++);
                text += "c" + n + blanks(0) + "==" + blanks(0) + n;
                p.kind = Predicate::Kind::Comparison;
                p.comparison.op = Predicate::Operator::Equal;
                p.comparison.left.kind = parser::Expression::Kind::KeyPath;
                p.comparison.left.text = "c" + n;
                p.comparison.right.kind = parser::Expression::Kind::Number;
                p.comparison.right.text = n;
                break;
            }
            case 2:
                text += "TRUEPREDICATE";
                p.kind = Predicate::Kind::True;
                break;
            case 3:
                text += "FALSEPREDICATE";
                p.kind = Predicate::Kind::False;
                break;
            case 4:
                text += "(";
                p = chain(text, depth + 1);
                text += blanks(0) + ")";
                break;
        }
        p.negate = negate;
        return p;
    }

    static Predicate combine(std::vector<Predicate> terms, const std::vector<bool>& or_before)
    {
        std::vector<std::vector<Predicate>> segments(1);
        for (size_t i = 0; i < terms.size(); ++i) {
            if (or_before[i])
                segments.emplace_back();
            segments.back().push_back(std::move(terms[i]));
        }
        if (segments.size() == 1)
            return with_children(Predicate::Kind::And, std::move(segments[0]));

        std::vector<Predicate> operands;
        for (size_t s = 0; s < segments.size(); ++s) {
            std::vector<Predicate>& seg = segments[s];
            if (seg.size() == 1) {
                operands.push_back(std::move(seg[0]));
            }
            else if (s > 0 && seg[0].kind == Predicate::Kind::And && !seg[0].negate) {
                Predicate absorbing = std::move(seg[0]);
                for (size_t i = 1; i < seg.size(); ++i)
                    absorbing.children.push_back(std::move(seg[i]));
                operands.push_back(std::move(absorbing));
            }
            else {
                operands.push_back(with_children(Predicate::Kind::And, std::move(seg)));
            }
        }
        return with_children(Predicate::Kind::Or, std::move(operands));
    }

    static Predicate with_children(Predicate::Kind kind, std::vector<Predicate> children)
    {
        Predicate p(kind);
        p.children = std::move(children);
        return p;
    }
};

} // namespace

TEST(ParserShape, RandomChainsAgainstModel)
{
    const unsigned base_seed = std::random_device{}();
    for (unsigned i = 0; i < 3000; ++i) {
        const unsigned seed = base_seed + i;
        ChainGenerator gen(seed);
        std::string text;
        Predicate expected = gen.chain(text, 0);
        if (expected.kind == Predicate::Kind::And && expected.children.size() == 1) {
            Predicate only = std::move(expected.children[0]);
            expected = std::move(only);
        }
        SCOPED_TRACE("seed " + std::to_string(seed) + ": " + text);
        try {
            ASSERT_EQ(test::print_query(parser::parse(text)), test::print_predicate(expected));
        }
        catch (const std::exception& e) {
            FAIL() << e.what();
        }
    }
}
