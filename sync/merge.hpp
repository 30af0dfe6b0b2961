#ifndef OMBIX_SYNC_MERGE_HPP
#define OMBIX_SYNC_MERGE_HPP

// The merge of one group of received changesets against the local changesets
// made concurrently with them: the walk that brings each received (major)
// instruction together with the local (minor) instructions the index says it
// can conflict with, the state each side carries, and the edits the pair rules
// make to either side's changeset.

#include "core/util/string_data.hpp"
#include "sync/changeset.hpp"
#include "sync/changeset_index.hpp"
#include "sync/transform.hpp"

#include <cstddef>
#include <cstdint>
#include <unordered_set>
#include <vector>

namespace ombix {
namespace sync {

inline constexpr ObjectID no_object{~uint64_t(0), ~uint64_t(0)};

/// What one side has selected: none is all bits set.
struct Selection {
    InternString table;
    InternString link_target_table;
    InternString field;
    ObjectID object = no_object;
};

class Merge;

/// One side of the merge, positioned on one instruction.
class MergeSide {
public:
    Merge& merge;
    Changeset* changeset = nullptr;
    uint64_t origin_timestamp = 0;
    uint64_t origin_file_ident = 0;
    Selection selection;
    bool discarded = false;
    int depth = 0;
    InstructionPosition pos;
    const bool is_major;

    MergeSide(Merge& m, bool major) noexcept
        : merge(m)
        , is_major(major)
    {
    }

    Instruction& get() noexcept
    {
        return changeset->get(pos);
    }
    /// Older: smaller origin timestamp, then smaller origin file identifier.
    bool is_older_than(const MergeSide& other) const noexcept
    {
        return origin_timestamp < other.origin_timestamp ||
               (origin_timestamp == other.origin_timestamp && origin_file_ident < other.origin_file_ident);
    }
    StringData name(InternString id) const
    {
        return changeset->get_string(changeset->get_intern_string(id));
    }
    StringData table_name() const
    {
        return selected_name(selection.table, m_table_name);
    }
    StringData field_name() const
    {
        return selected_name(selection.field, m_field_name);
    }
    /// Forgets the names looked up so far: the changesets they came from may
    /// be gone, and others made at their addresses.
    void forget_names() noexcept
    {
        m_table_name = {};
        m_field_name = {};
        m_same_names = {};
    }
    /// Whether `other`'s selected table and field have the names of this
    /// side's; both sides have selected a field.
    bool same_table_and_field_names(const MergeSide& other) const;
    /// Updates the selection and depth for the instruction at `pos`.
    void init_at_current();

    MergeSide& other() noexcept;
    /// Erases the current instruction from its slot.
    void discard();
    /// Inserts `count` instructions in front of the current instruction; the
    /// side then designates that instruction again. Major insertions are
    /// walked against the rest of the minor ranges.
    void insert_before(const Instruction* instrs, size_t count);
    /// The id of `name` in this side's changeset, interned when new.
    InternString intern(StringData name);

private:
    // A side meets many instructions under one selection, and each list pair
    // compares the selected names: they are looked up once per selection. An
    // id keeps its bytes while a changeset lives (interning only adds ids, and
    // the buffer only grows), so the range stays good.
    struct NameCache {
        const Changeset* changeset = nullptr;
        InternString id;
        StringBufferRange range;
    };
    mutable NameCache m_table_name;
    mutable NameCache m_field_name;
    // The last answer of same_table_and_field_names(), for the ids it was
    // given: a walk along another client's edits of one list asks it again
    // and again for the same pair of selections.
    struct SameNames {
        const Changeset* changeset = nullptr;
        InternString table;
        InternString field;
        const Changeset* other = nullptr;
        InternString other_table;
        InternString other_field;
        bool same = false;
    };
    mutable SameNames m_same_names;

    StringData selected_name(InternString id, NameCache& cache) const
    {
        if (cache.changeset != changeset || cache.id != id) {
            const StringBufferRange range = changeset->get_intern_string(id);
            // Checked against the buffer once, as it only grows.
            changeset->get_string(range);
            cache = {changeset, id, range};
        }
        return StringData(changeset->string_buffer().c_str() + cache.range.offset, cache.range.size);
    }
};

/// Merges received changesets, one at a time, against an indexed list of
/// local changesets. A client's lives for one group of one call; a server
/// keeps one per client file between its uploads, adding the changesets the
/// history gains and raising the floor as the file sees more, so that an
/// upload costs what it conflicts with, not what the file has not seen.
class Merge {
public:
    Merge(Changeset** locals, size_t num_locals, Transformer::Reporter* reporter);

    /// Appends local changesets of higher versions than those held, in
    /// increasing version; they must outlive the merge or their removal.
    void add_locals(Changeset* const* locals, size_t count);
    /// Lets go of the local changesets of a version at or below `version`;
    /// they may be destroyed afterwards. Rescans the rest.
    void remove_locals_through(uint64_t version);
    /// From now on, received instructions meet only the local changesets of a
    /// version above `version` (0, the default: all of them).
    void set_version_floor(uint64_t version) noexcept
    {
        m_version_floor = version;
    }
    /// Makes each rule that inserts instructions into a local changeset scan
    /// that changeset again, as an insertion that changes what the
    /// instructions after it select does: the way to compare both with.
    void rescan_edited_changesets() noexcept
    {
        m_rescan_edited = true;
    }
    /// Starts reached_locals() anew.
    void clear_reached() noexcept
    {
        m_reached.clear();
        // The walk lists a changeset when it moves onto it.
        m_minor.changeset = nullptr;
    }

    /// Rewrites `received` and the local changesets.
    void merge_changeset(Changeset& received);
    /// The local changesets the walk reached an instruction of (some more
    /// than once): the others are as they were.
    const std::vector<const Changeset*>& reached_locals() const noexcept
    {
        return m_reached;
    }

    MergeSide m_major{*this, true};
    MergeSide m_minor{*this, false};

private:
    friend class MergeSide;

    ChangesetIndex m_index;
    Transformer::Reporter* m_reporter;
    uint64_t m_version_floor = 0;
    uint64_t m_num_merges = 0;
    bool m_rescan_edited = false;
    Selection m_major_changeset_selection; // what the received changeset's own selects set
    InstructionRanges m_ranges;
    size_t m_range = 0;

    void find_minor_ranges();
    /// Walks the minor side from its position to the end of the ranges.
    void transform_major();
    bool position_minor();
    void advance_minor() noexcept;
    bool scope_discards(MergeSide& inner, MergeSide& outer);
    std::vector<Changeset*> m_locals;
    std::vector<const Changeset*> m_reached;
    // Instructions a rule inserted into a local changeset during the walk of
    // the current received instruction: they already follow it, so that walk
    // passes over them (else the erasure of a list element that links to an
    // erased object would meet the received instruction it came from, rewritten
    // to the same erasure, and both would go).
    struct InsertedSpan {
        Changeset* changeset;
        size_t slot;
        size_t begin;
        size_t count;
    };
    std::vector<InsertedSpan> m_inserted;

    bool in_inserted_span() const noexcept;
    void shift_inserted_spans(size_t index, ptrdiff_t by) noexcept;

    void prepend_major(const Instruction* instrs, size_t count);
    void insert_before_minor(const Instruction* instrs, size_t count);
    bool keeps_later_selections(const Instruction* instrs, size_t count);
    // The local changesets found to hold each instruction under its own
    // selection, since the last discarded selection of theirs: a changeset
    // edited once per link into the objects it erases is checked once.
    std::unordered_set<const Changeset*> m_well_selected;
    void reindex();
};

/// Applies the pair rule of the two current instructions.
void merge_instructions(MergeSide& major, MergeSide& minor);

/// Both rules for lists: called with the list instruction pair on one container.
void merge_list_instructions(MergeSide& major, MergeSide& minor);
/// The rules between a list instruction and a non-list one.
bool merge_list_with_other(MergeSide& list, MergeSide& other);

/// Checked arithmetic on 32-bit positions and sizes: a received changeset is
/// outside input, so a value that would leave the range fails the merge.
uint32_t checked_add(uint32_t a, uint32_t b);
uint32_t checked_sub(uint32_t a, uint32_t b);

/// Whether an instruction works on a list (an element of a list, or the list).
inline bool is_list_instruction(Instruction::Type type) noexcept
{
    return type >= Instruction::Type::ArraySet;
}

/// Discards the instruction of each side.
inline void discard_both(MergeSide& a, MergeSide& b)
{
    MergeSide& major = a.is_major ? a : b;
    major.other().discard();
    major.discard();
}

} // namespace sync
} // namespace ombix

#endif
