/*
 * Records which tables and objects the instructions of changesets touch, so that a merge can fetch
 * just the ranges that may conflict with a given instruction. scan walks the instructions, follows
 * the current table and list selection, and files each position under schema changes, clears,
 * objects, list edits or erasures. The get functions merge the filed ranges for the ids that
 * get_conflict_ids yields. Every range list is kept sorted by changeset version and then by
 * position, so changesets must be scanned in ascending version order. After instructions are
 * inserted into a scanned changeset, scan_inserted or rescan_changeset brings the index up to
 * date.
 */
#include "sync/changeset_index.hpp"

#include "core/util/terminate.hpp"

#include <algorithm>
#include <optional>

namespace ombix {
namespace sync {

namespace {

// Relies on the array instructions standing together in the enumeration, from ArraySet to
// ArrayClear. One declared outside that span would be filed as a plain object instruction.
bool is_array_instruction(Instruction::Type type) noexcept
{
    return type >= Instruction::Type::ArraySet && type <= Instruction::Type::ArrayClear;
}

} // namespace

// Returns how many ids were written: none for schema changes, clears and table selections, one for
// the object acted on, and a second for the target when a link is stored. Array instructions do
// not name their object, so the context must reflect the latest SelectField before them.
size_t ChangesetIndex::get_conflict_ids(const Changeset& changeset, const Instruction& instr, GlobalObjectID* ids,
                                        size_t max_num_ids, const Context& context)
{
    // Room for two is demanded whatever the type, so the link cases can write ids[1] without a
    // check of their own.
    if (max_num_ids < 2)
        util::terminate("Assertion failed: max_num_ids >= 2", __FILE__, __LINE__);
    using Type = Instruction::Type;
    auto is_link = [](const Payload& payload) { return payload.type == Payload::Type::Link; };
    switch (instr.type) {
        case Type::SelectTable:
        case Type::AddTable:
        case Type::EraseTable:
        case Type::ClearTable:
        case Type::AddColumn:
        case Type::EraseColumn:
            return 0;
        case Type::SelectField:
            ids[0] = {context.table, instr.get_as<Instruction::SelectField>().object};
            return 1;
        case Type::EraseObject:
            ids[0] = {context.table, instr.get_as<Instruction::EraseObject>().object};
            return 1;
        case Type::AddInteger:
            ids[0] = {context.table, instr.get_as<Instruction::AddInteger>().object};
            return 1;
        case Type::InsertSubstring:
            ids[0] = {context.table, instr.get_as<Instruction::InsertSubstring>().object};
            return 1;
        case Type::EraseSubstring:
            ids[0] = {context.table, instr.get_as<Instruction::EraseSubstring>().object};
            return 1;
        case Type::CreateObject:
            ids[0] = {context.table, instr.get_as<Instruction::CreateObject>().object};
            return 1;
        case Type::Set: {
            const auto& set = instr.get_as<Instruction::Set>();
            ids[0] = {context.table, set.object};
            if (!is_link(set.payload))
                return 1;
            const Payload::Link& link = set.payload.link_value;
            // This name is a view into the changeset's strings. That is enough for a lookup, but
            // scan swaps in an owned name before using the id as a key.
            ids[1] = {changeset.get_string(link.target_table), link.target};
            return 2;
        }
        case Type::ArraySet:
        case Type::ArrayInsert: {
            ids[0] = {context.table, context.selected_object};
            const Payload& payload = instr.type == Type::ArraySet ? instr.get_as<Instruction::ArraySet>().payload
                                                                  : instr.get_as<Instruction::ArrayInsert>().payload;
            if (!is_link(payload))
                return 1;
            // A list's elements all link into the list's target table.
            ids[1] = {context.link_target_table, payload.link_value.target};
            return 2;
        }
        case Type::ArrayMove:
        case Type::ArraySwap:
        case Type::ArrayErase:
        case Type::ArrayClear:
            ids[0] = {context.table, context.selected_object};
            return 1;
    }
    // Reached by a type that no case handles. The switch has no default, so the compiler can warn
    // when an enumerator is added.
    util::terminate("Invalid instruction type.", __FILE__, __LINE__);
}

// Registers the instructions `for_each` gives to the function it is called
// with, in changeset order, each with its position.
template <class ForEach>
void ChangesetIndex::scan(Changeset& changeset, ForEach&& for_each)
{
    Context context;
    std::optional<InstructionPosition> select_table;
    std::optional<InstructionPosition> select_field;

    // The selecting instructions go in first, so a range read alone still
    // says which table and list its instructions apply to.
    auto register_with_context = [&](InstructionRanges& ranges, InstructionPosition pos, bool is_array) {
        // Positions go in ascending: table selection, list selection, instruction. A selection
        // that an earlier instruction has put into the same list is passed over by add_to_ranges,
        // so repeating this for every instruction adds no duplicates.
        if (select_table)
            add_to_ranges(ranges, changeset, *select_table);
        if (is_array && select_field)
            add_to_ranges(ranges, changeset, *select_field);
        add_to_ranges(ranges, changeset, pos);
    };

    // Keys take the names in them as they are, so each name is owned when
    // read; a changeset mostly goes back and forth between two tables, whose
    // names are looked up once.
    InternString recent_ids[2];
    StringData recent_names[2];
    size_t older = 0;
    auto owned_name = [&](InternString id) {
        // No id is npos but in a changeset that fails to scan.
        if (id == recent_ids[0] && id != InternString::npos)
            return recent_names[0];
        if (id == recent_ids[1] && id != InternString::npos)
            return recent_names[1];
        const StringData name = own(changeset.get_string(id));
        recent_ids[older] = id;
        recent_names[older] = name;
        // The slot just filled becomes the newer one. A hit does not change the order, so slots
        // are refilled in turn: after tables A and B, C takes A's place and the next new name
        // takes B's.
        older ^= 1;
        return name;
    };

    using Type = Instruction::Type;
    for_each([&](const Instruction& instr, InstructionPosition pos) {
        switch (instr.type) {
            // A table selection is only remembered here. It enters a list together with the first
            // instruction that depends on it.
            case Type::SelectTable:
                context.table = owned_name(instr.get_as<Instruction::SelectTable>().table);
                select_table = pos;
                // A list selection belongs to the table it was made in, so a new table ends it.
                select_field.reset();
                break;
            case Type::AddTable:
                // Adding or erasing a table names the table itself, so no selection is registered
                // with it.
                add_to_ranges(ranges_at(m_schema, owned_name(instr.get_as<Instruction::AddTable>().table)), changeset,
                              pos);
                break;
            case Type::EraseTable:
                add_to_ranges(ranges_at(m_schema, owned_name(instr.get_as<Instruction::EraseTable>().table)),
                              changeset, pos);
                break;
            case Type::AddColumn: {
                register_with_context(ranges_at(m_schema, context.table), pos, false);
                const auto& add = instr.get_as<Instruction::AddColumn>();
                // A link column concerns two tables and is filed under both. A column linking to
                // its own table is already filed by the call above.
                if (add.type == type_Link || add.type == type_LinkList) {
                    const StringData target = owned_name(add.link_target_table);
                    if (target != context.table)
                        register_with_context(ranges_at(m_schema, target), pos, false);
                }
                break;
            }
            case Type::EraseColumn:
                register_with_context(ranges_at(m_schema, context.table), pos, false);
                break;
            case Type::ClearTable:
                register_with_context(ranges_at(m_clears, context.table), pos, false);
                break;
            case Type::SelectField: {
                const auto& select = instr.get_as<Instruction::SelectField>();
                context.selected_object = select.object;
                // Kept for the ArraySet and ArrayInsert instructions that follow, whose links give
                // only the target object and not its table.
                context.link_target_table = owned_name(select.link_target_table);
                select_field = pos;
                register_with_context(ranges_at(m_objects, GlobalObjectID{context.table, select.object}), pos, false);
                break;
            }
            default: {
                GlobalObjectID ids[2];
                const size_t count = get_conflict_ids(changeset, instr, ids, 2, context);
                const bool is_array = is_array_instruction(instr.type);
                if (count >= 1) {
                    register_with_context(ranges_at(m_objects, ids[0]), pos, is_array);
                    // List edits and erasures are filed a second time in maps of their own, which
                    // lets get_conflict_ranges fetch them without everything else known about the
                    // object.
                    if (is_array)
                        register_with_context(ranges_at(m_list_edits, ids[0]), pos, true);
                    else if (instr.type == Type::EraseObject)
                        register_with_context(ranges_at(m_erasures, ids[0]), pos, false);
                }
                // An object linking to itself has been filed above.
                if (count == 2 && ids[1] != ids[0]) {
                    // A list element's target table is the context's; a link's
                    // is read from the changeset.
                    if (instr.type == Type::Set)
                        ids[1].table = owned_name(instr.get_as<Instruction::Set>().payload.link_value.target_table);
                    // The target goes into m_objects alone: the edit changes the container's list,
                    // not one of the target's.
                    register_with_context(ranges_at(m_objects, ids[1]), pos, is_array);
                }
                break;
            }
        }
    });
}

void ChangesetIndex::scan_changeset(Changeset& changeset)
{
    if (changeset.slots().empty())
        return;
    // One range spans the whole changeset, ending just past its last slot. The early return keeps
    // an empty range out of m_everything.
    m_everything.push_back({&changeset, {0, 0}, {changeset.slots().size(), 0}});
    scan(changeset, [&changeset](auto&& add) {
        for (auto it = changeset.begin(), end = changeset.end(); it != end; ++it)
            add(*it, it.position());
    });
}

void ChangesetIndex::scan_inserted(Changeset& changeset, InstructionPosition at, size_t count)
{
    // Scanned into a separate index to learn which keys the new instructions touch. That scan
    // starts with nothing selected, so the inserted run must bring the selections its instructions
    // depend on.
    ChangesetIndex inserted;
    inserted.scan(changeset, [&](auto&& add) {
        for (size_t k = 0; k < count; ++k) {
            const InstructionPosition pos{at.slot, at.index + k};
            add(changeset.get(pos), pos);
        }
    });
    // Each touched key gets the whole slot and not single positions. These bounds do not depend on
    // how many instructions the slot holds, so they stay right when more are inserted into it.
    const InstructionRange slot{&changeset, {at.slot, 0}, {at.slot + 1, 0}};
    add_slot_runs(m_schema, inserted.m_schema, slot);
    add_slot_runs(m_clears, inserted.m_clears, slot);
    add_slot_runs(m_objects, inserted.m_objects, slot);
    add_slot_runs(m_list_edits, inserted.m_list_edits, slot);
    add_slot_runs(m_erasures, inserted.m_erasures, slot);
}

template <class Key>
void ChangesetIndex::add_slot_runs(std::map<Key, InstructionRanges>& map,
                                   const std::map<Key, InstructionRanges>& inserted, const InstructionRange& slot)
{
    // The keys of `inserted` view names stored in that index, which ends with scan_inserted. They
    // must not enter this map as they are; a new key needs a name owned by this index.
    for (const auto& entry : inserted)
        merge_ranges(ranges_of(map, entry.first), &slot, &slot + 1);
}

void ChangesetIndex::rescan_changeset(Changeset& changeset, const ChangesetIndex& before)
{
    // The changeset is scanned afresh, and its old ranges are exchanged key by key. `before` must
    // be an index of the same changeset as it was: it gives the keys that may have to lose their
    // ranges, so the whole map need not be searched.
    ChangesetIndex after;
    after.scan_changeset(changeset);
    replace_runs(m_schema, changeset, before.m_schema, after.m_schema);
    replace_runs(m_clears, changeset, before.m_clears, after.m_clears);
    replace_runs(m_objects, changeset, before.m_objects, after.m_objects);
    replace_runs(m_list_edits, changeset, before.m_list_edits, after.m_list_edits);
    replace_runs(m_erasures, changeset, before.m_erasures, after.m_erasures);
    // An insertion into a slot leaves the number of slots, which is all
    // m_everything holds of a changeset, as it was.
}

template <class Key>
void ChangesetIndex::replace_runs(std::map<Key, InstructionRanges>& map, const Changeset& changeset,
                                  const std::map<Key, InstructionRanges>& before,
                                  const std::map<Key, InstructionRanges>& after)
{
    // Keys the changeset touches now receive their new run, whether or not they had one.
    for (const auto& [key, run] : after)
        replace_run(ranges_of(map, key), changeset, run);
    // What is left are keys that it touched before and no longer does. Their run is replaced by an
    // empty one, and a key with no ranges from any changeset is dropped.
    for (const auto& [key, run] : before) {
        if (after.count(key) != 0)
            continue;
        const auto found = map.find(key);
        if (found == map.end())
            continue;
        replace_run(found->second, changeset, {});
        if (found->second.empty())
            map.erase(found);
    }
}

// Exchanges the ranges of one changeset and leaves those of the others in place. The run is found
// by version and measured by the changeset's address, so no two indexed changesets may share a
// version.
void ChangesetIndex::replace_run(InstructionRanges& ranges, const Changeset& changeset, const InstructionRanges& run)
{
    const uint64_t version = changeset.version;
    const auto begin = std::partition_point(ranges.begin(), ranges.end(), [version](const InstructionRange& r) {
        return r.changeset->version < version;
    });
    auto end = begin;
    while (end != ranges.end() && end->changeset == &changeset)
        ++end;
    const size_t held = size_t(end - begin);
    // Ranges held and new are overwritten pairwise, and only the difference moves the tail. With 3
    // held and 1 new, one is copied and two are erased; with 1 held and 3 new, one is copied and
    // two are inserted. With none held, all go in at the place the version gives.
    const size_t common = std::min(held, run.size());
    const auto next = std::copy(run.begin(), run.begin() + std::ptrdiff_t(common), begin);
    if (run.size() > common)
        ranges.insert(next, run.begin() + std::ptrdiff_t(common), run.end());
    else
        ranges.erase(next, end);
}

StringData ChangesetIndex::own(StringData name)
{
    // Changesets scanned one after another mostly start with the same table.
    return same_name(name, m_last_owned) ? m_last_owned : own_anew(name);
}

StringData ChangesetIndex::own_anew(StringData name)
{
    // A null name has no characters to copy and is returned as it is.
    if (name.is_null())
        return name;
    auto found = m_names.find(name);
    if (found == m_names.end()) {
        // The set and the map keys only view the characters, so the view must be of the stored
        // copy and not of the caller's name. Adding at the front leaves the strings stored earlier
        // where they are.
        const std::string& copy = m_name_storage.emplace_front(name.data(), name.size());
        found = m_names.insert(StringData(copy.data(), copy.size())).first;
    }
    m_last_owned = *found;
    return m_last_owned;
}

void ChangesetIndex::get_schema_ranges(const StringData* tables, size_t count, InstructionRanges& out) const
{
    // Results are merged into what `out` already holds, and a table without schema changes adds
    // nothing.
    for (size_t i = 0; i < count; ++i) {
        const auto found = m_schema.find(tables[i]);
        if (found != m_schema.end())
            merge_ranges(out, found->second);
    }
}

void ChangesetIndex::get_table_ranges(const GlobalObjectID* ids, size_t count, InstructionRanges& out) const
{
    // There is room for two tables, matching the two ids an instruction can yield. Two objects of
    // one table count once, which saves merging its ranges twice.
    StringData tables[2];
    size_t num_tables = 0;
    for (size_t i = 0; i < count; ++i) {
        if (std::find(tables, tables + num_tables, ids[i].table) == tables + num_tables)
            tables[num_tables++] = ids[i].table;
    }
    get_schema_ranges(tables, num_tables, out);
    for (size_t i = 0; i < num_tables; ++i) {
        const auto found = m_clears.find(tables[i]);
        if (found != m_clears.end())
            merge_ranges(out, found->second);
    }
}

void ChangesetIndex::get_object_ranges(const GlobalObjectID* ids, size_t count, InstructionRanges& out) const
{
    get_table_ranges(ids, count, out);
    // Comes on top of the table's schema changes and clears, which can affect an object without
    // naming it.
    for (size_t i = 0; i < count; ++i)
        merge_ranges(out, m_objects, ids[i]);
}

void ChangesetIndex::get_conflict_ranges(Instruction::Type type, const GlobalObjectID* ids, size_t count,
                                         InstructionRanges& out) const
{
    using Type = Instruction::Type;
    const bool is_array = is_array_instruction(type);
    // The remaining types, such as EraseObject or CreateObject, must meet everything filed under
    // their objects. A count of 0 also leaves here, before ids[0] is read.
    if (count == 0 || (type != Type::SelectField && type != Type::Set && !is_array)) {
        get_object_ranges(ids, count, out);
        return;
    }
    // Every local instruction on an object is registered under it, and a
    // chat's conversation is named by each of thousands of messages appended
    // to its list: a received selection or list edit that met them all would
    // make the merge grow as the product of both sides. Of the instructions
    // on an object, a selection of it meets only its erasure (and the schema
    // changes and clears of its table), a list edit only the edits of the same
    // list and the container's erasure, and an object named as a link's
    // target only its erasure; every other pair leaves both sides as they were.
    get_table_ranges(ids, count, out);
    if (type == Type::SelectField) {
        merge_ranges(out, m_erasures, ids[0]);
    }
    else if (is_array) {
        merge_ranges(out, m_list_edits, ids[0]);
        merge_ranges(out, m_erasures, ids[0]);
    }
    else {
        // Only Set gets this far, and it meets every instruction on its own object.
        merge_ranges(out, m_objects, ids[0]);
    }
    // The second id is the target of a link.
    if (count == 2)
        merge_ranges(out, m_erasures, ids[1]);
}

void ChangesetIndex::get_clear_ranges(StringData table, InstructionRanges& out) const
{
    const auto found = m_clears.find(table);
    if (found != m_clears.end())
        merge_ranges(out, found->second);
}

void ChangesetIndex::get_all_ranges(InstructionRanges& out) const
{
    // Replaces the contents of `out`, where the other queries add to them.
    out = m_everything;
}

void ChangesetIndex::add_to_ranges(InstructionRanges& ranges, Changeset& changeset, InstructionPosition pos)
{
    // Only the last range is looked at, so positions must arrive in ascending order, one changeset
    // after another. With one instruction in each slot and slot 0 registered, slot 1 extends the
    // range to cover both, slot 0 again is ignored, and slot 5 starts a range of its own.
    if (!ranges.empty() && ranges.back().changeset == &changeset) {
        InstructionRange& last = ranges.back();
        if (last.end == pos) {
            last.end = next_position(changeset, pos);
            return;
        }
        if (pos < last.end)
            return;
    }
    ranges.push_back({&changeset, pos, next_position(changeset, pos)});
}

// Merges a sorted run into a sorted list, keeping it sorted and free of overlaps. The run must not
// lie inside `ranges`, because an insertion can move that storage.
void ChangesetIndex::merge_ranges(InstructionRanges& ranges, const InstructionRange* begin,
                                  const InstructionRange* end)
{
    // `i` only moves forward: both sides are sorted. It stays on a range just
    // inserted or joined, so the run's next range is compared with it.
    size_t i = 0;
    for (const InstructionRange* r = begin; r != end; ++r) {
        for (;;) {
            if (i == ranges.size()) {
                ranges.push_back(*r);
                break;
            }
            InstructionRange& at = ranges[i];
            if (at.changeset != r->changeset) {
                if (at.changeset->version < r->changeset->version) {
                    ++i;
                    continue;
                }
                // The run's changeset is older than the one at `i`, so its range goes in front.
                // The insertion may leave `at` dangling, which is why the loop ends at once.
                ranges.insert(ranges.begin() + std::ptrdiff_t(i), *r);
                break;
            }
            // True when the two overlap or merely touch, in which case they become one range.
            if (!(r->end < at.begin) && !(at.end < r->begin)) {
                at.begin = std::min(at.begin, r->begin);
                at.end = std::max(at.end, r->end);
                size_t j = i + 1;
                // The widened range may now reach into later ones, which are absorbed. Merging
                // slots 1 to 6 into 0 to 2 and 5 to 8 first gives 0 to 6, then 0 to 8. A range
                // that begins exactly at the new end stays separate, which is still sorted and
                // without overlap.
                while (j < ranges.size() && ranges[j].changeset == r->changeset && ranges[j].begin < at.end) {
                    at.end = std::max(at.end, ranges[j].end);
                    ++j;
                }
                ranges.erase(ranges.begin() + std::ptrdiff_t(i + 1), ranges.begin() + std::ptrdiff_t(j));
                break;
            }
            // Lies wholly before the range at `i`, with a gap between them; otherwise it lies
            // after, and the search moves on.
            if (r->begin < at.begin) {
                ranges.insert(ranges.begin() + std::ptrdiff_t(i), *r);
                break;
            }
            ++i;
        }
    }
}

} // namespace sync
} // namespace ombix
