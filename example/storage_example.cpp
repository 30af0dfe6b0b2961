// A small tour of the storage engine: a table with typed columns and a search
// index, filled, changed, searched and queried.
#include "core/query.hpp"
#include "core/table.hpp"
#include "core/util/terminate.hpp"

#include <chrono>
#include <iostream>
#include <string>

int main()
{
    using namespace ombix;
    using Clock = std::chrono::steady_clock;

    TableRef people = Table::create();
    const size_t name = people->add_column(type_String, "name");
    const size_t age = people->add_column(type_Int, "age");
    const size_t score = people->add_column(type_Double, "score", true);

    const size_t rows = 200000;
    auto start = Clock::now();
    people->insert_empty_row(0, rows);
    for (size_t i = 0; i < rows; ++i) {
        const std::string text = "person " + std::to_string(i % 5000);
        people->set_string(name, i, text);
        people->set_int(age, i, int64_t(i % 97));
        people->set_double(score, i, double(i % 1000) / 10);
    }
    auto ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    std::cout << util::format("filled %1 rows of (string, int, double) in %2 ms", {rows, int64_t(ms)}) << "\n";

    people->add_search_index(age);
    start = Clock::now();
    const size_t found = people->find_first_int(age, 42, 1000);
    auto us = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
    std::cout << util::format("first row aged 42 from row 1000: %1, found in %2 us", {found, int64_t(us)}) << "\n";

    Query adults = Query(*people).greater_equal(age, 18).less(age, 30);
    start = Clock::now();
    const size_t count = adults.count();
    us = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
    std::cout << util::format("query %1 matched %2 rows in %3 us", {adults.get_description(), count, int64_t(us)})
              << "\n";

    // Removing rows by moving the last row over keeps the table compact.
    people->move_last_over(0);
    people->remove(0);
    std::cout << util::format("after two removals: %1 rows, row 0 is \"%2\" aged %3",
                              {people->size(), std::string(people->get_string(name, 0)),
                               people->get_int(age, 0)})
              << "\n";
}
