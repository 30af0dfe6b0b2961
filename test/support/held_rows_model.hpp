#ifndef OMBIX_TEST_SUPPORT_HELD_ROWS_MODEL_HPP
#define OMBIX_TEST_SUPPORT_HELD_ROWS_MODEL_HPP

// Many row accessors held on one table, several per row, checked against the
// ids the rows carry: column 0 names each row for good, column 1 is an indexed
// key that unique sets merge on. `change` makes one random change of every kind
// that moves rows (insertion and removal in order, move-last-over, swap, moves
// near and far, merges, rarely a clear); an accessor must then sit on the row
// holding its id, or be detached exactly when no row holds it. Accessors are
// made, dropped, copied and moved to other rows between changes, so the table
// sees them come and go in every state.

#include "core/table/row.hpp"
#include "core/table/table.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <random>
#include <vector>

namespace ombix::test {

class HeldRowsModel {
public:
    static constexpr size_t id_col = 0;
    static constexpr size_t key_col = 1;

    /// The table is kept at `min_rows` rows at least: a few rows carry many
    /// accessors each, many rows spread them so that the index crowds.
    explicit HeldRowsModel(std::mt19937_64& rng, size_t min_rows = 150)
        : m_rng(rng)
        , m_min_rows(min_rows)
        , m_key_range(2 * min_rows)
    {
    }

    /// Adds the id and key columns (the key indexed).
    static void add_columns(Table& t)
    {
        t.add_column(type_Int, "id");
        t.add_column(type_Int, "key");
        t.add_search_index(key_col);
    }

    /// One random change of `t`. A merge's accessors follow the survivor
    /// here; a session replaying it sees the removals alone.
    void change(Table& t)
    {
        const size_t op = pick(1000);
        const size_t n = t.size();
        if (op < 200 || n < m_min_rows) {
            const size_t row = pick(n + 1), count = n < m_min_rows ? m_min_rows - n : 1 + pick(3);
            t.insert_empty_row(row, count);
            for (size_t k = 0; k < count; ++k) {
                t.set_int(id_col, row + k, m_next_id++);
                t.set_int(key_col, row + k, int64_t(pick(m_key_range)));
            }
        }
        else if (op < 300) {
            t.remove(pick(n));
        }
        else if (op < 550) {
            t.move_last_over(pick(n));
        }
        else if (op < 650) {
            t.swap_rows(pick(n), pick(n));
        }
        else if (op < 750) {
            // Near moves go row by row, far ones walk every accessor.
            const size_t from = pick(n);
            const size_t to = pick(2) ? pick(n) : std::min(n - 1, from + pick(3));
            t.move_row(from, to);
        }
        else if (op < 999) {
            merge(t, pick(n), int64_t(pick(m_key_range)));
        }
        else {
            t.clear();
        }
    }

    /// Makes, drops, copies and moves held accessors on `t`.
    void churn(Table& t)
    {
        const size_t n = t.size();
        if (m_held.size() >= max_held)
            forget_detached();
        for (size_t k = pick(12); k-- > 0 && n != 0 && m_held.size() < max_held;) {
            const size_t row = pick(n);
            m_held.push_back({std::make_unique<RowAccessor>(t, row), t.get_int(id_col, row)});
        }
        for (size_t k = pick(6); k-- > 0 && !m_held.empty();) {
            Held& held = m_held[pick(m_held.size())];
            const size_t action = pick(3);
            if (action == 0) {
                held = std::move(m_held.back());
                m_held.pop_back();
            }
            else if (action == 1) {
                const Held& source = m_held[pick(m_held.size())];
                *held.row = *source.row;
                held.id = source.id;
            }
            else if (n != 0 && held.row->is_attached()) {
                const size_t row = pick(n);
                held.row->reattach(&t, row);
                held.id = t.get_int(id_col, row);
            }
        }
    }

    /// Every held accessor sits on the row with its id, or is detached when
    /// there is none.
    void check(const Table& t, int step)
    {
        std::map<int64_t, size_t> row_of;
        size_t attached = 0;
        for (size_t r = 0; r < t.size(); ++r)
            row_of[t.get_int(id_col, r)] = r;
        for (const Held& held : m_held) {
            auto it = row_of.find(held.id);
            if (it == row_of.end()) {
                ASSERT_FALSE(held.row->is_attached()) << "step " << step << " id " << held.id;
                continue;
            }
            ASSERT_TRUE(held.row->is_attached()) << "step " << step << " id " << held.id;
            ASSERT_EQ(static_cast<const Table*>(held.row->get_table()), &t) << "step " << step << " id " << held.id;
            ASSERT_EQ(held.row->get_index(), it->second) << "step " << step << " id " << held.id;
            ++attached;
        }
        m_most_attached = std::max(m_most_attached, attached);
    }

    /// The most accessors that a check found attached at once.
    size_t most_attached() const noexcept
    {
        return m_most_attached;
    }

    /// Drops the detached accessors: a rollback brings their rows back, but
    /// not them.
    void forget_detached()
    {
        m_held.erase(std::remove_if(m_held.begin(), m_held.end(),
                                    [](const Held& held) { return !held.row->is_attached(); }),
                     m_held.end());
    }

private:
    static constexpr size_t max_held = 2000;

    struct Held {
        std::unique_ptr<RowAccessor> row;
        int64_t id;
    };

    std::mt19937_64& m_rng;
    const size_t m_min_rows;
    const size_t m_key_range;
    std::vector<Held> m_held;
    int64_t m_next_id = 0;
    size_t m_most_attached = 0;

    size_t pick(size_t n)
    {
        return size_t(m_rng() % n);
    }

    // The first other row holding `key` survives; `row` and every other row
    // holding it go, and their accessors follow the survivor.
    void merge(Table& t, size_t row, int64_t key)
    {
        std::vector<int64_t> merged{t.get_int(id_col, row)};
        int64_t survivor = -1;
        for (size_t r = 0; r < t.size(); ++r) {
            if (r == row || t.get_int(key_col, r) != key)
                continue;
            if (survivor < 0)
                survivor = t.get_int(id_col, r);
            else
                merged.push_back(t.get_int(id_col, r));
        }
        t.set_int_unique(key_col, row, key);
        if (survivor < 0)
            return;
        for (Held& held : m_held) {
            if (std::find(merged.begin(), merged.end(), held.id) != merged.end())
                held.id = survivor;
        }
    }
};

} // namespace ombix::test

#endif
