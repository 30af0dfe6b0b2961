/*
 * Pins the accepted and refused query syntax as two constant tables, with no functions and no
 * includes, so a target without the test framework can use them too. A row of the first table
 * pairs a text with its printed tree, a row of the second with the tail of its message. A change
 * to the grammar, the printer or the error wording may therefore need changed rows here. Both
 * arrays take their length from their rows, so adding one needs no count to be updated.
 */
#ifndef OMBIX_TEST_PARSER_QUERY_CASES_HPP
#define OMBIX_TEST_PARSER_QUERY_CASES_HPP

// Query texts with the tree they parse into (in the form of
// predicate_printer.hpp), and texts that are refused with the end of their
// error text (the whole text is the query followed by this). The fuzz target
// seeds its corpus from both lists.

namespace ombix::test {

// Both members point to string literals, so the rows can be constant expressions and need no
// cleanup. No length is stored, so a text ends at its first zero byte; the row with an escaped
// zero therefore writes a backslash and the digit, not a real zero byte.
struct AcceptedQuery {
    // Written as a C++ literal: a backslash meant for the query is doubled, so \\' here reaches
    // the parser as \'. Raw bytes are given as hex escapes, which take in as many hex digits as
    // follow, so a digit or a letter from a to f right after one would become part of it.
    const char* text;
    // Has to equal the printed form exactly, blanks and brackets included. Literals appear as
    // written and not as values: 007 stays num:007 and 0x1F stays num:0x1F. Quotes inside a string
    // are not escaped again, so 'say "hi"' prints with its inner quotes bare between the outer
    // ones.
    const char* tree;
};

// Several rows pin what a word means when the longer form does not fit: nota, trueish, Title and
// B64x are key paths, and any == 1 compares a property named any. A chain of && shares one AND
// node. A bracketed group gets an AND even around one comparison, but in a == 1 || (b == 2 && c ==
// 3) && d == 4 the group and the following && end up in one AND of b, c and d. A SORT inside a
// group or sub-query is listed after the whole predicate.
inline constexpr AcceptedQuery accepted_queries[] = {
    // Comparison operators, blanks and the case option.
    {"a == 1", "(== a num:1)"},
    {"a==1", "(== a num:1)"},
    {"\ta\t==\t1 \t", "(== a num:1)"},
    {"a = 1", "(== a num:1)"},
    {"a != 1", "(!= a num:1)"},
    {"a <> 1", "(!= a num:1)"},
    {"a < 1", "(< a num:1)"},
    {"a <= 1", "(<= a num:1)"},
    {"a =< 1", "(<= a num:1)"},
    {"a > 1", "(> a num:1)"},
    {"a >= 1", "(>= a num:1)"},
    {"a => 1", "(>= a num:1)"},
    {"name ==[c] 'x'", "(==[c] name \"x\")"},
    {"name == [C] 'x'", "(==[c] name \"x\")"},
    {"name<>[c]'x'", "(!=[c] name \"x\")"},
    {"name BEGINSWITH 'a'", "(BEGINSWITH name \"a\")"},
    {"name beginswith 'a'", "(BEGINSWITH name \"a\")"},
    {"name BeginsWith[c] 'a'", "(BEGINSWITH[c] name \"a\")"},
    {"name ENDSWITH [c] 'a'", "(ENDSWITH[c] name \"a\")"},
    {"name contains 'a'", "(CONTAINS name \"a\")"},
    {"name LIKE '*a?'", "(LIKE name \"*a?\")"},
    {"a IN $0", "(IN a $0)"},
    {"a in[c] $1", "(IN[c] a $1)"},
    {"5 < age", "(< num:5 age)"},

    // AND binds tighter than OR; groups keep their own node.
    {"a == 1 || b == 2", "(OR (== a num:1) (== b num:2))"},
    {"a == 1 && b == 2", "(AND (== a num:1) (== b num:2))"},
    {"a == 1 AND b == 2 or c == 3", "(OR (AND (== a num:1) (== b num:2)) (== c num:3))"},
    {"a == 1 && b == 2 && c == 3 || d == 4", "(OR (AND (== a num:1) (== b num:2) (== c num:3)) (== d num:4))"},
    {"a == 1 || b == 2 && c == 3 || d == 4", "(OR (== a num:1) (AND (== b num:2) (== c num:3)) (== d num:4))"},
    {"a == 1 && b == 2 || c == 3 && d == 4 || e == 5",
     "(OR (AND (== a num:1) (== b num:2)) (AND (== c num:3) (== d num:4)) (== e num:5))"},
    {"a == 1 || b == 2 && c == 3 && d == 4", "(OR (== a num:1) (AND (== b num:2) (== c num:3) (== d num:4)))"},
    {"a == 1 || !(b == 2 && c == 3) && d == 4",
     "(OR (== a num:1) (AND (NOT (AND (== b num:2) (== c num:3))) (== d num:4)))"},
    {"a == 1 || (b == 2 && c == 3) && d == 4", "(OR (== a num:1) (AND (== b num:2) (== c num:3) (== d num:4)))"},
    {"(a == 1) || b == 2", "(OR (AND (== a num:1)) (== b num:2))"},
    {"(a == 1)", "(AND (== a num:1))"},
    {"((a == 1))", "(AND (AND (== a num:1)))"},
    {"(a == 1 || b == 2) && (c == 3 || d == 4)",
     "(AND (OR (== a num:1) (== b num:2)) (OR (== c num:3) (== d num:4)))"},
    {"NOT (a == 1 || b == 2) && c > 3 SORT(a ASC)", "(AND (NOT (OR (== a num:1) (== b num:2))) (> c num:3)) SORT(a ASC)"},

    // NOT, and the constant predicates.
    {"!a == 1", "(NOT (== a num:1))"},
    {"not a == 1", "(NOT (== a num:1))"},
    {"NOT(a == 1)", "(NOT (AND (== a num:1)))"},
    {"nota == 1", "(== nota num:1)"},
    {"a == 1 &&  NOT b == 2", "(AND (== a num:1) (NOT (== b num:2)))"},
    {"( NOT a == 1)", "(AND (NOT (== a num:1)))"},
    {"TRUEPREDICATE", "TRUEPREDICATE"},
    {"NOT TRUEPREDICATE", "(NOT TRUEPREDICATE)"},
    {"falsepredicate", "FALSEPREDICATE"},
    {"TruePredicate && !FALSEPREDICATE || a == 1", "(OR (AND TRUEPREDICATE (NOT FALSEPREDICATE)) (== a num:1))"},

    // Quantifiers; a quantified form that does not match completely leaves no
    // trace before the plain comparison is read.
    {"ANY items.price > 5", "(ANY > items.price num:5)"},
    {"SOME items.price > 5", "(ANY > items.price num:5)"},
    {"all\titems.price >= 5", "(ALL >= items.price num:5)"},
    {"NONE tags.name ==[c] 'x'", "(NONE ==[c] tags.name \"x\")"},
    {"any == 1", "(== any num:1)"},
    {"ANY IN 'x'", "(IN ANY \"x\")"},
    {"a == 1 || NOT ANY IN 'x'", "(OR (== a num:1) (NOT (IN ANY \"x\")))"},
    {"a == 1 && b == 2 || ANY IN 'x'", "(OR (AND (== a num:1) (== b num:2)) (IN ANY \"x\"))"},
    {"ANY items.count > SUBQUERY(items, $i, $i.a == 1).@count",
     "(ANY > items.count (SUBQUERY items $i (AND (== $i.a num:1))))"},

    // Strings: either quote, escapes kept as written, UTF-8 of every length.
    {"a == \"abc\"", "(== a \"abc\")"},
    {"a == ''", "(== a \"\")"},
    {"a == 'it\\'s'", "(== a \"it\\'s\")"},
    {"a == \"say \\\"hi\\\"\"", "(== a \"say \\\"hi\\\"\")"},
    {"a == \"it's\" || b == 'say \"hi\"'", "(OR (== a \"it's\") (== b \"say \"hi\"\"))"},
    {"a == '\\\"\\'\\/\\0\\\\\\b\\f\\n\\r\\t\\u00e9\\uABCD'",
     "(== a \"\\\"\\'\\/\\0\\\\\\b\\f\\n\\r\\t\\u00e9\\uABCD\")"},
    {"a == 'caf\xC3\xA9 \xE2\x82\xAC \xF0\x9D\x84\x9E \xF4\x8F\xBF\xBF'",
     "(== a \"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9D\x84\x9E \xF4\x8F\xBF\xBF\")"},
    {"a == '\xED\xA0\x80\x7F'", "(== a \"\xED\xA0\x80\x7F\")"},
    {"a == 'TRUEPREDICATE && b == 2'", "(== a \"TRUEPREDICATE && b == 2\")"},

    // Numbers.
    {"a == -5", "(== a num:-5)"},
    {"a == -.5", "(== a num:-.5)"},
    {"a == .5", "(== a num:.5)"},
    {"a == 1.", "(== a num:1.)"},
    {"a == 1.25", "(== a num:1.25)"},
    {"a == 0x1F", "(== a num:0x1F)"},
    {"a == -0Xa0", "(== a num:-0Xa0)"},
    {"a == 007", "(== a num:007)"},

    // Timestamps.
    {"T1:2 == d", "(== ts(1,2) d)"},
    {"d == T-5:-3", "(== d ts(-5,-3))"},
    {"d == T1:2.5", "(== d ts(1,2.5))"},
    {"d == 2017-12-31@23:59:59", "(== d ts(2017,12,31,23,59,59))"},
    {"d == 2017-01-02@03:04:05:6", "(== d ts(2017,01,02,03,04,05,6))"},
    {"d == -1-2--3@4:5:-6", "(== d ts(-1,2,-3,4,5,-6))"},
    {"d == 2017.5-1-1@0:0:0", "(== d ts(2017.5,1,1,0,0,0))"},
    {"Title == 'x'", "(== Title \"x\")"},

    // Arguments, keyword literals and base64.
    {"a == $0", "(== a $0)"},
    {"$10 == a", "(== $10 a)"},
    {"true == TRUE", "(== true:true true:TRUE)"},
    {"a == False || b != nULL || c == nil", "(OR (== a false:False) (!= b null:nULL) (== c null:nil))"},
    {"a == trueish", "(== a trueish)"},
    {"a == B64\"SGVsbG8=\"", "(== a b64:B64\"SGVsbG8=\")"},
    {"a == b64\"\"", "(== a b64:b64\"\")"},
    {"a == B64x", "(== a B64x)"},

    // Key paths.
    {"first-name == 'x'", "(== first-name \"x\")"},
    {"_a.b_c.$d == 1", "(== _a.b_c.$d num:1)"},
    {"$x.price == 1", "(== $x.price num:1)"},
    {"@links.Person.dogs.name == 'x'", "(== @links.Person.dogs.name \"x\")"},
    {"owner.@LINKS.Person.dogs == $0", "(== owner.@LINKS.Person.dogs $0)"},

    // Collection operators.
    {"items.@count > 2", "(> (@count items) num:2)"},
    {"items.@size > 2", "(> (@size items) num:2)"},
    {"name.@SIZE == 0", "(== (@size name) num:0)"},
    {"items.@sum.price > 10", "(> (@sum items price) num:10)"},
    {"items.@MIN.price < 1", "(< (@min items price) num:1)"},
    {"items.@max.price < 1", "(< (@max items price) num:1)"},
    {"a.b.@avg.c.d < 1", "(< (@avg a.b c.d) num:1)"},
    {"@links.@count == 0", "(== (@links.@count) num:0)"},
    {"owner.@links.@size > 1", "(> (@links.@count owner) num:1)"},
    {"@links.Person.dogs.@count > 0", "(> (@count @links.Person.dogs) num:0)"},
    {"items == @links.@count", "(== items (@links.@count))"},
    {"name == 'x' && @links.@count > 0", "(AND (== name \"x\") (> (@links.@count) num:0))"},
    {"items.@count == items.@sum.price", "(== (@count items) (@sum items price))"},

    // Sub-queries.
    {"SUBQUERY(items, $i, $i.price > 5).@count > 2", "(> (SUBQUERY items $i (AND (> $i.price num:5))) num:2)"},
    {"SUBQUERY(items, $i, $i.price > 5 && $i.name == 'x').@count > 0",
     "(> (SUBQUERY items $i (AND (> $i.price num:5) (== $i.name \"x\"))) num:0)"},
    {"subquery( items , $i , $i.a == 1 || $i.b == 2 ).@SIZE == 1",
     "(== (SUBQUERY items $i (OR (== $i.a num:1) (== $i.b num:2))) num:1)"},
    {"2 < SUBQUERY(items, $i, $i.price > 5).@count", "(< num:2 (SUBQUERY items $i (AND (> $i.price num:5))))"},
    {"SUBQUERY(a, $x, SUBQUERY($x.b, $y, $y.c == 1).@count > 0).@count > 0",
     "(> (SUBQUERY a $x (AND (> (SUBQUERY $x.b $y (AND (== $y.c num:1))) num:0))) num:0)"},
    {"SUBQUERY(items, $i,  NOT $i.a == 1).@count > 0", "(> (SUBQUERY items $i (AND (NOT (== $i.a num:1)))) num:0)"},
    {"NOT SUBQUERY(items, $i, $i.a == 1).@count > 0", "(NOT (> (SUBQUERY items $i (AND (== $i.a num:1))) num:0))"},
    {"a == 1 && SUBQUERY(items, $i, $i.a == 1).@count > 0 || b == 2",
     "(OR (AND (== a num:1) (> (SUBQUERY items $i (AND (== $i.a num:1))) num:0)) (== b num:2))"},

    // SORT and DISTINCT, wherever written, in source order.
    {"a == 1 SORT(b ASC) DISTINCT(c)", "(== a num:1) SORT(b ASC) DISTINCT(c)"},
    {"a == 1 SORT(x ASC, y DESC) DISTINCT(z)", "(== a num:1) SORT(x ASC, y DESC) DISTINCT(z)"},
    {"a == 1 SORT(name ASC) && b == 2", "(AND (== a num:1) (== b num:2)) SORT(name ASC)"},
    {"a == 1 sort( b  descending ,c Ascending ) distinct( d , e.f )",
     "(== a num:1) SORT(b DESC, c ASC) DISTINCT(d, e.f)"},
    {"(a == 1 SORT(b ASC)) || c == 2 DISTINCT(d)", "(OR (AND (== a num:1)) (== c num:2)) SORT(b ASC) DISTINCT(d)"},
    {"TRUEPREDICATE SORT(a DESC)SORT(b ASC)", "TRUEPREDICATE SORT(a DESC) SORT(b ASC)"},
    {"SUBQUERY(items, $i, $i.a == 1 SORT(b ASC)).@count > 0 DISTINCT(c)",
     "(> (SUBQUERY items $i (AND (== $i.a num:1))) num:0) SORT(b ASC) DISTINCT(c)"},
};

// Pairs a text with the tail of its message, so the query that the message begins with is not
// written twice. For the text () the whole message is ():1:1(1): Invalid predicate.
struct RejectedQuery {
    // Line breaks and control characters are part of the text under test. Some rows differ from an
    // accepted text by one character, such as a == 1 with a newline after it, so trimming a text
    // would change its meaning.
    const char* text;
    // The numbers after the leading 1 are the same position twice, counted from zero.
    // TRUEPREDICATE takes positions 0 to 12 and the blank 13, so extra is reported at 14. A text
    // that breaks off can be reported at its length, as "a ==" is at 4. A newline does not raise
    // the first number: for name == 'a\nb' it is still 1, with the newline at position 10.
    const char* error_end;
};

// The reported position need not be where the text goes wrong. SUBQUERY(items, $i, ).@count > 2 is
// reported at 8, the opening bracket, as if SUBQUERY were a key path awaiting its operator. In the
// same way NOT NOT a == 1 is reported at 8, behind the second NOT. An unclosed string such as name
// == 'abc is reported at 9, right after its quote, and not at the end. A malformed byte sequence
// or a raw tab or newline in a string has its own message, while a bad escape such as \x gives
// Invalid predicate.
inline constexpr RejectedQuery rejected_queries[] = {
    {"", ":1:0(0): Invalid predicate."},
    {"  \t", ":1:3(3): Invalid predicate."},
    {"TRUEPREDICATE extra", ":1:14(14): Invalid predicate."},
    {"a == 1 &&", ":1:9(9): Invalid predicate."},
    {"a == 1 || ", ":1:10(10): Invalid predicate."},
    {"a == 1 &&& b == 2", ":1:9(9): Invalid predicate."},
    {"a == 1 && b", ":1:11(11): Invalid predicate."},
    {"a ==", ":1:4(4): Invalid predicate."},
    {"(a == 1", ":1:7(7): Invalid predicate."},
    {"a == 1 || (b == 2", ":1:17(17): Invalid predicate."},
    {"a == 1)", ":1:6(6): Invalid predicate."},
    {"()", ":1:1(1): Invalid predicate."},
    {" NOT a == 1", ":1:5(5): Invalid predicate."},
    {"!!a == 1", ":1:1(1): Invalid predicate."},
    {"NOT NOT a == 1", ":1:8(8): Invalid predicate."},
    {"a ==\n1", ":1:4(4): Invalid predicate."},
    {"a == 1\n", ":1:6(6): Invalid predicate."},
    {"a == 1\r", ":1:6(6): Invalid predicate."},
    {"age <[c] 5", ":1:5(5): Invalid predicate."},
    {"name BEGINSWITHx 'a'", ":1:5(5): Invalid predicate."},
    {"ANY(items.price > 5)", ":1:3(3): Invalid predicate."},
    {"+5 == a", ":1:0(0): Invalid predicate."},
    {"1e3 == a", ":1:1(1): Invalid predicate."},
    {"a == 0x", ":1:6(6): Invalid predicate."},
    {"a == @links", ":1:5(5): Invalid predicate."},
    {"@links.@count", ":1:13(13): Invalid predicate."},
    {"items.@sum > 1", ":1:5(5): Invalid predicate."},
    {"SUBQUERY(items, $i, $i.price > 5) > 2", ":1:8(8): Invalid predicate."},
    {"SUBQUERY(items, $i, ).@count > 2", ":1:8(8): Invalid predicate."},
    {"a == 1 SORT(b)", ":1:7(7): Invalid predicate."},
    {"a == 1 SORT(b ASC", ":1:7(7): Invalid predicate."},

    // Strings.
    {"name == 'abc", ":1:9(9): Invalid predicate."},
    {"name == \"abc", ":1:9(9): Invalid predicate."},
    {"ANY x == 'abc", ":1:10(10): Invalid predicate."},
    {"name == 'a\tb'", ":1:10(10): Invalid characters in string constant."},
    {"name == 'a\nb'", ":1:10(10): Invalid characters in string constant."},
    {"a == '\x80'", ":1:6(6): Invalid characters in string constant."},
    {"a == '\xC3('", ":1:6(6): Invalid characters in string constant."},
    {"a == 'x\xC0\x80'", ":1:7(7): Invalid characters in string constant."},
    {"a == '\xE0\x80\x80'", ":1:6(6): Invalid characters in string constant."},
    {"a == '\xF4\x90\x80\x80'", ":1:6(6): Invalid characters in string constant."},
    {"a == '\xF8\x88\x80\x80\x80'", ":1:6(6): Invalid characters in string constant."},
    {"a == '\xE2\x82", ":1:6(6): Invalid characters in string constant."},
    {"a == '\\x'", ":1:7(7): Invalid predicate."},
    {"a == 'abc\\", ":1:10(10): Invalid predicate."},
    {"a == '\\u12'", ":1:10(10): Invalid predicate."},
    {"a == '\\u12", ":1:10(10): Invalid predicate."},

    // Base64.
    {"a == B64\"SGV sbG8=\"", ":1:12(12): Invalid predicate."},
    {"a == B64\"SGVs", ":1:13(13): Invalid predicate."},
};

} // namespace ombix::test

#endif
