#include "sync/instruction_applier.hpp"

#include "core/exceptions.hpp"
#include "core/table/descriptor.hpp"
#include "core/util/terminate.hpp"
#include "sync/object.hpp"

#include <cstring>
#include <ostream>
#include <string>

namespace ombix {
namespace sync {
namespace {

constexpr size_t class_prefix_size = sizeof(class_table_prefix) - 1;

[[noreturn, gnu::cold, gnu::noinline]] void refuse(const char* message)
{
    throw BadChangesetError(message);
}

// A timestamp in a log line.
struct LoggedTimestamp {
    Timestamp value;
    friend std::ostream& operator<<(std::ostream& out, const LoggedTimestamp& t)
    {
        return out << "Timestamp(" << t.value.get_seconds() << ", " << t.value.get_nanoseconds() << ")";
    }
};

std::string table_name_for_class(StringData class_name)
{
    std::string name;
    name.reserve(class_prefix_size + class_name.size());
    name.append(class_table_prefix, class_prefix_size);
    name.append(class_name.data(), class_name.size());
    return name;
}

// Tables and columns decide how rows map to identities (which column holds
// the key, the "pk" table's rows); nothing else does.
bool changes_identity_rules(Instruction::Type type) noexcept
{
    switch (type) {
        case Instruction::Type::AddTable:
        case Instruction::Type::EraseTable:
        case Instruction::Type::AddColumn:
        case Instruction::Type::EraseColumn:
            return true;
        default:
            return false;
    }
}

} // namespace

TableRef table_for_class_name(Group& group, StringData class_name)
{
    if (class_name.size() > max_class_name_size)
        refuse("class name too long");
    if (!group.is_attached())
        throw LogicError(LogicError::detached_accessor);
    // On the stack: this runs for every instruction that names a class.
    char name[class_prefix_size + max_class_name_size];
    std::memcpy(name, class_table_prefix, class_prefix_size);
    if (class_name.size() != 0)
        std::memcpy(name + class_prefix_size, class_name.data(), class_name.size());
    return group.get_table_by_name(StringData(name, class_prefix_size + class_name.size()));
}

void InstructionApplier::apply(const Changeset& changeset, util::Logger* logger)
{
    m_changeset = &changeset;
    m_logger = logger && logger->would_log(util::Logger::Level::trace) ? logger : nullptr;
    // The selection is dropped however apply ends, so that the caller can roll
    // the transaction back with no accessor of this applier still held.
    struct Release {
        InstructionApplier& applier;
        ~Release()
        {
            applier.m_changeset = nullptr;
            applier.m_logger = nullptr;
            applier.m_table.reset();
            applier.m_link_list.reset();
            applier.m_link_target.reset();
            applier.m_identities.reset();
        }
    } release{*this};

    for (const Instruction& instr : changeset) {
        if (uint8_t(instr.type) >= Instruction::num_types)
            util::terminate("Unreachable code", __FILE__, __LINE__);
        instr.visit([this](const auto& body) {
            (*this)(body);
        });
        if (changes_identity_rules(instr.type))
            m_identities.reset();
    }
}

// ---- shared steps

StringData InstructionApplier::get_string(InternString id) const
{
    const Changeset::InternStrings& strings = m_changeset->intern_strings();
    const auto it = strings.find(id);
    if (it == strings.end())
        refuse("string read fails");
    const StringBufferRange range = it->second;
    const util::StringBuffer& buffer = m_changeset->string_buffer();
    // A parsed changeset keeps its ranges inside the buffer; one built in code
    // need not.
    if (uint64_t(range.offset) + range.size > buffer.size())
        refuse("string read fails");
    return StringData(buffer.c_str() + range.offset, range.size);
}

StringData InstructionApplier::get_string(StringBufferRange range) const
{
    const util::StringBuffer& buffer = m_changeset->string_buffer();
    if (range.offset > buffer.size() || uint64_t(range.offset) + range.size > buffer.size())
        refuse("string read error");
    return StringData(buffer.c_str() + range.offset, range.size);
}

Table& InstructionApplier::selected_table(const char* none_message) const
{
    if (!m_table)
        refuse(none_message);
    // An erased table leaves its accessor detached.
    if (!m_table->is_attached())
        throw LogicError(LogicError::detached_accessor);
    return *m_table;
}

void InstructionApplier::check_table_selected() const
{
    if (!m_table)
        refuse("no table selected");
}

// A removed row, column or table leaves the accessors of what it held
// detached; they must not be used.
Table* InstructionApplier::selected_container() const
{
    if (!m_container)
        return nullptr;
    if (!m_container->is_attached())
        throw LogicError(LogicError::detached_accessor);
    return m_container.get();
}

LinkView* InstructionApplier::selected_link_list() const
{
    if (!m_link_list)
        return nullptr;
    if (!m_link_list->is_attached() || !m_link_target->is_attached())
        throw LogicError(LogicError::detached_accessor);
    return m_link_list.get();
}

TableInfoCache& InstructionApplier::identities() const
{
    if (!m_identities)
        m_identities.emplace(m_group);
    return *m_identities;
}

size_t InstructionApplier::row_for_object(const Table& table, ObjectID id) const
{
    return row_for_object_id(identities(), table, id);
}

// The row of the selected link list's target table that a link payload names.
size_t InstructionApplier::link_list_target_row(const Payload& payload) const
{
    // Only a link payload has a target; the value part of any other is not an
    // identity.
    if (payload.type != Payload::Type::Link)
        refuse("no a link");
    return row_for_object(*m_link_target, payload.link_value.target);
}

// ---- tables and selection

void InstructionApplier::operator()(const Instruction::SelectTable& instr)
{
    const StringData class_name = get_string(instr.table);
    log("table = group->get_table(table_for_class_name(\"%1\"));", class_name);
    m_table = table_for_class_name(m_group, class_name);
    if (!m_table)
        refuse("table select fails");
}

void InstructionApplier::operator()(const Instruction::SelectField& instr)
{
    Table& table = selected_table("no table selected");
    const size_t col = table.get_column_index(get_string(instr.field));
    if (col == Table::npos)
        refuse("column ndx out of range");
    const size_t row = row_for_object(table, instr.object);

    switch (table.get_column_type(col)) {
        case type_LinkList: {
            TableRef target = table_for_class_name(m_group, get_string(instr.link_target_table));
            if (!target)
                refuse("no target table");
            if (row >= table.size())
                refuse_missing("row ndx out of range", table, instr.object);
            // The list's operations take rows of the column's own target.
            if (table.get_link_target_table(col) != target.get())
                refuse("wrong table");
            log("link_list = table->get_LinkList(%1, %2);", col, row);
            m_container.reset();
            m_link_list = table.get_linklist(col, row);
            m_link_target = std::move(target);
            return;
        }
        case type_Table:
            if (row >= table.size())
                refuse_missing("row ndx out of range", table, instr.object);
            m_container = table.get_subtable(col, row);
            m_link_list.reset();
            m_link_target.reset();
            log("container = table->get_subtable(%1, %2);", col, row);
            return;
        default:
            refuse("unsupported column type in SelectField");
    }
}

void InstructionApplier::operator()(const Instruction::AddTable& instr)
{
    const StringData class_name = get_string(instr.table);
    const std::string name = table_name_for_class(class_name);
    if (instr.has_primary_key) {
        if (instr.primary_key_type != type_Int && instr.primary_key_type != type_String)
            refuse("primary key type mismatch");
        const StringData key_field = get_string(instr.primary_key_field);
        if (key_field == object_id_column_name)
            refuse("reserved column name");
        log("sync::create_table_with_primary_key(group, \"%1\", %2, \"%3\", %4);", name,
            int(instr.primary_key_type), key_field, instr.primary_key_nullable);
        // Only an object type's table can carry a key, and a table named by the
        // prefix alone is none; the key operations end the process for it.
        if (class_name.size() == 0 && !m_group.has_table(name))
            refuse("empty class name");
        create_table_with_primary_key(m_group, name, instr.primary_key_type, key_field,
                                      instr.primary_key_nullable);
    }
    else {
        log("sync::create_table(group, \"%1\");", class_name);
        create_table(m_group, name);
    }
}

void InstructionApplier::operator()(const Instruction::EraseTable& instr)
{
    const std::string name = table_name_for_class(get_string(instr.table));
    if (!m_group.has_table(name))
        refuse("table does not exist");
    log("sync::erase_table(m_group, \"%1\")", name);
    erase_table(m_group, name);
}

// ---- objects

void InstructionApplier::operator()(const Instruction::CreateObject& instr)
{
    Table& table = selected_table("no table selected");
    TableInfoCache& cache = identities();
    if (instr.has_primary_key) {
        const Payload& key = instr.payload;
        switch (key.type) {
            case Payload::Type::Int:
                log("sync::create_object_with_primary_key(group, *table, %1);", key.int_value);
                create_object_with_primary_key(cache, table, util::Optional<int64_t>(key.int_value));
                return;
            case Payload::Type::String: {
                const StringData value = get_string(key.str_value);
                log("sync::create_object_with_primary_key(group, *table, \"%1\");", value);
                create_object_with_primary_key(cache, table, value);
                return;
            }
            case Payload::Type::Null:
            case Payload::Type::ImplicitlyNullifiedLink:
                log("sync::create_object_with_primary_key(group, *table, ombix::util::none);");
                create_object_with_primary_key(cache, table, util::Optional<int64_t>());
                return;
            default:
                refuse("unexpected primary key type");
        }
    }
    if (instr.object.hi == 0)
        refuse("bad object id");
    log("sync::create_object(group, *table, ObjectID{%1, %2});", instr.object.hi, instr.object.lo);
    create_object(cache, table, instr.object);
}

void InstructionApplier::operator()(const Instruction::EraseObject& instr)
{
    Table& table = selected_table("erase: no table selected");
    const size_t row = row_for_object(table, instr.object);
    if (row >= table.size())
        refuse_missing("no such row", table, instr.object);
    log("table->move_last_over(%1);", row);
    table.move_last_over(row);
}

void InstructionApplier::operator()(const Instruction::ClearTable&)
{
    Table& table = selected_table("no table selected");
    log("table->clear();");
    table.clear();
}

// ---- fields

void InstructionApplier::operator()(const Instruction::Set& instr)
{
    Table& table = selected_table("set: no table selected");
    const size_t col = table.get_column_index(get_string(instr.field));
    TableInfoCache& cache = identities();
    const size_t row = row_for_object_id(cache, table, instr.object);
    if (col >= table.get_column_count())
        refuse("column ndx out of range");
    if (row >= table.size())
        refuse_missing("row ndx out of range", table, instr.object);
    // Only an identity is read before it is written: a write of the value it
    // holds is the one that may stand.
    const bool is_key = col == cache.get_table_info(table).primary_key_column;
    if ((is_key || is_object_id(table, col)) && !holds_value(table, col, row, instr.payload)) {
        check_identity_write(table, col, false);
        refuse_key_change(table, row);
    }
    set_value(table, col, row, instr);
}

// Objects are found by their "!OID" value: rewriting it would give an object
// another's identity, or one nobody names. A write of the value it holds, as
// files of earlier versions recorded, changes nothing.
void InstructionApplier::check_identity_write(const Table& table, size_t col, bool keeps_value) const
{
    if (!keeps_value && is_object_id(table, col))
        refuse("object id cannot change");
}

bool InstructionApplier::is_object_id(const Table& table, size_t col)
{
    return table.get_column_name(col) == object_id_column_name;
}

// Every replica names an object by its key, in changesets long kept: a key
// that changed would leave them naming an object that is not there, or
// another one. A write of the value the key holds changes nothing.
void InstructionApplier::refuse_key_change(const Table& table, size_t row) const
{
    throw BadChangesetError("primary key cannot change: " + describe_object(identities(), table, row));
}

void InstructionApplier::refuse_missing(const char* message, const Table& table, ObjectID id) const
{
    throw BadChangesetError(std::string(message) + ": no " + describe_object(identities(), table, id));
}

// A payload of another type than the cell's is no write of it: the setter
// refuses it as such.
bool InstructionApplier::holds_value(const Table& table, size_t col, size_t row, const Payload& payload) const
{
    const DataType type = table.get_column_type(col);
    if (payload.type == Payload::Type::Int && type == type_Int)
        return table.get_optional_int(col, row) == payload.int_value;
    if (payload.type == Payload::Type::String && type == type_String)
        return table.get_string(col, row) == get_string(payload.str_value);
    if (payload.type == Payload::Type::Null && table.is_nullable(col))
        return table.is_null(col, row);
    return true;
}

bool InstructionApplier::is_primary_key(const Table& table, size_t col) const
{
    return identities().get_table_info(table).primary_key_column == col;
}

void InstructionApplier::set_value(Table& table, size_t col, size_t row, const Instruction::Set& instr)
{
    const Payload& payload = instr.payload;
    const DataType type = table.get_column_type(col);
    if (payload.type == Payload::Type::ImplicitlyNullifiedLink ||
        (payload.type == Payload::Type::Null && type == type_Link)) {
        if (type != type_Link)
            refuse("not a link column");
        log("table->nullify_link(%1, %2);", col, row);
        table.nullify_link(col, row);
        return;
    }
    if (payload.type == Payload::Type::Null) {
        if (!table.is_nullable(col))
            refuse("not nullable");
        log("table->set_null(%1, %2, %3);", col, row, instr.is_default);
        table.set_null(col, row, instr.is_default);
        return;
    }
    if (int(payload.type) != int(type))
        refuse("type mismatch");

    switch (payload.type) {
        case Payload::Type::Int:
            log("table->set_int(%1, %2, %3, %4);", col, row, payload.int_value, instr.is_default);
            table.set_int(col, row, payload.int_value, instr.is_default);
            return;
        case Payload::Type::Bool:
            log("table->set_bool(%1, %2, %3, %4);", col, row, payload.bool_value, instr.is_default);
            table.set_bool(col, row, payload.bool_value, instr.is_default);
            return;
        case Payload::Type::String: {
            const StringData value = get_string(payload.str_value);
            log("table->set_string(%1, %2, \"%3\", %4);", col, row, value, instr.is_default);
            table.set_string(col, row, value, instr.is_default);
            return;
        }
        case Payload::Type::Binary: {
            log("table->set_binary(%1, %2, \"...\", %3);", col, row, instr.is_default);
            const StringData value = get_string(payload.str_value);
            table.set_binary(col, row, BinaryData(value.data(), value.size()), instr.is_default);
            return;
        }
        case Payload::Type::Timestamp:
            log("table->set_timestamp(%1, %2, %3, %4);", col, row, LoggedTimestamp{payload.timestamp_value},
                instr.is_default);
            table.set_timestamp(col, row, payload.timestamp_value, instr.is_default);
            return;
        case Payload::Type::Float:
            log("table->set_float(%1, %2, %3, %4);", col, row, payload.float_value, instr.is_default);
            table.set_float(col, row, payload.float_value, instr.is_default);
            return;
        case Payload::Type::Double:
            log("table->set_double(%1, %2, %3, %4);", col, row, payload.double_value, instr.is_default);
            table.set_double(col, row, payload.double_value, instr.is_default);
            return;
        case Payload::Type::Link: {
            TableRef target = table_for_class_name(m_group, get_string(payload.link_value.target_table));
            if (!target || table.get_link_target_table(col) != target.get())
                refuse("wrong table");
            const size_t target_row = row_for_object(*target, payload.link_value.target);
            if (target_row >= target->size())
                refuse_missing("set: row ndx out of range", *target, payload.link_value.target);
            log("table->set_link(%1, %2, %3, %4);", col, row, target_row, instr.is_default);
            table.set_link(col, row, target_row, instr.is_default);
            return;
        }
        default:
            refuse("set: unexpected type");
    }
}

void InstructionApplier::operator()(const Instruction::AddInteger& instr)
{
    Table& table = selected_table("no table selected");
    const size_t col = table.get_column_index(get_string(instr.field));
    const size_t row = row_for_object(table, instr.object);
    if (col >= table.get_column_count())
        refuse("addint: col ndx out of range");
    if (row >= table.size())
        refuse_missing("addint: row ndx out of range", table, instr.object);
    if (table.get_column_type(col) != type_Int)
        refuse("addint: type mismatch");
    check_identity_write(table, col, instr.value == 0);
    if (instr.value != 0 && is_primary_key(table, col))
        refuse_key_change(table, row);
    log("table->add_int(%1, %2, %3);", col, row, instr.value);
    table.add_int(col, row, instr.value);
}

void InstructionApplier::operator()(const Instruction::InsertSubstring& instr)
{
    Table& table = selected_table("no table selected");
    const size_t col = table.get_column_index(get_string(instr.field));
    const size_t row = row_for_object(table, instr.object);
    if (col >= table.get_column_count())
        refuse("col ndx out of range");
    if (row >= table.size())
        refuse_missing("row ndx out of range", table, instr.object);
    if (table.get_column_type(col) != type_String)
        refuse("type mismatch");
    if (instr.pos > table.get_string(col, row).size())
        refuse("insert pos out of range");
    const StringData value = get_string(instr.value);
    if (value.size() != 0 && is_primary_key(table, col))
        refuse_key_change(table, row);
    log("table->insert_substring(%1, %2, %3, \"%4\");", col, row, instr.pos, value);
    table.insert_substring(col, row, instr.pos, value);
}

void InstructionApplier::operator()(const Instruction::EraseSubstring& instr)
{
    Table& table = selected_table("no table selected");
    const size_t col = table.get_column_index(get_string(instr.field));
    const size_t row = row_for_object(table, instr.object);
    if (col >= table.get_column_count())
        refuse("col ndx out of range");
    if (row >= table.size())
        refuse_missing("row ndx out of range", table, instr.object);
    if (table.get_column_type(col) != type_String)
        refuse("type mismatch");
    const size_t size = table.get_string(col, row).size();
    if (instr.pos > size)
        refuse("erase pos out of range");
    if (uint64_t(instr.pos) + instr.size > size)
        refuse("invalid erase range");
    if (instr.size != 0 && is_primary_key(table, col))
        refuse_key_change(table, row);
    log("table->erase_substring(%1, %2, %3, %4);", col, row, instr.pos, instr.size);
    table.remove_substring(col, row, instr.pos, instr.size);
}

// ---- columns

void InstructionApplier::operator()(const Instruction::AddColumn& instr)
{
    Table& table = selected_table("no table selected");
    const StringData field = get_string(instr.field);
    if (table.get_column_index(field) != Table::npos)
        refuse("addcolumn: column already exists");
    if (field == object_id_column_name)
        refuse("reserved column name");

    if (instr.type == type_Link || instr.type == type_LinkList) {
        TableRef target = table_for_class_name(m_group, get_string(instr.link_target_table));
        if (!target)
            refuse("addcolumn: no target table");
        log("table->add_column_link(%1, \"%2\", group.get_table(\"%3\");", int(instr.type), field,
            target->get_name());
        const DataType type = instr.container_type == 2 ? type_LinkList : instr.type;
        table.add_column_link(type, field, *target, link_Weak);
        return;
    }
    if (instr.container_type == 2) {
        log("table->add_column(type_Table, \"%1\", &subdesc);", field);
        log("subdesc->add_column(%1, ombix::sync::array_value_column_name, nullptr, %2);", int(instr.type),
            instr.nullable);
        DescriptorRef subdesc;
        table.add_column(type_Table, field, &subdesc);
        subdesc->add_column(instr.type, array_value_column_name, instr.nullable);
        return;
    }
    if (instr.container_type != 0)
        refuse("unknown container type");
    if (instr.type == type_Table || instr.type == type_Mixed || instr.type == type_OldDateTime)
        refuse("unexpected type");
    log("table->add_column(%1, \"%2\", %3);", int(instr.type), field, instr.nullable);
    table.add_column(instr.type, field, instr.nullable);
}

void InstructionApplier::operator()(const Instruction::EraseColumn& instr)
{
    Table& table = selected_table("no table selected");
    const size_t col = table.get_column_index(get_string(instr.field));
    if (col >= table.get_column_count())
        refuse("col ndx out of range");
    // The "pk" row would outlive the key column, and a later column of that
    // name and another type would leave the table without identities.
    if (identities().get_table_info(table).primary_key_column == col)
        refuse("primary key column cannot be erased");
    // Without it no object of the table can be found or made.
    if (table.get_column_name(col) == object_id_column_name)
        refuse("object id column cannot be erased");
    log("table->remove_column(%1);", col);
    table.remove_column(col);
}

// ---- lists: a subtable of primitive values when one is selected, else a link list

void InstructionApplier::operator()(const Instruction::ArraySet& instr)
{
    check_table_selected();
    if (Table* container = selected_container()) {
        const size_t col = container->get_column_index(array_value_column_name);
        if (col == Table::npos)
            refuse("subtable is not an array");
        if (instr.ndx >= container->size())
            refuse("list ndx out of range");
        set_array_value(*container, col, instr);
        return;
    }
    if (LinkView* list = selected_link_list()) {
        set_link_list_value(*list, instr);
        return;
    }
    refuse("no container selected");
}

void InstructionApplier::set_array_value(Table& container, size_t col, const Instruction::ArraySet& instr)
{
    const Payload& payload = instr.payload;
    const size_t ndx = instr.ndx;
    if (payload.is_null()) {
        log("container->set_null(%1, %2, %3);", col, ndx, 0);
        container.set_null(col, ndx);
        return;
    }
    switch (int(payload.type)) {
        case type_Table:
        case type_Mixed:
        case type_OldDateTime:
        case type_Link:
        case type_LinkList:
            refuse("unsupported payload type");
        case type_Int:
        case type_Bool:
        case type_String:
        case type_Binary:
        case type_Timestamp:
        case type_Float:
        case type_Double:
            // The setters below read the cell as the payload's type.
            if (int(payload.type) != int(container.get_column_type(col)))
                refuse("type mismatch");
            break;
        default:
            return;
    }
    switch (payload.type) {
        case Payload::Type::Int:
            log("container->set_int(%1, %2, %3, %4);", col, ndx, payload.int_value, false);
            container.set_int(col, ndx, payload.int_value);
            return;
        case Payload::Type::Bool:
            log("container->set_bool(%1, %2, %3, %4);", col, ndx, payload.bool_value, false);
            container.set_bool(col, ndx, payload.bool_value);
            return;
        case Payload::Type::String: {
            const StringData value = get_string(payload.str_value);
            log("container->set_string(%1, %2, %3, %4);", col, ndx, value, false);
            container.set_string(col, ndx, value);
            return;
        }
        case Payload::Type::Binary: {
            log("container->set_binary(%1, %2, \"...\", %3);", col, ndx, false);
            const StringData value = get_string(payload.str_value);
            container.set_binary(col, ndx, BinaryData(value.data(), value.size()));
            return;
        }
        case Payload::Type::Timestamp:
            log("container->set_timestamp(%1, %2, %3, %4);", col, ndx, LoggedTimestamp{payload.timestamp_value},
                false);
            container.set_timestamp(col, ndx, payload.timestamp_value);
            return;
        case Payload::Type::Float:
            log("container->set_float(%1, %2, %3, %4);", col, ndx, payload.float_value, false);
            container.set_float(col, ndx, payload.float_value);
            return;
        case Payload::Type::Double:
            log("container->set_double(%1, %2, %3, %4);", col, ndx, payload.double_value, false);
            container.set_double(col, ndx, payload.double_value);
            return;
        default:
            return;
    }
}

void InstructionApplier::set_link_list_value(LinkView& list, const Instruction::ArraySet& instr)
{
    const size_t target_row = link_list_target_row(instr.payload);
    log("link_list->set(%1, %2);", instr.ndx, target_row);
    if (target_row >= m_link_target->size())
        refuse_missing("target row ndx out of range", *m_link_target, instr.payload.link_value.target);
    if (instr.ndx >= list.size())
        refuse("ndx out of range");
    list.set(instr.ndx, target_row);
}

void InstructionApplier::operator()(const Instruction::ArrayInsert& instr)
{
    check_table_selected();
    if (Table* container = selected_container()) {
        if (instr.ndx > container->size())
            refuse("list ndx out of range");
        if (container->get_column_index(array_value_column_name) == Table::npos)
            refuse("subtable is not an array");
        // The element's value follows in an ArraySet.
        log("container->insert_empty_rows(%1);", instr.ndx);
        container->insert_empty_row(instr.ndx);
        return;
    }
    if (LinkView* list = selected_link_list()) {
        const size_t target_row = link_list_target_row(instr.payload);
        log("link_list->insert(%1, %2);", instr.ndx, target_row);
        if (target_row >= m_link_target->size())
            refuse_missing("target row ndx out of range", *m_link_target, instr.payload.link_value.target);
        if (instr.ndx > list->size())
            refuse("list ndx out of range");
        list->insert(instr.ndx, target_row);
        return;
    }
    refuse("ArrayInsert: no container selected");
}

void InstructionApplier::operator()(const Instruction::ArrayMove& instr)
{
    check_table_selected();
    auto check = [&](size_t size) {
        if (instr.ndx_1 >= size)
            refuse("ndx1 out of range");
        if (instr.ndx_2 >= size)
            refuse("ndx2 out of range");
        if (instr.ndx_1 == instr.ndx_2)
            refuse("ndx1==ndx2");
    };
    if (Table* container = selected_container()) {
        check(container->size());
        log("container->move_row(%1, %2);", instr.ndx_1, instr.ndx_2);
        container->move_row(instr.ndx_1, instr.ndx_2);
        return;
    }
    if (LinkView* list = selected_link_list()) {
        check(list->size());
        log("link_list->move(%1, %2);", instr.ndx_1, instr.ndx_2);
        list->move(instr.ndx_1, instr.ndx_2);
        return;
    }
    refuse("no container selected");
}

void InstructionApplier::operator()(const Instruction::ArraySwap& instr)
{
    check_table_selected();
    auto check_range = [&](size_t size) {
        if (instr.ndx_1 >= size)
            refuse("ndx1 out of range");
        if (instr.ndx_2 >= size)
            refuse("ndx2 out of range");
    };
    if (Table* container = selected_container()) {
        check_range(container->size());
        if (instr.ndx_1 == instr.ndx_2)
            refuse("ndx1==ndx2");
        log("container->swap_rows(%1, %2);", instr.ndx_1, instr.ndx_2);
        container->swap_rows(instr.ndx_1, instr.ndx_2);
        return;
    }
    if (LinkView* list = selected_link_list()) {
        check_range(list->size());
        if (instr.ndx_1 >= instr.ndx_2)
            refuse("ndx1>=ndx2");
        log("link_list->swap(%1, %2);", instr.ndx_1, instr.ndx_2);
        list->swap(instr.ndx_1, instr.ndx_2);
        return;
    }
    refuse("no container selected");
}

void InstructionApplier::operator()(const Instruction::ArrayErase& instr)
{
    check_table_selected();
    if (Table* container = selected_container()) {
        if (instr.ndx >= container->size())
            refuse("ndx out of range");
        log("container->remove(%1);", instr.ndx);
        container->remove(instr.ndx);
        return;
    }
    if (LinkView* list = selected_link_list()) {
        if (instr.ndx >= list->size())
            refuse("ndx out of range");
        log("link_list->remove(%1);", instr.ndx);
        list->remove(instr.ndx);
        return;
    }
    refuse("no container selected");
}

void InstructionApplier::operator()(const Instruction::ArrayClear&)
{
    check_table_selected();
    if (Table* container = selected_container()) {
        log("container->clear();");
        container->clear();
        return;
    }
    if (LinkView* list = selected_link_list()) {
        log("link_list->clear();");
        list->clear();
        return;
    }
    refuse("no container selected");
}

} // namespace sync
} // namespace ombix
