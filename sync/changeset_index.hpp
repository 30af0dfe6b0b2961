#ifndef OMBIX_SYNC_CHANGESET_INDEX_HPP
#define OMBIX_SYNC_CHANGESET_INDEX_HPP

// Where the instructions of a set of changesets touch which tables and objects,
// as sorted lists of instruction ranges. A merge scans its local changesets into
// an index and asks it, per received instruction, for the local ranges that can
// conflict. The index never changes a changeset.
//
// The index keeps its own copy of the names it is keyed on: a merge interns
// names into the local changesets, which moves their string buffers.

#include "core/util/string_data.hpp"
#include "sync/changeset.hpp"
#include "sync/object_id.hpp"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <forward_list>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace ombix {
namespace sync {

/// An object across changesets: its table's name, a view into the string buffer
/// of the changeset it came from, and its id. Ordered by name, then id.
struct GlobalObjectID {
    StringData table;
    ObjectID object;

    friend bool operator==(const GlobalObjectID& a, const GlobalObjectID& b) noexcept
    {
        return a.table == b.table && a.object == b.object;
    }
    friend bool operator!=(const GlobalObjectID& a, const GlobalObjectID& b) noexcept
    {
        return !(a == b);
    }
    friend bool operator<(const GlobalObjectID& a, const GlobalObjectID& b) noexcept
    {
        // The index's keys of a table all view its one copy of the name, so
        // a lookup during a scan mostly compares no bytes.
        const bool same_view = a.table.data() == b.table.data() && a.table.size() == b.table.size();
        if (!same_view && a.table != b.table)
            return a.table < b.table;
        return a.object < b.object;
    }
};

/// Consecutive instructions [begin, end) of one changeset, in iteration order.
struct InstructionRange {
    Changeset* changeset = nullptr;
    InstructionPosition begin;
    InstructionPosition end;

    friend bool operator==(const InstructionRange& a, const InstructionRange& b) noexcept
    {
        return a.changeset == b.changeset && a.begin == b.begin && a.end == b.end;
    }
};

/// Sorted: ranges of different changesets by the changesets' `version`, ranges
/// of one changeset by position, never overlapping within one changeset.
using InstructionRanges = std::vector<InstructionRange>;

class ChangesetIndex {
public:
    ChangesetIndex() = default;
    // The keys view the index's own names, which a copy would not hold.
    ChangesetIndex(const ChangesetIndex&) = delete;
    ChangesetIndex& operator=(const ChangesetIndex&) = delete;
    ChangesetIndex(ChangesetIndex&&) = default;
    ChangesetIndex& operator=(ChangesetIndex&&) = default;

    /// What an instruction's objects depend on besides the instruction: the
    /// current table's name and the selected container's object and link
    /// target table name.
    struct Context {
        StringData table;
        ObjectID selected_object;
        StringData link_target_table;
    };

    /// Registers every instruction of `changeset`. Changesets are scanned in
    /// increasing `version`, and must outlive the index unchanged but for edits
    /// that only rewrite the slots they touch and names interned into them.
    /// Throws util::BadOptionalAccess for an intern id without entry (never
    /// after parsing).
    void scan_changeset(Changeset& changeset);
    /// Brings the ranges of `changeset`, a scanned changeset, up to date after
    /// instructions were inserted into its slots: the ranges of the other
    /// changesets stay, and those of `changeset` become what a scan of it
    /// would register. `before` is an index of `changeset` alone, scanned just
    /// before the insertion. Costs the size of `changeset`, not of the index.
    void rescan_changeset(Changeset& changeset, const ChangesetIndex& before);
    /// Registers the `count` instructions just inserted at `at` of `changeset`,
    /// a scanned changeset, under their keys, as ranges of their whole slot:
    /// a merge reads the ranges by whole slots, and the other ranges keep
    /// their slots (an insertion adds no slot), though positions inside the
    /// edited slot may have moved. Costs the inserted instructions, which must
    /// begin by selecting a table and select each list they edit. The index
    /// then holds, slot by slot, what a scan of `changeset` registers, but for
    /// the selections of the instructions after the inserted ones: those keep
    /// theirs, which is the same as long as the inserted instructions leave
    /// every later instruction under the table and list it had.
    void scan_inserted(Changeset& changeset, InstructionPosition at, size_t count);

    /// Writes the objects `instr` (of `changeset`) touches to `ids` and returns
    /// their count, 0 to 2. `max_num_ids` must be at least 2. Throws
    /// util::BadOptionalAccess for a link target table id without entry.
    static size_t get_conflict_ids(const Changeset& changeset, const Instruction& instr, GlobalObjectID* ids,
                                   size_t max_num_ids, const Context& context);

    /// Merges into `out` the schema ranges of each of the `count` named tables.
    void get_schema_ranges(const StringData* tables, size_t count, InstructionRanges& out) const;
    /// Merges into `out` the schema ranges of the ids' tables (each once), their
    /// table clears, then the ranges of each id; `count` is at most 2.
    void get_object_ranges(const GlobalObjectID* ids, size_t count, InstructionRanges& out) const;
    /// Merges into `out` the ranges a received instruction of type `type` with
    /// conflict ids `ids` (from get_conflict_ids; `count` at most 2) can change
    /// or be changed by: those of get_object_ranges, less the instructions
    /// whose pair with it no merge rule alters.
    void get_conflict_ranges(Instruction::Type type, const GlobalObjectID* ids, size_t count,
                             InstructionRanges& out) const;
    /// Merges into `out` the table-clear ranges of `table`.
    void get_clear_ranges(StringData table, InstructionRanges& out) const;
    /// Replaces `out` with one range per scanned changeset that has a slot.
    void get_all_ranges(InstructionRanges& out) const;

    /// Adds the instruction at `pos` of `changeset`; positions come in
    /// increasing order per changeset, so neighbours collapse into one range.
    static void add_to_ranges(InstructionRanges& ranges, Changeset& changeset, InstructionPosition pos);
    /// Merges the sorted run [begin, end) into the sorted `ranges`, joining
    /// ranges of one changeset that overlap or touch.
    static void merge_ranges(InstructionRanges& ranges, const InstructionRange* begin, const InstructionRange* end);

private:
    // The names the maps' keys view, each once; a list's nodes never move.
    std::forward_list<std::string> m_name_storage;
    std::set<StringData> m_names;
    StringData m_last_owned;

    std::map<StringData, InstructionRanges> m_schema;
    std::map<StringData, InstructionRanges> m_clears;
    std::map<GlobalObjectID, InstructionRanges> m_objects;
    // Subsets of m_objects: the list edits of an object's lists, and its erasures.
    std::map<GlobalObjectID, InstructionRanges> m_list_edits;
    std::map<GlobalObjectID, InstructionRanges> m_erasures;
    InstructionRanges m_everything;

    static void merge_ranges(InstructionRanges& ranges, const InstructionRanges& run)
    {
        merge_ranges(ranges, run.data(), run.data() + run.size());
    }
    static void merge_ranges(InstructionRanges& ranges, const std::map<GlobalObjectID, InstructionRanges>& map,
                             const GlobalObjectID& id)
    {
        const auto found = map.find(id);
        if (found != map.end())
            merge_ranges(ranges, found->second);
    }
    /// The schema ranges and table clears of the ids' tables, each table once.
    void get_table_ranges(const GlobalObjectID* ids, size_t count, InstructionRanges& out) const;

    /// `name` as a view of the index's own copy.
    StringData own(StringData name);
    StringData own_anew(StringData name);
    /// `a == b`, without a call for names of 8 to 16 bytes, as table names
    /// mostly are: a server scans each changeset it receives, and its first
    /// name is compared with the last one owned.
    static bool same_name(StringData a, StringData b) noexcept
    {
        const size_t size = a.size();
        if (size != b.size() || a.is_null() != b.is_null())
            return false;
        if (size < 8 || size > 16)
            return a == b;
        // The first and last eight bytes, which overlap below 16.
        uint64_t a_head, a_tail, b_head, b_tail;
        std::memcpy(&a_head, a.data(), 8);
        std::memcpy(&a_tail, a.data() + size - 8, 8);
        std::memcpy(&b_head, b.data(), 8);
        std::memcpy(&b_tail, b.data() + size - 8, 8);
        return ((a_head ^ b_head) | (a_tail ^ b_tail)) == 0;
    }
    GlobalObjectID own(const GlobalObjectID& id)
    {
        return {own(id.table), id.object};
    }
    /// The ranges under `key`, a new entry keyed on owned names if none.
    template <class Key>
    InstructionRanges& ranges_of(std::map<Key, InstructionRanges>& map, const Key& key)
    {
        auto found = map.lower_bound(key);
        if (found == map.end() || map.key_comp()(key, found->first))
            found = map.emplace_hint(found, own(key), InstructionRanges());
        return found->second;
    }
    /// The same for a key whose names the index owns already (a scan owns
    /// each name as it reads it).
    template <class Key>
    static InstructionRanges& ranges_at(std::map<Key, InstructionRanges>& map, const Key& key)
    {
        return map[key];
    }
    /// Puts the runs of `changeset` in `after` in place of its runs in `map`
    /// under the keys of `before` and `after`.
    template <class Key>
    void replace_runs(std::map<Key, InstructionRanges>& map, const Changeset& changeset,
                      const std::map<Key, InstructionRanges>& before, const std::map<Key, InstructionRanges>& after);
    template <class ForEach>
    void scan(Changeset& changeset, ForEach&& for_each);
    /// Adds `slot` to the ranges in `map` under each key of `inserted`.
    template <class Key>
    void add_slot_runs(std::map<Key, InstructionRanges>& map, const std::map<Key, InstructionRanges>& inserted,
                       const InstructionRange& slot);
    /// Puts `run` in place of the ranges of `changeset` in `ranges`.
    static void replace_run(InstructionRanges& ranges, const Changeset& changeset, const InstructionRanges& run);
};

/// The position after `pos` in `changeset`: the next index of a group, or
/// index 0 of the next slot (which may be empty).
inline InstructionPosition next_position(const Changeset& changeset, InstructionPosition pos) noexcept
{
    if (pos.index + 1 < changeset.slots()[pos.slot].size())
        return {pos.slot, pos.index + 1};
    return {pos.slot + 1, 0};
}

} // namespace sync
} // namespace ombix

#endif
