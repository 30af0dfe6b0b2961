// Random lists of links over random Person/Dog rows, and predicates over
// them: ANY, ALL and NONE checked against exists / for all / exists none
// (an empty list makes ALL and NONE hold and ANY fail), and every collection
// operator and sub-query count on either side of a comparison, against
// literals, placeholders, properties and each other, checked against values
// computed from the model (nulls, empty lists and a row reached twice
// included). Pairs whose types do not meet must be refused with the exact
// text. Every query's description must read back to the same rows.

#include "core/parser/parser.hpp"
#include "core/parser/query_builder.hpp"
#include "test/core/parser/comparison_oracle.hpp"
#include "test/core/parser/schema_fixture.hpp"
#include "test/core/parser/test_arguments.hpp"
#include "test/support/test_seed.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <functional>
#include <optional>
#include <random>
#include <variant>

namespace ombix::test {
namespace test_query_builder_lists {

// These two indices hold only if fill() adds score and then length, right after walkers as the
// fixture's last column.
constexpr size_t d_score = d_walkers + 1;  // nullable Int
constexpr size_t d_length = d_walkers + 2; // nullable Float

// One row of the Dog table as plain values. An empty optional is a null or an unset link; owner
// and walkers hold row numbers in Model::persons.
struct DogRow {
    std::string name;
    long long age;
    double weight;
    std::optional<long long> score;
    std::optional<float> length;
    std::optional<size_t> owner;
    std::vector<size_t> walkers;
};
// One row of the Person table. favourite and dogs hold row numbers in Model::dogs, best_friend one
// in Model::persons; the same dog may be listed more than once.
struct PersonRow {
    std::string name;
    long long age;
    float height;
    double weight;
    std::string photo;
    std::optional<size_t> best_friend, favourite;
    std::vector<size_t> dogs;
};

// A copy of both tables outside the database, from which the expected results are computed. The
// generated conditions keep a pointer to it, so it must stay in place while they are in use.
struct Model {
    std::vector<PersonRow> persons;
    std::vector<DogRow> dogs;

    // Links into a person: dogs it owns, walker entries, best friends.
    size_t person_backlinks(size_t p) const
    {
        // Comparing an empty optional with a number is false, so unset links add nothing. A person
        // entered twice among the walkers of one dog counts twice.
        size_t n = 0;
        for (const DogRow& d : dogs)
            n += (d.owner == p) + size_t(std::count(d.walkers.begin(), d.walkers.end(), p));
        for (const PersonRow& q : persons)
            n += q.best_friend == p;
        return n;
    }
    // Links into a dog: list entries and favourites.
    size_t dog_backlinks(size_t d) const
    {
        // Counts entries, not persons: someone who lists the dog twice and also has it as
        // favourite adds 3.
        size_t n = 0;
        for (const PersonRow& p : persons)
            n += size_t(std::count(p.dogs.begin(), p.dogs.end(), d)) + (p.favourite == d);
        return n;
    }
    // The persons whose dog list holds `d`, once per entry.
    std::vector<size_t> owners(size_t d) const
    {
        // Follows the dog lists backwards, in person order. A person who lists the dog twice
        // appears twice, so counts and aggregates over backlinks take them twice.
        std::vector<size_t> out;
        for (size_t p = 0; p < persons.size(); ++p)
            for (size_t x : persons[p].dogs)
                if (x == d)
                    out.push_back(p);
        return out;
    }
};

using Num = std::optional<double>;
// A property through a to-one link that is not set: null where the link is
// followed from a single row, but no value at all where the path runs
// through a list first.
struct Missing {};
// An element's value: null, a number or a string.
using Elem = std::variant<std::monostate, double, std::string, Missing>;

// Null and Missing both become an empty number. The difference between them matters to ANY alone,
// which tests for Missing before it gets here.
Num number_of(const Elem& e)
{
    return std::holds_alternative<double>(e) ? Num(std::get<double>(e)) : Num();
}

// Two nulls satisfy ==, <= and >=; a null and a number only !=.
bool compare(Op op, Num a, Num b)
{
    // Example: for a null score, score < 3 and score == 3 are false, score != 3 is true, and score
    // <= NULL would be true.
    if (!a || !b) {
        if (!a && !b)
            return op == Op::Eq || op == Op::Le || op == Op::Ge;
        return op == Op::Ne;
    }
    return ordered(op, *a, *b);
}

// Several names differ only in case, so that a comparison with [c] and one without it give
// different rows; the empty name covers zero length.
const std::array<const char*, 8> names = {"", "a", "A", "ab", "aB", "ba", "abc", "B"};

// A numeric operand of a comparison and how type deduction sees it.
struct Operand {
    // The class decides how strict deduce() is: a property or aggregate sets the compared type, a
    // count goes with any type, and a size needs Int.
    enum Class { Property, Aggregate, Count, Size } cls;
    DataType type; // of a property, or of the aggregated column
    std::string text;
    // The operand's value for a row of the base table; empty when it is null, as for an aggregate
    // such as @min over no values.
    std::function<Num(size_t)> value;
};

// A key path whose last step is a list, from the base table, and the rows it
// reaches from a row (a row reached twice listed twice).
struct ListPath {
    std::string text;
    bool of_dogs; // the list's objects are dogs (else persons)
    // Entries keep their repeats, because aggregates and counts work per entry and not per
    // distinct row.
    std::function<std::vector<size_t>(size_t)> rows;
};

// A property of the list's objects written after the list.
struct Rest {
    std::string text;
    DataType type;
    // Takes a row of the list's own table, not of the base table.
    std::function<Elem(size_t)> value;
};

// One comparison or group: its text and its truth for a row.
struct Node {
    std::string text;
    // Left empty by numeric_comparison() when the comparison must be refused. A group built around
    // it may wrap the empty function, so it must not be called once a refusal is recorded.
    std::function<bool(size_t)> holds;
};

// Builds a random predicate as text together with a function that tells its truth from the model.
// tree() joins the leaves made by quantified() and numeric_comparison(), and each leaf pairs the
// written form with the same meaning in plain code. One generator serves one query, since the
// placeholder numbers in the text are positions in args.
struct Generator {
    // Shared by reference with the caller, so successive generators continue one random sequence
    // and a single seed repeats the whole run.
    std::mt19937_64& rng;
    const Model& m;
    bool dog_base;
    // Filled by number() while the text is written: $k refers to args[k], so the arguments are
    // complete only after tree() has returned.
    std::vector<Arg> args;

    // n must not be zero, as the remainder would be undefined.
    size_t pick(size_t n) { return size_t(rng() % n); }
    template <class C>
    const auto& any_of(const C& c)
    {
        // Returns a reference into the container. Callers that pass a temporary copy the element
        // within the same expression.
        return c[pick(c.size())];
    }

    std::vector<ListPath> lists() const
    {
        // The functions capture the model's address and not this, so they do not depend on the
        // generator staying alive.
        const Model* model = &m;
        if (!dog_base) {
            return {{"dogs", true, [model](size_t r) { return model->persons[r].dogs; }},
                    {"best_friend.dogs", true, [model](size_t r) {
                         const auto& bf = model->persons[r].best_friend;
                         // An unset link leads to an empty list, not to null: ALL and NONE hold
                         // there, ANY fails and the count is 0.
                         return bf ? model->persons[*bf].dogs : std::vector<size_t>{};
                     }}};
        }
        // @links.Person.dogs and owners are two spellings of the same backlinks, so both use the
        // same model function; the second works through the mapping's alias.
        return {{"walkers", false, [model](size_t r) { return model->dogs[r].walkers; }},
                {"@links.Person.dogs", false, [model](size_t r) { return model->owners(r); }},
                {"owners", false, [model](size_t r) { return model->owners(r); }},
                {"owner.dogs", true, [model](size_t r) {
                     const auto& owner = model->dogs[r].owner;
                     return owner ? model->persons[*owner].dogs : std::vector<size_t>{};
                 }}};
    }

    std::vector<Rest> rests(bool of_dogs) const
    {
        const Model* model = &m;
        if (of_dogs) {
            return {{"age", type_Int, [model](size_t d) { return Elem(double(model->dogs[d].age)); }},
                    {"weight", type_Double, [model](size_t d) { return Elem(model->dogs[d].weight); }},
                    {"score", type_Int,
                     [model](size_t d) {
                         // Elem() holds a null. A null score is a value the dog has, which ANY can
                         // match with == NULL, unlike the Missing used for owner.age below.
                         const auto& s = model->dogs[d].score;
                         return s ? Elem(double(*s)) : Elem();
                     }},
                    {"length", type_Float,
                     [model](size_t d) {
                         const auto& l = model->dogs[d].length;
                         return l ? Elem(double(*l)) : Elem();
                     }},
                    {"name", type_String, [model](size_t d) { return Elem(model->dogs[d].name); }},
                    {"owner.age", type_Int, [model](size_t d) {
                         const auto& o = model->dogs[d].owner;
                         // Null owners are told apart here because the age belongs to a person who
                         // is not there.
                         return o ? Elem(double(model->persons[*o].age)) : Elem(Missing());
                     }}};
        }
        return {{"age", type_Int, [model](size_t p) { return Elem(double(model->persons[p].age)); }},
                {"height", type_Float, [model](size_t p) { return Elem(double(model->persons[p].height)); }},
                {"weight", type_Double, [model](size_t p) { return Elem(model->persons[p].weight); }},
                {"name", type_String, [model](size_t p) { return Elem(model->persons[p].name); }},
                {"best_friend.age", type_Int, [model](size_t p) {
                     const auto& bf = model->persons[p].best_friend;
                     return bf ? Elem(double(model->persons[*bf].age)) : Elem(Missing());
                 }}};
    }

    // A constant of the compared type, as a literal or a new placeholder.
    std::pair<std::string, double> number(DataType type)
    {
        // k runs from -4 to 20, giving Int constants from -2 to 10, Float from -2 to 10 in halves
        // and Double from -1 to 5 in quarters. They overlap the ranges used in fill(), so equality
        // is often met, and halves and quarters are exact in binary, so no rounding blurs the
        // result.
        const int k = int(pick(25)) - 4;
        const double v = type == type_Int ? double(k / 2) : type == type_Float ? k / 2.0 : k / 4.0;
        // One constant in three becomes a placeholder. Its number is the index of the argument
        // just added.
        if (pick(3) == 0) {
            args.push_back(type == type_Int ? Arg((long long)v) : Arg(v));
            return {"$" + std::to_string(args.size() - 1), v};
        }
        char buffer[32];
        // Integers are printed without a point; six significant digits are enough for %g to give
        // values such as -0.75 in full.
        std::snprintf(buffer, sizeof buffer, type == type_Int ? "%.0f" : "%g", v);
        return {buffer, v};
    }

    // ANY, ALL or NONE over a list of the base table.
    Node quantified()
    {
        const std::vector<ListPath> all_lists = lists();
        // The list and the property are copied out of these local vectors, because the node's
        // function still needs them after this method has returned.
        const ListPath list = any_of(all_lists);
        const std::vector<Rest> all_rests = rests(list.of_dogs);
        const Rest rest = any_of(all_rests);
        const int quantifier = int(pick(3)); // ANY, ALL, NONE
        Op op;
        bool insensitive = false;
        std::string constant;
        std::function<bool(const Elem&)> element;
        if (rest.type == type_String) {
            // Skips 2 to 5, since string queries refuse an ordering operator such as '<'; the
            // numeric branch below draws from 0 to 5.
            op = Op(std::array{0, 1, 6, 7, 8, 9}[pick(6)]);
            insensitive = pick(2);
            // LIKE gets a pattern with wildcards, the other operators one of the stored names.
            const std::string s = op == Op::Like ? std::string(any_of(std::array{"a*", "?b", "*"})) : any_of(names);
            constant = "'" + s + "'";
            element = [op, insensitive, s](const Elem& e) {
                return compare_strings(op, insensitive, std::get<std::string>(e), s);
            };
        }
        else if (pick(6) == 0) {
            // Only equal and not equal may be used against null, hence the draw from the first two
            // operators.
            op = Op(pick(2));
            constant = pick(2) ? "NULL" : "nil";
            element = [op](const Elem& e) { return compare(op, number_of(e), Num()); };
        }
        else {
            op = Op(pick(6));
            const auto [text, v] = number(rest.type);
            constant = text;
            // C++17 does not let a lambda capture a structured binding by name, so the value is
            // copied into a capture of its own.
            element = [op, v = v](const Elem& e) {
                return compare(op, number_of(e), v);
            };
        }
        Node n;
        n.text = std::string(std::array{"ANY ", "ALL ", "NONE "}[quantifier]) + list.text + "." + rest.text + " " + op_text[size_t(op)] + (insensitive ? "[c] " : " ") + constant;
        // SOME means the same as ANY. Just the three letters are replaced, so the blank after them
        // stays.
        if (quantifier == 0 && pick(2))
            n.text.replace(0, 3, "SOME");
        n.holds = [list, rest, element, quantifier](size_t r) {
            // Evaluated per list entry. The standard algorithms give the results wanted for an
            // empty list: any_of is false, all_of and none_of are true.
            const std::vector<size_t> rows = list.rows(r);
            const auto matches = [&](size_t x) { return element(rest.value(x)); };
            if (quantifier == 0) {
                // An unset link along the way gives ANY no value to match: a dog without an owner
                // does not satisfy ANY dogs.owner.age == NULL, whereas a dog with a null score
                // satisfies ANY dogs.score == NULL.
                return std::any_of(rows.begin(), rows.end(), [&](size_t x) {
                    return !std::holds_alternative<Missing>(rest.value(x)) && matches(x);
                });
            }
            // Here an unset link counts as null, so ALL dogs.owner.age != 3 holds for a dog
            // without an owner.
            if (quantifier == 1)
                return std::all_of(rows.begin(), rows.end(), matches);
            // Also treats an unset link as null: one dog without an owner makes NONE
            // dogs.owner.age == NULL fail.
            return std::none_of(rows.begin(), rows.end(), matches);
        };
        return n;
    }

    // Applies an aggregate to the values of a list, one per entry. Nulls are dropped first, so
    // they neither add to a sum nor count in an average: the @avg of 1, null and 2 is 1.5.
    static Num fold(const std::string& fn, DataType type, const std::vector<Num>& values)
    {
        std::vector<double> present;
        for (const Num& v : values)
            if (v)
                present.push_back(*v);
        if (fn == "@sum") {
            if (type == type_Float) {
                // Adds in single precision and widens only the result, so a sum over a Float
                // column is a Float sum.
                float sum = 0;
                for (double v : present)
                    sum += float(v);
                return double(sum);
            }
            double sum = 0;
            for (double v : present)
                sum += v;
            return sum;
        }
        // With nothing left, @sum has already returned 0; @min, @max and @avg are null, and
        // compare() then applies its null rules.
        if (present.empty())
            return {};
        if (fn == "@min")
            return *std::min_element(present.begin(), present.end());
        if (fn == "@max")
            return *std::max_element(present.begin(), present.end());
        // What remains is @avg. It divides by the number of non-null values, which is not zero
        // here.
        double sum = 0;
        for (double v : present)
            sum += v;
        return sum / double(present.size());
    }

    // A numeric operand of the base table.
    Operand operand()
    {
        // Draws one of six kinds of operand with equal chance. Each result carries the text, the
        // class and type that deduce() needs, and a function computing the value for a row.
        const Model* model = &m;
        const std::vector<ListPath> all_lists = lists();
        switch (pick(6)) {
            case 0: { // a property of the row
                if (dog_base) {
                    if (pick(2))
                        return {Operand::Property, type_Int, "age", [model](size_t r) { return Num(double(model->dogs[r].age)); }};
                    return {Operand::Property, type_Double, "weight", [model](size_t r) { return Num(model->dogs[r].weight); }};
                }
                switch (pick(3)) {
                    case 0: return {Operand::Property, type_Int, "age", [model](size_t r) { return Num(double(model->persons[r].age)); }};
                    case 1: return {Operand::Property, type_Float, "height", [model](size_t r) { return Num(double(model->persons[r].height)); }};
                    default: return {Operand::Property, type_Double, "weight", [model](size_t r) { return Num(model->persons[r].weight); }};
                }
            }
            case 1: { // an aggregate
                const ListPath list = any_of(all_lists);
                std::vector<Rest> columns = rests(list.of_dogs);
                // Strings cannot be aggregated, and the aggregated property must belong to the
                // list's objects themselves, so paths with a dot go too. Numeric columns remain
                // for both tables, so the draw below has something to pick from.
                columns.erase(std::remove_if(columns.begin(), columns.end(),
                                             [](const Rest& c) {
                                                 return c.type == type_String || c.text.find('.') != std::string::npos;
                                             }),
                              columns.end());
                const Rest column = any_of(columns);
                const std::string fn = any_of(std::array{"@min", "@max", "@sum", "@avg"});
                // The type is that of the column even for @avg: an average of ages counts as Int
                // in deduce() and is compared with whole constants.
                return {Operand::Aggregate, column.type, list.text + "." + fn + "." + column.text,
                        [list, column, fn](size_t r) {
                            std::vector<Num> values;
                            // A row listed twice contributes twice to the aggregate.
                            for (size_t x : list.rows(r)) {
                                const Elem e = column.value(x);
                                values.push_back(number_of(e));
                            }
                            return fold(fn, column.type, values);
                        }};
            }
            case 2: { // a count of a list, or of a to-one link
                // On a to-one link, @count and @size give 1 when it is set and 0 when it is not.
                if (pick(4) == 0) {
                    if (dog_base)
                        return {Operand::Count, type_Int, "owner.@count", [model](size_t r) { return Num(double(bool(model->dogs[r].owner))); }};
                    return {Operand::Count, type_Int, "favourite.@size", [model](size_t r) { return Num(double(bool(model->persons[r].favourite))); }};
                }
                const ListPath list = any_of(all_lists);
                // On a list both spellings mean the number of entries, repeats included.
                return {Operand::Count, type_Int, list.text + (pick(2) ? ".@count" : ".@size"),
                        [list](size_t r) { return Num(double(list.rows(r).size())); }};
            }
            case 3: { // backlinks of the row or of the rows a path reaches
                if (dog_base) {
                    if (pick(2))
                        return {Operand::Count, type_Int, "@links.@count", [model](size_t r) { return Num(double(model->dog_backlinks(r))); }};
                    return {Operand::Count, type_Int, "owner.@links.@count", [model](size_t r) {
                                // No owner gives 0 backlinks, not null, so owner.@links.@count ==
                                // 0 holds for such a dog.
                                const auto& o = model->dogs[r].owner;
                                return Num(o ? double(model->person_backlinks(*o)) : 0.0);
                            }};
                }
                switch (pick(3)) {
                    case 0: return {Operand::Count, type_Int, "@links.@count", [model](size_t r) { return Num(double(model->person_backlinks(r))); }};
                    // Adds the backlinks of each entry: a dog with 3 backlinks that is listed
                    // twice gives 6.
                    case 1: return {Operand::Count, type_Int, "dogs.@links.@count", [model](size_t r) {
                                double n = 0;
                                for (size_t d : model->persons[r].dogs)
                                    n += double(model->dog_backlinks(d));
                                return Num(n);
                            }};
                    default: return {Operand::Count, type_Int, "favourite.@links.@count", [model](size_t r) {
                                const auto& f = model->persons[r].favourite;
                                return Num(f ? double(model->dog_backlinks(*f)) : 0.0);
                            }};
                }
            }
            case 4: { // a size
                // Sizes count bytes. A dog has only its name to measure, a person the name or the
                // photo.
                if (dog_base || pick(2))
                    return {Operand::Size, type_Int, "name.@size", [model, dog = dog_base](size_t r) {
                                return Num(double(dog ? model->dogs[r].name.size() : model->persons[r].name.size()));
                            }};
                return {Operand::Size, type_Int, "photo.@size", [model](size_t r) { return Num(double(model->persons[r].photo.size())); }};
            }
            default: { // a sub-query count
                const ListPath list = any_of(all_lists);
                std::vector<Rest> columns = rests(list.of_dogs);
                // One sub-query in four holds another one inside.
                if (pick(4) == 0) {
                    // A nested sub-query over the objects' own list, its path
                    // starting with the outer variable.
                    const char* inner = list.of_dogs ? "walkers" : "dogs";
                    // The constant may be a placeholder, so the text uses v as written while the
                    // model uses its value, which is whole for an Int.
                    const auto [v, value] = number(type_Int);
                    const long long k = (long long)value;
                    return {Operand::Count, type_Int,
                            "SUBQUERY(" + list.text + ", $x, SUBQUERY($x." + inner + ", $y, $y.age > " + v +
                                ").@count > 0).@count",
                            [model, list, k](size_t r) {
                                double n = 0;
                                for (size_t x : list.rows(r)) {
                                    const std::vector<size_t> inner_rows =
                                        list.of_dogs ? model->dogs[x].walkers : model->persons[x].dogs;
                                    // An outer entry counts once if at least one inner entry
                                    // matches, however many do: this is the meaning of @count > 0
                                    // on the inner sub-query.
                                    n += std::any_of(inner_rows.begin(), inner_rows.end(), [&](size_t y) {
                                        return (list.of_dogs ? model->persons[y].age : model->dogs[y].age) > k;
                                    });
                                }
                                return Num(n);
                            }};
                }
                // Unlike an aggregate, the condition inside may use strings and may follow a link
                // from the object, as in $x.owner.age.
                Node inner = element_predicate(columns, "$x.");
                return {Operand::Count, type_Int, "SUBQUERY(" + list.text + ", $x, " + inner.text + ").@count",
                        [list, inner](size_t r) {
                            double n = 0;
                            // The condition is tested per entry, so an object that is listed twice
                            // and matches adds 2.
                            for (size_t x : list.rows(r))
                                n += inner.holds(x);
                            return Num(n);
                        }};
            }
        }
    }

    // A comparison of one property of a list's object, prefixed by `prefix`.
    Node element_predicate(const std::vector<Rest>& columns, const std::string& prefix)
    {
        const Rest column = any_of(columns);
        if (column.type == type_String) {
            const std::string s = any_of(names);
            // Strings are tested for equality without regard to case only; quantified() covers the
            // other string operators.
            return {prefix + column.text + " ==[c] '" + s + "'", [column, s](size_t x) {
                        return compare_strings(Op::Eq, true, std::get<std::string>(column.value(x)), s);
                    }};
        }
        const Op op = Op(pick(6));
        const auto [text, v] = number(column.type);
        return {prefix + column.text + " " + op_text[size_t(op)] + " " + text, [column, op, v = v](size_t x) {
                    // Inside a sub-query the path starts at a single object, so an unset link is a
                    // null: $x.owner.age != 3 holds for a dog without an owner.
                    const Elem e = column.value(x);
                    return compare(op, number_of(e), v);
                }};
    }

    // The compared type of two operands, or the refusal of type deduction.
    static std::variant<DataType, std::string> deduce(const Operand* left, const Operand& right)
    {
        // Tests the other operand against the type set by the deciding one. A missing operand
        // stands for a constant, which number() later creates in that type.
        const auto check = [](const Operand* other, DataType type) -> std::variant<DataType, std::string> {
            if (!other)
                return type;
            const auto mismatch = [&](DataType found) {
                // The deciding type is named first, whichever side it is on: height against
                // name.@size reads 'Float' and 'Int'.
                return std::string("Comparison between properties of different types is not supported ('") +
                       parser::data_type_name(type) + "' and '" + parser::data_type_name(found) + "').";
            };
            switch (other->cls) {
                case Operand::Property:
                case Operand::Aggregate:
                    if (other->type != type)
                        return mismatch(other->type);
                    return type;
                case Operand::Size:
                    if (type != type_Int)
                        return mismatch(type_Int);
                    return type;
                case Operand::Count:
                    return type;
            }
            return type;
        };
        for (Operand::Class decides : {Operand::Property, Operand::Aggregate}) {
            if (left && left->cls == decides)
                return check(&right, left->type);
            if (right.cls == decides)
                return check(left, right.type);
        }
        // Reached when only counts and sizes take part; they are whole numbers.
        return type_Int;
    }

    // An operand against a constant (either side), a property or a second operand.
    Node numeric_comparison(std::optional<std::string>& refusal)
    {
        const Operand left = operand();
        const Op op = Op(pick(6));
        std::optional<Operand> right;
        // Two comparisons in three have a second operand, the rest a constant.
        if (pick(3))
            right = operand();
        // A lone operand goes in as the right side with no left one, so its class alone gives the
        // type.
        const auto type = right ? deduce(&left, *right) : deduce(nullptr, left);
        Node n;
        if (const std::string* error = std::get_if<std::string>(&type)) {
            // The first refusal in the text is the one thrown.
            if (!refusal)
                refusal = *error;
            // deduce() refuses only a pair of operands, so right is set here. The text is still
            // needed, because the whole query must parse before it is refused.
            n.text = left.text + " " + op_text[size_t(op)] + " " + right->text;
            return n;
        }
        if (right) {
            n.text = left.text + " " + op_text[size_t(op)] + " " + right->text;
            n.holds = [left, right = *right, op](size_t r) { return compare(op, left.value(r), right.value(r)); };
            return n;
        }
        // The constant is drawn in the deduced type, so this form is not refused.
        const auto [text, v] = number(std::get<DataType>(type));
        if (pick(2)) {
            // With the constant written first, the operator is turned round: age > 3 becomes 3 <
            // age. The function below keeps the original operator and order, as the meaning is
            // unchanged.
            n.text = text + " " + op_text[size_t(mirrored(op))] + " " + left.text;
        }
        else {
            n.text = left.text + " " + op_text[size_t(op)] + " " + text;
        }
        n.holds = [left, op, v = v](size_t r) { return compare(op, left.value(r), v); };
        return n;
    }

    // At depth 0 only the two kinds of leaf can be drawn. Above that, 2 is a negation, 3 an AND
    // and 4 an OR; each goes one level down, so the recursion ends.
    Node tree(int depth, std::optional<std::string>& refusal)
    {
        const size_t choice = depth == 0 ? pick(2) : pick(5);
        if (choice == 0)
            return quantified();
        if (choice == 1)
            return numeric_comparison(refusal);
        if (choice == 2) {
            Node inner = tree(depth - 1, refusal);
            return {"NOT (" + inner.text + ")", [h = inner.holds](size_t r) { return !h(r); }};
        }
        // Two separate statements fix the order: the left side is made first, so the recorded
        // refusal is the first one in the text. As arguments of a single call they could be
        // evaluated in either order.
        Node a = tree(depth - 1, refusal);
        Node b = tree(depth - 1, refusal);
        const bool any = choice == 4;
        // The parentheses keep the tree's own grouping, which the precedence of AND over OR could
        // otherwise change.
        return {"(" + a.text + (any ? " OR " : " AND ") + b.text + ")",
                [any, ha = a.holds, hb = b.holds](size_t r) { return any ? ha(r) || hb(r) : ha(r) && hb(r); }};
    }
};

// Replaces the list's content. Each target is inserted at the end, so order and repeats match the
// model's vector.
void set_list(Table& table, size_t col, size_t row, const std::vector<size_t>& targets)
{
    LinkViewRef list = table.get_linklist(col, row);
    list->clear();
    for (size_t target : targets)
        list->insert(list->size(), target);
}

// Keeps the model beside the fixture's tables. fill() must run before a generator uses the model,
// which is empty until then.
struct ListQueryTest : PersonDogFixture, ::testing::Test {
    Model m;

    // Writes the same random values to the model and the tables. num_p and num_d must not be
    // smaller than the fixture's row counts: the differences below are unsigned and would wrap.
    void fill(std::mt19937_64& rng, size_t num_p, size_t num_d)
    {
        // Weak links: replacing the fixture's links must not remove rows.
        for (size_t col : {p_dogs, p_favourite, p_best_friend})
            person->set_link_type(col, link_Weak);
        for (size_t col : {d_owner, d_walkers})
            dog->set_link_type(col, link_Weak);
        // Added in the order that d_score and d_length assume; the last argument makes both
        // columns nullable.
        dog->add_column(type_Int, "score", true);
        dog->add_column(type_Float, "length", true);
        // All rows of both tables exist before a link is set, because a dog may point to a person
        // further down and the other way round.
        person->insert_empty_row(person->size(), num_p - person->size());
        dog->insert_empty_row(dog->size(), num_d - dog->size());
        const auto pick = [&](size_t n) { return size_t(rng() % n); };
        m.persons.resize(num_p);
        m.dogs.resize(num_d);
        for (size_t r = 0; r < num_d; ++r) {
            DogRow& d = m.dogs[r];
            d.name = names[pick(names.size())];
            // Ages from -2 to 8, a small range so that equal values and constants are frequent.
            d.age = (long long)(pick(11)) - 2;
            // Quarters from -1 to 5: exact in a double, and so are their sums, so the order of
            // adding cannot change an expected @sum.
            d.weight = (int(pick(25)) - 4) / 4.0;
            if (pick(3))
                d.score = (long long)(pick(11)) - 2;
            if (pick(3))
                d.length = float((int(pick(25)) - 4) / 2.0);
            // One dog in four has no owner, which exercises the unset-link rules.
            if (pick(4))
                d.owner = pick(num_p);
            for (size_t n = pick(4); n > 0; --n)
                d.walkers.push_back(pick(num_p));
            dog->set_string(d_name, r, d.name);
            dog->set_int(d_age, r, d.age);
            dog->set_double(d_weight, r, d.weight);
            // The null is written explicitly so that the column agrees with the empty optional in
            // the model.
            if (d.score)
                dog->set_int(d_score, r, *d.score);
            else
                dog->set_null(d_score, r);
            if (d.length)
                dog->set_float(d_length, r, *d.length);
            else
                dog->set_null(d_length, r);
            set_link_or_null(*dog, d_owner, r, d.owner);
            set_list(*dog, d_walkers, r, d.walkers);
        }
        for (size_t r = 0; r < num_p; ++r) {
            PersonRow& p = m.persons[r];
            p.name = names[pick(names.size())];
            p.age = (long long)(pick(11)) - 2;
            p.height = float((int(pick(25)) - 4) / 2.0);
            p.weight = (int(pick(25)) - 4) / 4.0;
            p.photo = std::string(pick(4), 'x');
            if (pick(4))
                p.best_friend = pick(num_p);
            if (pick(4))
                p.favourite = pick(num_d);
            // Empty lists are common; a dog may be listed twice.
            for (size_t n = pick(3) ? pick(5) : 0; n > 0; --n)
                p.dogs.push_back(pick(num_d));
            person->set_string(p_name, r, p.name);
            person->set_int(p_age, r, p.age);
            person->set_float(p_height, r, p.height);
            person->set_double(p_weight, r, p.weight);
            person->set_binary(p_photo, r, BinaryData(p.photo.data(), p.photo.size()));
            set_link_or_null(*person, p_best_friend, r, p.best_friend);
            set_link_or_null(*person, p_favourite, r, p.favourite);
            // The table gets the targets in the model's order, including a dog drawn twice.
            set_list(*person, p_dogs, r, p.dogs);
        }
    }
};

TEST_F(ListQueryTest, PredicatesOverListsAgreeWithTheModel)
{
    // Put in the trace so that a failing run can be repeated with the same tables and predicates.
    const uint64_t seed = test_seed();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937_64 rng(seed);
    fill(rng, 25, 30);
    // Descriptions name tables as they are (with the "class_" prefix) and no aliases.
    const parser::KeyPathMapping plain;

    for (int round = 0; round < 600; ++round) {
        // Every third round queries Dog, the others Person.
        const bool dog_base = round % 3 == 2;
        // A new generator per round starts with no arguments, so placeholders count from $0 again.
        Generator g{rng, m, dog_base, {}};
        std::optional<std::string> refusal;
        // Depth 0 to 2, so a predicate has between one and four comparisons or quantified
        // conditions.
        const Node node = g.tree(int(g.pick(3)), refusal);
        SCOPED_TRACE(node.text);
        Table& base = dog_base ? *dog : *person;
        // Created only after tree() has run, when the generator's arguments are complete.
        TestArguments arguments(g.args);
        Query q(base);
        const parser::Predicate predicate = parser::parse(node.text).predicate;
        if (refusal) {
            // This mapping knows the owners alias that the generated texts use; the plain one
            // would not.
            expect_error<std::runtime_error>([&] { query_builder::apply_predicate(q, predicate, &arguments, mapping); },
                                             *refusal);
            // Must leave here: the node may contain an empty function, and calling it below would
            // throw.
            continue;
        }
        query_builder::apply_predicate(q, predicate, &arguments, mapping);
        std::vector<size_t> expected;
        for (size_t r = 0; r < base.size(); ++r)
            if (node.holds(r))
                expected.push_back(r);
        ASSERT_EQ(found_rows(q), expected);
        // Building the query must leave no link chain pending on either table, as later rounds
        // build on the same ones.
        EXPECT_TRUE(person->pending_link_chain().empty());
        EXPECT_TRUE(dog->pending_link_chain().empty());

        const std::string description = q.get_description();
        SCOPED_TRACE(description);
        Query again(base);
        // Read back with no arguments and no aliases, so the description must spell out the
        // constants and the backlink paths.
        query_builder::apply_predicate(again, parser::parse(description).predicate, nullptr, plain);
        ASSERT_EQ(found_rows(again), expected);
    }
}

} // namespace test_query_builder_lists
} // namespace ombix::test
