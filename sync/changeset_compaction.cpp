/*
 * Removes instructions whose effect is lost later in the same batch. The first pass reads the
 * changesets in order, tracks the selected table and list, and files each write under the object
 * it touches; on an EraseObject or ClearTable it erases what was filed for the objects concerned.
 * The second pass walks the objects still recorded and drops Sets that later Sets replace. Both
 * passes share one map of objects, so the second must wait until every changeset has been scanned.
 */
#include "sync/changeset_compaction.hpp"

#include "sync/changeset_index.hpp"

#include <map>
#include <set>
#include <utility>
#include <vector>

namespace ombix {
namespace sync {

namespace {

// In a group of several instructions this would shift the later indexes down, so recorded
// positions hold only while each slot starts with one instruction.
void erase_instruction(Changeset& changeset, InstructionPosition pos)
{
    changeset.slots()[pos.slot].erase(pos.index);
}

// What the batch has done so far to one object. An entry can exist with neither creation nor
// writes, made only because another object links to this one.
struct ObjectInfo {
    Changeset* create_changeset = nullptr;
    InstructionPosition create_position;
    bool created = false;
    bool created_again = false;
    // Holds the writes and list selections but not the CreateObject, which is dropped under
    // stricter conditions.
    InstructionRanges ranges;
    // Sources are not withdrawn when their link is overwritten, so the set may name too many; that
    // can only keep a creation, never drop one wrongly.
    std::set<GlobalObjectID> linked_from;
};

// Keys and ranges point into the changesets, which neither move nor gain slots
// during the call; erasing turns a single-instruction slot into an empty group,
// so every other recorded position keeps its meaning.
class Compactor {
public:
    // The selections start afresh with each changeset while m_objects carries over, so an erasure
    // in the second changeset can discard writes recorded from the first.
    void scan(Changeset& changeset)
    {
        StringData table;
        bool has_container = false;
        GlobalObjectID container;
        StringData container_link_target;

        using Type = Instruction::Type;
        for (auto it = changeset.begin(), end = changeset.end(); it != end; ++it) {
            const Instruction& instr = *it;
            const InstructionPosition pos = it.position();
            switch (instr.type) {
                case Type::SelectTable:
                    table = changeset.get_string(instr.get_as<Instruction::SelectTable>().table);
                    break;
                case Type::SelectField: {
                    const auto& select = instr.get_as<Instruction::SelectField>();
                    // The container remembers the table selected at this point; a later
                    // SelectTable does not change it.
                    container = {table, select.object};
                    container_link_target = changeset.get_string(select.link_target_table);
                    has_container = true;
                    // Filed with the object so that the selection goes together with the list
                    // edits that depend on it.
                    add(container, changeset, pos);
                    break;
                }
                case Type::CreateObject: {
                    ObjectInfo& info = m_objects[{table, instr.get_as<Instruction::CreateObject>().object}];
                    info.create_changeset = &changeset;
                    info.create_position = pos;
                    // Must come before created is set: the first creation stores false here, a
                    // second one true.
                    info.created_again = info.created;
                    info.created = true;
                    break;
                }
                case Type::EraseObject: {
                    const auto found = m_objects.find({table, instr.get_as<Instruction::EraseObject>().object});
                    // An object the batch has not touched before has nothing to discard, and its
                    // EraseObject stays.
                    if (found != m_objects.end()) {
                        // This may erase the instruction under the iterator, so instr must not be
                        // read afterwards. The slot then has size 0, and the next ++ sees index 1
                        // past it and moves on to the following slot.
                        discard(found->second, changeset, pos);
                        // A later CreateObject of the same id then starts with a clean entry, and
                        // the object no longer counts as a living source of links.
                        m_objects.erase(found);
                    }
                    break;
                }
                case Type::Set: {
                    const auto& set = instr.get_as<Instruction::Set>();
                    const GlobalObjectID object{table, set.object};
                    add(object, changeset, pos);
                    if (set.payload.type == Payload::Type::Link) {
                        const Payload::Link& link = set.payload.link_value;
                        // Indexing makes the target's entry on demand, so the link is known even
                        // if the target is created or written only later.
                        m_objects[{changeset.get_string(link.target_table), link.target}].linked_from.insert(object);
                    }
                    break;
                }
                case Type::AddInteger:
                    add({table, instr.get_as<Instruction::AddInteger>().object}, changeset, pos);
                    break;
                case Type::InsertSubstring:
                    add({table, instr.get_as<Instruction::InsertSubstring>().object}, changeset, pos);
                    break;
                case Type::EraseSubstring:
                    add({table, instr.get_as<Instruction::EraseSubstring>().object}, changeset, pos);
                    break;
                case Type::ClearTable: {
                    // Removed one by one: an object discarded earlier no longer
                    // holds on to the objects it links to.
                    auto it_object = m_objects.lower_bound({table, ObjectID()});
                    // Relies on the keys being ordered by table first, which puts the objects of
                    // one table in a single run.
                    while (it_object != m_objects.end() && it_object->first.table == table) {
                        discard(it_object->second, changeset, pos);
                        it_object = m_objects.erase(it_object);
                    }
                    break;
                }
                case Type::ArraySet:
                case Type::ArrayInsert: {
                    // Without a selected list the instruction belongs to no
                    // object here, and stays.
                    if (!has_container)
                        break;
                    add(container, changeset, pos);
                    const Payload& payload = instr.type == Type::ArraySet
                                                 ? instr.get_as<Instruction::ArraySet>().payload
                                                 : instr.get_as<Instruction::ArrayInsert>().payload;
                    // For list elements the target's table comes from the SelectField, not from
                    // the payload.
                    if (payload.type == Payload::Type::Link)
                        m_objects[{container_link_target, payload.link_value.target}].linked_from.insert(container);
                    break;
                }
                case Type::ArrayMove:
                case Type::ArraySwap:
                case Type::ArrayErase:
                case Type::ArrayClear:
                    if (has_container)
                        add(container, changeset, pos);
                    break;
                // Schema instructions are filed under no object, so they always stay.
                case Type::AddTable:
                case Type::EraseTable:
                case Type::AddColumn:
                case Type::EraseColumn:
                    break;
            }
        }
    }

    // Of consecutive Sets of one field, an earlier one goes unless it comes
    // from a changeset with a later timestamp; an AddInteger or a substring
    // edit in between reads the earlier value, so it stays.
    void drop_overwritten_sets()
    {
        struct LastSet {
            StringData field;
            Changeset* changeset;
            InstructionPosition pos;
        };
        std::vector<LastSet> last_sets;
        for (auto& entry : m_objects) {
            last_sets.clear();
            // Compares names and not intern ids, because each changeset has its own table and may
            // give the same field another id.
            auto find = [&](StringData field) {
                for (auto it = last_sets.begin(); it != last_sets.end(); ++it) {
                    if (it->field == field)
                        return it;
                }
                return last_sets.end();
            };
            for (const InstructionRange& range : entry.second.ranges) {
                Changeset& changeset = *range.changeset;
                for (InstructionPosition pos = range.begin; pos != range.end;
                     pos = next_position(changeset, pos)) {
                    const Instruction& instr = changeset.get(pos);
                    switch (instr.type) {
                        case Instruction::Type::Set: {
                            const StringData field = changeset.get_string(instr.get_as<Instruction::Set>().field);
                            const auto last = find(field);
                            if (last == last_sets.end()) {
                                last_sets.push_back({field, &changeset, pos});
                                break;
                            }
                            // For Sets with timestamps 7, 5 and 6 in this order, the second erases
                            // nothing, and the third erases the one with 5; those with 7 and 6
                            // stay.
                            if (last->changeset->origin_timestamp <= changeset.origin_timestamp)
                                erase_instruction(*last->changeset, last->pos);
                            last->changeset = &changeset;
                            last->pos = pos;
                            break;
                        }
                        // A Set, an AddInteger and a Set of one field all stay: the AddInteger
                        // removes the record, so the second Set finds nothing to erase.
                        case Instruction::Type::AddInteger:
                            forget(last_sets, find(changeset.get_string(instr.get_as<Instruction::AddInteger>().field)));
                            break;
                        case Instruction::Type::InsertSubstring:
                            forget(last_sets,
                                   find(changeset.get_string(instr.get_as<Instruction::InsertSubstring>().field)));
                            break;
                        case Instruction::Type::EraseSubstring:
                            forget(last_sets,
                                   find(changeset.get_string(instr.get_as<Instruction::EraseSubstring>().field)));
                            break;
                        default:
                            break;
                    }
                }
            }
        }
    }

private:
    // Being listed here means the object has not been erased by the batch so far; discard relies
    // on this to judge the sources of links.
    std::map<GlobalObjectID, ObjectInfo> m_objects;

    void add(const GlobalObjectID& object, Changeset& changeset, InstructionPosition pos)
    {
        ChangesetIndex::add_to_ranges(m_objects[object].ranges, changeset, pos);
    }

    template <class Vector>
    static void forget(Vector& last_sets, typename Vector::iterator it)
    {
        if (it != last_sets.end())
            last_sets.erase(it);
    }

    // `pos` is the EraseObject or ClearTable that removes the object.
    void discard(ObjectInfo& info, Changeset& changeset, InstructionPosition pos)
    {
        // Creation and erasure go only when nothing outside the batch can tell:
        // a primary key makes the object findable by value, and a surviving
        // object's link to it must still find it when applied.
        // Only the last creation is recorded, and an earlier one left alone
        // would bring the object back, so a repeated creation keeps them all.
        bool drop_creation = info.created && !info.created_again &&
                             !info.create_changeset->get(info.create_position)
                                  .get_as<Instruction::CreateObject>()
                                  .has_primary_key;
        if (drop_creation) {
            for (const GlobalObjectID& source : info.linked_from) {
                // The caller removes the object's own entry only after this call, so an object
                // that links to itself keeps its creation and erasure.
                if (m_objects.count(source) != 0) {
                    drop_creation = false;
                    break;
                }
            }
        }
        // The writes go whether or not the creation does, since the object is gone once pos is
        // applied.
        for (const InstructionRange& range : info.ranges) {
            Changeset& in = *range.changeset;
            for (InstructionPosition at = range.begin; at != range.end;) {
                // Taken while the slot still holds its instruction, before the erasure empties it.
                const InstructionPosition next = next_position(in, at);
                erase_instruction(in, at);
                at = next;
            }
        }
        if (drop_creation) {
            // Creation and erasure go as a pair: without the erasure alone the object would live
            // on.
            erase_instruction(*info.create_changeset, info.create_position);
            // A ClearTable stays, as it may also remove objects that the batch never names.
            if (changeset.get(pos).type == Instruction::Type::EraseObject)
                erase_instruction(changeset, pos);
        }
    }
};

} // namespace

void compact_changesets(Changeset* changesets, size_t count)
{
    Compactor compactor;
    for (size_t i = 0; i < count; ++i)
        compactor.scan(changesets[i]);
    // Runs last so that it visits only surviving objects, whose recorded ranges have not been
    // erased.
    compactor.drop_overwritten_sets();
}

} // namespace sync
} // namespace ombix
