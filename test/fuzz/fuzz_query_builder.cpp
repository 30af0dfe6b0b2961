// libFuzzer target: query text parsed and built into queries and orderings
// over two small linked tables with a column of every type (nullable and
// not), links and link lists, then run. Any
// input must either be refused with an exception a caller can catch, or give
// a query whose rows can be counted and listed, whose description reads back
// to a query with the same rows, and an ordering that can be applied; never a
// crash, a leak or a hang. scripts/fuzz_query_builder.sh builds and runs it.

#include "core/group/group.hpp"
#include "core/parser/keypath_mapping.hpp"
#include "core/parser/parser.hpp"
#include "core/parser/query_builder.hpp"
#include "core/query/query.hpp"
#include "core/query/query_description.hpp"
#include "core/query/table_view.hpp"
#include "core/query/views.hpp"
#include "core/table/link_view.hpp"
#include "core/table/table.hpp"
#include "test/core/parser/test_arguments.hpp"
#include "test/support/group_test_util.hpp"
#include "test/support/person_dog_schema.hpp"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <string>
#include <tuple>

using namespace ombix;
using test::Arg;
using test::ObjectArg;

namespace {

void check(bool condition)
{
    if (!condition)
        __builtin_trap();
}

struct Schema {
    test::TempGroup group;
    TableRef person;
    TableRef dog;
    parser::KeyPathMapping mapping;

    Schema()
    {
        std::tie(person, dog) = test::add_person_dog_tables(*group, true);

        const char* const names[] = {"Anna", "bob", "", "it's", "\xc3\xa9t\xc3\xa9"};
        person->insert_empty_row(0, 5);
        dog->insert_empty_row(0, 4);
        for (size_t r = 0; r < 5; ++r) {
            person->set_string(0, r, names[r]);
            person->set_int(1, r, int64_t(r * 17 % 40) - 5);
            person->set_bool(2, r, r % 2 == 0);
            person->set_float(3, r, float(r) / 3);
            person->set_double(4, r, 1e6 * double(r) - 2.5);
            person->set_timestamp(5, r, Timestamp(int64_t(r) * 86400 - 86400, int32_t(r)));
            person->set_binary(6, r, BinaryData(names[r], std::strlen(names[r])));
            person->set_string(10, r, r % 2 ? "odd" : "even");
            if (r % 3 != 0) {
                person->set_int(11, r, int64_t(r));
                person->set_string(12, r, names[4 - r]);
                person->set_timestamp(13, r, Timestamp(int64_t(r), 0));
                person->set_double(14, r, double(r) / 4);
            }
            if (r % 3 != 1) {
                person->set_bool(18, r, r % 2 == 1);
                person->set_float(19, r, float(r) * 1.5f - 2);
                person->set_binary(20, r, BinaryData(names[r], std::strlen(names[r]) / 2));
            }
            if (r + 1 < 5)
                person->set_link(17, r, r + 1);
            if (r < 4) {
                person->set_link(16, r, r);
                LinkViewRef dogs = person->get_linklist(15, r);
                dogs->insert(0, r);
                dogs->insert(1, (r + 1) % 4);
            }
        }
        for (size_t r = 0; r < 4; ++r) {
            dog->set_string(0, r, names[r + 1]);
            dog->set_int(1, r, int64_t(r));
            dog->set_double(2, r, double(r) * 1.5);
            if (r != 2)
                dog->set_binary(3, r, BinaryData("ab", r % 3));
            dog->set_link(4, r, r % 3);
            LinkViewRef walkers = dog->get_linklist(5, r);
            walkers->insert(0, r);
            walkers->insert(1, 4 - r);
        }
        person->optimize(true);

        mapping.set_backlink_class_prefix("class_");
        mapping.add_mapping(dog, "owners", "@links.Person.dogs");
        mapping.add_mapping(person, "pal", "best_friend");
    }
};

Schema& schema()
{
    static Schema* s = new Schema; // lives for the whole run
    return *s;
}

const std::vector<Arg>& arguments()
{
    static const std::vector<Arg> args = {
        20LL, std::string("bob"), 1.5, Timestamp(86400, 0), ObjectArg{schema().person.get(), 1},
        ObjectArg{schema().dog.get(), 2}, std::monostate(), true, ObjectArg{schema().person.get(), 9},
    };
    return args;
}

size_t count_rows(Query& q)
{
    const size_t n = q.count();
    size_t found = 0;
    for (size_t r = q.find(0); r != Table::npos; r = q.find(r + 1))
        ++found;
    check(found == n);
    return n;
}

// Without arguments (`with_arguments` false) every placeholder is refused.
void run_predicate(Table& table, const parser::Predicate& predicate, bool with_arguments)
{
    test::TestArguments args(arguments());
    Query query(table);
    try {
        query_builder::apply_predicate(query, predicate, with_arguments ? &args : nullptr, schema().mapping);
    }
    catch (const std::exception&) {
        // A refused query must be left as it was: still matching every row.
        check(count_rows(query) == table.size());
        return;
    }
    const size_t n = count_rows(query);
    check(TableView(query).size() == n);

    std::string description;
    try {
        description = query.get_description();
    }
    catch (const SerialisationError&) {
        return; // objects given as arguments cannot be written as text
    }
    // A description names tables as stored ("@links.class_Person.dogs") and
    // uses no aliases, so it reads back through a mapping without prefix.
    Query again(table);
    try {
        query_builder::apply_predicate(again, parser::parse(description).predicate, nullptr, parser::KeyPathMapping());
    }
    catch (const std::exception& e) {
        std::fprintf(stderr, "description '%s' is refused: %s\n", description.c_str(), e.what());
        __builtin_trap();
    }
    if (count_rows(again) != n) {
        std::fprintf(stderr, "description '%s' finds other rows\n", description.c_str());
        __builtin_trap();
    }
}

void run_ordering(Table& table, const std::vector<parser::OrderingClause>& clauses)
{
    DescriptorOrdering ordering;
    try {
        query_builder::apply_ordering(ordering, table, clauses);
    }
    catch (const std::exception&) {
        return;
    }
    const Query all(table);
    TableView view(all);
    view.apply_descriptor_ordering(ordering);
    check(view.size() <= table.size());
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    parser::ParsedQuery parsed;
    try {
        parsed = parser::parse(text);
    }
    catch (const std::exception&) {
        return 0;
    }
    for (Table* table : {schema().person.get(), schema().dog.get()}) {
        run_predicate(*table, parsed.predicate, size % 8 != 0);
        run_ordering(*table, parsed.orderings);
    }
    return 0;
}
