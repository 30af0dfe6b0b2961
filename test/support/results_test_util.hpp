/*
 * Gives each test a new database file in a temporary directory, with a fixed schema, an open
 * handle and helpers to fill and read it. SetUp opens the handle through config(), and
 * write_elsewhere() opens a second one from the same configuration, so both work on one file. The
 * table helpers take an optional handle and use the fixture's own when given none. Tests compare
 * results by the "id" values of their rows, which stay meaningful when row positions change.
 */
#ifndef OMBIX_TEST_RESULTS_TEST_UTIL_HPP
#define OMBIX_TEST_RESULTS_TEST_UTIL_HPP

#include "core/table/table.hpp"
#include "core/util/disable_sync_to_disk.hpp"
#include "core/util/file.hpp"
#include "object-store/src/impl/ombix_coordinator.hpp"
#include "object-store/src/object_store.hpp"
#include "object-store/src/results.hpp"
#include "test/support/fork_test_util.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace ombix::test {

/// The "id" of every row of `results`, in order; -1 for a detached entry.
inline std::vector<int64_t> ids_of(Results& results)
{
    std::vector<int64_t> out;
    for (size_t i = 0; i < results.size(); ++i) {
        RowExpr row = results.get(i);
        // A detached row has no table to ask, so attachment is tested first; -1 keeps its place,
        // and the list stays as long as the results.
        out.push_back(row.is_attached() ? row.get_table()->get_int(row.get_table()->get_column_index("id"),
                                                                   row.get_index())
                                        : -1);
    }
    return out;
}

/// A database of persons (with a stable "id"), their dogs, and holders of
/// lists of values, on a handle of the test's thread.
class ResultsFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Done before the file is opened, so that it already holds for the writes made while
        // opening it.
        disable_sync_to_disk();
        m_dir = make_temp_dir("ombix_results_");
        // Must be set before config() is called, which copies m_path.
        m_path = m_dir + "/db.ombix";
        m_ombix = Ombix::get_shared_ombix(config());
    }
    void TearDown() override
    {
        // The order matters: the handle is given up first, then the coordinators' caches, and the
        // directory goes last, when the fixture no longer uses the file in it.
        m_ombix.reset();
        _impl::OmbixCoordinator::clear_all_caches();
        util::remove_dir_recursive(m_dir);
    }

    Ombix::Config config() const
    {
        using T = PropertyType;
        // Built anew on each call from m_path alone, so another thread gets an equal configuration
        // of its own.
        Ombix::Config c;
        c.path = m_path;
        // The flags combine by |: a type with Nullable may hold null, one with Array is a list.
        // "owners" is the reverse of Person's "dog" link and is not set directly.
        c.schema = Schema{
            ObjectSchema("Person", {{"id", T::Int},
                                    {"name", T::String},
                                    {"age", T::Int},
                                    {"score", T::Double | T::Nullable},
                                    {"weight", T::Float},
                                    {"born", T::Date},
                                    {"photo", T::Data},
                                    Property("friend", T::Object | T::Nullable, "Person"),
                                    Property("dog", T::Object | T::Nullable, "Dog"),
                                    Property("friends", T::Object | T::Array, "Person"),
                                    {"tags", T::Int | T::Array}}),
            ObjectSchema("Dog", {{"name", T::String}, {"age", T::Int}},
                         {Property("owners", T::LinkingObjects | T::Array, "Person", "dog")}),
            ObjectSchema("Counter", {{"step", T::Int}}),
            // One list per element type of a list of values.
            ObjectSchema("Values", {{"bools", T::Bool | T::Array},
                                    {"ints", T::Int | T::Array},
                                    {"floats", T::Float | T::Array},
                                    {"doubles", T::Double | T::Array},
                                    {"strings", T::String | T::Array},
                                    {"datas", T::Data | T::Array},
                                    {"dates", T::Date | T::Array},
                                    {"obools", T::Bool | T::Nullable | T::Array},
                                    {"oints", T::Int | T::Nullable | T::Array},
                                    {"ofloats", T::Float | T::Nullable | T::Array},
                                    {"odoubles", T::Double | T::Nullable | T::Array}}),
        };
        c.schema_version = 1;
        return c;
    }
    TableRef table(const char* type, Ombix* ombix = nullptr)
    {
        return ObjectStore::table_for_object_type((ombix ? *ombix : *m_ombix).read_group(), type);
    }
    TableRef person(Ombix* ombix = nullptr)
    {
        return table("Person", ombix);
    }
    size_t col(const char* name)
    {
        return person()->get_column_index(name);
    }

    /// Adds persons with ids first_id, first_id + 1, ...: age = ages[i], name
    /// "p<id>", score id / 2 (none for odd ids), weight id, born id seconds.
    void add_persons(const std::vector<int64_t>& ages, int64_t first_id = 0, Ombix* ombix = nullptr)
    {
        // Begins no transaction itself, so the caller must have a write transaction open on the
        // handle.
        TableRef p = person(ombix);
        for (size_t i = 0; i < ages.size(); ++i) {
            // The size before the insert is the index of the new last row, so rows already there
            // keep their positions.
            const size_t row = p->size();
            const int64_t id = first_id + int64_t(i);
            p->insert_empty_row(row);
            p->set_int(col("id"), row, id);
            p->set_string(col("name"), row, "p" + std::to_string(id));
            p->set_int(col("age"), row, ages[i]);
            // Odd ids leave the nullable score unset: ages {30, 40} with first_id 5 give person 5
            // no score and person 6 the score 3.0.
            if (id % 2 == 0)
                p->set_double(col("score"), row, double(id) / 2);
            p->set_float(col("weight"), row, float(id));
            p->set_timestamp(col("born"), row, Timestamp(id, 0));
        }
    }

    std::vector<int64_t> ids(Results& results)
    {
        return ids_of(results);
    }
    // Takes a temporary, which cannot bind to the non-const reference of the overload above.
    std::vector<int64_t> ids(Results&& results)
    {
        return ids_of(results);
    }

    /// Commits `write` on a handle of another thread.
    template <class F>
    void write_elsewhere(F write)
    {
        // Joined before returning, so capturing by reference is sound and the commit is done when
        // the call ends. The handle is opened and released on that thread. An exception leaving
        // the lambda would terminate the program.
        std::thread([&] {
            SharedOmbix other = Ombix::get_shared_ombix(config());
            other->begin_transaction();
            write(*other);
            other->commit_transaction();
        }).join();
    }

    std::string m_dir, m_path;
    SharedOmbix m_ombix;
};

} // namespace ombix::test

#endif
