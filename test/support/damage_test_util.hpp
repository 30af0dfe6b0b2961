#ifndef OMBIX_TEST_DAMAGE_TEST_UTIL_HPP
#define OMBIX_TEST_DAMAGE_TEST_UTIL_HPP

// Small valid databases of every column type, and a walk that does what a user
// of a possibly damaged file would: read every name and every cell to its last
// byte, run a query and describe it, change a row and write the result out. Shared by the damage tests and the
// fuzz target of the group opener.

#include "core/group/group.hpp"
#include "core/group/group_shared.hpp"
#include "core/query/query.hpp"
#include "core/table/descriptor.hpp"
#include "core/table/link_view.hpp"
#include "core/table/table.hpp"
#include "core/util/file.hpp"

#include <algorithm>
#include <cstring>
#include <sstream>
#include <stdexcept>
#include <tuple>
#include <utility>
#include <stdlib.h>
#include <string>

namespace ombix {
namespace test_damage {

// Rows per seed: 0 leaves, one leaf, and a B+tree with inner nodes.
inline void fill_seed(Group& g, size_t num_rows, bool strings_long)
{
    TableRef b = g.add_table("b");
    b->add_column(type_Int, "id");
    b->insert_empty_row(0, 3);
    TableRef a = g.add_table("a");
    a->add_column(type_Int, "int");
    a->add_column(type_Bool, "bool");
    a->add_column(type_Float, "float");
    a->add_column(type_Double, "double");
    a->add_column(type_String, "string", true);
    a->add_column(type_Binary, "binary", true);
    a->add_column(type_Timestamp, "timestamp", true);
    a->add_column(type_Mixed, "mixed");
    DescriptorRef sd;
    a->add_column(type_Table, "sub", &sd);
    sd->add_column(type_Int, "n");
    a->add_column_link(type_Link, "link", *b);
    a->add_column_link(type_LinkList, "list", *b);
    a->add_column(type_Int, "nullable_int", true);
    a->add_column(type_String, "enum");
    a->add_search_index(0);
    a->add_search_index(4);
    a->insert_empty_row(0, num_rows);
    for (size_t r = 0; r < num_rows; ++r) {
        const std::string s = strings_long ? std::string(70 + r % 200, char('a' + r % 26)) : "s" + std::to_string(r);
        a->set_int(0, r, int64_t(r * 7) - 5);
        a->set_bool(1, r, r % 2 == 0);
        a->set_float(2, r, float(r) / 2);
        a->set_double(3, r, double(r) * 3);
        if (r % 5)
            a->set_string(4, r, s);
        a->set_binary(5, r, BinaryData(s.data(), s.size()));
        a->set_timestamp(6, r, Timestamp(int64_t(r), 0));
        switch (r % 8) {
            case 0: a->set_mixed(7, r, Mixed(StringData(s))); break;
            case 1: a->set_mixed(7, r, Mixed(Timestamp(int64_t(r), 7))); break;
            case 2: a->set_mixed(7, r, Mixed(BinaryData(s.data(), s.size()))); break;
            case 3: a->set_mixed(7, r, Mixed(double(r) / 4)); break;
            case 4: a->set_mixed(7, r, Mixed(float(r))); break;
            case 5: a->set_mixed(7, r, Mixed(r % 3 == 0)); break;
            case 6:
                if (r < 100) {
                    a->set_mixed(7, r, Mixed(Mixed::SubtableTag()));
                    TableRef in_cell = a->get_subtable(7, r);
                    in_cell->add_column(type_String, "m");
                    in_cell->insert_empty_row(0, 1);
                    in_cell->set_string(0, 0, s);
                    break;
                }
                [[fallthrough]];
            default: a->set_mixed(7, r, Mixed(int64_t(r))); break;
        }
        a->set_link(9, r, r % 3);
        if (r % 4 == 0)
            a->get_linklist(10, r)->insert(0, r % 3);
        if (r % 3)
            a->set_int(11, r, int64_t(r));
        a->set_string(12, r, r % 2 ? "odd" : "even");
    }
    if (num_rows > 0) {
        TableRef sub = a->get_subtable(8, 0);
        sub->insert_empty_row(0, 2);
        sub->set_int(0, 1, 42);
    }
    a->optimize(true); // the enum column
}

// `more` adds to what `fill_seed` makes.
inline std::string make_seed(size_t num_rows, bool strings_long, void (*more)(Group&) = nullptr)
{
    char dir[] = "/tmp/ombix_seed_XXXXXX";
    if (!mkdtemp(dir))
        throw std::runtime_error("mkdtemp() failed");
    const std::string path = std::string(dir) + "/seed.ombix";
    std::string image;
    {
        Group g(path, nullptr, Group::mode_ReadWrite);
        fill_seed(g, num_rows, strings_long);
        if (more)
            more(g);
        std::ostringstream out;
        Group::DefaultTableWriter writer(g);
        Group::write(out, 0, writer, false, false, 1);
        image = out.str();
    }
    util::remove_dir_recursive(dir);
    return image;
}

inline void read_bytes(const char* data, size_t size, uint64_t& sink)
{
    for (size_t i = 0; i < size; ++i)
        sink += uint8_t(data[i]);
}

// Column names and types as the table's descriptor (or its column's shared
// subdescriptor) gives them, nested schemas included.
inline void read_schema(Descriptor& desc, uint64_t& sink, int depth)
{
    for (size_t c = 0; c < desc.get_column_count(); ++c) {
        sink += desc.get_column_name(c).size() + size_t(desc.get_column_type(c)) + desc.is_nullable(c) +
                desc.has_search_index(c);
        if (desc.get_column_type(c) == type_Table && depth < 4)
            read_schema(*desc.get_subdescriptor(c), sink, depth + 1);
    }
}

inline void read_mixed(Table& t, size_t c, size_t r, uint64_t& sink, int depth);

// Reads what a user can read of a table: its column names, and every cell
// to its last byte (strings, binaries, mixed values of each type, subtables
// and the tables in mixed cells, link targets, every entry of a link list).
inline void read_table(Table& t, uint64_t& sink, int depth = 0)
{
    const size_t rows = t.size();
    for (size_t c = 0; c < t.get_column_count(); ++c) {
        sink += t.get_column_name(c).size() + t.get_column_index(t.get_column_name(c));
        const DataType type = t.get_column_type(c);
        for (size_t r = 0; r < rows; ++r) {
            if (t.is_nullable(c) && t.is_null(c, r))
                continue;
            switch (type) {
                case type_Int:
                case type_OldDateTime: sink += uint64_t(t.get_int(c, r)); break;
                case type_Bool: sink += t.get_bool(c, r); break;
                case type_Float: sink += uint64_t(t.get_float(c, r) != 0); break;
                case type_Double: sink += uint64_t(t.get_double(c, r) != 0); break;
                case type_String: {
                    const StringData s = t.get_string(c, r);
                    read_bytes(s.data(), s.size(), sink);
                    break;
                }
                case type_Binary: {
                    const BinaryData b = t.get_binary(c, r);
                    read_bytes(b.data(), b.size(), sink);
                    break;
                }
                case type_Timestamp: sink += uint64_t(t.get_timestamp(c, r).get_seconds()); break;
                case type_Mixed: read_mixed(t, c, r, sink, depth); break;
                case type_Table:
                    sink += t.get_subtable_size(c, r);
                    if (depth < 4)
                        read_table(*t.get_subtable(c, r), sink, depth + 1);
                    break;
                case type_Link: sink += t.get_link(c, r); break;
                case type_LinkList: {
                    LinkViewRef list = t.get_linklist(c, r);
                    for (size_t k = 0; k < list->size(); ++k)
                        sink += list->get(k);
                    break;
                }
                default: break;
            }
        }
    }
}

inline void read_mixed(Table& t, size_t c, size_t r, uint64_t& sink, int depth)
{
    const Mixed m = t.get_mixed(c, r);
    sink += uint64_t(t.get_mixed_type(c, r));
    switch (m.get_type()) {
        case type_Int: sink += uint64_t(m.get_int()); break;
        case type_Bool: sink += m.get_bool(); break;
        case type_Float: sink += uint64_t(m.get_float() != 0); break;
        case type_Double: sink += uint64_t(m.get_double() != 0); break;
        case type_OldDateTime: sink += uint64_t(m.get_olddatetime()); break;
        case type_Timestamp: sink += uint64_t(m.get_timestamp().get_seconds()); break;
        case type_String: {
            const StringData s = m.get_string();
            read_bytes(s.data(), s.size(), sink);
            break;
        }
        case type_Binary: {
            const BinaryData b = m.get_binary();
            read_bytes(b.data(), b.size(), sink);
            break;
        }
        case type_Table:
            if (TableRef sub = t.get_subtable(c, r); sub && depth < 4) {
                read_schema(*sub->get_descriptor(), sink, depth + 1);
                read_table(*sub, sink, depth + 1);
            }
            break;
        default: break;
    }
}

// Reads everything, queries, sums and searches, changes the first table and
// writes the group out.
// Returns a digest of what was read (equal for equal databases).
inline uint64_t exercise(Group& g)
{
    uint64_t sink = 0;
    for (size_t i = 0; i < g.size(); ++i) {
        sink += g.get_table_name(i).size();
        TableRef t = g.get_table_by_index(i);
        sink += t->get_name().size();
        read_schema(*t->get_descriptor(), sink, 0);
        read_table(*t, sink);
        for (size_t c = 0; c < t->get_column_count(); ++c) {
            if (t->get_column_type(c) == type_Int) {
                Query q(*t);
                q.greater(c, int64_t(3));
                sink += q.count() + q.get_description().size();
                // The column's own aggregate and search walk its leaves apart from a query.
                sink += uint64_t(t->sum_int(c)) + t->find_first_int(c, -3);
            }
            else if (t->get_column_type(c) == type_String) {
                Query q(*t);
                q.contains(c, StringData("s1"));
                sink += q.count() + q.get_description().size();
            }
        }
    }
    if (g.size() > 0) {
        TableRef t = g.get_table_by_index(0);
        t->insert_empty_row(t->size(), 1);
        t->remove(0);
        std::ostringstream out;
        Group::DefaultTableWriter writer(g);
        Group::write(out, 0, writer, false, false, 2);
        sink += out.str().size();
    }
    return sink;
}

// What a session does with a possibly damaged file at `path`: read every name
// and cell, then change a row and commit.
inline void exercise_shared(const std::string& path, const char* key)
{
    SharedGroup::OpenOptions options;
    options.encryption_key = key;
    SharedGroup sg(path, true, options);
    {
        Group& g = const_cast<Group&>(sg.begin_read());
        uint64_t sink = 0;
        for (size_t i = 0; i < g.size(); ++i) {
            TableRef t = g.get_table_by_index(i);
            read_schema(*t->get_descriptor(), sink, 0);
            read_table(*t, sink);
        }
        sg.end_read();
    }
    Group& g = sg.begin_write();
    try {
        if (g.size() > 0) {
            TableRef t = g.get_table_by_index(0);
            t->insert_empty_row(t->size(), 1);
        }
        sg.commit();
    }
    catch (...) {
        sg.rollback();
        throw;
    }
}

// The bytes from the first node to the end of the last of the tree at `ref` in
// a written image, whose trees are written whole, children first: the range
// holds exactly that tree.
inline std::pair<size_t, size_t> tree_span(const std::string& image, size_t ref)
{
    const char* header = image.data() + ref;
    std::pair<size_t, size_t> span{ref, ref + NodeHeader::get_byte_size(header)};
    if (NodeHeader::get_has_refs(header)) {
        for (size_t i = 0; i < NodeHeader::get_size(header); ++i) {
            const int64_t child = Array::get_from_header(header, i);
            if (child == 0 || child % 2 != 0)
                continue;
            const std::pair<size_t, size_t> sub = tree_span(image, size_t(child));
            span.first = std::min(span.first, sub.first);
            span.second = std::max(span.second, sub.second);
        }
    }
    return span;
}

// An image whose table "a" holds every column type, its last column (13)
// subtables whose column 0 holds subtables in turn, and the span of the nodes
// of its schema (subtable schemas included): what the fuzz target of schema
// bytes overwrites.
struct SchemaImage {
    std::string image;
    size_t begin;
    size_t end;
};

inline SchemaImage make_schema_image()
{
    SchemaImage s;
    s.image = make_seed(7, false, [](Group& g) {
        TableRef a = g.get_table_by_name("a");
        DescriptorRef nested, inner;
        a->add_column(type_Table, "nested", &nested);
        nested->add_column(type_Table, "inner", &inner);
        inner->add_column(type_Int, "k");
        a->get_subtable(13, 0)->insert_empty_row(0, 1);
    });
    uint64_t top;
    std::memcpy(&top, s.image.data() + s.image.size() - 16, sizeof top);
    auto element = [&](size_t node, size_t ndx) { return size_t(Array::get_from_header(s.image.data() + node, ndx)); };
    const size_t a = element(element(size_t(top), top_slot::tables), 1);
    std::tie(s.begin, s.end) = tree_span(s.image, element(a, table_slot::spec));
    return s;
}

} // namespace test_damage
} // namespace ombix

#endif
