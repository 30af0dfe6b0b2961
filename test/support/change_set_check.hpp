#ifndef OMBIX_TEST_OBJECT_STORE_CHANGE_SET_CHECK_HPP
#define OMBIX_TEST_OBJECT_STORE_CHANGE_SET_CHECK_HPP

#include "object-store/src/collection_change_set.hpp"
#include "test/support/index_range_set_util.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace ombix::test {

using Rows = std::vector<uint64_t>;

inline std::string show(const Rows& rows)
{
    std::ostringstream out;
    out << "[";
    for (uint64_t r : rows)
        out << " " << r;
    out << " ]";
    return out.str();
}

inline std::string show(const CollectionChangeSet& cs)
{
    std::ostringstream out;
    out << "del " << show(cs.deletions) << " ins " << show(cs.insertions) << " mod " << show(cs.modifications)
        << " newmod " << show(cs.new_modifications) << " moves";
    for (const auto& m : cs.moves)
        out << " " << m.from << "->" << m.to;
    return out.str();
}

/// Checks that `cs` turns the list `old_rows` into `new_rows`: the rows left
/// after the deletions are, in order, the rows at the positions that are not
/// insertions; every move carries a row from a deleted position to an
/// inserted one; the modifications name exactly the kept rows for which
/// `changed` holds, by old and by new position. With `moves_complete`, a row
/// in both lists is never reported as a plain deletion or insertion.
inline ::testing::AssertionResult turns_into(const CollectionChangeSet& cs, const Rows& old_rows,
                                             const Rows& new_rows, const std::function<bool(uint64_t)>& changed,
                                             bool moves_complete)
{
    auto fail = [&](const std::string& what) {
        return ::testing::AssertionFailure() << what << "\n  old " << show(old_rows) << "\n  new "
                                             << show(new_rows) << "\n  " << show(cs);
    };
    if (!cs.deletions.empty() && cs.deletions.count(old_rows.size()) != 0)
        return fail("deletion past the old list");
    if (!cs.insertions.empty() && cs.insertions.count(new_rows.size()) != 0)
        return fail("insertion past the new list");

    std::set<uint64_t> move_sources;
    std::set<uint64_t> move_targets;
    for (const auto& m : cs.moves) {
        if (!cs.deletions.contains(m.from) || !cs.insertions.contains(m.to))
            return fail("move ends not in deletions and insertions");
        if (old_rows[m.from] != new_rows[m.to])
            return fail("move carries a different row");
        if (!move_sources.insert(m.from).second || !move_targets.insert(m.to).second)
            return fail("two moves share an end");
    }

    std::vector<uint64_t> kept_old; // old positions of the kept rows
    std::vector<uint64_t> kept_new; // their new positions
    for (uint64_t i = 0; i < old_rows.size(); ++i)
        if (!cs.deletions.contains(i))
            kept_old.push_back(i);
    for (uint64_t j = 0; j < new_rows.size(); ++j)
        if (!cs.insertions.contains(j))
            kept_new.push_back(j);
    if (kept_old.size() != kept_new.size())
        return fail("kept row counts differ");
    IndexRangeSet expected_old_mods;
    IndexRangeSet expected_new_mods;
    for (size_t k = 0; k < kept_old.size(); ++k) {
        if (old_rows[kept_old[k]] != new_rows[kept_new[k]])
            return fail("kept rows differ at kept place " + std::to_string(k));
        if (changed(new_rows[kept_new[k]])) {
            expected_old_mods.add(kept_old[k]);
            expected_new_mods.add(kept_new[k]);
        }
    }
    if (ranges_of(cs.modifications) != ranges_of(expected_old_mods))
        return fail("modifications should be " + show(expected_old_mods));
    if (ranges_of(cs.new_modifications) != ranges_of(expected_new_mods))
        return fail("new modifications should be " + show(expected_new_mods));

    if (moves_complete) {
        const std::multiset<uint64_t> old_set(old_rows.begin(), old_rows.end());
        const std::multiset<uint64_t> new_set(new_rows.begin(), new_rows.end());
        for (uint64_t j : cs.insertions.indexes())
            if (!move_targets.count(j) && old_set.count(new_rows[j]))
                return fail("row " + std::to_string(new_rows[j]) + " inserted without a move");
        for (uint64_t i : cs.deletions.indexes())
            if (!move_sources.count(i) && new_set.count(old_rows[i]))
                return fail("row " + std::to_string(old_rows[i]) + " deleted without a move");
    }
    return ::testing::AssertionSuccess();
}

/// Checks that `cs` turns the list `old_elements` into `new_elements`, where
/// a set or a swap replaces the element at a position: as turns_into, except
/// that a kept position may hold another element than before, and must then
/// be reported modified (a position holding the same element may be too, as
/// after a swap and a swap back).
inline ::testing::AssertionResult turns_list_into(const CollectionChangeSet& cs, const Rows& old_elements,
                                                  const Rows& new_elements)
{
    auto fail = [&](const std::string& what) {
        return ::testing::AssertionFailure() << what << "\n  old " << show(old_elements) << "\n  new "
                                             << show(new_elements) << "\n  " << show(cs);
    };
    if (!cs.deletions.empty() && cs.deletions.count(old_elements.size()) != 0)
        return fail("deletion past the old list");
    if (!cs.insertions.empty() && cs.insertions.count(new_elements.size()) != 0)
        return fail("insertion past the new list");
    std::set<uint64_t> move_sources;
    std::set<uint64_t> move_targets;
    for (const auto& m : cs.moves) {
        if (!cs.deletions.contains(m.from) || !cs.insertions.contains(m.to))
            return fail("move ends not in deletions and insertions");
        if (old_elements[m.from] != new_elements[m.to])
            return fail("move carries another element");
        if (!move_sources.insert(m.from).second || !move_targets.insert(m.to).second)
            return fail("two moves share an end");
    }
    std::vector<uint64_t> kept_old;
    std::vector<uint64_t> kept_new;
    for (uint64_t i = 0; i < old_elements.size(); ++i)
        if (!cs.deletions.contains(i))
            kept_old.push_back(i);
    for (uint64_t j = 0; j < new_elements.size(); ++j)
        if (!cs.insertions.contains(j))
            kept_new.push_back(j);
    if (kept_old.size() != kept_new.size())
        return fail("kept element counts differ");
    IndexRangeSet kept_old_set;
    IndexRangeSet kept_new_set;
    for (size_t k = 0; k < kept_old.size(); ++k) {
        const bool old_modified = cs.modifications.contains(kept_old[k]);
        if (old_modified != cs.new_modifications.contains(kept_new[k]))
            return fail("old and new modifications differ at kept place " + std::to_string(k));
        if (old_elements[kept_old[k]] != new_elements[kept_new[k]] && !old_modified)
            return fail("element replaced at kept place " + std::to_string(k) + " without a modification");
        kept_old_set.add(kept_old[k]);
        kept_new_set.add(kept_new[k]);
    }
    for (uint64_t i : cs.modifications.indexes())
        if (!kept_old_set.contains(i))
            return fail("modification of an old position not kept");
    for (uint64_t j : cs.new_modifications.indexes())
        if (!kept_new_set.contains(j))
            return fail("modification of a new position not kept");
    return ::testing::AssertionSuccess();
}

} // namespace ombix::test

#endif
