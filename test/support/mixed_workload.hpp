#ifndef OMBIX_TEST_MIXED_WORKLOAD_HPP
#define OMBIX_TEST_MIXED_WORKLOAD_HPP

// A steady mixed workload of the object store, as a long-running app writes:
// items with an indexed id, a score and a name, and a few owners with lists
// of links to them; writers that commit small transactions of one kind of
// change each (inserts, updates, ordered and move-last-over removes, list
// edits, updates through a sorted and filtered result set, deletes through
// Results::clear()), and cancel one in twenty. The number of items stays
// within about a tenth of where it began, so the file's live data does too.
// Names are "item " and a number, or random letters of any length up to a
// bound (one name in 65 longer than 63 characters turns nearly every leaf of
// names into one node per name).

#include "core/parser/argument_list.hpp"
#include "object-store/src/list.hpp"
#include "object-store/src/object_store.hpp"
#include "object-store/src/query_text.hpp"
#include "object-store/src/results.hpp"
#include "object-store/src/shared_ombix.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <random>
#include <string>

namespace ombix::test {

class MixedWorkload {
public:
    static constexpr int64_t score_range = 1000000;
    static constexpr size_t owners = 4;
    using Clock = std::chrono::steady_clock;

    MixedWorkload(std::string path, size_t items)
        : m_path(std::move(path))
        , m_items(items)
    {
    }

    Ombix::Config config() const
    {
        using T = PropertyType;
        Ombix::Config config;
        config.path = m_path;
        config.schema_version = 1;
        config.schema = Schema{
            ObjectSchema("Item", {Property("id", T::Int, false, true), {"score", T::Int}, {"name", T::String}}),
            ObjectSchema("Owner", {{"name", T::String}, Property("items", T::Object | T::Array, "Item")}),
        };
        return config;
    }

    /// Fills a new file in one transaction: the items and the owners, each
    /// owner's list holding up to 200 links.
    void populate(uint64_t seed)
    {
        std::mt19937_64 random(seed);
        SharedOmbix ombix = Ombix::get_shared_ombix(config());
        Tables t(ombix);
        ombix->begin_transaction();
        t.items->insert_empty_row(0, m_items);
        for (size_t row = 0; row < m_items; ++row)
            set_item(t, row, int64_t(row), random);
        t.owners->insert_empty_row(0, owners);
        for (size_t o = 0; o < owners; ++o) {
            t.owners->set_string(t.owner_name, o, "owner " + std::to_string(o));
            List list(ombix, *t.owners, t.owner_items, o);
            for (size_t i = 0; i < std::min<size_t>(200, m_items); ++i)
                list.add(RowExpr(t.items.get(), pick(random, m_items)));
        }
        ombix->commit_transaction();
        ombix->close();
    }

    /// Runs `commits` transactions on this thread's handle (fewer if the time
    /// set by `stop_at` comes first), each of one kind of change; one in
    /// twenty is cancelled instead of committed (and still counts). Ids are
    /// drawn from `first_id` on, stepping by `id_step`, so that writers on
    /// other threads insert other ids. `after(n)` is called after the n-th
    /// transaction (counting from 1).
    template <class After>
    void write(size_t commits, uint64_t seed, int64_t first_id, int64_t id_step, After&& after)
    {
        std::mt19937_64 random(seed);
        SharedOmbix ombix = Ombix::get_shared_ombix(config());
        Tables t(ombix);
        int64_t next_id = first_id;
        // A second handle of this thread that reads, and moves to the newest
        // version only every `m_refresh_every` transactions, as a listening
        // handle does in its own time.
        SharedOmbix lagging;
        if (m_refresh_every != 0) {
            Ombix::Config lagging_config = config();
            lagging_config.cache = false;
            lagging = Ombix::get_shared_ombix(lagging_config);
            lagging->read_group();
        }
        for (size_t c = 0; c < commits && Clock::now() < m_stop_at; ++c) {
            ombix->begin_transaction();
            const size_t rows = transaction_size(random);
            change(ombix, t, random, rows, next_id, id_step);
            if (random() % 20 == 0)
                ombix->cancel_transaction();
            else
                ombix->commit_transaction();
            if (lagging && (c + 1) % m_refresh_every == 0)
                lagging->refresh();
            after(c + 1);
        }
        if (lagging)
            lagging->close();
        ombix->close();
    }

    /// With a handle that `write` moves to the newest version only every
    /// `transactions` transactions (0: none).
    void refresh_every(size_t transactions) noexcept { m_refresh_every = transactions; }

    /// Names of 0 to `chars` random letters from here on (0: "item " and a
    /// number, of 6 to 11 characters).
    void names_up_to(size_t chars) noexcept { m_name_chars = chars; }

    /// Makes `write` stop at `time` whatever its count, as an app that writes
    /// for as long as it runs.
    void stop_at(Clock::time_point time) noexcept { m_stop_at = time; }

    /// The ids a writer starts from, clear of the ones populate gave.
    int64_t first_free_id() const noexcept { return int64_t(m_items); }

private:
    struct Tables {
        explicit Tables(const SharedOmbix& ombix)
            : items(ObjectStore::table_for_object_type(ombix->read_group(), "Item"))
            , owners(ObjectStore::table_for_object_type(ombix->read_group(), "Owner"))
            , id(items->get_column_index("id"))
            , score(items->get_column_index("score"))
            , name(items->get_column_index("name"))
            , owner_name(owners->get_column_index("name"))
            , owner_items(owners->get_column_index("items"))
        {
        }
        TableRef items;
        TableRef owners;
        size_t id, score, name, owner_name, owner_items;
    };

    enum class Kind { insert, update, remove, move_last_over, list_add, list_remove, list_move, sorted_update, clear };

    std::string m_path;
    size_t m_items;
    size_t m_refresh_every = 0;
    size_t m_name_chars = 0;
    Clock::time_point m_stop_at = Clock::time_point::max();

    static size_t pick(std::mt19937_64& random, size_t n) { return size_t(random() % n); }

    // 1-20 rows, but one transaction in four takes up to a hundredth of the
    // items (1,000 rows at 100,000 items).
    size_t transaction_size(std::mt19937_64& random) const
    {
        const size_t most = random() % 4 == 0 ? std::max<size_t>(20, m_items / 100) : 20;
        return 1 + pick(random, most);
    }

    void set_item(Tables& t, size_t row, int64_t id, std::mt19937_64& random) const
    {
        t.items->set_int(t.id, row, id);
        update_item(t, row, random);
    }
    void update_item(Tables& t, size_t row, std::mt19937_64& random) const
    {
        t.items->set_int(t.score, row, int64_t(random() % score_range));
        t.items->set_string(t.name, row, name(random));
    }
    std::string name(std::mt19937_64& random) const
    {
        if (m_name_chars == 0)
            return "item " + std::to_string(random() % 1000000);
        std::string name(pick(random, m_name_chars + 1), 'a');
        for (char& c : name)
            c = char('a' + pick(random, 26));
        return name;
    }

    // Inserts weigh as much as the three kinds of delete together; outside a
    // tenth around the first size the table is steered back.
    Kind choose(std::mt19937_64& random, size_t size) const
    {
        static constexpr Kind kinds[] = {Kind::insert,         Kind::insert,      Kind::insert,    Kind::update,
                                         Kind::remove,         Kind::move_last_over, Kind::clear,   Kind::list_add,
                                         Kind::list_remove,    Kind::list_move,   Kind::sorted_update};
        Kind kind = kinds[pick(random, std::size(kinds))];
        const bool is_delete = kind == Kind::remove || kind == Kind::move_last_over || kind == Kind::clear;
        if (size > m_items + m_items / 10 && kind == Kind::insert)
            return Kind::move_last_over;
        if (size < m_items - m_items / 10 && is_delete)
            return Kind::insert;
        return kind;
    }

    void change(const SharedOmbix& ombix, Tables& t, std::mt19937_64& random, size_t rows, int64_t& next_id,
                int64_t id_step) const
    {
        const size_t size = t.items->size();
        switch (choose(random, size)) {
            case Kind::insert:
                t.items->insert_empty_row(size, rows);
                for (size_t r = size; r < size + rows; ++r, next_id += id_step)
                    set_item(t, r, next_id, random);
                break;
            case Kind::update:
                for (size_t i = 0; i < rows; ++i)
                    update_item(t, pick(random, size), random);
                break;
            case Kind::remove:
                for (size_t i = 0; i < rows && t.items->size() > 0; ++i)
                    t.items->remove(pick(random, t.items->size()));
                break;
            case Kind::move_last_over:
                for (size_t i = 0; i < rows && t.items->size() > 0; ++i)
                    t.items->move_last_over(pick(random, t.items->size()));
                break;
            case Kind::list_add: {
                List list(ombix, *t.owners, t.owner_items, pick(random, owners));
                for (size_t i = 0; i < rows && size > 0; ++i)
                    list.add(RowExpr(t.items.get(), pick(random, size)));
                break;
            }
            case Kind::list_remove: {
                List list(ombix, *t.owners, t.owner_items, pick(random, owners));
                for (size_t i = 0; i < rows && list.size() > 0; ++i)
                    list.remove(pick(random, list.size()));
                break;
            }
            case Kind::list_move: {
                List list(ombix, *t.owners, t.owner_items, pick(random, owners));
                for (size_t i = 0; i < rows && list.size() > 1; ++i)
                    list.move(pick(random, list.size()), pick(random, list.size()));
                break;
            }
            case Kind::sorted_update: {
                // The first rows by name among those scoring above a bound.
                query_builder::ArgumentList bound{int64_t(random() % score_range)};
                Results found = filtered(Results(ombix, *t.items), "score > $0 SORT(name ASC)", &bound).snapshot();
                const size_t n = std::min(rows, found.size());
                for (size_t i = 0; i < n; ++i) {
                    const size_t row = found.get(i).get_index();
                    update_item(t, row, random);
                }
                break;
            }
            case Kind::clear: {
                // A score range that about `rows` items fall in.
                const int64_t from = int64_t(random() % score_range);
                const int64_t width = std::max<int64_t>(1, int64_t(rows) * score_range / int64_t(std::max<size_t>(size, 1)));
                query_builder::ArgumentList range{from, from + width};
                filtered(Results(ombix, *t.items), "score >= $0 AND score < $1", &range).clear();
                break;
            }
        }
    }
};

} // namespace ombix::test

#endif
