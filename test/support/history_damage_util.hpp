#ifndef OMBIX_TEST_HISTORY_DAMAGE_UTIL_HPP
#define OMBIX_TEST_HISTORY_DAMAGE_UTIL_HPP

// A file whose newest record of changes lies in pieces, the places of the
// nodes that hold the record together, and what a session does with a
// possibly damaged copy of it: shared by the damage tests of the record and
// the fuzz target over it.

#include "core/alloc/node_header.hpp"
#include "core/array/array.hpp"
#include "core/group/group.hpp"
#include "core/group/group_shared.hpp"
#include "core/group/in_ombix_history.hpp"
#include "core/table/table.hpp"
#include "core/util/chunked_binary.hpp"
#include "core/util/file.hpp"

#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <stdlib.h>

namespace ombix {
namespace test_history_damage {

inline const char* node(const std::string& image, size_t ref)
{
    return image.data() + ref;
}

// The child refs of the node at `ref` (zero and tagged numbers are not refs).
inline std::vector<size_t> children(const std::string& image, size_t ref)
{
    std::vector<size_t> out;
    const char* header = node(image, ref);
    if (!NodeHeader::get_has_refs(header))
        return out;
    for (size_t i = 0; i < NodeHeader::get_size(header); ++i) {
        const int64_t v = Array::get_from_header(header, i);
        if (v != 0 && v % 2 == 0)
            out.push_back(size_t(v));
    }
    return out;
}

// Every node of the tree at `ref` that `pick` picks.
inline void collect(const std::string& image, size_t ref, const std::function<bool(const char*)>& pick,
                    std::vector<size_t>& out)
{
    if (pick(node(image, ref)))
        out.push_back(ref);
    for (size_t child : children(image, ref))
        collect(image, child, pick, out);
}

struct RecordImage {
    std::string image;
    size_t history_root = 0;
    /// The lists of a record's pieces (a large value's list of chunks).
    std::vector<size_t> piece_lists;
    /// The inner nodes of the B+trees of the rows that the record made.
    std::vector<size_t> items_inner_nodes;
    /// The bytes that hold the record together: every node of the history
    /// with refs, whole, and the header of every piece.
    std::vector<size_t> structure;
};

inline std::string read_image(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

inline void write_image(const std::string& path, const char* data, size_t size)
{
    util::File::remove_if_exists(path + ".lock");
    util::File f(path, util::File::access_ReadWrite, util::File::create_Auto);
    f.resize(0);
    f.write(data, size);
}

/// `rows` rows of an integer and a string in one write, made at `path`: a
/// record of some 25 bytes a row, in pieces of 64 KiB, which the next commit
/// drops.
inline RecordImage make_record_image(const std::string& path, size_t rows)
{
    RecordImage r;
    {
        auto repl = make_in_ombix_history(path);
        SharedGroup sg(*repl);
        TableRef items = sg.begin_write().add_table("items");
        items->add_column(type_Int, "v");
        items->add_column(type_String, "s");
        sg.commit();
        items = sg.begin_write().get_table_by_name("items");
        items->insert_empty_row(0, rows);
        for (size_t i = 0; i < rows; ++i) {
            items->set_int(0, i, int64_t(i));
            items->set_string(1, i, "item " + std::to_string(i));
        }
        sg.commit();
        Group& g = const_cast<Group&>(sg.begin_read());
        Array& top = _impl::GroupFriend::get_top(g);
        r.history_root = size_t(top.get(top_slot::history_root));
        r.image = read_image(path);
        const size_t tables = size_t(top.get(top_slot::tables));
        collect(r.image, children(r.image, tables).at(0),
                [](const char* h) { return NodeHeader::get_is_inner_bptree_node(h); }, r.items_inner_nodes);
        sg.end_read();
    }
    util::File::remove_if_exists(path + ".lock");
    // The leaf of large values is flagged as a list of pieces is; its
    // children are lists.
    std::vector<size_t> flagged;
    collect(r.image, r.history_root,
            [](const char* h) { return NodeHeader::get_has_refs(h) && NodeHeader::get_context_flag(h); }, flagged);
    for (size_t ref : flagged) {
        bool pieces = true;
        for (size_t child : children(r.image, ref))
            pieces = pieces && !NodeHeader::get_has_refs(node(r.image, child));
        if (pieces)
            r.piece_lists.push_back(ref);
    }
    std::vector<size_t> with_refs;
    collect(r.image, r.history_root, [](const char* h) { return NodeHeader::get_has_refs(h); }, with_refs);
    for (size_t ref : with_refs) {
        for (size_t p = ref; p < ref + NodeHeader::get_byte_size(node(r.image, ref)); ++p)
            r.structure.push_back(p);
    }
    for (size_t list : r.piece_lists) {
        for (size_t piece : children(r.image, list)) {
            for (size_t p = piece; p < piece + NodeHeader::header_size; ++p)
                r.structure.push_back(p);
        }
    }
    return r;
}

enum class Outcome { completed, invalid_database };

/// What a session does with a possibly damaged copy at `path`: opens it,
/// reads the rows (unless `clear`: a tree that leads back into itself is met
/// by freeing it) and the record of changes as an upload reads it, then
/// commits (after clearing the rows when `clear`), which drops the record.
/// Throws what the session throws but InvalidDatabase.
inline Outcome exercise_record(const std::string& path, bool clear)
{
    try {
        auto repl = make_in_ombix_history(path);
        SharedGroup sg(*repl);
        if (!clear) {
            const Group& g = sg.begin_read();
            if (ConstTableRef items = g.get_table_by_name("items")) {
                // Kept, so that no read is optimised away.
                volatile size_t sink = 0;
                for (size_t i = 0; i < items->size() && items->get_column_count() > 1; ++i)
                    sink = sink + items->get_string(1, i).size();
            }
            sg.end_read();
        }
        {
            sg.begin_read();
            auto& hist = dynamic_cast<InOmbixHistory&>(*repl->get_history());
            hist.update_from_parent(sg.get_version_of_current_transaction().version);
            std::vector<ChunkedBinaryValue> records;
            hist.get_changesets(hist.get_base_version(), hist.get_base_version() + hist.get_size(), records);
            for (const ChunkedBinaryValue& record : records) {
                std::unique_ptr<char[]> bytes;
                record.copy_all(bytes);
            }
            sg.end_read();
        }
        Group& g = sg.begin_write();
        try {
            if (clear) {
                if (TableRef items = g.get_table_by_name("items"))
                    items->clear();
            }
            g.add_table("more");
            sg.commit();
        }
        catch (...) {
            sg.rollback();
            throw;
        }
    }
    catch (const InvalidDatabase&) {
        return Outcome::invalid_database;
    }
    return Outcome::completed;
}

} // namespace test_history_damage
} // namespace ombix

#endif
