// The pair rules for tables, columns, objects and single values. Each rule is
// written once for a pair of types and holds whichever side is the received
// one, unless it says otherwise.

#include "sync/merge.hpp"

#include <string>
#include <utility>

namespace ombix {
namespace sync {

namespace {

using Type = Instruction::Type;

// The table an instruction concerns: its own for the table instructions, else
// its side's selection; empty when nothing is selected.
StringData table_of(const MergeSide& side)
{
    // The switch takes the name from the instruction when it carries a table of its own, so a
    // SelectTable counts for the table it is about to select, not for the one selected before it.
    const Instruction& instr = const_cast<MergeSide&>(side).get();
    switch (instr.type) {
        case Type::SelectTable:
            return side.name(instr.get_as<Instruction::SelectTable>().table);
        case Type::AddTable:
            return side.name(instr.get_as<Instruction::AddTable>().table);
        case Type::EraseTable:
            return side.name(instr.get_as<Instruction::EraseTable>().table);
        default:
            return side.selection.table == InternString::npos ? StringData() : side.table_name();
    }
}

// Tables are compared by name, because an InternString has meaning only on the side that interned
// it: the same number may stand for different names on the two sides.
bool same_table(const MergeSide& a, const MergeSide& b)
{
    const StringData ta = table_of(a);
    // The null check keeps two sides that both have nothing selected from counting as being in the
    // same table.
    return !ta.is_null() && ta == table_of(b);
}

// Types without an object give no_object, and two of those would compare equal. The rules
// therefore choose by instruction type before they compare objects.
ObjectID object_of(const Instruction& instr) noexcept
{
    switch (instr.type) {
        case Type::SelectField:
            return instr.get_as<Instruction::SelectField>().object;
        case Type::CreateObject:
            return instr.get_as<Instruction::CreateObject>().object;
        case Type::EraseObject:
            return instr.get_as<Instruction::EraseObject>().object;
        case Type::Set:
            return instr.get_as<Instruction::Set>().object;
        case Type::AddInteger:
            return instr.get_as<Instruction::AddInteger>().object;
        case Type::InsertSubstring:
            return instr.get_as<Instruction::InsertSubstring>().object;
        case Type::EraseSubstring:
            return instr.get_as<Instruction::EraseSubstring>().object;
        default:
            return no_object;
    }
}

// AddColumn and EraseColumn are included so that a column instruction can be matched against the
// object instructions that use the field. Types without a field give npos.
InternString field_of(const Instruction& instr) noexcept
{
    switch (instr.type) {
        case Type::SelectField:
            return instr.get_as<Instruction::SelectField>().field;
        case Type::Set:
            return instr.get_as<Instruction::Set>().field;
        case Type::AddInteger:
            return instr.get_as<Instruction::AddInteger>().field;
        case Type::InsertSubstring:
            return instr.get_as<Instruction::InsertSubstring>().field;
        case Type::EraseSubstring:
            return instr.get_as<Instruction::EraseSubstring>().field;
        case Type::AddColumn:
            return instr.get_as<Instruction::AddColumn>().field;
        case Type::EraseColumn:
            return instr.get_as<Instruction::EraseColumn>().field;
        default:
            return InternString::npos;
    }
}

// An ObjectID identifies an object only within its table, so equal ids in different tables do not
// match.
bool same_object(MergeSide& a, MergeSide& b)
{
    return object_of(a.get()) == object_of(b.get()) && same_table(a, b);
}

bool same_field_name(MergeSide& a, MergeSide& b)
{
    return a.name(field_of(a.get())) == b.name(field_of(b.get())) && same_table(a, b);
}

// Same table, same object, same field.
bool same_field(MergeSide& a, MergeSide& b)
{
    return object_of(a.get()) == object_of(b.get()) && same_field_name(a, b);
}

// Discarding the received instruction ends its walk, so it goes last.
MergeSide& older_of(MergeSide& a, MergeSide& b) noexcept
{
    return a.is_older_than(b) ? a : b;
}

// Codes without a case, such as 3 and 11, give the fallback text rather than an error, because the
// result is used only in the message of a mismatch that is already being raised.
const char* type_name(DataType type)
{
    switch (int(type)) {
        case 0:
            return "Integer";
        case 1:
            return "Bool";
        case 2:
            return "String";
        case 4:
            return "Binary";
        case 5:
            return "Array";
        case 6:
            return "Mixed";
        case 7:
            return "OldDateTime";
        case 8:
            return "Timestamp";
        case 9:
            return "Float";
        case 10:
            return "Double";
        case 12:
            return "Link";
        case 13:
            return "Collection";
        default:
            return "(unknown type)";
    }
}

// Copies by length, so a zero character inside a name does not cut it short.
std::string str(StringData s)
{
    return std::string(s.data(), s.size());
}

// Does not return, and the rules rely on that: after a check that calls it, they go on as if the
// two definitions agree on that point.
[[noreturn]] void mismatch(const std::string& text)
{
    throw TransformError("Schema mismatch: " + text);
}

// When both sides created the same table, the definitions must agree in every primary key property
// compared here. The first difference ends the merge with a TransformError.
void merge_add_tables(MergeSide& major, MergeSide& minor)
{
    if (!same_table(major, minor))
        return;
    const auto& a = major.get().get_as<Instruction::AddTable>();
    const auto& b = minor.get().get_as<Instruction::AddTable>();
    const std::string table = str(table_of(major));
    if (a.has_primary_key != b.has_primary_key)
        mismatch("'" + table + "' has a primary key on one side, but not on the other.");
    // The flags are equal by now, so testing one side's is enough. The name is compared first, so
    // the later messages can quote a single key name for both sides.
    if (a.has_primary_key) {
        const std::string key_a = str(major.name(a.primary_key_field));
        const std::string key_b = str(minor.name(b.primary_key_field));
        if (key_a != key_b)
            mismatch("'" + table + "' has primary key '" + key_a + "' on one side,but primary key '" + key_b +
                     "' on the other.");
        if (a.primary_key_type != b.primary_key_type)
            mismatch("'" + table + "' has primary key '" + key_a + "', which is of type " +
                     type_name(a.primary_key_type) + " on one side and type " + type_name(b.primary_key_type) +
                     " on the other.");
        if (a.primary_key_nullable != b.primary_key_nullable)
            mismatch("'" + table + "' has primary key '" + key_a +
                     "', which is nullable on one side, but not the other");
    }
    // Both sides already have the table, so neither needs the other's instruction.
    discard_both(major, minor);
}

// Works like merge_add_tables for a column: equal definitions cancel out, differing ones throw.
// Columns of the same name in different tables are left alone.
void merge_add_columns(MergeSide& major, MergeSide& minor)
{
    if (!same_field_name(major, minor))
        return;
    const auto& a = major.get().get_as<Instruction::AddColumn>();
    const auto& b = minor.get().get_as<Instruction::AddColumn>();
    // Starts in lower case so that it can follow "Link " in a message. Where it opens the
    // sentence, "P" replaces its first letter: "property 'age'" becomes "Property 'age'".
    const std::string where = "property '" + str(major.name(a.field)) + "' in class '" + str(table_of(major)) + "'";
    if (a.type != b.type)
        mismatch("P" + where.substr(1) + " is of type " + type_name(a.type) + " on one side and type " +
                 type_name(b.type) + " on the other.");
    if (a.nullable != b.nullable)
        mismatch("P" + where.substr(1) + " is nullable on one side and not on the other.");
    // The types are known to be equal here, so a's type also tells whether b has a link target.
    if (a.type == type_Link || a.type == type_LinkList) {
        const std::string target_a = str(major.name(a.link_target_table));
        const std::string target_b = str(minor.name(b.link_target_table));
        if (target_a != target_b)
            mismatch("Link " + where + " points to class '" + target_a + "' on one side and to '" + target_b +
                     "' on the other.");
    }
    if (a.container_type != b.container_type)
        mismatch("P" + where.substr(1) + " is an array on one side and not on the other.");
    discard_both(major, minor);
}

// A link field created towards a table the other side erases goes, and the
// erasing changeset removes it before the table goes.
void merge_erase_table_add_column(MergeSide& erase, MergeSide& add)
{
    const auto& column = add.get().get_as<Instruction::AddColumn>();
    if (column.type != type_Link && column.type != type_LinkList)
        return;
    // The target is compared by name, since it was interned on the adding side. Without a selected
    // table on that side there would be no table to name in the inserted SelectTable.
    const StringData erased = table_of(erase);
    if (add.name(column.link_target_table) != erased || add.selection.table == InternString::npos)
        return;
    // The names cross over as text and are interned again on the erasing side, whose changeset
    // will hold the new instructions.
    const std::string add_table = str(add.table_name());
    const std::string field = str(add.name(column.field));
    // The inserted SelectTable changes the erasing side's selection, so the earlier one is put
    // back for the instructions that follow.
    const InternString restore = erase.selection.table;
    const Instruction instrs[] = {Instruction::SelectTable{erase.intern(add_table)},
                                  Instruction::EraseColumn{erase.intern(field)}, Instruction::SelectTable{restore}};
    // With nothing selected before, there is nothing to restore, and the third instruction, built
    // with npos, is left out.
    const size_t count = restore == InternString::npos ? 2 : 3;
    // The received side's insertions are walked against the local side at
    // once, so the local instruction goes first.
    if (add.is_major) {
        // Here the received instruction is the add. Discarding it ends its walk, so the insertion
        // has to be made before that.
        erase.insert_before(instrs, count);
        add.discard();
    }
    else {
        // Here the add is local. Were it still present, the inserted EraseColumn would be walked
        // against the very column it names.
        add.discard();
        erase.insert_before(instrs, count);
    }
}

// An explicit value beats a default whatever their ages, so a newer default does not overwrite an
// older explicit value. Age decides only when both are defaults or neither is, and then the older
// Set goes. One Set remains in either case.
void merge_sets(MergeSide& x, MergeSide& y)
{
    if (!same_field(x, y))
        return;
    const bool x_default = x.get().get_as<Instruction::Set>().is_default;
    const bool y_default = y.get().get_as<Instruction::Set>().is_default;
    if (x_default != y_default)
        (x_default ? x : y).discard();
    else
        older_of(x, y).discard();
}

void merge_set_add_integer(MergeSide& set_side, MergeSide& add_side)
{
    if (!same_field(set_side, add_side))
        return;
    auto& set = set_side.get().get_as<Instruction::Set>();
    // A null has no number to add to, so the addition is dropped even when it is the newer
    // instruction.
    if (set.payload.is_null()) {
        add_side.discard();
        return;
    }
    if (set.payload.type != Payload::Type::Int)
        throw TransformError("Assertion failed: right().payload.type == type_Int");
    // The addition came after the Set, so it must survive on both sides. With Set 5 and an
    // addition of 3, the Set becomes 8 for the side that has already added, while the addition
    // stays for the side that holds 5, which also reaches 8.
    if (set_side.is_older_than(add_side)) {
        // Wraps as the table's own addition does, so both sides reach the same value.
        const int64_t delta = add_side.get().get_as<Instruction::AddInteger>().value;
        // The sum is formed unsigned because signed overflow is undefined: the largest int64_t
        // plus 1 becomes the smallest.
        set.payload.int_value = int64_t(uint64_t(set.payload.int_value) + uint64_t(delta));
    }
    else {
        // The Set is the later one and overwrites what the addition did.
        add_side.discard();
    }
}

// The length is in the same unit as `pos`, so the rules can add it to positions directly.
uint32_t insert_size(const MergeSide& side)
{
    return const_cast<MergeSide&>(side).get().get_as<Instruction::InsertSubstring>().value.size;
}

// Both insertions survive, and the one further back moves by the length of the other. With 3
// characters inserted at 2 and another insertion at 5, the latter moves to 8 and the former stays.
void merge_insert_substrings(MergeSide& x, MergeSide& y)
{
    if (!same_field(x, y))
        return;
    auto& a = x.get().get_as<Instruction::InsertSubstring>();
    auto& b = y.get().get_as<Instruction::InsertSubstring>();
    // At equal positions the older text stays in front: if both are at 4 and the older is 2 long,
    // the newer moves to 6. Both sides must settle this tie alike, or the texts would end up in
    // different orders.
    if (a.pos < b.pos)
        b.pos = checked_add(b.pos, a.value.size);
    else if (a.pos > b.pos)
        a.pos = checked_add(a.pos, b.value.size);
    else if (x.is_older_than(y))
        b.pos = checked_add(b.pos, a.value.size);
    else
        a.pos = checked_add(a.pos, b.value.size);
}

void merge_insert_erase_substring(MergeSide& insert_side, MergeSide& erase_side)
{
    if (!same_field(insert_side, erase_side))
        return;
    auto& insert = insert_side.get().get_as<Instruction::InsertSubstring>();
    auto& erase = erase_side.get().get_as<Instruction::EraseSubstring>();
    const uint32_t size = insert_size(insert_side);
    if (erase.pos < insert.pos) {
        // An insertion strictly inside the erased range is swallowed. Erasing 6 from 2 while 3 are
        // inserted at 5 becomes erasing 9 from 2, and the insertion is dropped. The end is
        // computed in 64 bits so that it cannot wrap.
        if (insert.pos < uint64_t(erase.pos) + erase.size) {
            erase.size = checked_add(erase.size, size);
            insert_side.discard();
        }
        else {
            // The range lies wholly before the insertion, so the text moves up: an insertion at 10
            // goes to 4 after 6 are erased from 2. The position is at least the end of the range,
            // so the difference is not negative.
            insert.pos = checked_sub(insert.pos, erase.size);
        }
    }
    else {
        // An insertion at the very start of the range also comes here. The erasure moves behind
        // the new text, which is kept.
        erase.pos = checked_add(erase.pos, size);
    }
}

// Each erasure is cut down to what the other has not removed yet, and its position is moved to
// where that remainder then starts. An erasure with nothing left is discarded rather than kept
// with size 0, which the checks below would reject when it meets another erasure.
void merge_erase_substrings(MergeSide& major, MergeSide& minor)
{
    if (!same_field(major, minor))
        return;
    auto& a = major.get().get_as<Instruction::EraseSubstring>();
    auto& b = minor.get().get_as<Instruction::EraseSubstring>();
    if (a.size == 0)
        throw TransformError("Assertion failed: left().size > 0");
    if (b.size == 0)
        throw TransformError("Assertion failed: right().size > 0");
    // Ends in 64 bits: a received range may reach past 2^32.
    const uint64_t a_end = uint64_t(a.pos) + a.size;
    const uint64_t b_end = uint64_t(b.pos) + b.size;
    // Ranges that only touch count as separate. With b erasing 3 from 2, an a at 10 moves to 7.
    if (a.pos >= b_end) {
        a.pos = checked_sub(a.pos, b.size);
    }
    else if (b.pos >= a_end) {
        b.pos = checked_sub(b.pos, a.size);
    }
    else if (a.pos < b.pos) {
        // Partial overlap with a in front. For a from 2 to 6 and b from 4 to 9, k is 2: a keeps 2
        // characters at 2, and b keeps 3, which start at 2 once a is applied. Both remainders are
        // above zero.
        if (a_end < b_end) {
            const uint32_t k = uint32_t(a_end - b.pos);
            a.size -= k;
            b.pos = a.pos;
            b.size -= k;
        }
        else {
            // b lies within a, possibly ending with it. For a from 2 to 9 and b from 4 to 6, a
            // shrinks from 7 to 5. The size is read first, because b refers into the instruction
            // about to be discarded.
            a.size -= b.size;
            minor.discard();
        }
    }
    else if (a.pos == b.pos) {
        // With a common start no position changes; the longer erasure loses the length of the
        // shorter, and equal ones cancel out.
        if (a_end < b_end) {
            b.size -= a.size;
            major.discard();
        }
        else if (a_end == b_end) {
            discard_both(major, minor);
        }
        else {
            a.size -= b.size;
            minor.discard();
        }
    }
    else if (b_end >= a_end) {
        // a lies within b, possibly ending with it, so b alone remains, shortened by a's length.
        b.size -= a.size;
        major.discard();
    }
    else {
        // The mirror of the first overlap. For b from 2 to 6 and a from 4 to 9, k is 2: a becomes
        // 3 from 2, and b keeps 2 from 2.
        const uint32_t k = uint32_t(b_end - a.pos);
        a.pos = b.pos;
        a.size -= k;
        b.size -= k;
    }
}

// An instruction of `other` that creates, erases, selects or changes objects
// of the table that `clear` clears, or a link to it from a Set.
void merge_clear_table_with(MergeSide& clear, MergeSide& other)
{
    // Age plays no part: even an object created after the clear is dropped.
    if (same_table(clear, other)) {
        other.discard();
        return;
    }
    const Instruction& instr = other.get();
    // A Set in another table may link into the cleared one. The whole Set is dropped here, whereas
    // merge_erase_object_with keeps the Set and nullifies its link.
    if (instr.type == Type::Set) {
        const Payload& payload = instr.get_as<Instruction::Set>().payload;
        if (payload.type == Payload::Type::Link && other.name(payload.link_value.target_table) == table_of(clear))
            other.discard();
    }
}

// The erasure wins over whatever acts on the same object, regardless of age. Other objects are
// affected only through a link to the erased one.
void merge_erase_object_with(MergeSide& erase, MergeSide& other)
{
    const ObjectID erased = erase.get().get_as<Instruction::EraseObject>().object;
    const Instruction& instr = other.get();
    switch (instr.type) {
        case Type::CreateObject:
            if (same_object(erase, other))
                other.discard();
            return;
        case Type::EraseObject:
            // Only equal types reach this case, and merge_instructions does not swap those, so
            // `erase` is the major side here.
            if (same_object(erase, other))
                discard_both(erase, other);
            return;
        case Type::Set:
        case Type::SelectField:
        case Type::AddInteger:
        case Type::InsertSubstring:
        case Type::EraseSubstring:
            if (same_object(erase, other)) {
                other.discard();
                return;
            }
            // The Set belongs to another object and stays, so its field still gives up the earlier
            // value, but it now writes a nullified link instead of one to an object that is gone.
            // Both id and table must match, as the id alone may occur in several tables.
            if (instr.type == Type::Set) {
                Payload& payload = other.get().get_as<Instruction::Set>().payload;
                if (payload.type == Payload::Type::Link && payload.link_value.target == erased &&
                    other.name(payload.link_value.target_table) == table_of(erase))
                    payload = Payload::implicitly_nullified_link();
            }
            return;
        default:
            return;
    }
}

// An instruction addressing a field `erase` erases, in the same table.
void merge_erase_column_with(MergeSide& erase, MergeSide& other)
{
    // This includes an AddColumn of the same name: the erasure stands and the column is not added
    // again.
    if (same_field_name(erase, other))
        other.discard();
}

} // namespace

// Merges one pair by changing or discarding the instructions in place. List instructions are
// handed on first. The rest are ordered by type code and go through two switches: the first
// settles pairs whose higher code is ClearTable or EraseColumn, the second the others. A pair
// without a rule is left as it is.
void merge_instructions(MergeSide& major, MergeSide& minor)
{
    const bool major_list = is_list_instruction(major.get().type);
    const bool minor_list = is_list_instruction(minor.get().type);
    if (major_list && minor_list) {
        merge_list_instructions(major, minor);
        return;
    }
    if (major_list || minor_list) {
        // The list instruction is passed first, whichever side it comes from.
        merge_list_with_other(major_list ? major : minor, major_list ? minor : major);
        return;
    }

    // The rule of a pair is written for its lower type code first.
    MergeSide* x = &major;
    MergeSide* y = &minor;
    // Only a strictly lower code swaps, so for equal types x is still major and y minor. Rules
    // that depend on the sides' roles are given major and minor themselves.
    if (y->get().type < x->get().type)
        std::swap(x, y);
    const Type tx = x->get().type;
    const Type ty = y->get().type;

    // Clearing or erasing a table, a column or an object beats what acts on it.
    switch (ty) {
        case Type::ClearTable:
            switch (tx) {
                case Type::ClearTable:
                    if (same_table(*x, *y))
                        discard_both(major, minor);
                    return;
                // The erasure takes the rows along with the table, so the clear has nothing left
                // to do.
                case Type::EraseTable:
                    if (same_table(*x, *y))
                        y->discard();
                    return;
                case Type::SelectField:
                case Type::CreateObject:
                case Type::EraseObject:
                case Type::Set:
                case Type::AddInteger:
                case Type::InsertSubstring:
                case Type::EraseSubstring:
                    merge_clear_table_with(*y, *x);
                    return;
                default:
                    return;
            }
        case Type::EraseColumn:
            switch (tx) {
                case Type::EraseColumn:
                    if (same_field_name(*x, *y))
                        discard_both(major, minor);
                    return;
                case Type::AddColumn:
                case Type::SelectField:
                case Type::Set:
                case Type::AddInteger:
                case Type::InsertSubstring:
                case Type::EraseSubstring:
                    merge_erase_column_with(*y, *x);
                    return;
                default:
                    return;
            }
        // Each path through the two cases above returns, so what follows does not see ClearTable
        // or EraseColumn as the higher type.
        default:
            break;
    }

    switch (tx) {
        case Type::SelectTable:
            if (ty == Type::EraseTable && same_table(*x, *y))
                x->discard();
            return;
        case Type::SelectField:
            if (ty == Type::EraseObject)
                merge_erase_object_with(*y, *x);
            return;
        case Type::AddTable:
            if (ty == Type::AddTable)
                merge_add_tables(major, minor);
            else if (ty == Type::EraseTable && same_table(*x, *y))
                x->discard();
            return;
        // Besides cancelling a second erasure of the same table, this handles link columns added
        // elsewhere that point to the erased table.
        case Type::EraseTable:
            if (ty == Type::EraseTable && same_table(*x, *y))
                discard_both(major, minor);
            else if (ty == Type::AddColumn)
                merge_erase_table_add_column(*x, *y);
            return;
        // Both sides creating the same object leaves nothing to send, since each already has it.
        case Type::CreateObject:
            if (ty == Type::CreateObject && same_object(*x, *y))
                discard_both(major, minor);
            else if (ty == Type::EraseObject)
                merge_erase_object_with(*y, *x);
            return;
        case Type::EraseObject:
            merge_erase_object_with(*x, *y);
            return;
        // A Set replaces the whole text, so a substring edit of the same field is dropped without
        // comparing ages, unlike an AddInteger, which survives when it is newer.
        case Type::Set:
            if (ty == Type::Set)
                merge_sets(*x, *y);
            else if (ty == Type::AddInteger)
                merge_set_add_integer(*x, *y);
            else if ((ty == Type::InsertSubstring || ty == Type::EraseSubstring) && same_field(*x, *y))
                y->discard();
            return;
        case Type::InsertSubstring:
            if (ty == Type::InsertSubstring)
                merge_insert_substrings(*x, *y);
            else if (ty == Type::EraseSubstring)
                merge_insert_erase_substring(*x, *y);
            return;
        case Type::EraseSubstring:
            if (ty == Type::EraseSubstring)
                merge_erase_substrings(major, minor);
            return;
        case Type::AddColumn:
            if (ty == Type::AddColumn)
                merge_add_columns(major, minor);
            return;
        default:
            return;
    }
}

} // namespace sync
} // namespace ombix
