/*
 * Turns the write operations that the core logs into the instructions of a sync changeset,
 * collected in m_encoder. Most hooks first pass the operation on to TrivialReplication, then
 * select the table or list concerned and encode one instruction per change, naming objects by
 * ObjectID instead of by row. The remembered selection decides whether a table is recorded as a
 * class, as a list inside an object, or not at all. The prepare_set_ hooks must run before the
 * write they announce, because they compare it with the value still held. State from one
 * transaction is dropped when the next one starts.
 */
#include "sync/instruction_replication.hpp"

#include "core/exceptions.hpp"
#include "core/group/group.hpp"
#include "core/group/group_shared.hpp"
#include "core/table/descriptor.hpp"
#include "core/table/link_view.hpp"
#include "sync/transform_error.hpp"

#include <algorithm>
#include <string>
#include <utility>

namespace ombix {
namespace sync {

namespace {

using _impl::TransactLogDescriptor;
using _impl::TransactLogLinkList;
using _impl::TransactLogTable;
using Behavior = InstructionReplication::TableBehavior;


// Ends a hook whose operation has no counterpart among the instructions, or has none for this kind
// of table. Being noreturn, it can close a branch of a function that returns a value.
[[noreturn]] void unsupported()
{
    throw TransformError("Unsupported instruction");
}

bool is_class_table_name(StringData name) noexcept
{
    return name.begins_with(class_table_prefix);
}

// Every table, descriptor and link list the core logs is one of these.
const Table& table_of(const TransactLogTable& t) noexcept
{
    return static_cast<const Table&>(t);
}
const Descriptor& descriptor_of(const TransactLogDescriptor& d) noexcept
{
    return static_cast<const Descriptor&>(d);
}
const Table& origin_of(const TransactLogLinkList& list) noexcept
{
    return table_of(list.log_origin_table());
}
const Table& target_of(const TransactLogLinkList& list) noexcept
{
    return table_of(list.log_target_table());
}

// Narrows a position or size, refusing what does not fit: 4294967295 passes, while 4294967296
// throws where the bare cast would have turned it into 0.
uint32_t index32(size_t ndx)
{
    // The changeset format holds list positions and sizes in 32 bits.
    if (ndx > UINT32_MAX)
        unsupported();
    return uint32_t(ndx);
}

} // namespace

InstructionReplication::InstructionReplication(const std::string& database_path)
    : TrivialReplication(database_path)
{
}

InstructionReplication::~InstructionReplication() = default;

// Must run before any hook that looks up identities: they dereference m_table_info_cache without a
// test, and erase_group_table reads the group through m_sg.
void InstructionReplication::initialize(SharedGroup& sg)
{
    TrivialReplication::initialize(sg);
    m_sg = &sg;
    m_table_info_cache.reset(new TableInfoCache(sg.get_group()));
}

void InstructionReplication::do_initiate_transact(version_type current_version, bool history_updated)
{
    // The encoder is emptied here, at the start of a transaction, so what it holds afterwards
    // belongs to this transaction alone.
    TrivialReplication::do_initiate_transact(current_version, history_updated);
    reset();
}

void InstructionReplication::do_finalize_commit() noexcept
{
    // The encoder is left as it is; its contents stay until the next transaction starts and calls
    // reset().
    TrivialReplication::do_finalize_commit();
    // A selection holds a table accessor, which must not outlive the transaction.
    unselect();
}

void InstructionReplication::do_abort_transact() noexcept
{
    // Only the selection is dropped at once, for the same reason as on commit. Instructions and
    // cell marks of the aborted transaction stay until reset() clears them.
    TrivialReplication::do_abort_transact();
    unselect();
}

void InstructionReplication::reset()
{
    m_encoder.reset();
    // Both marks wait for one particular write. If the operation that set them failed halfway,
    // they would otherwise match a write of the next transaction to the same cell and let it pass
    // unchecked or unrecorded.
    m_pending_key_write = Cell();
    m_unrecorded_write = Cell();
    unselect();
    // The cache does not exist before initialize() has run, so reset() has to work without it.
    if (m_table_info_cache)
        m_table_info_cache->clear();
}

// With no table held, the next select_table() finds no match and records its selection afresh,
// even for the table that was selected before.
void InstructionReplication::unselect() noexcept
{
    m_selected_table.reset();
    m_selected_table_behavior = Behavior::IgnoredTable;
}

InternString InstructionReplication::intern_class_name(const Table& table)
{
    return m_encoder.intern_string(class_name_of(table.get_name()));
}

// Finds the identity from the row as it stands, so the row must still hold the object when this is
// called. The erasing hooks rely on being called before the rows go.
ObjectID InstructionReplication::object_id_for(const Table& table, size_t row)
{
    return object_id_for_row(*m_table_info_cache, table, row);
}

// Names the linked object by class name and ObjectID, so the payload does not depend on which row
// the object occupies in this file.
Payload InstructionReplication::link_payload(const Table& target, size_t target_row)
{
    Payload::Link link;
    link.target = object_id_for(target, target_row);
    link.target_table = intern_class_name(target);
    return Payload(link);
}

// ---- selection

Behavior InstructionReplication::select_table(const Table& table)
{
    // Consecutive writes to one table share one recorded selection. Ignored tables are remembered
    // too, which spares their name being tested on every write.
    if (m_selected_table.get() == &table)
        return m_selected_table_behavior;
    Behavior behavior = Behavior::IgnoredTable;
    // While m_short_circuit is set every newly selected table counts as ignored, so the hooks
    // still run but encode nothing for it.
    if (!m_short_circuit) {
        if (table.is_root_table()) {
            const StringData name = table.get_name();
            if (is_class_table_name(name)) {
                Instruction::SelectTable instr;
                instr.table = m_encoder.intern_string(class_name_of(name));
                m_encoder.encode(instr);
                behavior = Behavior::ClassTable;
            }
        }
        else {
            // A subtable is reached through its parent, which is selected first by recursion.
            // Writing to a list of an object in an unselected class table thus records SelectTable
            // for the class, then SelectField for the list's column and object. If the parent is
            // ignored, so is the list.
            size_t col = 0;
            const Table* parent = table.get_parent_table(&col);
            const Behavior parent_behavior = parent ? select_table(*parent) : Behavior::IgnoredTable;
            // Only a list of an object is synchronised; a list inside a list
            // has no identity to name it by.
            if (parent_behavior == Behavior::ArrayTable)
                unsupported();
            if (parent_behavior == Behavior::ClassTable) {
                Instruction::SelectField instr;
                instr.field = m_encoder.intern_string(parent->get_column_name(col));
                instr.object = object_id_for(*parent, table.get_parent_row_index());
                instr.link_target_table = m_encoder.intern_string("");
                m_encoder.encode(instr);
                behavior = Behavior::ArrayTable;
            }
        }
    }
    // For a list this replaces the parent that the recursion has just stored. A later write to the
    // parent table therefore no longer matches and records a new SelectTable, which takes the
    // selection back from the list.
    m_selected_table = ConstTableRef(&table);
    m_selected_table_behavior = behavior;
    return behavior;
}

bool InstructionReplication::select_link_list(const TransactLogLinkList& list)
{
    // Records a SelectField on every call, because the remembered selection covers tables only and
    // cannot tell which link list came last. The origin table stays the remembered one, so a
    // following write to one of its objects needs no new SelectTable. False means the caller must
    // encode nothing.
    const Table& origin = origin_of(list);
    if (select_table(origin) != Behavior::ClassTable)
        return false;
    Instruction::SelectField instr;
    instr.field = m_encoder.intern_string(origin.get_column_name(list.log_origin_column()));
    instr.object = object_id_for(origin, list.log_origin_row());
    instr.link_target_table = intern_class_name(target_of(list));
    m_encoder.encode(instr);
    return true;
}

// ---- hooks

void InstructionReplication::add_class(StringData table_name)
{
    // The pending names are set even when nothing is recorded, since insert_group_table() and
    // insert_column() test them in either case. The empty key tells insert_group_table() that no
    // key column will follow.
    m_pending_class = table_name;
    m_pending_primary_key.clear();
    if (m_short_circuit)
        return;
    Instruction::AddTable instr;
    instr.table = m_encoder.intern_string(class_name_of(table_name));
    m_encoder.encode(instr);
}

void InstructionReplication::add_class_with_primary_key(StringData table_name, DataType key_type,
                                                        StringData key_field, bool nullable)
{
    // AddTable already describes the key column, so the insertion of that column must not be
    // recorded again. The pending class marks this: it outlasts insert_group_table() because the
    // key field is not empty, and insert_column() drops it when the key column arrives.
    m_pending_class = table_name;
    m_pending_primary_key = key_field;
    if (m_short_circuit)
        return;
    Instruction::AddTable instr;
    instr.table = m_encoder.intern_string(class_name_of(table_name));
    instr.primary_key_field = m_encoder.intern_string(key_field);
    instr.primary_key_type = key_type;
    instr.has_primary_key = true;
    instr.primary_key_nullable = nullable;
    m_encoder.encode(instr);
}

void InstructionReplication::prepare_erase_class(StringData table_name)
{
    // Until erase_group_table() clears this name, clear_table() and erase_column() record nothing
    // for the table, as the one EraseTable covers the removal of its objects and columns.
    m_erasing_table = table_name;
}

Behavior InstructionReplication::select_for_object_creation(const Table& table)
{
    // Objects live in class tables only, so a list's subtable is refused here. For an ignored
    // table the caller gets its behaviour back and stops without recording.
    const Behavior behavior = select_table(table);
    if (behavior == Behavior::ArrayTable)
        unsupported();
    return behavior;
}

void InstructionReplication::create_object(const Table& table, ObjectID id)
{
    if (select_for_object_creation(table) != Behavior::ClassTable)
        return;
    // An object of a table with a key column has to be created with its key, and this form has
    // none to put into the instruction.
    if (m_table_info_cache->get_table_info(table).primary_key_column != Table::npos)
        unsupported();
    Instruction::CreateObject instr;
    instr.object = id;
    m_encoder.encode(instr);
}

void InstructionReplication::create_object_with_primary_key(const Table& table, ObjectID id, StringData key)
{
    if (select_for_object_creation(table) != Behavior::ClassTable)
        return;
    const TableInfoCache::TableInfo& info = m_table_info_cache->get_table_info(table);
    Instruction::CreateObject instr;
    instr.object = id;
    instr.has_primary_key = true;
    // A null key carries no type, so only the presence and nullability of the key column are
    // tested: a null string is accepted for a nullable integer key as well. The instruction then
    // has has_primary_key set and keeps its default payload, which stands for null.
    if (key.is_null()) {
        if (info.primary_key_column == Table::npos || !info.primary_key_nullable)
            unsupported();
    }
    else {
        if (info.primary_key_type != type_String)
            unsupported();
        instr.payload = Payload(m_encoder.add_string_range(key));
    }
    m_encoder.encode(instr);
    expect_key_write(table, info);
}

void InstructionReplication::create_object_with_primary_key(const Table& table, ObjectID id,
                                                            util::Optional<int64_t> key)
{
    if (select_for_object_creation(table) != Behavior::ClassTable)
        return;
    const TableInfoCache::TableInfo& info = m_table_info_cache->get_table_info(table);
    Instruction::CreateObject instr;
    instr.object = id;
    instr.has_primary_key = true;
    // Tests whether there is a key, not its value: 0 is an ordinary key and is recorded as such.
    // Without a key the same rule holds as for a null string.
    if (key) {
        if (info.primary_key_type != type_Int)
            unsupported();
        instr.payload = Payload(*key);
    }
    else if (info.primary_key_column == Table::npos || !info.primary_key_nullable) {
        unsupported();
    }
    m_encoder.encode(instr);
    expect_key_write(table, info);
}

// The creation appends the object's row next and writes the key into it.
void InstructionReplication::expect_key_write(const Table& table, const TableInfoCache::TableInfo& info)
{
    // The size before the append is the number of the row to come: with 5 rows, numbered 0 to 4,
    // the mark names row 5 in the key column. It has to be taken before the row is added.
    m_pending_key_write = {&table, table.size(), info.primary_key_column};
}

// ---- identities

bool InstructionReplication::holds_identity(const Table& table, size_t col, size_t row)
{
    // Tells whether a write would touch a recorded identity and so needs checking. The first key
    // write of a new object is let through, since the fresh row does not hold its key yet and a
    // comparison would refuse the creation. The mark is taken away whether it matches or not, so
    // it excuses at most the next checked write.
    if (std::exchange(m_pending_key_write, Cell()).is(table, col, row))
        return false;
    if (m_short_circuit)
        return false;
    // What select_table would decide, without recording a selection for a
    // write that may yet be refused.
    if (m_selected_table.get() == &table) {
        if (m_selected_table_behavior != Behavior::ClassTable)
            return false;
    }
    else if (!table.is_root_table() || !is_class_table_name(table.get_name())) {
        return false;
    }
    const TableInfoCache::TableInfo& info = m_table_info_cache->get_table_info(table);
    return col == info.primary_key_column || col == info.object_id_column;
}

void InstructionReplication::refuse_identity_change(const Table& table, size_t col, size_t row)
{
    // Runs before the write, so the description in the message is that of the object under the
    // identity it keeps.
    const bool is_key = col == m_table_info_cache->get_table_info(table).primary_key_column;
    throw TransformError(std::string("Cannot change the ") + (is_key ? "primary key" : "object id") + " of " +
                         describe_object(*m_table_info_cache, table, row) + " in a synchronized file");
}

// Lets an identity be rewritten only with the value it already has: 7 over 7 passes, 8 over 7
// throws. An equal write to the object id column is also marked, so that the setter that follows
// records nothing for it. An equal write to the key column gets no mark and takes the usual way
// through set_value().
template <class Value>
void InstructionReplication::check_identity_write(const Table& table, size_t col, size_t row, const Value& held,
                                                  const Value& value)
{
    if (held != value)
        refuse_identity_change(table, col, row);
    if (col != m_table_info_cache->get_table_info(table).primary_key_column)
        m_unrecorded_write = {&table, row, col};
}

// Asks for the mark and removes it in one step, so it silences one write at most. Cells are filled
// in the order table, row, column but compared in the order table, column, row; both numbers are
// size_t, so a mix-up would compile.
bool InstructionReplication::unrecorded(const Table& table, size_t col, size_t row) noexcept
{
    return std::exchange(m_unrecorded_write, Cell()).is(table, col, row);
}

void InstructionReplication::prepare_set_int(const TransactLogTable& t, size_t col, size_t row,
                                             util::Optional<int64_t> value)
{
    const Table& table = table_of(t);
    // Drops a mark whose write never came, so that it cannot silence this one.
    m_unrecorded_write = Cell();
    // The held value is read as an optional, so null and 0 count as different and neither can
    // replace the other in an identity column.
    if (holds_identity(table, col, row))
        check_identity_write(table, col, row, table.get_optional_int(col, row), value);
}

void InstructionReplication::prepare_set_string(const TransactLogTable& t, size_t col, size_t row, StringData value)
{
    const Table& table = table_of(t);
    m_unrecorded_write = Cell();
    if (holds_identity(table, col, row))
        check_identity_write(table, col, row, table.get_string(col, row), value);
}

// ---- schema

void InstructionReplication::insert_group_table(size_t table_ndx, size_t prior_num_tables, StringData name)
{
    TrivialReplication::insert_group_table(table_ndx, prior_num_tables, name);
    // A table inserted before others moves their indexes, and with them the
    // cache's slots.
    if (table_ndx == prior_num_tables)
        m_table_info_cache->push_back();
    else
        m_table_info_cache->clear();
    // Without a key there is no key column to wait for. Left set, the pending class would make
    // insert_column() take the first ordinary column for the key and leave it out of the
    // changeset.
    if (is_class_table_name(name) && m_pending_primary_key.empty())
        m_pending_class.clear();
}

void InstructionReplication::erase_group_table(size_t table_ndx, size_t prior_num_tables)
{
    TrivialReplication::erase_group_table(table_ndx, prior_num_tables);
    const Group& group = m_sg->get_group();
    if (!group.is_attached() || table_ndx >= group.size())
        throw LogicError(LogicError::table_index_out_of_range);
    // The name is looked up in the group, so the table must still be there when this hook is
    // called.
    const StringData name = group.get_table_name(table_ndx);
    // Every later table moves down: no cached slot stays right, whatever the
    // erased table was.
    m_table_info_cache->clear();
    if (is_class_table_name(name)) {
        // Cleared even when nothing is recorded; otherwise a later table of the same name would
        // have its clearing and column removals left out.
        m_erasing_table.clear();
        if (!m_short_circuit) {
            Instruction::EraseTable instr;
            instr.table = m_encoder.intern_string(class_name_of(name));
            m_encoder.encode(instr);
        }
    }
    // The selection may hold the accessor of the erased table. The next write selects its table
    // again.
    unselect();
}

void InstructionReplication::rename_group_table(size_t, StringData)
{
    unsupported();
}

void InstructionReplication::insert_column(const TransactLogDescriptor& desc, size_t col, DataType type,
                                           StringData name, const TransactLogTable* link_target_table,
                                           bool nullable)
{
    TrivialReplication::insert_column(desc, col, type, name, link_target_table, nullable);
    const Descriptor& descriptor = descriptor_of(desc);
    const Table& root = table_of(desc.log_root_table());
    // A column inside a subtable is the value column of a list. Nothing is recorded when the
    // subtable column itself is added, because the type of the elements is known only now; this
    // AddColumn therefore stands for the whole list, under the name of the column in the object's
    // table. It carries container_type 2, where a column of the table itself carries 0.
    if (!descriptor.is_root()) {
        if (name != array_value_column_name)
            unsupported();
        // Only a list directly under the object's table: a path of one column.
        size_t path[1];
        if (desc.log_record_path_backwards(path, path + 1) != path)
            unsupported();
        if (select_table(root) != Behavior::ClassTable)
            return;
        Instruction::AddColumn instr;
        instr.field = m_encoder.intern_string(root.get_column_name(path[0]));
        instr.type = type;
        instr.container_type = 2;
        instr.nullable = nullable;
        m_encoder.encode(instr);
        return;
    }
    // Any column, a list's among them, may come before the key or "!OID"
    // column and move it.
    m_table_info_cache->reset(root.get_index_in_group());
    // This return comes before the test for a pending class, so an object id column added between
    // the table and its key column does not use up the mark.
    if (type == type_Table || name == object_id_column_name)
        return;
    // Only the presence of a pending class is tested, not the names. The key column must therefore
    // be the first column inserted after the table, apart from those skipped above.
    if (!m_pending_class.empty()) {
        // The key column of the table whose creation was recorded with it.
        m_pending_class.clear();
        m_pending_primary_key.clear();
        return;
    }
    if (select_table(root) == Behavior::ClassTable) {
        Instruction::AddColumn instr;
        instr.field = m_encoder.intern_string(name);
        instr.type = type;
        instr.container_type = 0;
        // For links the nullable argument is disregarded: a single link is always recorded as
        // nullable, a link list never. Both need the class name of their target.
        if (type == type_Link || type == type_LinkList) {
            if (!link_target_table)
                unsupported();
            instr.link_target_table = intern_class_name(table_of(*link_target_table));
            instr.nullable = type == type_Link;
        }
        else {
            instr.nullable = nullable;
        }
        m_encoder.encode(instr);
    }
}

void InstructionReplication::erase_column(const TransactLogDescriptor& desc, size_t col)
{
    TrivialReplication::erase_column(desc, col);
    const Table& root = table_of(desc.log_root_table());
    // The columns after it move down, the identity and key columns among them.
    m_table_info_cache->reset(root.get_index_in_group());
    const Behavior behavior = select_table(root);
    if (behavior == Behavior::ArrayTable)
        unsupported();
    // Comes before the subtable test, so ignored tables may lose columns at any depth, and a table
    // being erased does not record its columns one by one.
    if (behavior == Behavior::IgnoredTable || root.get_name() == m_erasing_table)
        return;
    // A list's value column goes only with its list.
    if (!descriptor_of(desc).is_root())
        unsupported();
    Instruction::EraseColumn instr;
    // Past the test above, col counts the columns of the root table itself. The name is read from
    // the table, so the column must not have been removed yet.
    instr.field = m_encoder.intern_string(root.get_column_name(col));
    m_encoder.encode(instr);
}

void InstructionReplication::rename_column(const TransactLogDescriptor&, size_t, StringData)
{
    unsupported();
}

// ---- values

template <class MakePayload>
void InstructionReplication::set_value(const Table& table, size_t col, size_t row, _impl::Instruction variant,
                                       MakePayload&& make_payload)
{
    // The common path of the typed setters. The mark is asked for before select_table(), so that a
    // silenced write does not even record a selection. make_payload is called only where an
    // instruction is encoded, which keeps the strings of ignored tables out of the encoder's
    // buffer.
    if (unrecorded(table, col, row))
        return;
    const Behavior behavior = select_table(table);
    if (variant == _impl::instr_SetUnique) {
        // The key was recorded with the object's creation.
        if (behavior == Behavior::ArrayTable)
            unsupported();
        return;
    }
    if (behavior == Behavior::ArrayTable) {
        if (table.get_column_name(col) != array_value_column_name)
            unsupported();
        Instruction::ArraySet instr;
        // In a list the row is the position. Overwriting leaves the length alone, so the current
        // size is also the prior one: element 2 of 5 gives ndx 2 and prior_size 5.
        instr.ndx = index32(row);
        instr.prior_size = index32(table.size());
        instr.payload = make_payload();
        m_encoder.encode(instr);
    }
    else if (behavior == Behavior::ClassTable) {
        Instruction::Set instr;
        instr.object = object_id_for(table, row);
        instr.field = m_encoder.intern_string(table.get_column_name(col));
        instr.is_default = variant == _impl::instr_SetDefault;
        instr.payload = make_payload();
        m_encoder.encode(instr);
    }
}

void InstructionReplication::set_int(const TransactLogTable& t, size_t col, size_t row, int64_t value,
                                     _impl::Instruction variant)
{
    TrivialReplication::set_int(t, col, row, value, variant);
    set_value(table_of(t), col, row, variant, [&] { return Payload(value); });
}

void InstructionReplication::add_int(const TransactLogTable& t, size_t col, size_t row, int64_t amount)
{
    TrivialReplication::add_int(t, col, row, amount);
    const Table& table = table_of(t);
    // An addition can be the write that prepare_set_int() marked, so the mark is honoured here as
    // in set_value().
    if (unrecorded(table, col, row))
        return;
    const Behavior behavior = select_table(table);
    if (behavior == Behavior::ArrayTable)
        unsupported();
    if (behavior != Behavior::ClassTable)
        return;
    // The amount is recorded, not the resulting sum. The instruction names an object and a field,
    // which an element of a list of values does not have; hence the refusal above.
    Instruction::AddInteger instr;
    instr.object = object_id_for(table, row);
    instr.field = m_encoder.intern_string(table.get_column_name(col));
    instr.value = amount;
    m_encoder.encode(instr);
}

void InstructionReplication::set_bool(const TransactLogTable& t, size_t col, size_t row, bool value,
                                      _impl::Instruction variant)
{
    TrivialReplication::set_bool(t, col, row, value, variant);
    set_value(table_of(t), col, row, variant, [&] { return Payload(value); });
}

void InstructionReplication::set_float(const TransactLogTable& t, size_t col, size_t row, float value,
                                       _impl::Instruction variant)
{
    TrivialReplication::set_float(t, col, row, value, variant);
    set_value(table_of(t), col, row, variant, [&] { return Payload(value); });
}

void InstructionReplication::set_double(const TransactLogTable& t, size_t col, size_t row, double value,
                                        _impl::Instruction variant)
{
    TrivialReplication::set_double(t, col, row, value, variant);
    set_value(table_of(t), col, row, variant, [&] { return Payload(value); });
}

void InstructionReplication::set_string(const TransactLogTable& t, size_t col, size_t row, StringData value,
                                        _impl::Instruction variant)
{
    TrivialReplication::set_string(t, col, row, value, variant);
    set_value(table_of(t), col, row, variant, [&] {
        // Null becomes the empty payload and stays distinct from a string of length zero, which
        // gets a range of its own.
        return value.is_null() ? Payload() : Payload(m_encoder.add_string_range(value));
    });
}

void InstructionReplication::set_binary(const TransactLogTable& t, size_t col, size_t row, BinaryData value,
                                        _impl::Instruction variant)
{
    TrivialReplication::set_binary(t, col, row, value, variant);
    set_value(table_of(t), col, row, variant, [&] {
        // Binary data shares the encoder's string buffer; the extra argument sets the payload
        // apart from a string with the same bytes.
        return value.is_null() ? Payload()
                               : Payload(m_encoder.add_string_range(StringData(value.data(), value.size())), true);
    });
}

void InstructionReplication::set_olddatetime(const TransactLogTable&, size_t, size_t, int64_t, _impl::Instruction)
{
    unsupported();
}

void InstructionReplication::set_timestamp(const TransactLogTable& t, size_t col, size_t row, int64_t seconds,
                                           int32_t nanoseconds, _impl::Instruction variant)
{
    TrivialReplication::set_timestamp(t, col, row, seconds, nanoseconds, variant);
    set_value(table_of(t), col, row, variant, [&] { return Payload(Timestamp(seconds, nanoseconds)); });
}

void InstructionReplication::set_table(const TransactLogTable&, size_t, size_t, _impl::Instruction)
{
    unsupported();
}

void InstructionReplication::set_mixed(const TransactLogTable&, size_t, size_t, const Mixed&, _impl::Instruction)
{
    unsupported();
}

void InstructionReplication::set_link(const TransactLogTable& t, size_t col, size_t row, size_t target_row,
                                      _impl::Instruction variant)
{
    TrivialReplication::set_link(t, col, row, target_row, variant);
    const Table& table = table_of(t);
    set_value(table, col, row, variant, [&] {
        // npos means that the link is being cleared. It is no row, so it must be caught before
        // link_payload() looks up an identity for it.
        if (target_row == Table::npos)
            return Payload();
        return link_payload(*table.get_link_target_table(col), target_row);
    });
}

void InstructionReplication::set_null(const TransactLogTable& t, size_t col, size_t row, _impl::Instruction variant)
{
    TrivialReplication::set_null(t, col, row, variant);
    set_value(table_of(t), col, row, variant, [] { return Payload(); });
}

void InstructionReplication::set_link_list(const TransactLogLinkList&, const _impl::TransactLogRowColumn&)
{
    unsupported();
}

void InstructionReplication::insert_substring(const TransactLogTable& t, size_t col, size_t row, size_t pos,
                                              StringData text)
{
    TrivialReplication::insert_substring(t, col, row, pos, text);
    const Table& table = table_of(t);
    if (select_table(table) != Behavior::ClassTable)
        return;
    Instruction::InsertSubstring instr;
    instr.object = object_id_for(table, row);
    instr.field = m_encoder.intern_string(table.get_column_name(col));
    instr.pos = index32(pos);
    instr.value = m_encoder.add_string_range(text);
    m_encoder.encode(instr);
}

void InstructionReplication::erase_substring(const TransactLogTable& t, size_t col, size_t row, size_t pos,
                                             size_t size)
{
    TrivialReplication::erase_substring(t, col, row, pos, size);
    const Table& table = table_of(t);
    if (select_table(table) != Behavior::ClassTable)
        return;
    // Records where and how much is removed, not the removed text.
    Instruction::EraseSubstring instr;
    instr.object = object_id_for(table, row);
    instr.field = m_encoder.intern_string(table.get_column_name(col));
    instr.pos = index32(pos);
    instr.size = index32(size);
    m_encoder.encode(instr);
}

// ---- rows

void InstructionReplication::insert_empty_rows(const TransactLogTable& t, size_t row, size_t num_rows,
                                               size_t prior_num_rows)
{
    TrivialReplication::insert_empty_rows(t, row, num_rows, prior_num_rows);
    const Table& table = table_of(t);
    if (select_table(table) != Behavior::ArrayTable)
        return; // objects are recorded by their creation
    // Rows can be given as list elements only if the subtable has the value column that makes it a
    // list of values.
    if (table.get_column_index(array_value_column_name) == Table::npos)
        unsupported();
    // One element per instruction: several rows are several insertions, each
    // at the next position of a list one longer.
    for (size_t i = 0; i < num_rows; ++i) {
        // Two rows inserted at position 1 of a list of 3 become ndx 1 with prior_size 3, then ndx
        // 2 with prior_size 4. The values follow as ArraySet instructions when they are written.
        Instruction::ArrayInsert instr;
        instr.ndx = index32(row + i);
        instr.prior_size = index32(prior_num_rows + i);
        m_encoder.encode(instr);
    }
}

void InstructionReplication::add_row_with_key(const TransactLogTable& t, size_t row, size_t prior_num_rows,
                                              size_t key_col, int64_t key)
{
    // Here the key arrives with the row, so no separate key write will use up the mark that
    // expect_key_write() left. It is dropped here, lest it excuse some later write from the
    // identity check.
    TrivialReplication::add_row_with_key(t, row, prior_num_rows, key_col, key);
    // The creation of an object with an integer key writes it with the row.
    if (m_pending_key_write.table == &table_of(t) && m_pending_key_write.col == key_col)
        m_pending_key_write = Cell();
    if (select_table(table_of(t)) == Behavior::ArrayTable)
        unsupported();
}

void InstructionReplication::erase_rows(const TransactLogTable& t, size_t row, size_t num_rows,
                                        size_t prior_num_rows, bool unordered)
{
    TrivialReplication::erase_rows(t, row, num_rows, prior_num_rows, unordered);
    const Table& table = table_of(t);
    // The rows are still there: the core logs before it removes them.
    if (table.is_root_table() && is_class_table_name(table.get_name())) {
        // Done for every class table, even while recording is short-circuited, and before the
        // switch below decides whether there is anything to encode.
        const size_t table_ndx = table.get_index_in_group();
        for (size_t i = 0; i < num_rows; ++i)
            forget_object_id(table_ndx, object_id_for(table, row + i));
    }
    switch (select_table(table)) {
        case Behavior::ArrayTable:
            // The position of an element is part of a list's content, so an erasure that does not
            // keep the order of the remaining rows cannot be given as a series of ArrayErase.
            if (unordered)
                unsupported();
            // Each erasure leaves the next row at the same position.
            for (size_t i = 0; i < num_rows; ++i) {
                // Erasing 2 rows at position 1 of a list of 4 gives ndx 1 with prior_size 4, then
                // ndx 1 with prior_size 3.
                Instruction::ArrayErase instr;
                instr.ndx = index32(row);
                instr.prior_size = index32(prior_num_rows - i);
                m_encoder.encode(instr);
            }
            break;
        case Behavior::ClassTable:
            // Here the row does advance: the instructions name objects, and all the rows are still
            // in place while their identities are read. The unordered flag does not matter, as the
            // order of objects is not synchronised.
            for (size_t i = 0; i < num_rows; ++i) {
                Instruction::EraseObject instr;
                instr.object = object_id_for(table, row + i);
                m_encoder.encode(instr);
            }
            break;
        case Behavior::IgnoredTable:
            break;
    }
}

// Row order is synchronised only within lists of values: an object table
// is not even selected.
void InstructionReplication::swap_rows(const TransactLogTable& t, size_t row_1, size_t row_2)
{
    TrivialReplication::swap_rows(t, row_1, row_2);
    if (table_of(t).is_root_table() || select_table(table_of(t)) != Behavior::ArrayTable)
        return;
    Instruction::ArraySwap instr;
    instr.ndx_1 = index32(row_1);
    instr.ndx_2 = index32(row_2);
    m_encoder.encode(instr);
}

void InstructionReplication::move_row(const TransactLogTable& t, size_t from_row, size_t to_row)
{
    TrivialReplication::move_row(t, from_row, to_row);
    if (table_of(t).is_root_table() || select_table(table_of(t)) != Behavior::ArrayTable)
        return;
    Instruction::ArrayMove instr;
    instr.ndx_1 = index32(from_row);
    instr.ndx_2 = index32(to_row);
    m_encoder.encode(instr);
}

void InstructionReplication::merge_rows(const TransactLogTable&, size_t, size_t)
{
    unsupported();
}

void InstructionReplication::set_link_type(const TransactLogTable&, size_t, int32_t)
{
    unsupported();
}

void InstructionReplication::clear_table(const TransactLogTable& t, size_t prior_num_rows)
{
    TrivialReplication::clear_table(t, prior_num_rows);
    const Table& table = table_of(t);
    switch (select_table(table)) {
        case Behavior::ArrayTable: {
            Instruction::ArrayClear instr;
            instr.prior_size = index32(prior_num_rows);
            m_encoder.encode(instr);
            break;
        }
        case Behavior::ClassTable:
            // ClearTable carries no name; it refers to the table that select_table() has just made
            // the selected one. For a table about to be erased it is left out, since EraseTable
            // says it all.
            if (table.get_name() != m_erasing_table)
                m_encoder.encode(Instruction::ClearTable());
            break;
        case Behavior::IgnoredTable:
            break;
    }
}

// ---- link lists

void InstructionReplication::link_list_set(const TransactLogLinkList& list, size_t link_ndx, size_t target_row)
{
    TrivialReplication::link_list_set(list, link_ndx, target_row);
    if (!select_link_list(list))
        return;
    Instruction::ArraySet instr;
    instr.ndx = index32(link_ndx);
    // Replacing a link does not change the length, so the size needs no correction here.
    instr.prior_size = index32(list.log_size());
    instr.payload = link_payload(target_of(list), target_row);
    m_encoder.encode(instr);
}

void InstructionReplication::link_list_insert(const TransactLogLinkList& list, size_t link_ndx,
                                              size_t target_row)
{
    TrivialReplication::link_list_insert(list, link_ndx, target_row);
    if (!select_link_list(list))
        return;
    Instruction::ArrayInsert instr;
    instr.ndx = index32(link_ndx);
    // After inserting into a list of 3, log_size() gives 4 and prior_size becomes 3.
    instr.prior_size = index32(list.log_size() - 1); // logged after the insertion
    instr.payload = link_payload(target_of(list), target_row);
    m_encoder.encode(instr);
}

void InstructionReplication::link_list_move(const TransactLogLinkList& list, size_t from_link_ndx,
                                            size_t to_link_ndx)
{
    TrivialReplication::link_list_move(list, from_link_ndx, to_link_ndx);
    if (!select_link_list(list))
        return;
    Instruction::ArrayMove instr;
    instr.ndx_1 = index32(from_link_ndx);
    instr.ndx_2 = index32(to_link_ndx);
    m_encoder.encode(instr);
}

void InstructionReplication::link_list_swap(const TransactLogLinkList& list, size_t link_1_ndx, size_t link_2_ndx)
{
    TrivialReplication::link_list_swap(list, link_1_ndx, link_2_ndx);
    if (!select_link_list(list))
        return;
    Instruction::ArraySwap instr;
    instr.ndx_1 = index32(link_1_ndx);
    instr.ndx_2 = index32(link_2_ndx);
    m_encoder.encode(instr);
}

void InstructionReplication::link_list_erase(const TransactLogLinkList& list, size_t link_ndx)
{
    TrivialReplication::link_list_erase(list, link_ndx);
    if (!select_link_list(list))
        return;
    Instruction::ArrayErase instr;
    instr.ndx = index32(link_ndx);
    // Taken without correction, unlike in the insertion: this relies on the core logging the
    // erasure while the link is still in the list. link_list_clear() and link_list_nullify() rely
    // on the same order.
    instr.prior_size = index32(list.log_size());
    m_encoder.encode(instr);
}

void InstructionReplication::link_list_clear(const TransactLogLinkList& list)
{
    TrivialReplication::link_list_clear(list);
    if (!select_link_list(list))
        return;
    Instruction::ArrayClear instr;
    instr.prior_size = index32(list.log_size());
    m_encoder.encode(instr);
}

void InstructionReplication::nullify_link(const TransactLogTable& t, size_t col, size_t row)
{
    TrivialReplication::nullify_link(t, col, row);
    const Table& table = table_of(t);
    const Behavior behavior = select_table(table);
    if (behavior == Behavior::ArrayTable)
        unsupported();
    if (behavior != Behavior::ClassTable)
        return;
    // Differs from set_null() in its payload, which marks a link that was emptied because its
    // target went away instead of one that was set to null. It is encoded directly, without
    // passing through set_value().
    Instruction::Set instr;
    instr.object = object_id_for(table, row);
    instr.field = m_encoder.intern_string(table.get_column_name(col));
    instr.payload = Payload::implicitly_nullified_link();
    m_encoder.encode(instr);
}

void InstructionReplication::link_list_nullify(const TransactLogLinkList& list, size_t link_ndx)
{
    TrivialReplication::link_list_nullify(list, link_ndx);
    if (!select_link_list(list))
        return;
    Instruction::ArrayErase instr;
    instr.ndx = index32(link_ndx);
    instr.prior_size = index32(list.log_size());
    // The flag is all that distinguishes this from link_list_erase(): the entry disappears along
    // with its target and was not removed by itself.
    instr.implicit_nullify = true;
    m_encoder.encode(instr);
}

// Gives null when the group has no replication or one of another type, so callers have to test the
// result. The const_cast serves only to reach the allocator; nothing is changed through it.
InstructionReplication* instruction_replication_of(const Group& group) noexcept
{
    return dynamic_cast<InstructionReplication*>(
        _impl::GroupFriend::get_alloc(const_cast<Group&>(group)).get_replication());
}

} // namespace sync
} // namespace ombix
