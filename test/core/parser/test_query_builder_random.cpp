// Random predicate strings over random Person/Dog rows: comparisons of every
// operator, with and without "[c]", literals and placeholders on either side,
// AND/OR/NOT and groups, through to-one links. The rows each finds are checked
// against a row-by-row evaluation, and its description must read back to the
// same rows.

#include "core/parser/parser.hpp"
#include "core/parser/query_builder.hpp"
#include "test/core/parser/comparison_oracle.hpp"
#include "test/core/parser/schema_fixture.hpp"
#include "test/core/parser/test_arguments.hpp"
#include "test/support/test_seed.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <optional>
#include <random>

namespace ombix::test {
namespace test_query_builder_random {

// One Kind for each alternative of Val, in the same order. random_value answers a Kind with the
// matching alternative, and the std::get calls in comparison() throw if the two disagree.
enum class Kind { String, Int, Bool, Float, Double, Time };
using Val = std::variant<std::string, long long, bool, float, double, Timestamp>;

// kind selects the operators and the random constants, column selects the member read by value_of.
// Both must describe the same column, or the constant and the row's value hold different types.
struct Field {
    const char* name;
    Kind kind;
    size_t column;
};
const Field person_fields[] = {{"name", Kind::String, p_name},   {"age", Kind::Int, p_age},
                               {"alive", Kind::Bool, p_alive},   {"height", Kind::Float, p_height},
                               {"weight", Kind::Double, p_weight}, {"born", Kind::Time, p_born}};
const Field dog_fields[] = {{"name", Kind::String, d_name}, {"age", Kind::Int, d_age}, {"weight", Kind::Double, d_weight}};

// To-one link steps from Person, and whether they end on a Dog.
struct Path {
    // Ends in a dot, or is empty for the person itself, so that a field name can be appended
    // directly.
    const char* text;
    // Followed in order. follow() looks up every step in persons, so a link to a dog can only come
    // last.
    std::vector<size_t> links;
    bool to_dog;
};
const Path paths[] = {{"", {}, false},
                      {"best_friend.", {p_best_friend}, false},
                      {"favourite.", {p_favourite}, true},
                      {"best_friend.best_friend.", {p_best_friend, p_best_friend}, false},
                      {"best_friend.favourite.", {p_best_friend, p_favourite}, true}};

// Few letters in both cases make equal strings, and strings equal only under "[c]", come up often.
// "o'k" sends an apostrophe through the escaping in literal().
const char* const strings[] = {"", "a", "A", "ab", "aB", "Ab", "abc", "bca", "B", "ba", "o'k"};
// Used in place of strings when the operator is LIKE, so that wildcards at either end, in the
// middle and alone are tried, as well as a pattern without any.
const char* const patterns[] = {"a*", "*b", "?b", "A?", "*", "?", "a*c", "*B*", "o'*", ""};

// One person and one dog row of the model.
struct PersonRow {
    std::string name;
    long long age;
    bool alive;
    float height;
    double weight;
    Timestamp born;
    // Row indices into persons and dogs respectively; an empty optional stands for a null link.
    std::optional<size_t> best_friend, favourite;
};
struct DogRow {
    std::string name;
    long long age;
    double weight;
};

// A node of a random predicate: its text and its truth for a person row.
struct Node {
    std::string text;
    // Closures made by comparison() and link_comparison() capture the Generator's `this`, so a
    // node may be evaluated only while its Generator is alive.
    std::function<bool(size_t)> holds;
};

// Initialised as an aggregate, so the order of the members is the order of the values given in the
// test. The rows are held by reference and read only when a node is evaluated.
struct Generator {
    std::mt19937_64& rng;
    const std::vector<PersonRow>& persons;
    const std::vector<DogRow>& dogs;
    const Table* person_table;
    const Table* dog_table;
    // The position of an argument is its placeholder number, so a text must be run with the args
    // of the generator that made it.
    std::vector<Arg> args;

    // n must not be zero. The standard fixes the sequence of mt19937_64, and a plain modulo keeps
    // the picks for a seed independent of the library's distributions.
    size_t pick(size_t n) { return size_t(rng() % n); }

    Val random_value(Kind kind)
    {
        switch (kind) {
            case Kind::String: return std::string(strings[pick(std::size(strings))]);
            case Kind::Int: return (long long)(pick(13)) - 6;
            case Kind::Bool: return pick(2) == 0;
            // pick(13) gives 0 to 12, so floats run from -3 to 3 in halves and the doubles below
            // from -1.5 to 1.5 in quarters. Binary floating point holds all of these exactly, so
            // equality is a fair operator to test.
            case Kind::Float: return float(int(pick(13)) - 6) / 2;
            case Kind::Double: return double(int(pick(13)) - 6) / 4;
            case Kind::Time: {
                const long long s = (long long)(pick(5)) - 2;
                // Nanoseconds take the sign of the seconds and stay 0 at second 0, because a mixed
                // pair such as T1:-2 is refused as an invalid timestamp. Seconds of -2 give T-2:0
                // or T-2:-500.
                return Timestamp(s, pick(2) ? 0 : s > 0 ? 500 : s < 0 ? -500 : 0);
            }
        }
        return {};
    }

    static std::string literal(const Val& v)
    {
        if (const auto* s = std::get_if<std::string>(&v)) {
            // An apostrophe would end the literal early, so it is written with a backslash before
            // it.
            std::string out = "'";
            for (char c : *s)
                out += c == '\'' ? std::string("\\'") : std::string(1, c);
            return out + "'";
        }
        if (const auto* b = std::get_if<bool>(&v))
            return *b ? "TRUE" : "FALSE";
        if (const auto* t = std::get_if<Timestamp>(&v))
            return "T" + std::to_string(t->get_seconds()) + ":" + std::to_string(t->get_nanoseconds());
        char buffer[32];
        if (const auto* i = std::get_if<long long>(&v))
            return std::to_string(*i);
        // "%g" keeps six significant digits, which is enough for the values of random_value: -1.25
        // prints as -1.25 and 2.0 as 2.
        if (const auto* f = std::get_if<float>(&v))
            std::snprintf(buffer, sizeof buffer, "%g", double(*f));
        else
            std::snprintf(buffer, sizeof buffer, "%g", std::get<double>(v));
        return buffer;
    }

    // The value as a literal or as a new placeholder.
    std::string constant(const Val& v)
    {
        if (pick(2))
            return literal(v);
        Arg arg = std::visit(
            [](const auto& x) -> Arg {
                using T = std::decay_t<decltype(x)>;
                // A float argument is handed over as a double, which holds every float exactly.
                if constexpr (std::is_same_v<T, float>)
                    return double(x);
                else
                    return x;
            },
            v);
        args.push_back(std::move(arg));
        // The number is taken after the push, so the first argument becomes $0.
        return "$" + std::to_string(args.size() - 1);
    }

    // The row at the end of `path` from person `r`, if every link is set.
    std::optional<size_t> follow(const Path& path, size_t r) const
    {
        std::optional<size_t> at = r;
        for (size_t link : path.links) {
            // A null link ends the walk and leaves the result empty, whatever steps remain.
            if (!at)
                break;
            const PersonRow& p = persons[*at];
            at = link == p_best_friend ? p.best_friend : p.favourite;
        }
        return at;
    }

    // `row` must be the row that follow() returned for the same path. to_dog is tested first
    // because a column index means something only within its own table.
    Val value_of(const Path& path, const Field& field, size_t row) const
    {
        if (path.to_dog) {
            const DogRow& d = dogs[row];
            return field.column == d_name ? Val(d.name) : field.column == d_age ? Val(d.age) : Val(d.weight);
        }
        const PersonRow& p = persons[row];
        switch (field.column) {
            case p_name: return p.name;
            case p_age: return p.age;
            case p_alive: return p.alive;
            case p_height: return p.height;
            case p_weight: return p.weight;
            default: return p.born;
        }
    }

    // One leaf in eight compares a link instead. Otherwise the text and the closure are both
    // derived from the same op and v, so they must be kept in step.
    Node comparison()
    {
        if (pick(8) == 0)
            return link_comparison();
        const Path& path = paths[pick(std::size(paths))];
        const Field& field = path.to_dog ? dog_fields[pick(std::size(dog_fields))]
                                         : person_fields[pick(std::size(person_fields))];
        Op op;
        bool insensitive = false;
        switch (field.kind) {
            case Kind::String:
                // Strings skip operators 2 to 5, the orderings, which string queries refuse. Bool
                // takes only the first two, and the other types take the first six.
                op = Op(std::array{0, 1, 6, 7, 8, 9}[pick(6)]);
                insensitive = pick(2);
                break;
            case Kind::Bool: op = Op(pick(2)); break;
            default: op = Op(pick(6));
        }
        Val v = random_value(field.kind);
        // The replacement has to come before constant(), so that the text and the closure see the
        // same pattern.
        if (op == Op::Like)
            v = std::string(patterns[pick(std::size(patterns))]);
        // Only a key path may stand left of a substring operator.
        const bool constant_left = op < Op::Begins && pick(2);
        const std::string key = std::string(path.text) + field.name;
        const std::string op_name = std::string(op_text[size_t(op)]) + (insensitive ? "[c]" : "");
        const std::string c = constant(v);
        Node n;
        // With the constant on the left the operator is turned round, so age < 3 is written 3 >
        // age. The closure can then evaluate `op` with the column on the left in both forms.
        n.text = constant_left ? c + " " + std::string(op_text[size_t(mirrored(op))]) + (insensitive ? "[c]" : "") +
                                     " " + key
                               : key + " " + op_name + " " + c;
        // path and field refer to the static tables above, so capturing them by reference outlives
        // this call; the locals are copied.
        n.holds = [this, &path, &field, op, insensitive, v](size_t r) {
            // Through a link to nothing the value is null: it differs from every constant.
            const std::optional<size_t> target = follow(path, r);
            if (!target)
                return op == Op::Ne;
            const Val have = value_of(path, field, *target);
            if (field.kind == Kind::String)
                return compare_strings(op, insensitive, std::get<std::string>(have), std::get<std::string>(v));
            return std::visit(
                [&](const auto& a) {
                    using T = std::decay_t<decltype(a)>;
                    // std::visit compiles this lambda for every alternative, strings included,
                    // although they have already returned above.
                    if constexpr (std::is_same_v<T, std::string>)
                        return false;
                    else
                        return ordered(op, a, std::get<T>(v));
                },
                have);
        };
        return n;
    }

    // A link compared with NULL or with an object given as placeholder.
    Node link_comparison()
    {
        const bool to_dog = pick(2);
        const char* name = to_dog ? "favourite" : "best_friend";
        const bool equal = pick(2);
        // Stays empty for NULL, which happens one time in three.
        std::optional<size_t> target;
        std::string value = "NULL";
        if (pick(3)) {
            target = pick(to_dog ? dogs.size() : persons.size());
            args.push_back(ObjectArg{to_dog ? dog_table : person_table, *target});
            value = "$" + std::to_string(args.size() - 1);
        }
        Node n;
        const std::string op = equal ? " == " : " != ";
        n.text = pick(2) ? name + op + value : value + op + name;
        // Two empty optionals compare equal, so NULL matches exactly the unset links. Comparing
        // the result with `equal` turns it round for !=.
        n.holds = [this, to_dog, equal, target](size_t r) {
            const PersonRow& p = persons[r];
            return ((to_dog ? p.favourite : p.best_friend) == target) == equal;
        };
        return n;
    }

    Node tree(int depth)
    {
        // Depth 0 forces a leaf, which ends the recursion. Above it, 0 to 4 give a leaf, 5 and 6 a
        // negation, 7 and 8 an AND, and 9 an OR.
        const size_t choice = depth == 0 ? 0 : pick(10);
        if (choice < 5) {
            if (pick(30) == 0) {
                const bool value = pick(2);
                return {value ? "TRUEPREDICATE" : "FALSEPREDICATE", [value](size_t) { return value; }};
            }
            return comparison();
        }
        if (choice < 7) {
            Node inner = tree(depth - 1);
            return {(pick(2) ? "NOT (" : "!(") + inner.text + ")",
                    [h = std::move(inner.holds)](size_t r) { return !h(r); }};
        }
        const bool any = choice < 9 ? false : true;
        Node a = tree(depth - 1), b = tree(depth - 1);
        const char* op = any ? (pick(2) ? " OR " : " || ") : (pick(2) ? " AND " : " && ");
        // The parentheses are written for every pair, so the text groups as the closure does,
        // whatever precedence the parser gives AND and OR.
        return {"(" + a.text + op + b.text + ")", [any, ha = std::move(a.holds), hb = std::move(b.holds)](size_t r) {
                    return any ? ha(r) || hb(r) : ha(r) && hb(r);
                }};
    }
};

struct RandomQueryTest : PersonDogFixture, ::testing::Test {
    std::vector<PersonRow> persons;
    std::vector<DogRow> dogs;

    // Call once per fixture, since rows are appended to the vectors but written to the tables from
    // row 0. The sizes must not be below those the tables already have, or the unsigned
    // differences wrap round.
    void fill(std::mt19937_64& rng, size_t num_p, size_t num_d)
    {
        person->insert_empty_row(person->size(), num_p - person->size());
        dog->insert_empty_row(dog->size(), num_d - dog->size());
        const auto pick = [&](size_t n) { return size_t(rng() % n); };
        for (size_t r = 0; r < num_d; ++r) {
            DogRow d{strings[pick(std::size(strings))], (long long)(pick(13)) - 6, double(int(pick(13)) - 6) / 4};
            dog->set_string(d_name, r, d.name);
            dog->set_int(d_age, r, d.age);
            dog->set_double(d_weight, r, d.weight);
            dogs.push_back(d);
        }
        for (size_t r = 0; r < num_p; ++r) {
            const long long s = (long long)(pick(5)) - 2;
            PersonRow p{strings[pick(std::size(strings))],
                        (long long)(pick(13)) - 6,
                        pick(2) == 0,
                        float(int(pick(13)) - 6) / 2,
                        double(int(pick(13)) - 6) / 4,
                        Timestamp(s, pick(2) ? 0 : s > 0 ? 500 : s < 0 ? -500 : 0),
                        {},
                        {}};
            // Three links in four are set. All rows were inserted beforehand, so a link may point
            // to a later person or to the same one.
            if (pick(4))
                p.best_friend = pick(num_p);
            if (pick(4))
                p.favourite = pick(num_d);
            person->set_string(p_name, r, p.name);
            person->set_int(p_age, r, p.age);
            person->set_bool(p_alive, r, p.alive);
            person->set_float(p_height, r, p.height);
            person->set_double(p_weight, r, p.weight);
            person->set_timestamp(p_born, r, p.born);
            set_link_or_null(*person, p_best_friend, r, p.best_friend);
            set_link_or_null(*person, p_favourite, r, p.favourite);
            persons.push_back(p);
        }
    }

    std::vector<size_t> build(const std::string& text, std::vector<Arg> args)
    {
        TestArguments arguments(std::move(args));
        Query q(*person);
        query_builder::apply_predicate(q, parser::parse(text).predicate, &arguments, mapping);
        return found_rows(q);
    }
};

TEST_F(RandomQueryTest, RowsAgreeWithRowByRowEvaluation)
{
    const uint64_t seed = test_seed();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937_64 rng(seed);
    fill(rng, 60, 15);

    for (int round = 0; round < 400; ++round) {
        // A new generator for each round starts its placeholders at $0 again.
        Generator g{rng, persons, dogs, person.get(), dog.get(), {}};
        // Depth 0 to 3, so a predicate has at most eight leaves.
        const Node node = g.tree(int(g.pick(4)));
        SCOPED_TRACE(node.text);
        std::vector<size_t> expected;
        for (size_t r = 0; r < persons.size(); ++r)
            if (node.holds(r))
                expected.push_back(r);
        // The arguments are copied here because the second query below needs them too. The
        // comparison includes the order, and `expected` is in ascending row order.
        ASSERT_EQ(build(node.text, g.args), expected);

        // The description needs no placeholders and finds the same rows.
        TestArguments arguments(g.args);
        Query q(*person);
        query_builder::apply_predicate(q, parser::parse(node.text).predicate, &arguments, mapping);
        std::string description;
        try {
            description = q.get_description();
        }
        catch (const SerialisationError&) {
            continue; // an object given as placeholder has no text
        }
        SCOPED_TRACE(description);
        // No arguments are passed, so the description has to carry every constant itself.
        ASSERT_EQ(build(description, {}), expected);
    }
}

} // namespace test_query_builder_random
} // namespace ombix::test
