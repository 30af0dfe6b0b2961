// A small tour of the storage engine: a database file shared through the lock
// file, one write transaction that fills a table with typed columns and a
// search index, then the file opened again to search and query it.
#include "core/group/group.hpp"
#include "core/group/group_shared.hpp"
#include "core/query/query.hpp"
#include "core/table/table.hpp"
#include "core/util/file.hpp"
#include "core/util/format.hpp"

#include <chrono>
#include <iostream>
#include <string>

namespace {

using Clock = std::chrono::steady_clock;

int64_t micros_since(Clock::time_point start)
{
    return std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count();
}

} // namespace

int main(int argc, char** argv)
{
    using namespace ombix;
    const std::string path = argc > 1 ? argv[1] : "example.ombix";
    util::File::remove_if_exists(path);

    const size_t rows = 200000;
    {
        SharedGroup db(path);
        Group& group = db.begin_write();
        TableRef people = group.add_table("people");
        const size_t name = people->add_column(type_String, "name");
        const size_t age = people->add_column(type_Int, "age");
        const size_t score = people->add_column(type_Double, "score", true);

        const auto start = Clock::now();
        people->insert_empty_row(0, rows);
        for (size_t i = 0; i < rows; ++i) {
            people->set_string(name, i, "person " + std::to_string(i % 5000));
            people->set_int(age, i, int64_t(i % 97));
            people->set_double(score, i, double(i % 1000) / 10);
        }
        people->add_search_index(age);
        const auto version = db.commit();
        std::cout << util::format("wrote %1 rows of (string, int, double) and committed version %2 in %3 ms",
                                  {rows, version, micros_since(start) / 1000})
                  << "\n";
    }

    // Opened again as a plain read-only file, without the lock file.
    Group group(path);
    TableRef people = group.get_table_by_name("people");
    const size_t age = 1;

    auto start = Clock::now();
    const size_t found = people->find_first_int(age, 42, 1000);
    std::cout << util::format("first row aged 42 from row 1000: %1 (%2 us)", {found, micros_since(start)}) << "\n";

    Query young = Query(*people).greater_equal(age, 18).less(age, 30);
    start = Clock::now();
    const size_t count = young.count();
    std::cout << util::format("query %1 matched %2 of %3 rows (%4 us)",
                              {young.get_description(), count, people->size(), micros_since(start)})
              << "\n";
}
