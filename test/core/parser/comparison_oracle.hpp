/*
 * Computes the expected result of an operator straight from two values. compare_strings folds case
 * first if asked, handles the text operators itself and passes the others to ordered, which also
 * takes other comparable types directly. mirrored gives the operator for swapped operands, so 5 <
 * a becomes a > 5.
 */
#ifndef OMBIX_TEST_PARSER_COMPARISON_ORACLE_HPP
#define OMBIX_TEST_PARSER_COMPARISON_ORACLE_HPP

// The comparison operators of the query language evaluated directly on C++
// values, for random tests that check the rows a query finds.

#include <gtest/gtest.h>

#include <cctype>
#include <string>

namespace ombix::test {

inline std::string lower(std::string s)
{
    for (char& c : s)
        c = char(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// Matches byte by byte. A star first tries to match nothing, then takes in one more byte of s, so
// *a matches bba on the third try.
inline bool like(const char* p, const char* s)
{
    if (*p == '\0')
        return *s == '\0';
    if (*p == '*')
        return like(p + 1, s) || (*s != '\0' && like(p, s + 1));
    return *s != '\0' && (*p == '?' || *p == *s) && like(p + 1, s + 1);
}

enum class Op { Eq, Ne, Lt, Le, Gt, Ge, Begins, Ends, Contains, Like };
// Indexed by Op, so both lists must keep the same order.
inline const char* const op_text[] = {"==", "!=", "<", "<=", ">", ">=", "BEGINSWITH", "ENDSWITH", "CONTAINS", "LIKE"};

inline Op mirrored(Op op)
{
    switch (op) {
        case Op::Lt: return Op::Gt;
        case Op::Le: return Op::Ge;
        case Op::Gt: return Op::Lt;
        case Op::Ge: return Op::Le;
        default: return op;
    }
}

template <class T>
bool ordered(Op op, const T& a, const T& b)
{
    switch (op) {
        case Op::Eq: return a == b;
        case Op::Ne: return a != b;
        case Op::Lt: return a < b;
        case Op::Le: return a <= b;
        case Op::Gt: return a > b;
        case Op::Ge: return a >= b;
        default: ADD_FAILURE(); return false;
    }
}

inline bool compare_strings(Op op, bool insensitive, std::string a, std::string b)
{
    if (insensitive) {
        a = lower(a);
        b = lower(b);
    }
    switch (op) {
        case Op::Begins: return a.compare(0, b.size(), b) == 0 && a.size() >= b.size();
        case Op::Ends: return a.size() >= b.size() && a.compare(a.size() - b.size(), b.size(), b) == 0;
        case Op::Contains: return a.find(b) != std::string::npos;
        case Op::Like: return like(b.c_str(), a.c_str());
        default: return ordered(op, a, b);
    }
}

} // namespace ombix::test

#endif
