#include "sync/merge.hpp"

#include <algorithm>
#include <optional>
#include <utility>

namespace ombix {
namespace sync {

namespace {

// Skips empty groups and the ends of groups.
void skip_tombstones(const Changeset& changeset, InstructionPosition& pos) noexcept
{
    const auto& slots = changeset.slots();
    while (pos.slot < slots.size() && pos.index >= slots[pos.slot].size()) {
        ++pos.slot;
        pos.index = 0;
    }
}

// Ranges from the index may begin or end inside a group that earlier merges
// of this call made; every edit shifts the positions inside its group, so the
// walk covers whole slots, whose numbers never change.
void widen_to_slots(InstructionRanges& ranges)
{
    size_t out = 0;
    for (size_t i = 0; i < ranges.size(); ++i) {
        InstructionRange r = ranges[i];
        r.begin.index = 0;
        if (r.end.index != 0)
            r.end = {r.end.slot + 1, 0};
        if (out != 0 && ranges[out - 1].changeset == r.changeset && r.begin.slot <= ranges[out - 1].end.slot) {
            ranges[out - 1].end.slot = std::max(ranges[out - 1].end.slot, r.end.slot);
            continue;
        }
        ranges[out++] = r;
    }
    ranges.resize(out);
}

// Whether an instruction of type `type` after one of type `previous` is under
// the selection it needs: a list edit comes right after the selection of its
// list or another list edit, an instruction on a table after a selection of
// a table (`table_selected`).
bool follows_its_selection(Instruction::Type previous, Instruction::Type type, bool table_selected) noexcept
{
    using Type = Instruction::Type;
    if (is_list_instruction(type))
        return previous == Type::SelectField || is_list_instruction(previous);
    return table_selected || type == Type::SelectTable || type == Type::AddTable || type == Type::EraseTable;
}

} // namespace

uint32_t checked_add(uint32_t a, uint32_t b)
{
    const uint32_t sum = a + b;
    if (sum < a)
        throw TransformError("Assertion failed: position or size within 32 bits");
    return sum;
}

uint32_t checked_sub(uint32_t a, uint32_t b)
{
    if (b > a)
        throw TransformError("Assertion failed: position or size within 32 bits");
    return a - b;
}

void MergeSide::init_at_current()
{
    discarded = false;
    const Instruction& instr = get();
    using Type = Instruction::Type;
    switch (instr.type) {
        case Type::SelectTable:
            selection = Selection{instr.get_as<Instruction::SelectTable>().table, {}, {}, no_object};
            depth = 1;
            return;
        case Type::SelectField: {
            const auto& select = instr.get_as<Instruction::SelectField>();
            selection.field = select.field;
            selection.object = select.object;
            selection.link_target_table = select.link_target_table;
            depth = 2;
            return;
        }
        case Type::AddTable:
        case Type::EraseTable:
            depth = 0;
            return;
        default:
            depth = is_list_instruction(instr.type) ? 2 : 1;
    }
}

bool MergeSide::same_table_and_field_names(const MergeSide& other) const
{
    const SameNames& memo = m_same_names;
    if (memo.changeset != changeset || memo.table != selection.table || memo.field != selection.field ||
        memo.other != other.changeset || memo.other_table != other.selection.table ||
        memo.other_field != other.selection.field) {
        const bool same = field_name() == other.field_name() && table_name() == other.table_name();
        m_same_names = {changeset, selection.table, selection.field, other.changeset, other.selection.table,
                        other.selection.field, same};
    }
    return m_same_names.same;
}

MergeSide& MergeSide::other() noexcept
{
    return is_major ? merge.m_minor : merge.m_major;
}

void MergeSide::discard()
{
    const Instruction::Type type = get().type;
    changeset->slots()[pos.slot].erase(pos.index);
    if (!is_major) {
        merge.shift_inserted_spans(pos.index, -1);
        if (type <= Instruction::Type::SelectField)
            merge.m_well_selected.erase(changeset);
    }
    discarded = true;
    if (is_major)
        merge.m_minor.selection = Selection{};
}

void MergeSide::insert_before(const Instruction* instrs, size_t count)
{
    if (is_major)
        merge.prepend_major(instrs, count);
    else
        merge.insert_before_minor(instrs, count);
}

InternString MergeSide::intern(StringData name)
{
    return changeset->intern_string(name);
}

Merge::Merge(Changeset** locals, size_t num_locals, Transformer::Reporter* reporter)
    : m_reporter(reporter)
    , m_locals(locals, locals + num_locals)
{
    reindex();
}

void Merge::add_locals(Changeset* const* locals, size_t count)
{
    for (size_t i = 0; i < count; ++i) {
        m_locals.push_back(locals[i]);
        m_index.scan_changeset(*locals[i]);
    }
}

void Merge::remove_locals_through(uint64_t version)
{
    const auto kept = std::partition_point(m_locals.begin(), m_locals.end(),
                                           [version](const Changeset* c) { return c->version <= version; });
    m_locals.erase(m_locals.begin(), kept);
    m_minor.changeset = nullptr;
    reindex();
}

void Merge::reindex()
{
    m_index = ChangesetIndex();
    m_well_selected.clear();
    for (Changeset* local : m_locals)
        m_index.scan_changeset(*local);
}

void Merge::merge_changeset(Changeset& received)
{
    m_major.changeset = &received;
    m_major.forget_names();
    m_minor.forget_names();
    m_major.origin_timestamp = received.origin_timestamp;
    m_major.origin_file_ident = received.origin_file_ident;
    m_major.selection = Selection{};
    m_major_changeset_selection = Selection{};
    m_major.pos = {0, 0};
    for (;;) {
        skip_tombstones(received, m_major.pos);
        if (m_major.pos.slot >= received.slots().size())
            break;
        m_major.selection = m_major_changeset_selection;
        m_major.init_at_current();
        m_major_changeset_selection = m_major.selection;
        find_minor_ranges();
        m_inserted.clear();
        if (!m_ranges.empty()) {
            m_range = 0;
            m_minor.pos = m_ranges[0].begin;
            transform_major();
        }
        // A discarded instruction left its place to the next one.
        if (!m_major.discarded)
            ++m_major.pos.index;
    }
    ++m_num_merges;
    if (m_reporter) {
        m_reporter->report_merges(m_num_merges);
        m_num_merges = 0;
    }
}

void Merge::find_minor_ranges()
{
    m_ranges.clear();
    const Instruction& instr = m_major.get();
    using Type = Instruction::Type;
    switch (instr.type) {
        case Type::SelectTable: {
            const StringData table = m_major.name(instr.get_as<Instruction::SelectTable>().table);
            m_index.get_schema_ranges(&table, 1, m_ranges);
            break;
        }
        case Type::AddTable:
        case Type::EraseTable:
        case Type::AddColumn:
        case Type::EraseColumn:
        case Type::ClearTable:
            m_index.get_all_ranges(m_ranges);
            break;
        default: {
            const Selection& sel = m_major.selection;
            ChangesetIndex::Context context;
            if (sel.table != InternString::npos)
                context.table = m_major.name(sel.table);
            if (sel.field != InternString::npos)
                context.selected_object = sel.object;
            if (sel.link_target_table != InternString::npos)
                context.link_target_table = m_major.name(sel.link_target_table);
            GlobalObjectID ids[2];
            const size_t count = ChangesetIndex::get_conflict_ids(*m_major.changeset, instr, ids, 2, context);
            m_index.get_conflict_ranges(instr.type, ids, count, m_ranges);
            // A local clear of the table a list links into discards the list
            // instruction, as a received clear discards the local ones; only
            // instructions with a link payload name that table by an object.
            if (is_list_instruction(instr.type) && context.link_target_table.size() != 0)
                m_index.get_clear_ranges(context.link_target_table, m_ranges);
        }
    }
    // The ranges go by version: those below the floor lead.
    if (m_version_floor != 0) {
        const uint64_t floor = m_version_floor;
        m_ranges.erase(m_ranges.begin(),
                       std::partition_point(m_ranges.begin(), m_ranges.end(), [floor](const InstructionRange& r) {
                           return r.changeset->version <= floor;
                       }));
    }
    widen_to_slots(m_ranges);
}

bool Merge::position_minor()
{
    while (m_range < m_ranges.size()) {
        const InstructionRange& range = m_ranges[m_range];
        skip_tombstones(*range.changeset, m_minor.pos);
        if (m_minor.pos.slot < range.end.slot) {
            if (m_minor.changeset != range.changeset) {
                m_minor.changeset = range.changeset;
                m_reached.push_back(range.changeset);
                m_minor.origin_timestamp = range.changeset->origin_timestamp;
                m_minor.origin_file_ident = range.changeset->origin_file_ident;
            }
            if (!m_inserted.empty() && in_inserted_span()) {
                ++m_minor.pos.index;
                continue;
            }
            return true;
        }
        if (++m_range < m_ranges.size())
            m_minor.pos = m_ranges[m_range].begin;
    }
    return false;
}

bool Merge::in_inserted_span() const noexcept
{
    for (const InsertedSpan& span : m_inserted) {
        if (span.changeset == m_minor.changeset && span.slot == m_minor.pos.slot && m_minor.pos.index >= span.begin &&
            m_minor.pos.index < span.begin + span.count)
            return true;
    }
    return false;
}

// An edit at `index` of the minor side's current slot moves the spans after it.
void Merge::shift_inserted_spans(size_t index, ptrdiff_t by) noexcept
{
    for (InsertedSpan& span : m_inserted) {
        if (span.changeset == m_minor.changeset && span.slot == m_minor.pos.slot && span.begin >= index)
            span.begin = size_t(ptrdiff_t(span.begin) + by);
    }
}

void Merge::advance_minor() noexcept
{
    if (!m_minor.discarded)
        ++m_minor.pos.index;
}

// True when `outer`, an instruction of a lower depth, erases or clears what
// `inner` acts within.
bool Merge::scope_discards(MergeSide& inner, MergeSide& outer)
{
    const Instruction& instr = outer.get();
    if (inner.selection.table == InternString::npos)
        return false;
    using Type = Instruction::Type;
    switch (instr.type) {
        case Type::EraseTable:
            return outer.name(instr.get_as<Instruction::EraseTable>().table) == inner.table_name();
        case Type::EraseObject:
            return inner.depth == 2 && outer.selection.table != InternString::npos &&
                   instr.get_as<Instruction::EraseObject>().object == inner.selection.object &&
                   outer.table_name() == inner.table_name();
        case Type::ClearTable:
            return inner.depth == 2 && outer.selection.table != InternString::npos &&
                   outer.table_name() == inner.table_name();
        case Type::EraseColumn:
            return inner.depth == 2 && outer.selection.table != InternString::npos &&
                   inner.selection.field != InternString::npos &&
                   outer.name(instr.get_as<Instruction::EraseColumn>().field) == inner.field_name() &&
                   outer.table_name() == inner.table_name();
        default:
            return false;
    }
}

void Merge::transform_major()
{
    while (position_minor()) {
        m_minor.init_at_current();
        if (++m_num_merges >= 1000000 && m_reporter) {
            m_reporter->report_merges(m_num_merges);
            m_num_merges = 0;
        }
        // A selection changes nothing a list instruction or a field's
        // selection (the instructions of depth 2) acts on, nor ends a scope
        // they lie in: the pair only moves the minor side's selection, which
        // is most of a walk along another client's edits of the same list.
        if (m_major.depth == 2 && m_minor.get().type <= Instruction::Type::SelectField) {
            advance_minor();
            continue;
        }
        if (m_minor.depth < m_major.depth) {
            if (scope_discards(m_major, m_minor))
                m_major.discard();
        }
        else if (m_major.depth < m_minor.depth) {
            if (scope_discards(m_minor, m_major))
                m_minor.discard();
        }
        if (!m_major.discarded && !m_minor.discarded)
            merge_instructions(m_major, m_minor);
        if (m_major.discarded)
            return;
        advance_minor();
    }
}

void Merge::insert_before_minor(const Instruction* instrs, size_t count)
{
    // Later received instructions must meet the inserted ones, which the
    // index does not know under their own tables and objects yet. Inserted
    // instructions that select again what the current one had selected leave
    // the keys of those after them as they were, so only they are registered:
    // an erasure edited once per link into the erased object would otherwise
    // scan its changeset once per link. Else the changeset is scanned again.
    const bool rescan = m_rescan_edited || !keeps_later_selections(instrs, count);
    std::optional<ChangesetIndex> before;
    if (rescan)
        before.emplace().scan_changeset(*m_minor.changeset);
    InstructionSlot& slot = m_minor.changeset->slots()[m_minor.pos.slot];
    for (size_t k = 0; k < count; ++k)
        slot.insert(m_minor.pos.index + k, instrs[k]);
    if (rescan) {
        m_index.rescan_changeset(*m_minor.changeset, *before);
        m_well_selected.erase(m_minor.changeset);
    }
    else {
        m_index.scan_inserted(*m_minor.changeset, m_minor.pos, count);
    }
    shift_inserted_spans(m_minor.pos.index, ptrdiff_t(count));
    m_inserted.push_back({m_minor.changeset, m_minor.pos.slot, m_minor.pos.index, count});
    m_minor.pos.index += count;
}

// Inserted instructions leave the selections of the instructions after them
// as they were when they begin by selecting a table, select each list they
// edit, end by selecting again the table of the current instruction (which
// acts on a table its changeset selected before it), and each instruction of
// that changeset is under its own selection: then none after them relies on
// a selection made before them but for the table, which they select again.
bool Merge::keeps_later_selections(const Instruction* instrs, size_t count)
{
    using Type = Instruction::Type;
    if (count == 0 || m_minor.depth != 1 || m_minor.selection.table == InternString::npos ||
        instrs[0].type != Type::SelectTable || instrs[count - 1].type != Type::SelectTable ||
        instrs[count - 1].get_as<Instruction::SelectTable>().table != m_minor.selection.table)
        return false;
    for (size_t k = 1; k < count; ++k) {
        if (!follows_its_selection(instrs[k - 1].type, instrs[k].type, true))
            return false;
    }
    const Changeset& changeset = *m_minor.changeset;
    if (m_well_selected.count(&changeset) != 0)
        return true;
    Instruction::Type previous = Type::SelectTable;
    bool table_selected = false;
    for (const Instruction& instr : changeset) {
        if (!follows_its_selection(previous, instr.type, table_selected))
            return false;
        previous = instr.type;
        table_selected = table_selected || instr.type == Type::SelectTable;
    }
    // Such insertions keep it so; a discarded selection may not.
    m_well_selected.insert(&changeset);
    return true;
}

void Merge::prepend_major(const Instruction* instrs, size_t count)
{
    const Selection saved_selection = m_major.selection;
    const Selection saved_changeset_selection = m_major_changeset_selection;
    const int saved_depth = m_major.depth;
    const InstructionPosition cause = m_major.pos;
    {
        InstructionSlot& slot = m_major.changeset->slots()[cause.slot];
        for (size_t k = 0; k < count; ++k)
            slot.insert(cause.index + k, instrs[k]);
    }

    // Each inserted instruction meets the local instructions that come after
    // the current one and that the index names for it (those of the causing
    // instruction may not touch its objects); the minor side is then left as
    // it was.
    const MergeSide saved_minor = m_minor;
    const InstructionRanges saved_ranges = m_ranges;
    const size_t saved_range = m_range;
    const InstructionPosition after =
        saved_minor.discarded ? saved_minor.pos : InstructionPosition{saved_minor.pos.slot, saved_minor.pos.index + 1};
    size_t at = cause.index;
    for (size_t k = 0; k < count; ++k) {
        m_major.pos = {cause.slot, at};
        m_major.selection = m_major_changeset_selection;
        m_major.init_at_current();
        m_major_changeset_selection = m_major.selection;
        find_minor_ranges();
        m_range = 0;
        while (m_range < m_ranges.size()) {
            const InstructionRange& r = m_ranges[m_range];
            if (r.changeset->version < saved_minor.changeset->version ||
                (r.changeset == saved_minor.changeset && r.end.slot <= after.slot))
                ++m_range;
            else
                break;
        }
        if (m_range < m_ranges.size()) {
            const InstructionRange& r = m_ranges[m_range];
            m_minor.pos = r.changeset == saved_minor.changeset && r.begin < after ? after : r.begin;
            transform_major();
        }
        if (!m_major.discarded)
            ++at;
        m_minor.changeset = saved_minor.changeset;
        m_minor.origin_timestamp = saved_minor.origin_timestamp;
        m_minor.origin_file_ident = saved_minor.origin_file_ident;
        m_minor.selection = saved_minor.selection;
        m_minor.depth = saved_minor.depth;
        m_minor.pos = saved_minor.pos;
        m_minor.discarded = saved_minor.discarded;
    }
    m_ranges = saved_ranges;
    m_range = saved_range;
    m_major.pos = {cause.slot, at};
    m_major.selection = saved_selection;
    m_major_changeset_selection = saved_changeset_selection;
    m_major.depth = saved_depth;
    m_major.discarded = false;
}

} // namespace sync
} // namespace ombix
