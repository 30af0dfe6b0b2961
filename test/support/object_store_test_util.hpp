#ifndef OMBIX_TEST_OBJECT_STORE_TEST_UTIL_HPP
#define OMBIX_TEST_OBJECT_STORE_TEST_UTIL_HPP

#include "core/column/column_type.hpp"
#include "core/group/group.hpp"
#include "core/group/group_shared.hpp"
#include "core/table/descriptor.hpp"
#include "core/util/file.hpp"
#include "object-store/src/object_store.hpp"
#include "test/support/fork_test_util.hpp"

#include <string>

namespace ombix::test {

/// A database file in a directory of its own (removed afterwards), with one
/// session to run transactions on it.
class TempSharedGroup {
public:
    TempSharedGroup()
        : m_dir(make_temp_dir("ombix_os_"))
        , m_sg(m_dir + "/db.ombix")
    {
    }
    ~TempSharedGroup() { util::remove_dir_recursive(m_dir); }

    /// Runs `fn` in a write transaction and commits; an exception rolls back.
    template <class F>
    void write(F&& fn)
    {
        Group& group = m_sg.begin_write();
        try {
            fn(group);
        }
        catch (...) {
            m_sg.rollback();
            throw;
        }
        m_sg.commit();
    }

    /// Runs `fn` in a read transaction of the newest version and answers its
    /// result. The schema readers make table accessors, which a read-only group
    /// also caches: they get the group of the snapshot.
    template <class F>
    auto read(F&& fn)
    {
        Group& group = const_cast<Group&>(m_sg.begin_read());
        struct End {
            SharedGroup& sg;
            ~End() { sg.end_read(); }
        } end{m_sg};
        return fn(group);
    }

    uint64_t latest_version() { return m_sg.get_latest_version(); }

private:
    std::string m_dir;
    SharedGroup m_sg;
};

/// The columns of `table`, ", "-separated: each as name, a space and its type
/// ("int", "bool", "string", "data", "date", "float", "double", "->Target" for
/// a link and "[->Target]" for a link list, "[type]" for a subtable of one
/// column), "?" when nullable, " idx" when indexed.
inline std::string columns_of(Table& table)
{
    struct Text {
        static std::string type(Descriptor& desc, size_t col)
        {
            std::string text;
            switch (desc.get_column_type(col)) {
                case type_Int: text = "int"; break;
                case type_Bool: text = "bool"; break;
                case type_String: text = "string"; break;
                case type_Binary: text = "data"; break;
                case type_Timestamp: text = "date"; break;
                case type_Float: text = "float"; break;
                case type_Double: text = "double"; break;
                case type_Link:
                case type_LinkList: {
                    Table& origin = *desc.get_root_table();
                    Table* target = origin.get_link_target_table(col);
                    text = "->" + std::string(origin.get_parent_group()->get_table_name(target->get_index_in_group()));
                    if (desc.get_column_type(col) == type_LinkList)
                        text = "[" + text + "]";
                    if (desc.get_spec().get_column_attr(col) & col_attr_StrongLinks)
                        text += " strong";
                    return text;
                }
                case type_Table: {
                    DescriptorRef sub = desc.get_subdescriptor(col);
                    text = "[";
                    for (size_t i = 0; i < sub->get_column_count(); ++i)
                        text += (i ? "," : "") + std::string(sub->get_column_name(i)) + " " + type(*sub, i);
                    return text + "]";
                }
                default: text = "type " + std::to_string(desc.get_column_type(col)); break;
            }
            if (desc.is_nullable(col))
                text += "?";
            if (desc.has_search_index(col))
                text += " idx";
            return text;
        }
    };
    DescriptorRef desc = table.get_descriptor();
    std::string text;
    for (size_t col = 0; col < table.get_column_count(); ++col)
        text += (col ? ", " : "") + std::string(table.get_column_name(col)) + " " + Text::type(*desc, col);
    return text;
}

/// The recorded primary keys, "type.property" in row order, " "-separated.
inline std::string primary_keys_of(const Group& group)
{
    ConstTableRef pk = group.get_table_by_name("pk");
    std::string text;
    for (size_t row = 0; pk && row < pk->size(); ++row)
        text += (row ? " " : "") + std::string(pk->get_string(0, row)) + "." + std::string(pk->get_string(1, row));
    return text;
}

/// Every object type's table ("Type: " and its columns, one line each, in
/// table order), then "pk: " and the primary keys, then "version: " and the
/// schema version (-1 for none).
inline std::string layout_of(Group& group)
{
    std::string text;
    for (size_t i = 0; i < group.size(); ++i) {
        StringData type = ObjectStore::object_type_for_table_name(group.get_table_name(i));
        if (type.size() != 0)
            text += std::string(type) + ": " + columns_of(*group.get_table_by_index(i)) + "\n";
    }
    return text + "pk: " + primary_keys_of(group) +
           "\nversion: " + std::to_string(int64_t(ObjectStore::get_schema_version(group)));
}

} // namespace ombix::test

#endif
