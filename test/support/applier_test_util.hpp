#ifndef OMBIX_TEST_APPLIER_TEST_UTIL_HPP
#define OMBIX_TEST_APPLIER_TEST_UTIL_HPP

// What the applier's tests and fuzz target share: a small file of object
// types laid out as a synchronised file lays them out, a text dump of a whole
// group to compare files by, and a writer of changesets in code.

#include "core/group/group.hpp"
#include "core/table/descriptor.hpp"
#include "core/table/link_view.hpp"
#include "core/table/table.hpp"
#include "sync/changeset.hpp"
#include "sync/instructions.hpp"
#include "sync/object.hpp"

#include <sstream>
#include <string>

namespace ombix::test {

inline std::string dump_row(const Table& table, size_t row);

/// The columns of a table: " name:type" each, "?" after a nullable one.
inline std::string dump_columns(const Table& table)
{
    std::ostringstream out;
    for (size_t col = 0; col < table.get_column_count(); ++col)
        out << " " << table.get_column_name(col) << ":" << int(table.get_column_type(col))
            << (table.is_nullable(col) ? "?" : "");
    return out.str();
}

/// The cells of one row, each after a space: links as target rows ("->-1"
/// null), link lists as "[r,r]", subtables as "{columns|row;row}".
inline std::string dump_row(const Table& table, size_t row)
{
    std::ostringstream out;
    for (size_t col = 0; col < table.get_column_count(); ++col) {
        out << " ";
        const DataType type = table.get_column_type(col);
        if (type != type_LinkList && type != type_Table && table.is_nullable(col) && table.is_null(col, row)) {
            out << "null";
            continue;
        }
        switch (type) {
            case type_Int:
                out << table.get_int(col, row);
                break;
            case type_Bool:
                out << table.get_bool(col, row);
                break;
            case type_String:
                out << "'" << table.get_string(col, row) << "'";
                break;
            case type_Binary: {
                const BinaryData b = table.get_binary(col, row);
                out << "b'" << std::string(b.data(), b.size()) << "'";
                break;
            }
            case type_Timestamp: {
                const Timestamp t = table.get_timestamp(col, row);
                out << "T" << t.get_seconds() << "." << t.get_nanoseconds();
                break;
            }
            case type_Float:
                out << table.get_float(col, row);
                break;
            case type_Double:
                out << table.get_double(col, row);
                break;
            case type_Link:
                out << "->" << int64_t(table.get_link(col, row));
                break;
            case type_LinkList: {
                LinkViewRef list = const_cast<Table&>(table).get_linklist(col, row);
                out << "[";
                for (size_t i = 0; i < list->size(); ++i)
                    out << (i ? "," : "") << list->get(i);
                out << "]";
                break;
            }
            case type_Table: {
                ConstTableRef sub = const_cast<Table&>(table).get_subtable(col, row);
                out << "{" << dump_columns(*sub).substr(1) << "|";
                for (size_t r = 0; r < sub->size(); ++r)
                    out << (r ? ";" : "") << dump_row(*sub, r).substr(1);
                out << "}";
                break;
            }
            default:
                out << "?";
        }
    }
    return out.str();
}

/// Every table with its columns, then one line per row.
inline std::string dump_group(const Group& group)
{
    std::ostringstream out;
    for (size_t i = 0; i < group.size(); ++i) {
        ConstTableRef table = group.get_table_by_index(i);
        out << group.get_table_name(i) << ":" << dump_columns(*table) << "\n";
        for (size_t row = 0; row < table->size(); ++row)
            out << "  " << row << ":" << dump_row(*table, row) << "\n";
    }
    return out.str();
}

/// A table without primary key as a synchronised group has it: "!OID" first.
inline TableRef add_table_with_object_ids(Group& group, StringData name)
{
    TableRef table = sync::create_table(group, name);
    if (table->get_column_index("!OID") == Table::npos) {
        table->insert_column(0, type_Int, "!OID");
        table->add_search_index(0);
    }
    return table;
}

/// The file the applier's tests start from:
///   class_A, integer key "id": i Int, ni Int?, b Bool, s String, ns String?,
///     bin Binary, t Timestamp, f Float, d Double, link -> B, list -> [B],
///     ints: list of Int, strs: list of String?, rows: a subtable (x Int)
///   class_B, integer key "id": v Int
///   class_C, no key ("!OID"): x Int, self -> C
/// Objects: A 1 and 2 (A 1: s "hello", list [B 10, B 11], ints [5, 6]),
/// B 10, 11 and 12, C {1-1} and {1-2}.
inline void make_applier_schema(Group& group)
{
    TableRef b = sync::create_table_with_primary_key(group, "class_B", type_Int, "id");
    b->add_column(type_Int, "v");
    TableRef a = sync::create_table_with_primary_key(group, "class_A", type_Int, "id");
    a->add_column(type_Int, "i");
    a->add_column(type_Int, "ni", true);
    a->add_column(type_Bool, "b");
    a->add_column(type_String, "s");
    a->add_column(type_String, "ns", true);
    a->add_column(type_Binary, "bin");
    a->add_column(type_Timestamp, "t");
    a->add_column(type_Float, "f");
    a->add_column(type_Double, "d");
    a->add_column_link(type_Link, "link", *b, link_Weak);
    a->add_column_link(type_LinkList, "list", *b, link_Weak);
    DescriptorRef subdesc;
    a->add_column(type_Table, "ints", &subdesc);
    subdesc->add_column(type_Int, "!ARRAY_VALUE");
    a->add_column(type_Table, "strs", &subdesc);
    subdesc->add_column(type_String, "!ARRAY_VALUE", true);
    TableRef c = add_table_with_object_ids(group, "class_C");
    c->add_column(type_Int, "x");
    c->add_column_link(type_Link, "self", *c, link_Weak);
    a->add_column(type_Table, "rows", &subdesc);
    subdesc->add_column(type_Int, "x");

    sync::TableInfoCache cache(group);
    const size_t a1 = sync::create_object_with_primary_key(cache, *a, util::Optional<int64_t>(1));
    sync::create_object_with_primary_key(cache, *a, util::Optional<int64_t>(2));
    for (int64_t id : {10, 11, 12})
        sync::create_object_with_primary_key(cache, *b, util::Optional<int64_t>(id));
    sync::create_object(cache, *c, ObjectID(1, 1));
    sync::create_object(cache, *c, ObjectID(1, 2));

    a->set_string(a->get_column_index("s"), a1, "hello");
    LinkViewRef list = a->get_linklist(a->get_column_index("list"), a1);
    list->insert(0, 0);
    list->insert(1, 1);
    TableRef ints = a->get_subtable(a->get_column_index("ints"), a1);
    ints->insert_empty_row(0, 2);
    ints->set_int(0, 0, 5);
    ints->set_int(0, 1, 6);
}

/// Builds a changeset in code: names interned, texts in its string buffer.
struct ChangesetWriter {
    sync::Changeset changeset;

    sync::InternString name(const char* text)
    {
        return changeset.intern_string(text);
    }
    sync::StringBufferRange bytes(StringData text)
    {
        util::StringBuffer& buffer = changeset.string_buffer();
        const sync::StringBufferRange range{uint32_t(buffer.size()), uint32_t(text.size())};
        buffer.append(text.data(), text.size());
        return range;
    }
    sync::Payload string(StringData text)
    {
        return sync::Payload(bytes(text));
    }
    sync::Payload binary(StringData data)
    {
        return sync::Payload(bytes(data), true);
    }
    sync::Payload link(const char* target_class, ObjectID target)
    {
        return sync::Payload(sync::Payload::Link{target, name(target_class)});
    }
    ChangesetWriter& operator<<(const sync::Instruction& instr)
    {
        changeset.push_back(instr);
        return *this;
    }
};

} // namespace ombix::test

#endif
