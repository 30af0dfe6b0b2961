// Damaged images opened every way a user can open them: each open ends in
// InvalidDatabase (naming the file) or completes; none crashes, hangs or trips
// a sanitizer. Flipped payload bytes cannot be told from data (the format has
// no checksums), so a completed walk is what those cases may end in.

#include "core/alloc/alloc_slab.hpp"
#include "core/group/group.hpp"
#include "core/group/group_shared.hpp"
#include "core/table/column_mixed.hpp"
#include "core/util/file.hpp"
#include "test/support/test_seed.hpp"
#include "test/support/damage_test_util.hpp"
#include "test/support/fork_test_util.hpp"
#include "test/support/group_test_util.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <iostream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

using namespace ombix;

namespace test_group_damage {

namespace {

enum class Outcome { completed, invalid_database, decryption_failed, other_error };

struct Damage {
    const char* kind;
    std::function<std::string(const std::string&, std::mt19937_64&)> apply;
};

std::string flip(std::string s, size_t pos)
{
    if (pos < s.size())
        s[pos] = char(~s[pos]);
    return s;
}

// Positions of node headers: every written node starts with the checksum word.
std::vector<size_t> node_positions(const std::string& image)
{
    std::vector<size_t> out;
    for (size_t p = 24; p + 8 <= image.size(); p += 8) {
        if (std::memcmp(image.data() + p, "AAAA", 4) == 0)
            out.push_back(p);
    }
    return out;
}

const std::vector<Damage>& damages()
{
    static const std::vector<Damage> d = {
        // Never to nothing: an empty file is a new database, not a damaged one.
        {"truncated", [](const std::string& s, std::mt19937_64& r) {
             return s.substr(0, (1 + r() % (s.size() / 8 - 1)) * 8);
         }},
        {"header byte", [](const std::string& s, std::mt19937_64& r) { return flip(s, r() % 24); }},
        {"top ref", [](const std::string& s, std::mt19937_64& r) { return flip(s, s.size() - 16 + r() % 8); }},
        {"node header", [](const std::string& s, std::mt19937_64& r) {
             const std::vector<size_t> nodes = node_positions(s);
             return flip(s, nodes[r() % nodes.size()] + 4 + r() % 4);
         }},
        {"node ref", [](const std::string& s, std::mt19937_64& r) {
             // A low byte of an element of a has-refs node.
             const std::vector<size_t> nodes = node_positions(s);
             for (int tries = 0; tries < 100; ++tries) {
                 const size_t p = nodes[r() % nodes.size()];
                 const uint8_t flags = uint8_t(s[p + 4]);
                 const size_t width = (size_t(1) << (flags & 7)) >> 1;
                 const size_t n = NodeHeader::get_size(s.data() + p);
                 if ((flags & 0x40) && width >= 8 && n > 0)
                     return flip(s, p + 8 + (r() % n) * (width / 8));
             }
             return s;
         }},
        {"payload byte", [](const std::string& s, std::mt19937_64& r) { return flip(s, 24 + r() % (s.size() - 40)); }},
        {"strided flips", [](const std::string& s, std::mt19937_64& r) {
             std::string out = s;
             const size_t stride = 8 + r() % 64;
             for (size_t p = 24 + r() % stride; p < s.size() - 16; p += stride)
                 out[p] = char(out[p] ^ (1 << (r() % 8)));
             return out;
         }},
        {"garbage run", [](const std::string& s, std::mt19937_64& r) {
             std::string out = s;
             const size_t at = 24 + r() % (s.size() - 40);
             for (size_t p = at; p < std::min(s.size() - 16, at + 64); ++p)
                 out[p] = char(r());
             return out;
         }},
        {"zero run", [](const std::string& s, std::mt19937_64& r) {
             std::string out = s;
             const size_t at = 24 + r() % (s.size() - 40);
             std::fill(out.begin() + at, out.begin() + std::min(s.size() - 16, at + 256), '\0');
             return out;
         }},
    };
    return d;
}

struct Opener {
    const char* name;
    // Opens `image` (written to `path` where the opener needs a file) and walks it.
    std::function<void(const std::string& image, const std::string& path)> open;
};

void write_file(const std::string& path, const std::string& image)
{
    util::File::remove_if_exists(path);
    util::File::remove_if_exists(path + ".lock");
    util::File f(path, util::File::access_ReadWrite, util::File::create_Auto);
    f.write(image.data(), image.size());
}

const char key[64] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

std::string read_file(const std::string& path)
{
    util::File f(path);
    std::string out(size_t(f.get_size()), '\0');
    f.read(&out[0], out.size());
    return out;
}

// Encrypted files are damaged as stored: anywhere in the blocks or their IVs.
struct EncryptedDamage {
    const char* kind;
    std::function<std::string(const std::string& now, const std::string& before, std::mt19937_64&)> apply;
};

const std::vector<EncryptedDamage>& encrypted_damages()
{
    static const std::vector<EncryptedDamage> d = {
        {"truncated", [](const std::string& s, const std::string&, std::mt19937_64& r) {
             return s.substr(0, r() % s.size());
         }},
        {"byte", [](const std::string& s, const std::string&, std::mt19937_64& r) { return flip(s, r() % s.size()); }},
        {"zero run", [](const std::string& s, const std::string&, std::mt19937_64& r) {
             std::string out = s;
             const size_t at = r() % s.size();
             std::fill(out.begin() + at, out.begin() + std::min(s.size(), at + 256), '\0');
             return out;
         }},
        // A page of an earlier version of the same file, as a write torn by a
        // crash below the file system could leave it.
        {"stale block", [](const std::string& s, const std::string& before, std::mt19937_64& r) {
             std::string out = s;
             const size_t pages = std::min(s.size(), before.size()) / 4096;
             const size_t at = (r() % pages) * 4096;
             out.replace(at, 4096, before, at, 4096);
             return out;
         }},
    };
    return d;
}

const std::vector<Opener>& encrypted_openers()
{
    static const std::vector<Opener> o = {
        {"encrypted file", [](const std::string& image, const std::string& path) {
             write_file(path, image);
             Group g(path, key);
             test_damage::exercise(g);
         }},
        {"encrypted shared", [](const std::string& image, const std::string& path) {
             write_file(path, image);
             test_damage::exercise_shared(path, key);
         }},
    };
    return o;
}

void print_counts(const char* kind, const char* opener, std::map<Outcome, int>& counts)
{
    std::printf("%-17s %-17s %9d  %15d  %16d  %5d\n", kind, opener, counts[Outcome::completed],
                counts[Outcome::invalid_database], counts[Outcome::decryption_failed], counts[Outcome::other_error]);
}

const std::vector<Opener>& openers()
{
    static const std::vector<Opener> o = {
        {"buffer", [](const std::string& image, const std::string&) {
             std::vector<uint64_t> aligned(image.size() / 8 + 1);
             std::memcpy(aligned.data(), image.data(), image.size());
             Group g(reinterpret_cast<const char*>(aligned.data()), image.size(), false);
             test_damage::exercise(g);
         }},
        {"file read-only", [](const std::string& image, const std::string& path) {
             write_file(path, image);
             Group g(path);
             test_damage::exercise(g);
         }},
        {"file read-write", [](const std::string& image, const std::string& path) {
             write_file(path, image);
             Group g(path, nullptr, Group::mode_ReadWrite);
             test_damage::exercise(g);
         }},
        {"shared group", [](const std::string& image, const std::string& path) {
             write_file(path, image);
             test_damage::exercise_shared(path, nullptr);
         }},
    };
    return o;
}

Outcome run(const Opener& opener, const std::string& image, const std::string& path)
{
    try {
        opener.open(image, path);
        return Outcome::completed;
    }
    catch (const InvalidDatabase& e) {
        // The error names the file it is about (a buffer has no name).
        if (std::string(opener.name) != "buffer") {
            EXPECT_EQ(e.get_path(), path);
        }
        return Outcome::invalid_database;
    }
    catch (const util::DecryptionFailed&) {
        return Outcome::decryption_failed;
    }
    catch (const std::exception&) {
        return Outcome::other_error;
    }
}

// An image of the database `fill` makes.
std::string image_of(const std::function<void(Group&)>& fill)
{
    test::TempGroup g;
    fill(*g);
    std::ostringstream out;
    Group::DefaultTableWriter writer(*g);
    Group::write(out, 0, writer, false, false, 1);
    return out.str();
}

// An image whose first table, "before", holds a blob of 200 bytes, so that
// the refs of what `fill` writes after it need two bytes each.
std::string image_after_a_blob(const std::function<void(Group&)>& fill)
{
    return image_of([&](Group& g) {
        TableRef before = g.add_table("before");
        before->add_column(type_Binary, "b");
        before->insert_empty_row(0, 1);
        const std::string bytes(200, 'b');
        before->set_binary(0, 0, BinaryData(bytes.data(), bytes.size()));
        fill(g);
    });
}

// The position of the one node of `image` with elements `elems`, 8 bits wide,
// with refs or without.
size_t find_node(const std::string& image, bool has_refs, const std::vector<int64_t>& elems)
{
    size_t found = std::string::npos;
    for (size_t p : node_positions(image)) {
        const char* header = image.data() + p;
        if (NodeHeader::get_has_refs(header) != has_refs || NodeHeader::get_width(header) != 8 ||
            NodeHeader::get_size(header) != elems.size())
            continue;
        size_t i = 0;
        for (int64_t e : elems) {
            if (Array::get_from_header(header, i) != e)
                break;
            ++i;
        }
        if (i == elems.size()) {
            EXPECT_EQ(found, std::string::npos) << "node not unique";
            found = p;
        }
    }
    EXPECT_NE(found, std::string::npos) << "node not found";
    return found;
}

// `origin_rows` rows in "origin", 3 in "target" (or `target_rows`), and a link
// from each of `links` (origin row, target row).
std::function<void(Group&)> linked(size_t origin_rows, size_t target_rows,
                                   std::vector<std::pair<size_t, size_t>> links)
{
    return [=](Group& g) {
        TableRef target = g.add_table("target");
        target->add_column(type_Int, "n");
        target->insert_empty_row(0, target_rows);
        TableRef origin = g.add_table("origin");
        origin->add_column_link(type_Link, "link", *target, link_Weak);
        origin->insert_empty_row(0, origin_rows);
        for (const auto& l : links)
            origin->set_link(0, l.first, l.second);
    };
}

// Where a ref to a node is stored: `bytes` little-endian bytes at `pos`.
struct RefSlot {
    size_t pos;
    size_t bytes;
};

// The ref to the group's top node, in the image's footer.
RefSlot top_ref_slot(const std::string& image)
{
    return {image.size() - 16, 8};
}

// Element `ndx` of the node at `node` (a node of 8 bits or more per element).
RefSlot element_slot(const std::string& image, size_t node, size_t ndx)
{
    const size_t bytes = NodeHeader::get_width(image.data() + node) / 8;
    return {node + NodeHeader::header_size + ndx * bytes, bytes};
}

size_t element(const std::string& image, size_t node, size_t ndx)
{
    return size_t(Array::get_from_header(image.data() + node, ndx));
}

// The top node of table `table_ndx` of the group `image` holds.
size_t table_top(const std::string& image, size_t table_ndx)
{
    uint64_t top;
    std::memcpy(&top, image.data() + image.size() - 16, sizeof top);
    return element(image, element(image, size_t(top), top_slot::tables), table_ndx);
}

// The header of a written node.
std::string node_header(NodeHeader::WidthType type, size_t width, size_t size, bool has_refs)
{
    std::string header = {'A', 'A', 'A', 'A', 0, 0, 0, 0};
    NodeHeader::set_flag(&header[0], NodeHeader::flag_has_refs, has_refs);
    NodeHeader::set_width_type(&header[0], type);
    NodeHeader::set_width(&header[0], width);
    NodeHeader::set_size(&header[0], size);
    return header;
}

// `image` with the node `header` + `payload` put after its last node, before
// the footer, and `slot` naming it in place of the node it named.
std::string with_node_at_end(const std::string& image, RefSlot slot, const std::string& header,
                             const std::string& payload)
{
    std::string out = image.substr(0, image.size() - 16);
    const uint64_t ref = out.size();
    out += header;
    out += payload;
    out.resize((out.size() + 7) & ~size_t(7), '\0');
    EXPECT_LE(NodeHeader::get_byte_size(header.data()), out.size() - ref);
    out += image.substr(image.size() - 16);
    if (slot.pos >= image.size() - 16)
        slot.pos += out.size() - image.size();
    EXPECT_LT(ref, uint64_t(1) << (8 * slot.bytes - 1));
    std::memcpy(&out[slot.pos], &ref, slot.bytes);
    return out;
}

} // namespace

// Row numbers a link or a backlink holds are checked before they index the
// other side: a damaged one is met with InvalidDatabase, not a read or a write
// past a node.
TEST(GroupDamage, LinksToRowsThatDoNotExist)
{
    struct Case {
        const char* name;
        std::function<void(Group&)> fill;
        bool has_refs;
        std::vector<int64_t> node;
        size_t element;
        int8_t damaged;
        const char* table_to_change;
        size_t row_to_remove;
    };
    const Case cases[] = {
        // A backlink cell holds 2 × origin row + 1.
        {"single backlink past the origin rows", linked(41, 3, {{40, 0}}), true, {81, 0, 0}, 0, 121, "target", 0},
        {"single backlink to a negative row", linked(41, 3, {{40, 0}}), true, {81, 0, 0}, 0, -1, "target", 0},
        {"listed backlink past the origin rows", linked(42, 3, {{40, 0}, {41, 0}}), false, {40, 41}, 1, 60,
         "target", 0},
        {"listed backlink to a negative row", linked(42, 3, {{40, 0}, {41, 0}}), false, {40, 41}, 1, -1,
         "target", 0},
        // Removing a row before the linked one moves its link.
        {"backlink past the origin rows, moved", linked(41, 3, {{40, 2}}), true, {0, 0, 81}, 2, 121, "target", 0},
        // A link cell holds target row + 1.
        {"link past the target rows", linked(2, 110, {{1, 100}}), false, {0, 101}, 1, 127, "origin", 1},
        {"link to a negative row", linked(2, 110, {{1, 100}}), false, {0, 101}, 1, -1, "origin", 1},
        {"link past the target rows, moved", linked(2, 110, {{1, 100}}), false, {0, 101}, 1, 127, "origin", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string image = image_of(c.fill);
        const size_t p = find_node(image, c.has_refs, c.node);
        ASSERT_NE(p, std::string::npos);
        image[p + NodeHeader::header_size + c.element] = char(c.damaged);
        std::vector<uint64_t> aligned(image.size() / 8 + 1);
        std::memcpy(aligned.data(), image.data(), image.size());
        Group g(reinterpret_cast<const char*>(aligned.data()), image.size(), false);
        TableRef t = g.get_table_by_name(c.table_to_change);
        EXPECT_THROW(t->remove(c.row_to_remove), InvalidDatabase);
    }
}

// An inner B+tree node always has a child: one without any cannot give a size.
TEST(GroupDamage, InnerNodeWithoutChildren)
{
    std::string image = test_damage::make_seed(1500, false);
    size_t damaged = 0;
    for (size_t p : node_positions(image)) {
        if (NodeHeader::get_flags(image.data() + p) & NodeHeader::flag_inner_bptree_node) {
            std::string copy = image;
            NodeHeader::set_size(&copy[p], 0);
            std::vector<uint64_t> aligned(copy.size() / 8 + 1);
            std::memcpy(aligned.data(), copy.data(), copy.size());
            Group g(reinterpret_cast<const char*>(aligned.data()), copy.size(), false);
            EXPECT_THROW(test_damage::exercise(g), InvalidDatabase) << "node at " << p;
            ++damaged;
        }
    }
    EXPECT_GT(damaged, 0u);
}

// A node that refers to itself, as a damaged ref may make it, cannot be written
// out whole: the walk down the tree must end.
TEST(GroupDamage, NodeAmongItsOwnDescendants)
{
    const std::string image = test_damage::make_seed(10, false);
    size_t detected = 0;
    for (size_t p : node_positions(image)) {
        const char* header = image.data() + p;
        const size_t width = NodeHeader::get_width(header);
        if (!NodeHeader::get_has_refs(header) || width < 16 || p >= (uint64_t(1) << (width - 1)))
            continue;
        for (size_t i = 0; i < NodeHeader::get_size(header); ++i) {
            const int64_t v = Array::get_from_header(header, i);
            if (v == 0 || v % 2 != 0)
                continue;
            // The first child ref becomes the node's own (little-endian, as stored).
            std::vector<uint64_t> aligned(image.size() / 8 + 1);
            std::memcpy(aligned.data(), image.data(), image.size());
            const uint64_t self = p;
            std::memcpy(reinterpret_cast<char*>(aligned.data()) + p + NodeHeader::header_size + i * (width / 8),
                        &self, width / 8);
            try {
                Group g(reinterpret_cast<const char*>(aligned.data()), image.size(), false);
                std::ostringstream out;
                Group::DefaultTableWriter writer(g);
                Group::write(out, 0, writer, false, false, 1);
            }
            catch (const InvalidDatabase&) {
                ++detected;
            }
            break;
        }
    }
    EXPECT_GT(detected, 0u);
}

// Floats are read 4 bytes apart whatever the header says: a leaf whose header
// says narrower elements (so a shorter node) is damage, found before a read
// runs past the node. A root leaf and leaves below an inner root.
TEST(GroupDamage, LeafOfFloatsWithAnotherWidth)
{
    for (size_t rows : {10, 1500}) {
        SCOPED_TRACE(std::to_string(rows) + " rows");
        const std::string image = test_damage::make_seed(rows, false);
        size_t damaged = 0;
        for (size_t p : node_positions(image)) {
            const char* header = image.data() + p;
            if (NodeHeader::get_width_type(header) != NodeHeader::WidthType::byte_count ||
                NodeHeader::get_width(header) != 4 || NodeHeader::get_size(header) < 3)
                continue;
            float first[3];
            std::memcpy(first, header + NodeHeader::header_size, sizeof first);
            if (first[0] != 0 || first[1] != 0.5f || first[2] != 1)
                continue;
            std::string copy = image;
            NodeHeader::set_width_type(&copy[p], NodeHeader::WidthType::bit_count);
            std::vector<uint64_t> aligned(copy.size() / 8 + 1);
            std::memcpy(aligned.data(), copy.data(), copy.size());
            Group g(reinterpret_cast<const char*>(aligned.data()), copy.size(), false);
            EXPECT_THROW(test_damage::exercise(g), InvalidDatabase);
            ++damaged;
        }
        EXPECT_EQ(damaged, 1u);
    }
}

// Values and names whose stored parts disagree: each read of one ends in
// InvalidDatabase, never in a view past its node, a read past a column or an
// error thrown through a function that may not throw.
TEST(GroupDamage, DamagedValuesAndNamesAreRefusedWhenRead)
{
    // The slot of the short string `text` (shorter than 7 bytes, in a leaf of
    // 8-byte slots) gets a spare-byte count larger than the slot.
    auto overlong_name = [](const char* text) {
        return [text](std::string& image) {
            const size_t at = image.find(text);
            ASSERT_NE(at, std::string::npos);
            image[at + 7] = char(0x7f);
        };
    };
    // Row 0 of mixed column 0 of "t" names payload 5, which is not there.
    auto payload_past_the_end = [](Mixed value) {
        return [value](Group& g) {
            TableRef t = g.add_table("t");
            t->add_column(type_Mixed, "m");
            t->insert_empty_row(0);
            t->set_mixed(0, 0, value);
            static_cast<MixedColumn&>(t->get_column_base(0)).get_data_column().set(0, 5 * 2 + 1);
        };
    };
    // Column 0 of "t", indexed, holds `values`.
    auto indexed_strings = [](std::vector<const char*> values) {
        return [values](Group& g) {
            TableRef t = g.add_table("t");
            t->add_column(type_String, "s");
            t->add_search_index(0);
            t->insert_empty_row(0, values.size());
            for (size_t row = 0; row < values.size(); ++row)
                t->set_string(0, row, values[row]);
        };
    };
    auto leaf_of_alpha_holds_one = [](std::string& image) {
        const size_t at = image.find("alpha");
        ASSERT_NE(at, std::string::npos);
        NodeHeader::set_size(&image[at - NodeHeader::header_size], 1);
    };
    // Column 0 of "t", nullable, holds 1001 rows, more than one leaf does;
    // `set` gives each a value that is not null, the last one its own.
    auto two_leaves = [](DataType type, std::function<void(Table&, size_t row, bool last)> set) {
        return [type, set](Group& g) {
            TableRef t = g.add_table("t");
            t->add_column(type, "c", true);
            t->insert_empty_row(0, 1001);
            for (size_t row = 0; row < 1001; ++row)
                set(*t, row, row == 1000);
        };
    };
    // The node holding `marker` claims more elements than the file has room for.
    auto node_past_the_file = [](std::string marker) {
        return [marker](std::string& image) {
            const size_t at = image.find(marker);
            ASSERT_NE(at, std::string::npos);
            size_t node = 0;
            for (size_t p : node_positions(image)) {
                if (p < at)
                    node = p;
            }
            NodeHeader::set_size(&image[node], 0xffffff);
        };
    };
    const float float_marker = 1234.5f;
    const std::string float_bytes(reinterpret_cast<const char*>(&float_marker), sizeof float_marker);
    auto floats = two_leaves(type_Float,
                             [=](Table& t, size_t row, bool last) { t.set_float(0, row, last ? float_marker : 0.5f); });
    const int64_t seconds_marker = 0x123456789abc;
    const std::string seconds_bytes(reinterpret_cast<const char*>(&seconds_marker), sizeof seconds_marker);
    auto timestamps = two_leaves(type_Timestamp, [=](Table& t, size_t row, bool last) {
        t.set_timestamp(0, row, Timestamp(last ? seconds_marker : 1, 0));
    });
    const std::string blob(100, 'Q');
    struct Case {
        const char* name;
        std::function<void(Group&)> fill;
        std::function<void(std::string&)> damage;
        std::function<void(Group&)> read;
    };
    const Case cases[] = {
        {"binary blob whose size runs past its node",
         [&](Group& g) {
             TableRef t = g.add_table("t");
             t->add_column(type_Binary, "b");
             t->insert_empty_row(0);
             t->set_binary(0, 0, BinaryData(blob.data(), blob.size())); // a blob of its own
         },
         [&](std::string& image) {
             const size_t at = image.find(blob);
             ASSERT_NE(at, std::string::npos);
             char* header = &image[at - NodeHeader::header_size];
             NodeHeader::set_width_type(header, NodeHeader::WidthType::bit_count);
             NodeHeader::set_width(header, 0);
             NodeHeader::set_size(header, 0xffffff);
         },
         [](Group& g) {
             uint64_t sink = 0;
             const BinaryData b = g.get_table_by_name("t")->get_binary(0, 0);
             test_damage::read_bytes(b.data(), b.size(), sink);
         }},
        {"mixed timestamp past its payloads", payload_past_the_end(Mixed(Timestamp(1, 2))), nullptr,
         [](Group& g) { g.get_table_by_name("t")->get_mixed(0, 0); }},
        // Only strings were stored, so there is no column of timestamps at all.
        {"mixed timestamp without its payload column",
         [](Group& g) {
             TableRef t = g.add_table("t");
             t->add_column(type_Mixed, "m");
             t->insert_empty_row(0);
             t->set_mixed(0, 0, Mixed(StringData("s")));
             auto& types = const_cast<IntegerColumn&>(
                 static_cast<MixedColumn&>(t->get_column_base(0)).get_type_column());
             types.set(0, int64_t(MixedStoredType::timestamp));
         },
         nullptr, [](Group& g) { g.get_table_by_name("t")->get_mixed(0, 0); }},
        // The index finds the third row; the leaf says it holds one.
        {"indexed string past its leaf", indexed_strings({"alpha", "bravo", "charlie"}), leaf_of_alpha_holds_one,
         [](Group& g) { g.get_table_by_name("t")->find_first_string(0, "charlie"); }},
        // The index's list of the rows holding "charlie" is searched by value.
        {"indexed string past its leaf, among rows of one value", indexed_strings({"alpha", "charlie", "charlie"}),
         leaf_of_alpha_holds_one, [](Group& g) { g.get_table_by_name("t")->find_first_string(0, "charlie"); }},
        // Searches and aggregates that walk a column's leaves.
        {"float search into a leaf past the file", floats, node_past_the_file(float_bytes),
         [](Group& g) { g.get_table_by_name("t")->find_first<float>(0, 9.f); }},
        {"null search into a leaf past the file", floats, node_past_the_file(float_bytes),
         [](Group& g) { g.get_table_by_name("t")->find_first<util::Optional<float>>(0, util::none); }},
        {"float sum over a leaf past the file", floats, node_past_the_file(float_bytes),
         [](Group& g) { g.get_table_by_name("t")->sum_float(0); }},
        {"timestamp maximum over a leaf past the file", timestamps, node_past_the_file(seconds_bytes),
         [](Group& g) { g.get_table_by_name("t")->maximum_timestamp(0); }},
        {"column name longer than its slot",
         [](Group& g) { g.add_table("t")->add_column(type_Int, "qqqqq"); }, overlong_name("qqqqq"),
         [](Group& g) { g.get_table_by_name("t")->get_column_name(0); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string image = image_of(c.fill);
        if (c.damage)
            c.damage(image);
        std::vector<uint64_t> aligned(image.size() / 8 + 1);
        std::memcpy(aligned.data(), image.data(), image.size());
        Group g(reinterpret_cast<const char*>(aligned.data()), image.size(), false);
        EXPECT_THROW(c.read(g), InvalidDatabase);
    }
}

// An inner node of an integer column whose child ref names the node itself
// or its parent (the table's list of columns), or whose offsets or total say
// more or fewer rows than its leaves hold: every read, sum, search, query and
// commit of the column ends in InvalidDatabase or completes, and never in a
// signal or a hang. Each case runs in a child that an alarm ends.
TEST(GroupDamage, DamagedInnerNodeOfIntegersIsMetByEveryRead)
{
    constexpr size_t rows = 2500;
    constexpr size_t last_element = size_t(-1);
    const std::string image = image_after_a_blob([](Group& g) {
        TableRef t = g.add_table("t");
        t->add_column(type_Int, "n");
        t->add_column(type_Int, "m", true);
        t->insert_empty_row(0, rows);
        for (size_t r = 0; r < rows; ++r) {
            t->set_int(0, r, int64_t(r));
            if (r % 3)
                t->set_int(1, r, int64_t(r));
        }
    });
    const size_t columns = element(image, table_top(image, 1), 1);
    struct Damage {
        std::string name;
        size_t node;
        size_t element; // last_element: the last
        int64_t value;
    };
    std::vector<Damage> damages;
    for (size_t c = 0; c < 2; ++c) {
        const size_t root = element(image, columns, c);
        ASSERT_TRUE(NodeHeader::get_flags(image.data() + root) & NodeHeader::flag_inner_bptree_node);
        const std::string col = c == 0 ? "n: " : "m: ";
        damages.push_back({col + "first child is the node", root, 1, int64_t(root)});
        damages.push_back({col + "last child is the node", root, NodeHeader::get_size(image.data() + root) - 2,
                           int64_t(root)});
        damages.push_back({col + "first child is the parent", root, 1, int64_t(columns)});
        damages.push_back({col + "last child is the parent", root, NodeHeader::get_size(image.data() + root) - 2,
                           int64_t(columns)});
        damages.push_back({col + "offsets are the node", root, 0, int64_t(root)});
        damages.push_back({col + "offsets are the parent", root, 0, int64_t(columns)});
        damages.push_back({col + "one row per child", root, 0, 3});
        damages.push_back({col + "no rows per child", root, 0, 1});
        damages.push_back({col + "total of no rows", root, last_element, 1});
        damages.push_back({col + "total of one row more", root, last_element, int64_t(2 * (rows + 1) + 1)});
        damages.push_back({col + "total of many rows more", root, last_element, int64_t(2 * 10000 + 1)});
    }
    // What a user does with the column, each in a fresh open of the image.
    const std::vector<std::pair<const char*, std::function<void(Table&, size_t)>>> uses = {
        {"get", [](Table& t, size_t c) {
             for (size_t r = 0; r < t.size(); ++r)
                 (void)(t.is_nullable(c) && t.is_null(c, r) ? 0 : t.get_int(c, r));
         }},
        {"last row", [](Table& t, size_t c) { (void)t.get_int(c, rows - 1); }},
        {"sum", [](Table& t, size_t c) { (void)t.sum_int(c); }},
        {"maximum", [](Table& t, size_t c) { (void)t.maximum_int(c); }},
        {"find", [](Table& t, size_t c) { (void)t.find_first_int(c, -5); }},
        {"find from a row", [](Table& t, size_t c) { (void)t.find_first_int(c, -5, 1200); }},
        {"query", [](Table& t, size_t c) {
             Query q(t);
             q.equal(c, int64_t(-5));
             (void)q.find();
         }},
        {"query count", [](Table& t, size_t c) {
             Query q(t);
             q.greater(c, int64_t(3));
             (void)q.count();
         }},
        {"set", [](Table& t, size_t c) { t.set_int(c, rows - 1, 7); }},
    };
    const std::string dir = test::make_temp_dir("ombix_damage_");
    const std::string path = dir + "/db.ombix";
    // 0: completed, 1: InvalidDatabase, 2: another error.
    auto outcome = [](const std::function<void()>& f) {
        const pid_t pid = test::fork_child([&] {
            ::alarm(10);
            try {
                f();
                return 0;
            }
            catch (const InvalidDatabase&) {
                return 1;
            }
        });
        return test::wait_child(pid);
    };
    for (const Damage& d : damages) {
        SCOPED_TRACE(d.name);
        std::string damaged = image;
        const size_t ndx = d.element == last_element ? NodeHeader::get_size(image.data() + d.node) - 1 : d.element;
        const RefSlot slot = element_slot(image, d.node, ndx);
        ASSERT_LT(uint64_t(d.value), uint64_t(1) << (8 * slot.bytes - 1));
        std::memcpy(&damaged[slot.pos], &d.value, slot.bytes);
        const size_t col = d.name[0] == 'n' ? 0 : 1;
        for (const auto& use : uses) {
            const int rc = outcome([&] {
                std::vector<uint64_t> aligned(damaged.size() / 8 + 1);
                std::memcpy(aligned.data(), damaged.data(), damaged.size());
                Group g(reinterpret_cast<const char*>(aligned.data()), damaged.size(), false);
                use.second(*g.get_table_by_name("t"), col);
            });
            EXPECT_TRUE(rc == 0 || rc == 1) << use.first << ": " << rc;
        }
        // Through a session: a read, then a write of the column and its commit.
        write_file(path, damaged);
        util::File::remove_if_exists(path + ".lock");
        const int read_rc = outcome([&] {
            SharedGroup sg(path, true);
            const Group& g = sg.begin_read();
            uses[0].second(const_cast<Table&>(*g.get_table_by_name("t")), col);
        });
        EXPECT_TRUE(read_rc == 0 || read_rc == 1) << "read of a session: " << read_rc;
        write_file(path, damaged);
        util::File::remove_if_exists(path + ".lock");
        const int commit_rc = outcome([&] {
            SharedGroup sg(path, true);
            Group& g = sg.begin_write();
            try {
                g.get_table_by_name("t")->set_int(col, 0, 9);
                sg.commit();
            }
            catch (...) {
                sg.rollback();
                throw;
            }
        });
        EXPECT_TRUE(commit_rc == 0 || commit_rc == 1) << "commit: " << commit_rc;
    }
    util::remove_dir_recursive(dir);
}

TEST(GroupDamage, EveryDamageEndsInAnErrorOrCompletes)
{
    const std::string dir = test::make_temp_dir("ombix_damage_");
    const std::string path = dir + "/db.ombix";
    const uint64_t seed = ombix::test::test_seed();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937_64 rng(seed);
    const std::string image = test_damage::make_seed(1500, false);

    // An undamaged image completes every way, with the same reads.
    for (const Opener& o : openers())
        ASSERT_EQ(run(o, image, path), Outcome::completed) << o.name;

    std::cout << "damage kind       opener            completed  InvalidDatabase  DecryptionFailed  other\n";
    for (const Damage& d : damages()) {
        for (const Opener& o : openers()) {
            std::map<Outcome, int> counts;
            // Openers that write to the file take longer each.
            const int cases = std::string(o.name) == "shared group" || std::string(o.name) == "file read-write" ? 8 : 24;
            for (int i = 0; i < cases; ++i)
                ++counts[run(o, d.apply(image, rng), path)];
            print_counts(d.kind, o.name, counts);
            const std::string kind = d.kind;
            EXPECT_EQ(counts[Outcome::decryption_failed], 0) << kind << " / " << o.name;
            // Damage to the structure the opener reads first is always detected.
            if (kind == "truncated" || kind == "top ref") {
                EXPECT_EQ(counts[Outcome::completed], 0) << kind << " / " << o.name;
            }
        }
    }
    util::remove_dir_recursive(dir);
}

TEST(GroupDamage, EveryDamageToAnEncryptedFileEndsInAnErrorOrCompletes)
{
    const std::string dir = test::make_temp_dir("ombix_damage_");
    const std::string path = dir + "/db.ombix";
    const uint64_t seed = ombix::test::test_seed();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937_64 rng(seed);

    // Two versions of one encrypted file: as written, and after a commit.
    const std::string plain_path = dir + "/plain.ombix";
    write_file(plain_path, test_damage::make_seed(1500, false));
    Group(plain_path).write_to_file(path, key);
    const std::string before = read_file(path);
    {
        SharedGroup::OpenOptions options;
        options.encryption_key = key;
        SharedGroup sg(path, true, options);
        Group& g = sg.begin_write();
        TableRef t = g.get_table_by_index(1);
        for (size_t r = 0; r < t->size(); r += 7)
            t->set_int(0, r, int64_t(r) * 11);
        sg.commit();
    }
    util::File::remove_if_exists(path + ".lock");
    const std::string image = read_file(path);

    for (const Opener& o : encrypted_openers())
        ASSERT_EQ(run(o, image, path), Outcome::completed) << o.name;
    std::cout << "damage kind       opener            completed  InvalidDatabase  DecryptionFailed  other\n";
    for (const EncryptedDamage& d : encrypted_damages()) {
        for (const Opener& o : encrypted_openers()) {
            std::map<Outcome, int> counts;
            for (int i = 0; i < 12; ++i)
                ++counts[run(o, d.apply(image, before, rng), path)];
            print_counts(d.kind, o.name, counts);
        }
    }
    util::remove_dir_recursive(dir);
}

// An integer leaf whose header, damaged, counts its width in bytes claims
// eight times the bytes it holds, and still fits the file. Removing a row
// copied the leaf at its true length and then moved its values by the
// claimed one, reading far past the copy.
TEST(GroupDamage, IntegerLeafCountingItsWidthInBytesIsReportedWhenChanged)
{
    constexpr size_t rows = 1000;
    std::string image = image_of([](Group& g) {
        TableRef t = g.add_table("t");
        t->add_column(type_Int, "n");
        t->insert_empty_row(0, rows);
        for (size_t r = 0; r < rows; ++r)
            t->set_int(0, r, int64_t(r) * 10000000000);
        // What follows the leaf in the file, so that its claimed length fits.
        TableRef after = g.add_table("after");
        after->add_column(type_Binary, "b");
        after->insert_empty_row(0, 1);
        const std::string bytes(100000, 'b');
        after->set_binary(0, 0, BinaryData(bytes.data(), bytes.size()));
    });
    bool damaged = false;
    for (size_t p : node_positions(image)) {
        const uint8_t flags = uint8_t(image[p + 4]);
        if (!(flags & 0x40) && (flags & 0x18) == 0 && NodeHeader::get_size(image.data() + p) == rows &&
            NodeHeader::get_width(image.data() + p) == 64) {
            image[p + 4] = char(flags | 0x08);
            damaged = true;
            break;
        }
    }
    ASSERT_TRUE(damaged);
    for (size_t row : {size_t(0), rows / 2}) {
        std::vector<uint64_t> aligned(image.size() / 8 + 1);
        std::memcpy(aligned.data(), image.data(), image.size());
        Group g(reinterpret_cast<const char*>(aligned.data()), image.size(), false);
        TableRef t = g.get_table_by_name("t");
        EXPECT_EQ(t->get_int(0, 1), 10000000000); // values read at the width in bits, as ever
        EXPECT_THROW(t->remove(row), InvalidDatabase);
    }
}

TEST(GroupDamage, DamagedFileRefusesCommit)
{
    const std::string dir = test::make_temp_dir("ombix_damage_");
    const std::string path = dir + "/db.ombix";
    std::string image = test_damage::make_seed(1500, false);
    // Give a full leaf of a column an illegal width type (3).
    const std::vector<size_t> nodes = node_positions(image);
    bool damaged = false;
    for (size_t p : nodes) {
        if (!(uint8_t(image[p + 4]) & 0x40) && NodeHeader::get_size(image.data() + p) == 1000) {
            image[p + 4] = char(image[p + 4] | 0x18);
            damaged = true;
            break;
        }
    }
    ASSERT_TRUE(damaged);
    write_file(path, image);
    {
        SharedGroup sg(path, true);
        Group& g = sg.begin_write();
        uint64_t sink = 0;
        EXPECT_THROW(test_damage::read_table(*g.get_table_by_index(1), sink), InvalidDatabase);
        // Whether or not the caller saw the error, the commit is refused.
        EXPECT_THROW(sg.commit(), InvalidDatabase);
        sg.rollback();
    }
    util::File f(path);
    std::string after(size_t(f.get_size()), '\0');
    f.read(&after[0], after.size());
    // Nothing written past the header (which the open converts from streaming form).
    EXPECT_TRUE(after.compare(24, image.size() - 24, image, 24, image.size() - 24) == 0);
    util::remove_dir_recursive(dir);
}

// A schema's nodes are read as their accessors read them: integers in
// elements of the header's width in bits, names in slots of that many bytes.
// A header of another kind gives a shorter node than those reads cover; the
// node is refused before any is made. Here the bytes past such a node hold a
// schema a read would take (its elements, or its end where the image ends).
TEST(GroupDamage, SchemaNodeShorterThanItsReadsIsRefused)
{
    // The schema's refs need two bytes each, so that one past the image's
    // last node fits in its slot.
    const std::string image = image_after_a_blob([](Group& g) {
        TableRef t = g.add_table("t");
        t->add_column(type_Int, "n");
        // A link to its own table: the schema has subspecs and a backlink column.
        t->add_column_link(type_Link, "self", *t);
        t->insert_empty_row(0, 2);
    });
    const size_t spec = element(image, table_top(image, 1), table_slot::spec);
    const size_t types = element(image, spec, spec_slot::types);

    // Elements of 64 bits, each little-endian; slots of 64 bytes, each
    // string followed by the count of its unused bytes in the slot's last.
    auto words = [](const std::vector<int64_t>& values) {
        std::string out(values.size() * 8, '\0');
        std::memcpy(&out[0], values.data(), out.size());
        return out;
    };
    auto slots = [](const std::vector<std::string>& names) {
        std::string out;
        for (const std::string& name : names) {
            std::string slot(64, '\0');
            slot.replace(0, name.size(), name);
            slot[63] = char(63 - name.size());
            out += slot;
        }
        return out;
    };
    std::vector<int64_t> type_codes;
    for (size_t i = 0; i < NodeHeader::get_size(image.data() + types); ++i)
        type_codes.push_back(int64_t(element(image, types, i)));
    ASSERT_EQ(type_codes, (std::vector<int64_t>{col_type_Int, col_type_Link, col_type_BackLink}));

    using WidthType = NodeHeader::WidthType;
    struct Case {
        const char* name;
        size_t slot;
        WidthType type;
        size_t size;
        // What the reads cover, from the node's first element on.
        std::string read;
    };
    const Case cases[] = {
        {"types as raw bytes", spec_slot::types, WidthType::raw_bytes, 3, words(type_codes)},
        {"names as bits", spec_slot::names, WidthType::bit_count, 2, slots({"n", "self"})},
        // 16 Mi elements of 8 bytes read from a node of 16 MiB at the end of the image.
        {"types as raw bytes, at the end", spec_slot::types, WidthType::raw_bytes, (size_t(1) << 24) - 1,
         std::string((size_t(1) << 24) - 1, '\0')},
    };
    const std::string dir = test::make_temp_dir("ombix_damage_");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string damaged = with_node_at_end(image, element_slot(image, spec, c.slot),
                                                     node_header(c.type, 64, c.size, false), c.read);
        for (const Opener& opener : openers()) {
            SCOPED_TRACE(opener.name);
            EXPECT_EQ(run(opener, damaged, dir + "/db.ombix"), Outcome::invalid_database);
        }
    }
    util::remove_dir_recursive(dir);
}

// Integers and refs are read at the header's width in bits whatever width
// type the header gives, while the node's extent follows the width type. A node
// read as integers whose header counts raw bytes (one per element) is refused
// where it is attached, before a read passes its end: here past the image's
// last byte, or into the footer after it.
TEST(GroupDamage, NodeReadAsIntegersWithAnotherWidthTypeIsRefused)
{
    const std::string image = image_after_a_blob([](Group& g) {
        TableRef t = g.add_table("t");
        t->add_column(type_Int, "n");
        t->insert_empty_row(0, 1);
        t->set_int(0, 0, 7);
    });
    const size_t table = table_top(image, 1);
    const size_t columns = element(image, table, table_slot::columns);
    uint64_t top;
    std::memcpy(&top, image.data() + image.size() - 16, sizeof top);
    // Little-endian 64-bit elements.
    auto words = [](const std::vector<uint64_t>& values) {
        return std::string(reinterpret_cast<const char*>(values.data()), values.size() * 8);
    };
    std::vector<uint64_t> top_elems;
    for (size_t i = 0; i < NodeHeader::get_size(image.data() + top); ++i)
        top_elems.push_back(element(image, size_t(top), i));

    using WidthType = NodeHeader::WidthType;
    struct Case {
        const char* name;
        RefSlot slot;
        std::string header;
        std::string payload;
    };
    const Case cases[] = {
        // 4000 rows of 8 bytes read from a node of 4008 bytes that ends the
        // image: 28 KB past it.
        {"integer leaf as raw bytes", element_slot(image, columns, 0), node_header(WidthType::raw_bytes, 64, 4000, false),
         std::string(4000, '\0')},
        // The node's one byte, and past it the seven of the column's ref
        // that the reads take.
        {"column refs as raw bytes", element_slot(image, table, table_slot::columns),
         node_header(WidthType::raw_bytes, 64, 1, true), words({element(image, columns, 0)})},
        {"group's top as raw bytes", top_ref_slot(image),
         node_header(WidthType::raw_bytes, 64, top_elems.size(), true), words(top_elems)},
    };
    const std::string dir = test::make_temp_dir("ombix_damage_");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string damaged = with_node_at_end(image, c.slot, c.header, c.payload);
        for (const Opener& opener : openers()) {
            SCOPED_TRACE(opener.name);
            EXPECT_EQ(run(opener, damaged, dir + "/db.ombix"), Outcome::invalid_database);
        }
    }
    util::remove_dir_recursive(dir);
}

// A schema node of width 0 claims up to 16 Mi elements in 8 bytes. Whatever it
// claims, opening the table costs what the file holds: the count is never
// taken as a size to allocate before the node is refused.
TEST(GroupDamage, SchemaNodeClaimingMillionsOfElementsIsRefusedQuickly)
{
    const std::string image = image_of([](Group& g) {
        TableRef t = g.add_table("t");
        DescriptorRef sub;
        t->add_column(type_Table, "sub", &sub);
        sub->add_column(type_Int, "n");
        t->insert_empty_row(0, 1);
    });
    const size_t table = table_top(image, 0);
    const size_t spec = element(image, table, table_slot::spec);
    const size_t millions = NodeHeader::max_size;
    using WidthType = NodeHeader::WidthType;
    struct Case {
        const char* name;
        std::vector<std::pair<RefSlot, std::string>> nodes;
    };
    const Case cases[] = {
        // Its one element, the subtables' schema, reads as 0.
        {"subspecs", {{element_slot(image, spec, spec_slot::subspecs), node_header(WidthType::bit_count, 0, millions, true)}}},
        // Millions of unnamed integer columns, each without its column.
        {"columns",
         {{element_slot(image, spec, spec_slot::types), node_header(WidthType::bit_count, 0, millions, false)},
          {element_slot(image, spec, spec_slot::names), node_header(WidthType::byte_count, 0, millions, false)},
          {element_slot(image, spec, spec_slot::attributes), node_header(WidthType::bit_count, 0, millions, false)},
          {element_slot(image, table, table_slot::columns), node_header(WidthType::bit_count, 0, millions, true)}}},
    };
    const std::string dir = test::make_temp_dir("ombix_damage_");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string damaged = image;
        for (const auto& node : c.nodes)
            damaged = with_node_at_end(damaged, node.first, node.second, "");
        // Each open took a second and a quarter of a gigabyte.
        const auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < 3; ++i) {
            for (const Opener& opener : openers()) {
                SCOPED_TRACE(opener.name);
                EXPECT_EQ(run(opener, damaged, dir + "/db.ombix"), Outcome::invalid_database);
            }
        }
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
    }
    util::remove_dir_recursive(dir);
}

// Stored schemas no writer makes, each naming what the file cannot have:
// reading the table reports damage rather than a caller's mistake, or a
// failed assertion where a link column of a table outside a group looks for
// its target among the group's tables.
TEST(GroupDamage, SchemaNamingWhatTheFileCannotHaveIsDamage)
{
    const std::string dir = test::make_temp_dir("ombix_damage_");
    const std::string path = dir + "/source.ombix";
    // The schema of column `col` of `people`'s subtables.
    auto subtable_schema = [](Table& people, size_t col) -> ColumnSpec& {
        ColumnSpec& spec = people.get_spec();
        return *spec.get_subspec_by_ndx(spec.get_subspec_ndx(col));
    };
    const std::pair<const char*, std::function<void(Table&)>> cases[] = {
        {"unknown column type", [](Table& people) { people.get_spec().set_column_type(0, ColumnType(11)); }},
        {"link to a missing table", [](Table& people) { people.get_spec().set_link_target_table_index(1, 57); }},
        // A column of subtables each turned into a link column: a subspec
        // element either way.
        {"link in a subtable's schema",
         [&](Table& people) { subtable_schema(people, 2).set_column_type(1, col_type_Link); }},
        {"link list in a subtable's schema",
         [&](Table& people) { subtable_schema(people, 2).set_column_type(1, col_type_LinkList); }},
        {"link in a nested subtable's schema",
         [&](Table& people) {
             ColumnSpec& pets = subtable_schema(people, 2);
             pets.get_subspec_by_ndx(pets.get_subspec_ndx(1))->set_column_type(0, col_type_Link);
         }},
        {"link list in the schema of a table in a mixed cell",
         [](Table& people) { people.get_subtable(3, 0)->get_spec().set_column_type(0, col_type_LinkList); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.first);
        {
            Group g(path, nullptr, Group::mode_ReadWrite);
            TableRef dogs = g.add_table("dogs");
            TableRef people = g.add_table("people");
            people->add_column(type_Int, "age");
            people->add_column_link(type_Link, "dog", *dogs);
            DescriptorRef pets, toys;
            people->add_column(type_Table, "pets", &pets);
            pets->add_column(type_Int, "n");
            pets->add_column(type_Table, "toys", &toys);
            toys->add_column(type_Table, "parts");
            people->add_column(type_Mixed, "m");
            people->insert_empty_row(0, 1);
            people->set_mixed(3, 0, Mixed(Mixed::SubtableTag()));
            people->get_subtable(3, 0)->add_column(type_Table, "in_cell");
            people->get_subtable(2, 0)->insert_empty_row(0, 1);
            c.second(*people);
            g.write_to_file(dir + "/damaged.ombix");
        }
        const std::string image = read_file(dir + "/damaged.ombix");
        for (const Opener& opener : openers()) {
            SCOPED_TRACE(opener.name);
            EXPECT_EQ(run(opener, image, dir + "/db.ombix"), Outcome::invalid_database);
        }
        util::File::remove(path);
        util::File::remove(dir + "/damaged.ombix");
    }
    util::remove_dir_recursive(dir);
}

// A header whose top ref names another node of the file: a leaf (no refs), or
// the list of tables (refs, and more of them than a top node's slots). A
// session read that node's elements as the version and history slots before
// anything checked it was a top node, and refused the file as one with a
// history of another kind.
TEST(GroupDamage, TopRefNamingAnotherNodeIsDamage)
{
    const std::string dir = test::make_temp_dir("ombix_damage_");
    const std::string path = dir + "/source.ombix";
    const std::vector<char> values = {101, 102, 103, 104, 105, 106, 107, 108, 109, 110};
    {
        SharedGroup sg(path);
        Group& g = sg.begin_write();
        TableRef t = g.add_table("t");
        t->add_column(type_Int, "n");
        t->insert_empty_row(0, values.size());
        for (size_t r = 0; r < values.size(); ++r)
            t->set_int(0, r, values[r]);
        for (size_t i = 0; i < 10; ++i)
            g.add_table("more" + std::to_string(i));
        sg.commit();
    }
    const std::string image = read_file(path);
    // The leaf of the values, found by them: its header comes right before.
    const size_t leaf = image.find(std::string(values.begin(), values.end()));
    ASSERT_NE(leaf, std::string::npos);
    const uint64_t leaf_ref = leaf - NodeHeader::header_size;
    ASSERT_FALSE(NodeHeader::get_has_refs(image.data() + leaf_ref));
    uint64_t tables_ref;
    {
        Group g(path, nullptr, Group::mode_ReadOnly);
        tables_ref = uint64_t(_impl::GroupFriend::get_top(g).get(top_slot::tables));
    }
    ASSERT_TRUE(NodeHeader::get_has_refs(image.data() + tables_ref));
    for (const uint64_t ref : {leaf_ref, tables_ref}) {
        SCOPED_TRACE(ref == leaf_ref ? "a leaf" : "the list of tables");
        std::string damaged = image;
        std::memcpy(&damaged[(damaged[23] & 1) * 8], &ref, sizeof ref);
        for (const Opener& opener : openers()) {
            SCOPED_TRACE(opener.name);
            EXPECT_EQ(run(opener, damaged, dir + "/db.ombix"), Outcome::invalid_database);
        }
    }
    util::remove_dir_recursive(dir);
}

} // namespace test_group_damage
