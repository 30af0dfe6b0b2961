/*
 * Exercises the group layer from the stored bytes up to table accessors. The first tests build
 * images with a hand-made table writer or from a group itself, open them from buffers and files,
 * and inspect the top node, header and footer directly. The later ones change tables through the
 * group API while a plain in-memory model is changed in step, then compare the two after writing,
 * reopening or committing. Accessors taken early are held on purpose, because index shifts,
 * commits, detaching and refreshing all have to reach them. Each test works in its own temporary
 * directory, and the random ones put their seed in the failure trace.
 */
#include "core/exceptions.hpp"
#include "core/group/group.hpp"
#include "core/group/group_writer.hpp"
#include "core/group/output_stream.hpp"
#include "core/table/row.hpp"
#include "core/util/metrics.hpp"

#include "test/support/message_of.hpp"
#include "test/support/test_seed.hpp"
#include "test/support/transact_log_test_util.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <unistd.h>
#include <vector>

using namespace ombix;

namespace test_group {
using util::File;
using _impl::GroupFriend;

namespace {

// Encodes a plain number the way the top node stores it beside refs: shifted left once with the
// low bit set. tagged(24) is 24 * 2 + 1 = 49, and shifting right by one gives 24 back. Bit 63 of
// the argument is lost in the shift.
constexpr int64_t tagged(uint64_t v)
{
    return int64_t(v << 1 | 1);
}

// Gives each test a fresh directory, so that fixed names such as "a.ombix" can be reused from test
// to test without meeting an older file.
class GroupTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp writes the chosen name over the X characters, so the template has to be a
        // writable array and not a pointer to a literal.
        char tmpl[] = "/tmp/ombix_group_XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        m_dir = tmpl;
    }
    void TearDown() override
    {
        std::string cmd = "rm -rf " + m_dir;
        (void)std::system(cmd.c_str());
    }
    std::string path(const std::string& name) const
    {
        return m_dir + "/" + name;
    }
    static void write_file(const std::string& p, const std::string& bytes)
    {
        File f(p, File::access_ReadWrite, File::create_Must);
        f.write(bytes.data(), bytes.size());
    }
    static std::string read_file(const std::string& p)
    {
        File f(p);
        std::string bytes(f.get_size(), '\0');
        f.read(&bytes[0], bytes.size());
        return bytes;
    }
    std::string m_dir;
};

// An 8-aligned copy of an image, as the allocator wants its buffers.
struct Buffer {
    // Rounds the byte count up to whole 8-byte words: 40 bytes take 5 words and 41 take 6. The
    // words give the alignment, while `size` keeps the exact byte count, because the footer is
    // located from the end of the image and padding would shift it.
    explicit Buffer(const std::string& bytes)
        : words((bytes.size() + 7) / 8)
        , size(bytes.size())
    {
        std::memcpy(words.data(), bytes.data(), bytes.size());
    }
    const char* data() const { return reinterpret_cast<const char*>(words.data()); }
    std::vector<uint64_t> words;
    size_t size;
};

// Writes names and a tables node whose children are integer nodes holding
// {i, 10 * i} for table i.
class NamesWriter : public Group::TableWriter {
public:
    // The position of a name in the vector is the table index, and it also decides the two
    // integers stored for that table.
    explicit NamesWriter(std::vector<std::string> names)
        : m_names(std::move(names))
    {
    }
    // Builds the names node in the default allocator, writes it and frees the in-memory copy. The
    // returned ref belongs to the written image, so it stays usable after the node is freed.
    NodeRef write_names(_impl::OutputStream& out) override
    {
        ArrayString names(m_alloc, false);
        names.create();
        for (const std::string& n : m_names)
            names.add(StringData(n));
        // A shallow write is enough here, as this names node is a single leaf without children.
        NodeRef ref = names.write_shallow(out);
        m_alloc.free(names.get_ref(), names.get_header());
        return ref;
    }
    // Builds one small integer node per name under a parent of refs, and writes the whole tree.
    // The accessor `t` goes out of scope on each pass, but its node lives on through the ref
    // stored in the parent.
    NodeRef write_tables(_impl::OutputStream& out) override
    {
        Array tables(m_alloc);
        tables.create(Array::NodeType::has_refs);
        for (size_t i = 0; i < m_names.size(); ++i) {
            Array t(m_alloc);
            t.create();
            t.insert(0, int64_t(i));
            t.insert(1, int64_t(10 * i));
            tables.insert(i, int64_t(t.get_ref()));
        }
        NodeRef ref = tables.write_deep(out, false);
        // Frees the parent together with the child nodes it refers to; freeing only the parent
        // would leak one node per table.
        tables.destroy_tree();
        return ref;
    }
    // Three zeros stand for no history, which is why images from this writer read back with
    // history type 0.
    HistoryInfo write_history(_impl::OutputStream&) override
    {
        return {0, 0, 0};
    }

private:
    std::vector<std::string> m_names;
    Allocator& m_alloc = Allocator::default_instance();
};

// Produces a complete image in memory. A version other than 0 gives the top node its longer form
// with a version slot, and `no_top` yields an image without any tables.
std::string write_image(Group::TableWriter& writer, int format, uint64_t version, bool no_top = false)
{
    std::ostringstream out;
    Group::write(out, format, writer, no_top, false, version);
    return out.str();
}

// Reads the footer from the last bytes of an image: in the 40-byte empty image it starts at offset
// 24. It is copied out with memcpy because a string's bytes at that offset carry no alignment
// promise for the struct. The result is an offset from the start of the image.
uint64_t footer_top_ref(const std::string& image)
{
    SlabAlloc::StreamingFooter f;
    std::memcpy(&f, image.data() + image.size() - sizeof f, sizeof f);
    EXPECT_EQ(f.m_magic_cookie, SlabAlloc::footer_magic_cookie);
    return f.m_top_ref;
}

// Checks what NamesWriter stored, reading the child nodes as bare arrays because {i, 10 * i} is
// not a real table layout. The names must be distinct, since the lookup by name is expected to
// give back the same index. A failed ASSERT leaves only this helper, and the calling test goes on.
void expect_tables(Group& g, const std::vector<std::string>& names)
{
    ASSERT_EQ(g.size(), names.size());
    Array& tables = GroupFriend::get_tables(g);
    for (size_t i = 0; i < names.size(); ++i) {
        EXPECT_EQ(std::string(g.get_table_name(i).data(), g.get_table_name(i).size()), names[i]);
        EXPECT_EQ(g.find_table(StringData(names[i])), i);
        // The child must use the allocator of the group's own tables node, as the ref has meaning
        // only there.
        Array t(tables.get_alloc());
        t.init_from_ref(NodeRef(tables.get(i)));
        ASSERT_EQ(t.size(), 2u);
        EXPECT_EQ(t.get(0), int64_t(i));
        EXPECT_EQ(t.get(1), int64_t(10 * i));
    }
    EXPECT_EQ(g.find_table("no such table"), Group::npos);
    // The inner handler checks the error kind and rethrows, so that the outer macro still sees the
    // exception. With an index equal to the number of tables, this probes the first position past
    // the end.
    EXPECT_THROW(
        {
            try {
                g.get_table_name(names.size());
            }
            catch (const LogicError& e) {
                EXPECT_EQ(e.kind(), LogicError::table_index_out_of_range);
                throw;
            }
        },
        LogicError);
}

TEST_F(GroupTest, NewFileGetsThreeSlotTopAndCurrentFormat)
{
    Group g(path("new.ombix"), nullptr, Group::mode_ReadWrite);
    EXPECT_TRUE(g.is_attached());
    EXPECT_EQ(g.get_file_format_version(), 9);
    EXPECT_EQ(g.size(), 0u);
    EXPECT_FALSE(g.has_table("a"));
    Array& top = GroupFriend::get_top(g);
    ASSERT_EQ(top.size(), 3u);
    EXPECT_EQ(NodeRef(top.get(0)), GroupFriend::get_table_names(g).get_ref());
    EXPECT_EQ(NodeRef(top.get(1)), GroupFriend::get_tables(g).get_ref());
    // The logical size of a file that holds nothing but its 24-byte header; the three slots are
    // names, tables and this size.
    EXPECT_EQ(top.get(2), tagged(24));
    Group::VersionAndHistory info = Group::get_version_and_history_info(top);
    // The top has no version slot yet, so version 1 is what a missing version reads as.
    EXPECT_EQ(info.version, 1u);
    EXPECT_EQ(info.history_type, 0);
    EXPECT_EQ(info.history_schema_version, 0);

    // No image at all is refused, whatever size comes with it.
    for (size_t size : {size_t(0), size_t(24), size_t(4096)}) {
        Group none;
        EXPECT_THROW(none.open_buffer(nullptr, size, false), std::invalid_argument) << size;
        EXPECT_FALSE(none.is_attached());
    }
    EXPECT_THROW(Group(nullptr, 4096, false), std::invalid_argument);

    // Read-only and no-create opens of a missing file fail and leave the group unattached.
    Group missing;
    EXPECT_THROW(missing.open_file(path("missing"), nullptr, Group::mode_ReadOnly), File::NotFound);
    EXPECT_THROW(missing.open_file(path("missing"), nullptr, Group::mode_ReadWriteNoCreate), File::NotFound);
    EXPECT_FALSE(missing.is_attached());
    // The failed opens must not have created the file as a side effect.
    EXPECT_FALSE(File::exists(path("missing")));
}

TEST_F(GroupTest, OpeningTwiceOrASessionGroupIsWrongGroupState)
{
    Group g(path("a.ombix"), nullptr, Group::mode_ReadWrite);
    Group shared{Group::SharedTag()};
    // One target is already attached and the other was constructed for session use. Neither may be
    // opened directly, and both must report the same error kind for a file.
    for (Group* target : {&g, &shared}) {
        try {
            target->open_file(path("b.ombix"), nullptr, Group::mode_ReadWrite);
            ADD_FAILURE() << "no exception";
        }
        catch (const LogicError& e) {
            EXPECT_EQ(e.kind(), LogicError::wrong_group_state);
        }
        NamesWriter w({});
        // The image is a valid one, so the refusal can only come from the state of the target
        // group.
        Buffer image(write_image(w, 9, 0));
        EXPECT_THROW(target->open_buffer(image.data(), image.size, false), LogicError);
    }
    // Shows that the state is checked before the file would be created.
    EXPECT_FALSE(File::exists(path("b.ombix")));
}

TEST_F(GroupTest, OnlyFormatsSixToNineOpen)
{
    struct Case {
        int format;
        bool with_top;
        bool opens;
        int group_format;
    };
    // Format 0 is accepted only for an image without a top, and the group then takes format 9. The
    // values 5 and 10 sit just outside the accepted range, and 255 is the largest the single byte
    // can hold.
    const Case cases[] = {
        {0, false, true, 9}, {0, true, false, 0}, {2, true, false, 0}, {5, true, false, 0}, {6, true, true, 6},
        {7, true, true, 7},  {8, true, true, 8},  {9, true, true, 9},  {10, true, false, 0}, {255, true, false, 0},
    };
    NamesWriter w({"t"});
    const std::string good = write_image(w, 9, 0);
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.format);
        std::string image = write_image(w, 9, 0, !c.with_top);
        // Byte 20 is the format of header slot 0, after 16 bytes of top refs and the 4-byte
        // mnemonic. Patching a valid format 9 image changes nothing else, so the outcome depends
        // on this byte alone.
        image[20] = char(c.format);

        Group from_buffer;
        Buffer buffer(image);
        // The counter gives each case its own file name, since the directory is shared by the
        // whole loop.
        const std::string file = path("f" + std::to_string(n++));
        write_file(file, image);
        Group from_file;
        if (c.opens) {
            from_buffer.open_buffer(buffer.data(), buffer.size, false);
            EXPECT_EQ(from_buffer.get_file_format_version(), c.group_format);
            EXPECT_EQ(from_buffer.size(), c.with_top ? 1u : 0u);
            from_file.open_file(file);
            EXPECT_EQ(from_file.get_file_format_version(), c.group_format);
            continue;
        }
        // The message names the file's version and the ones this build reads.
        const std::string unsupported =
            "Unsupported Ombix file format version " + std::to_string(c.format) + " (this build reads versions 6 to 9)";
        try {
            from_buffer.open_buffer(buffer.data(), buffer.size, false);
            ADD_FAILURE() << "buffer opened";
        }
        catch (const InvalidDatabase& e) {
            EXPECT_NE(std::string(e.what()).find(unsupported), std::string::npos) << e.what();
            // A buffer has no path to report, whereas the file case below must name the file.
            EXPECT_EQ(e.get_path(), "");
        }
        try {
            from_file.open_file(file);
            ADD_FAILURE() << "file opened";
        }
        catch (const InvalidDatabase& e) {
            EXPECT_NE(std::string(e.what()).find(unsupported), std::string::npos) << e.what();
            EXPECT_EQ(e.get_path(), file);
        }
        // A failed open leaves the group unattached and openable.
        EXPECT_FALSE(from_buffer.is_attached());
        // Uses the same group object whose open just failed, to show that no half-attached state
        // was left in it.
        Buffer ok(good);
        from_buffer.open_buffer(ok.data(), ok.size, false);
        EXPECT_EQ(from_buffer.size(), 1u);
    }
}

TEST_F(GroupTest, TopAndNamesRoundTripThroughBufferStreamAndFile)
{
    // Includes an empty name and one of 63 characters, the longest that is accepted: 64 is refused
    // when a table is added.
    const std::vector<std::string> names = {"alpha", "beta", "", std::string(63, 'n')};
    NamesWriter w(names);
    const std::string image = write_image(w, 9, 7);

    // Owned buffer: released with std::free by the group.
    char* owned = static_cast<char*>(std::malloc(image.size()));
    std::memcpy(owned, image.data(), image.size());
    Group g(owned, image.size(), true);
    expect_tables(g, names);
    Array& top = GroupFriend::get_top(g);
    ASSERT_EQ(top.size(), 7u);
    // Slots 3 to 5 hold refs to lists that must exist but be empty in a freshly streamed image.
    // With slot 6 for the version, they make up the seven slots.
    for (size_t slot = 3; slot < 6; ++slot) {
        Array list(top.get_alloc());
        list.init_from_ref(NodeRef(top.get(slot)));
        EXPECT_EQ(list.size(), 0u);
    }
    Group::VersionAndHistory info = Group::get_version_and_history_info(top);
    EXPECT_EQ(info.version, 7u);
    EXPECT_EQ(info.history_type, 0);

    // Written out again by the group itself, then opened as a file: the
    // allocator switches it to the normal form with the footer's top selected.
    const std::string file = path("copy.ombix");
    g.write_to_file(file, nullptr, 8);
    const std::string written = read_file(file);
    // The footer has to be read before the file is opened for writing, because that open changes
    // the file.
    const uint64_t top_ref = footer_top_ref(written);
    {
        // The scope closes the group before the file is read again below, so the bytes compared
        // are those left behind by the finished conversion.
        Group h(file, nullptr, Group::mode_ReadWrite);
        expect_tables(h, names);
        EXPECT_EQ(Group::get_version_and_history_info(GroupFriend::get_top(h)).version, 8u);
    }
    const std::string converted = read_file(file);
    SlabAlloc::Header header;
    std::memcpy(&header, converted.data(), sizeof header);
    // Bit 0 of the flags says which of the two header slots is current. After the conversion it
    // selects slot 1, which holds the top ref taken from the footer, along with format 9.
    EXPECT_EQ(header.m_flags & 1, 1);
    EXPECT_EQ(header.m_top_ref[1], top_ref);
    EXPECT_EQ(header.m_file_format[1], 9);
    // Opens the file a second time, now that the header alone leads to the top.
    Group again(file);
    expect_tables(again, names);
}

TEST_F(GroupTest, StreamingFormLayout)
{
    // Unattached: header and footer only.
    Group unattached;
    unattached.write_to_file(path("empty"));
    const std::string empty = read_file(path("empty"));
    // 24 bytes of header plus 16 bytes of footer, with no node between them.
    ASSERT_EQ(empty.size(), 40u);
    EXPECT_EQ(uint8_t(empty[0]), 0xFF); // top-ref slot 0 all ones
    EXPECT_EQ(std::memcmp(empty.data() + 16, "Q-NX", 4), 0);
    EXPECT_EQ(empty[20], 0);
    EXPECT_EQ(empty[23], 0);
    EXPECT_EQ(footer_top_ref(empty), 0u);

    // A new group without a version: 3-slot top ending at the logical size.
    Group g(path("g.ombix"), nullptr, Group::mode_ReadWrite);
    // Version 0 means that no version is stored, so the top keeps 3 slots. Version 5 extends it to
    // 7 slots, with the version in slot 6.
    for (uint64_t version : {uint64_t(0), uint64_t(5)}) {
        std::ostringstream out;
        Group::DefaultTableWriter writer(g);
        // The format is given as 0, yet byte 20 of the image must hold 9, the format of the group
        // being written.
        Group::write(out, 0, writer, false, false, version);
        const std::string image = out.str();
        EXPECT_EQ(image[20], 9);
        const uint64_t top_ref = footer_top_ref(image);
        const char* top = image.data() + top_ref;
        EXPECT_EQ(std::memcmp(top, "AAAA", 4), 0);
        const size_t slots = NodeHeader::get_size(top);
        EXPECT_EQ(slots, version ? 7u : 3u);
        // Slot 2 is a tagged number, so the shift removes the tag bit and leaves the size in
        // bytes.
        const uint64_t logical = uint64_t(Array::get_from_header(top, 2)) >> 1;
        // The top is the last node written, so the logical size must end exactly where the top
        // ends. Only the 16-byte footer follows, which is why the image is 16 bytes longer.
        EXPECT_EQ(logical, top_ref + NodeHeader::get_byte_size(top));
        EXPECT_EQ(logical + 16, image.size());
        if (version) {
            EXPECT_EQ(Array::get_from_header(top, 6), tagged(version));
        }
    }

    // A path that exists is refused and left alone.
    write_file(path("taken"), "keep");
    EXPECT_THROW(g.write_to_file(path("taken")), File::Exists);
    EXPECT_EQ(read_file(path("taken")), "keep");
}

TEST_F(GroupTest, EncryptedCopyIsPaddedAndOpensWithItsKey)
{
    // The bytes after the sixteen listed are zero, by the rules of array initialisation.
    const char key[64] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    NamesWriter w({"x", "y"});
    Buffer image(write_image(w, 9, 0));
    // The group borrows the buffer because the last argument is false. `image` is declared first
    // and so destroyed last, which keeps the bytes alive for as long as the group uses them.
    Group g(image.data(), image.size, false);
    const std::string file = path("enc.ombix");
    g.write_to_file(file, key, 3);
    {
        File f(file);
        f.set_encryption_key(key);
        // An encrypted file is written in whole pages, so its size must be a multiple of the page
        // size even though the image itself is short.
        EXPECT_EQ(f.get_size() % util::page_size(), 0u);
    }
    Group h(file, key, Group::mode_ReadOnly);
    expect_tables(h, {"x", "y"});
    EXPECT_EQ(Group::get_version_and_history_info(GroupFriend::get_top(h)).version, 3u);
    Group plain;
    // Opening without the key has to fail, but the test does not fix which exception reports it.
    EXPECT_ANY_THROW(plain.open_file(file));
}

TEST_F(GroupTest, HistorySlotsAndFormatUpgrade)
{
    Group g(path("h.ombix"), nullptr, Group::mode_ReadWrite);
    Array& top = GroupFriend::get_top(g);
    // Saved before the top grows, so that the check below can show that the first two slots were
    // left as they were.
    const int64_t names = top.get(0), tables = top.get(1);

    Array history(top.get_alloc());
    g.prepare_history_parent(history, 2, 3);
    // Growing from 3 to 10 slots fills the gap with zeros. Slot 7 takes the history type, slot 8
    // is kept for the history root, and slot 9 takes the schema version. Slot 6 stays 0, which
    // still reads as version 1.
    const std::vector<int64_t> expected = {names, tables, tagged(24), 0, 0, 0, 0, tagged(2), 0, tagged(3)};
    ASSERT_EQ(top.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i)
        EXPECT_EQ(top.get(i), expected[i]) << i;
    // The history accessor is tied to slot 8 of the top, so that a moved history root can have its
    // new ref stored there.
    EXPECT_EQ(history.get_parent(), &top);
    EXPECT_EQ(history.get_ndx_in_parent(), 8u);
    Group::VersionAndHistory info = Group::get_version_and_history_info(top);
    EXPECT_EQ(info.version, 1u);
    EXPECT_EQ(info.history_type, 2);
    EXPECT_EQ(info.history_schema_version, 3);

    // A history root written with the group; the stored type and schema follow it.
    history.create(Array::NodeType::has_refs);
    Array entry(top.get_alloc());
    entry.create();
    entry.insert(0, 42);
    history.insert(0, int64_t(entry.get_ref()));
    // Slot 8 must name the history root before the group is written, because the writer finds the
    // history through the top.
    top.set_ref(8, history.get_ref());
    // A second call on a top that already has ten slots only brings the stored type and schema up
    // to date; slot 9 goes from 3 to 4.
    g.prepare_history_parent(history, 2, 4);
    EXPECT_EQ(top.get(9), tagged(4));
    std::ostringstream out;
    Group::DefaultTableWriter writer(g);
    Group::write(out, 9, writer, false, false, 6);
    Buffer image(out.str());
    Group copy(image.data(), image.size, false);
    Array& copy_top = GroupFriend::get_top(copy);
    ASSERT_EQ(copy_top.size(), 10u);
    info = Group::get_version_and_history_info(copy_top);
    EXPECT_EQ(info.version, 6u);
    EXPECT_EQ(info.history_type, 2);
    EXPECT_EQ(info.history_schema_version, 4);
    Array copied_history(copy_top.get_alloc());
    // Follows slot 8 to the history root and on to its entry. Finding 42 there proves that the
    // children were copied as well, and not just the root.
    copied_history.init_from_ref(NodeRef(copy_top.get(8)));
    Array copied_entry(copy_top.get_alloc());
    copied_entry.init_from_ref(NodeRef(copied_history.get(0)));
    EXPECT_EQ(copied_entry.get(0), 42);

    // History type 1 lives outside the file: neither written nor referred to.
    top.set(7, tagged(1));
    std::ostringstream out1;
    Group::write(out1, 9, writer, false, false, 6);
    const std::string image1 = out1.str();
    EXPECT_EQ(NodeHeader::get_size(image1.data() + footer_top_ref(image1)), 7u);

    // A 9-slot top of format 6 gains slot 9 when upgraded past 6.
    top.truncate(9);
    g.set_file_format_version(6);
    g.upgrade_file_format(9);
    EXPECT_EQ(top.size(), 10u);
    // The added slot holds a bare 0 and not a tagged one, which would be 1.
    EXPECT_EQ(top.get(9), 0);
    EXPECT_EQ(g.get_file_format_version(), 9);

    Group unattached;
    EXPECT_THROW(unattached.upgrade_file_format(9), LogicError);
}

// A format is kept only if it is 6, 7 or 8 and there is no history; other combinations go to 9.
// For example, (7, 0) stays 7, while (7, 1) and (5, 0) both become 9.
TEST(GroupFormat, TargetFormat)
{
    for (int format = 2; format <= 9; ++format) {
        for (int history = 0; history <= 4; ++history) {
            const int expected = history == 0 && format >= 6 && format <= 8 ? format : 9;
            EXPECT_EQ(Group::get_target_file_format_version(format, history), expected) << format << " " << history;
        }
    }
}

} // namespace

// ---- named tables

namespace {

// Each table has the columns "i" (nullable Int), "s" (String) and "d" (Double).
struct TableModel {
    std::string name;
    // The three vectors must stay equally long, since element r of each one describes row r.
    std::vector<util::Optional<int64_t>> i;
    std::vector<std::string> s;
    std::vector<double> d;
};
using GroupModel = std::vector<TableModel>;

// The order is relied on elsewhere: expect_table and set_row address these columns as 0, 1 and 2.
void add_model_columns(Table& t)
{
    t.add_column(type_Int, "i", true);
    t.add_column(type_String, "s");
    t.add_column(type_Double, "d");
}

// Compares one table with its model cell by cell. The ASSERT forms stop at the first difference,
// which keeps one misplaced row from flooding the output and stops the loop from indexing a model
// of another length.
void expect_table(const Table& t, const TableModel& m)
{
    ASSERT_TRUE(t.is_attached());
    ASSERT_EQ(t.get_column_count(), 3u);
    EXPECT_EQ(t.get_column_name(0), "i");
    EXPECT_EQ(t.get_column_name(1), "s");
    EXPECT_EQ(t.get_column_name(2), "d");
    ASSERT_EQ(t.size(), m.i.size()) << m.name;
    for (size_t row = 0; row < t.size(); ++row) {
        ASSERT_EQ(t.get_optional_int(0, row), m.i[row]) << m.name << " " << row;
        ASSERT_EQ(t.get_string(1, row), StringData(m.s[row])) << m.name << " " << row;
        ASSERT_EQ(t.get_double(2, row), m.d[row]) << m.name << " " << row;
    }
}

void expect_group(const Group& g, const GroupModel& model)
{
    ASSERT_EQ(g.size(), model.size());
    for (size_t ndx = 0; ndx < model.size(); ++ndx) {
        EXPECT_EQ(g.get_table_name(ndx), StringData(model[ndx].name));
        ConstTableRef t = g.get_table_by_index(ndx);
        EXPECT_EQ(t->get_index_in_group(), ndx);
        // Looking a table up by name must give the very accessor that the index gave, not a second
        // one for the same table.
        EXPECT_EQ(g.get_table_by_name(StringData(model[ndx].name)).get(), t.get());
        expect_table(*t, model[ndx]);
    }
}

// Random table and row changes through the group API, mirrored in `model`.
// `held` keeps an accessor of every table, taken when the table was made, so
// that the accessors have to follow every index shift.
class TableOps {
public:
    // The group must already match `model` when this is constructed. Accessors of existing tables
    // are taken here, so that `m_held`, `m_model` and the group share the same indexes from the
    // start.
    TableOps(Group& g, GroupModel& model, uint64_t seed)
        : m_group(g)
        , m_model(model)
        , m_rng(seed)
    {
        for (size_t ndx = 0; ndx < g.size(); ++ndx)
            m_held.push_back(g.get_table_by_index(ndx));
    }

    void run(size_t steps)
    {
        for (size_t step = 0; step < steps; ++step) {
            const size_t n = m_model.size();
            // Without tables the only possible step is an insert. Otherwise 0 inserts a table, 1
            // removes one and 2 renames one, and the rest change rows. A 0 with eight tables
            // already present, or a 1 with a single table left, falls through to change_rows,
            // which treats both as row inserts.
            const unsigned op = n == 0 ? 0 : unsigned(m_rng() % 8);
            if (op == 0 && n < 8)
                insert_table(size_t(m_rng() % (n + 1)));
            else if (op == 1 && n > 1)
                remove_table(size_t(m_rng() % n));
            else if (op == 2)
                rename_table(size_t(m_rng() % n));
            else if (n > 0)
                change_rows(size_t(m_rng() % n), op);
        }
        // After the whole sequence each held accessor must report its own position, whatever
        // inserts and removals happened before it.
        for (size_t ndx = 0; ndx < m_held.size(); ++ndx)
            ASSERT_EQ(m_held[ndx]->get_index_in_group(), ndx);
    }
    const std::vector<TableRef>& held() const { return m_held; }

private:
    Group& m_group;
    GroupModel& m_model;
    std::vector<TableRef> m_held;
    std::mt19937_64 m_rng;
    size_t m_names = 0;

    // The counter keeps names apart within one TableOps. Up to 39 dots vary the length, so that
    // short and long names are both stored while staying below the limit of 63.
    std::string fresh_name() { return "table " + std::to_string(m_names++) + std::string(m_rng() % 40, '.'); }

    void insert_table(size_t ndx)
    {
        const std::string name = fresh_name();
        bool initialised = false;
        // The callback adds the columns while the table is being inserted. The flag proves that it
        // ran before insert_table returned.
        TableRef t = m_group.insert_table(ndx, StringData(name), [&](Table& table) {
            add_model_columns(table);
            initialised = true;
        });
        ASSERT_TRUE(initialised);
        m_model.insert(m_model.begin() + ptrdiff_t(ndx), TableModel{name, {}, {}, {}});
        m_held.insert(m_held.begin() + ptrdiff_t(ndx), t);
    }
    void remove_table(size_t ndx)
    {
        // The extra reference keeps the accessor object alive past the removal, so that it can
        // still be asked whether it was detached.
        TableRef gone = m_held[ndx];
        m_group.remove_table(ndx);
        ASSERT_FALSE(gone->is_attached());
        m_model.erase(m_model.begin() + ptrdiff_t(ndx));
        m_held.erase(m_held.begin() + ptrdiff_t(ndx));
    }
    void rename_table(size_t ndx)
    {
        const std::string name = fresh_name();
        m_group.rename_table(ndx, StringData(name));
        m_model[ndx].name = name;
    }
    // Changes one table and its model alike: up to 4 inserts rows, 5 and 6 overwrite one, and 7
    // removes one.
    void change_rows(size_t ndx, unsigned op)
    {
        // Goes through the held accessor and not a fresh lookup, so a write lands in the wrong
        // table if an index shift was missed.
        Table& t = *m_held[ndx];
        TableModel& m = m_model[ndx];
        const size_t rows = m.i.size();
        // An empty table gets rows whatever `op` says, because picking one of its rows would take
        // a remainder by zero.
        if (op <= 4 || rows == 0) {
            // One more than the row count, so that appending at the end is among the choices.
            const size_t row = size_t(m_rng() % (rows + 1));
            const size_t count = 1 + size_t(m_rng() % 3);
            t.insert_empty_row(row, count);
            m.i.insert(m.i.begin() + ptrdiff_t(row), count, util::none);
            m.s.insert(m.s.begin() + ptrdiff_t(row), count, std::string());
            m.d.insert(m.d.begin() + ptrdiff_t(row), count, 0.0);
            // Gives the new rows random values through set_row, which updates the table and the
            // model together.
            for (size_t r = row; r < row + count; ++r)
                set_row(t, m, r);
        }
        else if (op <= 6) {
            set_row(t, m, size_t(m_rng() % rows));
        }
        else {
            const size_t row = size_t(m_rng() % rows);
            // Later rows move up by one and keep their order, which is what erasing from the
            // vectors does.
            t.remove(row);
            m.i.erase(m.i.begin() + ptrdiff_t(row));
            m.s.erase(m.s.begin() + ptrdiff_t(row));
            m.d.erase(m.d.begin() + ptrdiff_t(row));
        }
    }
    void set_row(Table& t, TableModel& m, size_t row)
    {
        const int64_t v = int64_t(m_rng() % 2000) - 1000;
        // `v` runs from -1000 to 999, and multiples of 7 become null. So -994, 0 and 7 are stored
        // as null, while 8 is stored as 8.
        m.i[row] = v % 7 == 0 ? util::Optional<int64_t>() : util::Optional<int64_t>(v);
        t.set_optional_int(0, row, m.i[row]);
        // The random string goes into the model first and the table is set from there, so both
        // hold the same text.
        m.s[row] = std::string(size_t(m_rng() % 30), char('a' + m_rng() % 26));
        t.set_string(1, row, StringData(m.s[row]));
        // Eighths are exact in binary, as with 999 / 8 = 124.875, so expect_table can compare
        // doubles for equality.
        m.d[row] = double(v) / 8;
        t.set_double(2, row, m.d[row]);
    }
};

using test::message_of;

// Returns the kind of the LogicError that `f` throws. If nothing is thrown, it records a failure
// and returns -1, so that the caller has a value to compare. Other exception types pass through.
LogicError::ErrorKind logic_kind_of(const std::function<void()>& f)
{
    try {
        f();
    }
    catch (const LogicError& e) {
        return e.kind();
    }
    ADD_FAILURE() << "no LogicError";
    return LogicError::ErrorKind(-1);
}

} // namespace

TEST_F(GroupTest, TablesRoundTripThroughFileAndBuffer)
{
    const uint64_t seed = ombix::test::test_seed();
    // Puts the seed into each failure message, so that a failing sequence can be run again.
    SCOPED_TRACE(testing::Message() << "seed " << seed);
    GroupModel model;
    {
        Group g(path("a.ombix"), nullptr, Group::mode_ReadWrite);
        TableOps ops(g, model, seed);
        ops.run(400);
        expect_group(g, model);
        g.write_to_file(path("copy.ombix"));
    }
    // The copy reopens from its file; then its image opens from a buffer and
    // takes more changes there.
    std::string image;
    {
        Group copy(path("copy.ombix"));
        expect_group(copy, model);
        std::ostringstream out;
        Group::DefaultTableWriter writer(copy);
        Group::write(out, 0, writer, false, false, 0);
        image = out.str();
    }
    Buffer buffer(image);
    // The group borrows `buffer`, which therefore has to be declared before it and outlive it.
    Group g(buffer.data(), buffer.size, false);
    expect_group(g, model);
    // A different seed gives the second round its own sequence of changes.
    TableOps ops(g, model, seed + 1);
    ops.run(200);
    expect_group(g, model);
    // Reads through the accessors held since the tables were opened or made, in addition to those
    // handed out by the group just above.
    for (size_t ndx = 0; ndx < model.size(); ++ndx)
        expect_table(*ops.held()[ndx], model[ndx]);
}

TEST_F(GroupTest, HeldAccessorsFollowCommitsThroughTheWriter)
{
    const uint64_t seed = ombix::test::test_seed();
    SCOPED_TRACE(testing::Message() << "seed " << seed);
    const std::string p = path("shared.ombix");
    GroupModel model;
    {
        Group g{Group::SharedTag()};
        // The allocator and group are attached by hand in separate steps, as the commits below
        // need access to both.
        SlabAlloc& alloc = GroupFriend::get_alloc(g);
        SlabAlloc::AttachOptions options;
        options.is_shared = true;
        options.session_initiator = true;
        NodeRef top_ref = alloc.attach_file(p, options);
        size_t file_size = size_t(alloc.get_baseline());
        g.set_file_format_version(9);
        g.attach_shared(top_ref, file_size, true);
        TableOps ops(g, model, seed);
        // Six commits, versions 2 to 7, each after 80 random steps.
        for (uint64_t version = 2; version < 8; ++version) {
            ops.run(80);
            GroupWriter writer(g);
            writer.set_versions(version, version - 1);
            // The order matters. The data is written before the header is switched, so the header
            // does not name a top that is not yet stored. The free lists are rebuilt next, and
            // only then do the group's accessors move to the new refs.
            top_ref = writer.write_commit_data();
            writer.switch_header(top_ref);
            file_size = size_t(writer.get_file_size());
            alloc.rebuild_free_lists();
            g.update_refs_after_commit(top_ref, file_size);
            // Every node is now in the file, below the new baseline.
            EXPECT_EQ(GroupFriend::get_top_ref(g), top_ref);
            // A ref below the baseline lies in the attached file and not in newly allocated
            // memory.
            EXPECT_LT(GroupFriend::get_tables(g).get_ref(), alloc.get_baseline());
            for (size_t ndx = 0; ndx < model.size(); ++ndx)
                expect_table(*ops.held()[ndx], model[ndx]);
            expect_group(g, model);
        }
        // The references in `ops` keep the accessor objects alive, so their detached state can be
        // checked after the group has let go of them.
        g.detach_table_accessors();
        for (const TableRef& t : ops.held())
            EXPECT_FALSE(t->is_attached());
    }
    // Opened only after the committing group is gone, so the tables can come from nowhere but the
    // file.
    Group reopened(p);
    expect_group(reopened, model);
}

TEST_F(GroupTest, RemovedTableAccessorIsDetached)
{
    Group g(path("a.ombix"), nullptr, Group::mode_ReadWrite);
    TableRef a = g.add_table("a");
    TableRef b = g.add_table("b");
    add_model_columns(*a);
    add_model_columns(*b);
    a->insert_empty_row(0, 2);
    b->insert_empty_row(0, 3);
    b->set_string(1, 2, "kept");

    g.remove_table(0);
    EXPECT_FALSE(a->is_attached());
    EXPECT_EQ(a->get_parent_group(), nullptr);
    // The lambdas capture `a` by reference, so they act on whatever table it names when called.
    // They have to run before `a` is assigned again further down.
    const std::function<void()> uses[] = {
        [&] { a->insert_empty_row(0); },
        [&] { a->set_int(0, 0, 1); },
        [&] { a->get_int(0, 0); },
        [&] { a->add_column(type_Int, "x"); },
        [&] { a->remove(0); },
        [&] { a->clear(); },
    };
    // Each call is made twice, once for the kind and once for the message. The second result also
    // shows that the first attempt did not alter the accessor's state.
    for (const auto& use : uses) {
        EXPECT_EQ(logic_kind_of(use), LogicError::detached_accessor);
        EXPECT_EQ(message_of<LogicError>(use), "Detached accessor");
    }
    // The other table moved down and still reads its rows.
    EXPECT_EQ(b->get_index_in_group(), 0u);
    EXPECT_EQ(b->get_string(1, 2), "kept");
    EXPECT_EQ(g.get_table_by_index(0).get(), b.get());
    EXPECT_EQ(g.get_table_by_name("a").get(), nullptr);

    // Destroying the group detaches what callers still hold.
    {
        Group other(path("b.ombix"), nullptr, Group::mode_ReadWrite);
        // The table reference outlives `other`, whose destructor runs at the end of this scope.
        a = other.add_table("t");
    }
    EXPECT_FALSE(a->is_attached());
    EXPECT_EQ(a->get_parent_group(), nullptr);
}

TEST_F(GroupTest, TableMisusesThrowBeforeChangingAnything)
{
    Group g(path("a.ombix"), nullptr, Group::mode_ReadWrite);
    g.add_table("a");
    g.add_table("b");
    const std::string name_63(63, 'n');
    const std::string name_64(64, 'n');
    g.add_table(StringData(name_63));
    Group unattached;

    // Turns down whatever columns it is shown, so a call given this check must throw if it
    // consults the check at all.
    const Group::SpecCheck refuse = [](const ColumnSpec&) { return false; };
    struct Case {
        const char* what;
        std::function<void()> call;
        std::string message;
    };
    // There are three tables, so 3 is the first index without one. Inserting at 3 would be an
    // append, which is why the insert case uses 4. A lookup on the unattached group counts as out
    // of range, while changes report a detached accessor.
    const Case logic_cases[] = {
        {"name too long", [&] { g.add_table(StringData(name_64)); }, "Table name too long"},
        {"name too long, not unique", [&] { g.add_table(StringData(name_64), false); }, "Table name too long"},
        {"rename too long", [&] { g.rename_table(0, StringData(name_64)); }, "Table name too long"},
        {"insert beyond end", [&] { g.insert_table(4, "x"); }, "Table index out of range"},
        {"get beyond end", [&] { g.get_table_by_index(3); }, "Table index out of range"},
        {"name beyond end", [&] { g.get_table_name(3); }, "Table index out of range"},
        {"remove beyond end", [&] { g.remove_table(3); }, "Table index out of range"},
        {"rename beyond end", [&] { g.rename_table(3, "x"); }, "Table index out of range"},
        {"remove on unattached", [&] { unattached.remove_table(0); }, "Detached accessor"},
        {"rename on unattached", [&] { unattached.rename_table(0, "x"); }, "Detached accessor"},
        {"non-unique add on unattached", [&] { unattached.add_table("x", false); }, "Detached accessor"},
        {"get on unattached", [&] { unattached.get_table_by_index(0); }, "Table index out of range"},
    };
    for (const Case& c : logic_cases)
        EXPECT_EQ(message_of<LogicError>(c.call), c.message) << c.what;

    // These throw a different type from the cases above, one that carries the name. The insert at
    // 9 has both a taken name and a bad index, and must report the name, which shows the order of
    // the two checks.
    const Case other_cases[] = {
        {"duplicate add", [&] { g.add_table("b"); }, "The specified table name is already in use: 'b'"},
        {"duplicate insert", [&] { g.insert_table(0, "a"); }, "The specified table name is already in use: 'a'"},
        {"duplicate before bad index", [&] { g.insert_table(9, "a"); },
         "The specified table name is already in use: 'a'"},
        {"rename onto another", [&] { g.rename_table(0, "b"); }, "The specified table name is already in use: 'b'"},
        {"unique add on unattached", [&] { unattached.add_table("x"); },
         "The specified table name is already in use: 'x'"},
    };
    for (const Case& c : other_cases)
        EXPECT_EQ(message_of<TableNameInUse>(c.call), c.message) << c.what;

    const Case mismatch_cases[] = {
        {"by index", [&] { g.get_table_by_index(0, refuse); }, "Table descriptor mismatch"},
        {"by name", [&] { g.get_table_by_name("b", refuse); }, "Table descriptor mismatch"},
        {"get or add existing", [&] { g.get_or_add_table("a", refuse); }, "Table descriptor mismatch"},
    };
    for (const Case& c : mismatch_cases)
        EXPECT_EQ(message_of<DescriptorMismatch>(c.call), c.message) << c.what;

    // After all the refused calls, the tables must be just as they were set up.
    ASSERT_EQ(g.size(), 3u);
    EXPECT_EQ(g.get_table_name(0), "a");
    EXPECT_EQ(g.get_table_name(1), "b");
    EXPECT_EQ(g.get_table_name(2), StringData(name_63));
    EXPECT_FALSE(unattached.is_attached());

    // Allowed: the same name twice without the uniqueness demand, renaming a
    // table to its own name, and an absent name looked up.
    g.add_table("a", false);
    g.rename_table(1, "b");
    EXPECT_EQ(g.size(), 4u);
    // Two tables are now called "a", at 0 and 3, and the lookup gives the first.
    EXPECT_EQ(g.find_table("a"), 0u);
    EXPECT_EQ(g.get_table_by_name("absent").get(), nullptr);
}

TEST_F(GroupTest, GetOrAddTable)
{
    Group g(path("a.ombix"), nullptr, Group::mode_ReadWrite);
    // Counts the runs of the initialiser, which must happen for a new table and not for one that
    // already exists.
    size_t inits = 0;
    const Group::TableInit init = [&](Table& t) {
        ++inits;
        t.add_column(type_Int, "x");
    };
    const Group::SpecCheck has_x = [](const ColumnSpec& spec) { return spec.get_column_index("x") == 0; };
    bool added = false;
    // A new table is initialised and not checked.
    TableRef a = g.get_or_add_table("a", [](const ColumnSpec&) { return false; }, init, &added);
    EXPECT_TRUE(added);
    EXPECT_EQ(inits, 1u);
    EXPECT_EQ(a->get_column_count(), 1u);
    // The table exists, so now the check is applied and the initialiser is skipped. The returned
    // accessor must be the one already handed out.
    TableRef again = g.get_or_add_table("a", has_x, init, &added);
    EXPECT_FALSE(added);
    EXPECT_EQ(inits, 1u);
    EXPECT_EQ(again.get(), a.get());
    // Both the check and the initialiser may be null; the table is then created without columns.
    TableRef b = g.get_or_add_table("b", nullptr, nullptr, &added);
    EXPECT_TRUE(added);
    EXPECT_EQ(b->get_index_in_group(), 1u);
    EXPECT_EQ(g.get_table_by_index(1, [](const ColumnSpec& spec) { return spec.get_column_count() == 0; }).get(),
              b.get());
}

TEST_F(GroupTest, LinkTargetIndexesFollowInsertedAndRemovedTables)
{
    Group g(path("a.ombix"), nullptr, Group::mode_ReadWrite);
    g.add_table("target");
    g.add_table("origin");
    g.add_table("plain");
    // Stored schemas as a link column from "origin" to "target" leaves them (this
    // build makes no link column accessors, so none of these tables is opened).
    Array& tables = GroupFriend::get_tables(g);
    // Gives `f` the stored schema of a table without opening the table. The parents are linked
    // from the spec to slot 0 of the table's top and on to the tables node, so that a node
    // reallocated by an edit has its new ref stored above it. Without those links the edit would
    // be lost.
    auto edit_spec = [&](size_t table_ndx, const std::function<void(ColumnSpec&)>& f) {
        Array top(tables.get_alloc());
        top.set_parent(&tables, table_ndx);
        top.init_from_ref(NodeRef(tables.get(table_ndx)));
        ColumnSpec spec(tables.get_alloc());
        spec.set_parent(&top, 0);
        spec.init_from_ref(NodeRef(top.get(0)));
        f(spec);
    };
    // Table 1 gets a link column aimed at table 0 and a link list aimed at itself, so one schema
    // holds both a foreign and an own index to adjust.
    edit_spec(1, [](ColumnSpec& spec) {
        spec.insert_column(0, col_type_Int, "n", 0);
        spec.insert_column(1, col_type_Link, "to target", 0);
        spec.set_link_target_table_index(1, 0);
        spec.insert_column(2, col_type_LinkList, "to self", 0);
        spec.set_link_target_table_index(2, 1);
    });
    // The matching backlink in table 0 names table 1 as its origin and column 1 there as the
    // origin column.
    edit_spec(0, [](ColumnSpec& spec) {
        spec.insert_column(0, col_type_BackLink, "", 0);
        spec.set_link_target_table_index(0, 1);
        spec.set_backlink_origin_column(0, 1);
    });
    // Lists the table indexes stored in the link, link list and backlink columns, in column order.
    // Before any shift this gives {1} for table 0 and {0, 1} for table 1.
    auto targets = [&](size_t table_ndx) {
        std::vector<size_t> result;
        edit_spec(table_ndx, [&](ColumnSpec& spec) {
            for (size_t c = 0; c < spec.get_column_count(); ++c) {
                const ColumnType type = spec.get_column_type(c);
                if (type == col_type_Link || type == col_type_LinkList || type == col_type_BackLink)
                    result.push_back(spec.get_link_target_table_index(c));
            }
        });
        return result;
    };
    // Re-attaching empties the accessor cache made by the adds; then only "plain"
    // is opened, and its accessor must learn its new indexes.
    const NodeRef top_ref = GroupFriend::get_top_ref(g);
    g.detach_table_accessors();
    g.attach(top_ref, false);
    TableRef plain = g.get_table_by_index(2);
    plain->add_column(type_Int, "v");
    plain->insert_empty_row(0);
    plain->set_int(0, 0, 7);

    // Everything moves up by one: "target" is now 1, "origin" 2 and "plain" 3. The backlink
    // therefore names 2, and the two link columns name 1 and 2.
    g.insert_table(0, "first");
    EXPECT_EQ(targets(1), std::vector<size_t>({2}));
    EXPECT_EQ(targets(2), std::vector<size_t>({1, 2}));
    EXPECT_EQ(plain->get_index_in_group(), 3u);
    // Appending or inserting after every linked table changes no index.
    g.insert_table(3, "after");
    EXPECT_EQ(targets(1), std::vector<size_t>({2}));
    EXPECT_EQ(targets(2), std::vector<size_t>({1, 2}));
    EXPECT_EQ(plain->get_index_in_group(), 4u);

    // Undoes the first shift, so "target" is 0 and "origin" 1 again. The order is then "target",
    // "origin", "after", "plain", and removing index 2 below takes out "after", which no link
    // refers to.
    g.remove_table(0);
    EXPECT_EQ(targets(0), std::vector<size_t>({1}));
    EXPECT_EQ(targets(1), std::vector<size_t>({0, 1}));
    g.remove_table(2);
    EXPECT_EQ(targets(0), std::vector<size_t>({1}));
    EXPECT_EQ(plain->get_index_in_group(), 2u);
    // The accessor must still reach its own row after being shifted up twice and down twice.
    EXPECT_EQ(plain->get_int(0, 0), 7);
    EXPECT_EQ(g.get_table_name(2), "plain");
}

TEST_F(GroupTest, TableChangesAreLogged)
{
    using test::hex;
    using test::to_hex;
    Group g(path("a.ombix"), nullptr, Group::mode_ReadWrite);
    test::TestReplication repl;
    GroupFriend::get_alloc(g).set_replication(&repl);
    repl.do_initiate_transact(1, false);
    repl.reset_selection_caches();
    struct Step {
        std::function<void()> change;
        const char* bytes;
    };
    // The steps build on one another. After the two adds the order is "bc", "a", so the rename at
    // 1 turns "a" into "d" and the removal at 0 drops "bc".
    const Step steps[] = {
        {[&] { g.add_table("a"); }, "01 00 00 01 61"},
        {[&] { g.insert_table(0, "bc"); }, "01 00 01 02 62 63"},
        {[&] { g.rename_table(1, "d"); }, "03 01 01 64"},
        {[&] { g.remove_table(0); }, "02 00 02"},
    };
    for (const Step& step : steps) {
        // Marks the end of the log before the change, so each comparison covers only the bytes
        // which that one step added.
        const size_t before = repl.log().size();
        step.change();
        EXPECT_EQ(to_hex(repl.log().substr(before)), to_hex(hex(step.bytes)));
    }
    g.detach_table_accessors();
    // `repl` is declared after the group and so is destroyed before it. The pointer must be
    // cleared here, or the allocator would be left with a dangling one.
    GroupFriend::get_alloc(g).set_replication(nullptr);
}

TEST_F(GroupTest, UpgradeConvertsTablesAndCountsRows)
{
    Group g(path("a.ombix"), nullptr, Group::mode_ReadWrite);
    TableRef t = g.add_table("t");
    // The column is nullable and row 1 is left unset, so the conversion has to carry a null as
    // well as a positive and a negative time.
    t->add_column(type_OldDateTime, "when", true);
    t->add_column(type_Int, "k");
    // An index on the neighbouring column lets the lookup after the upgrade show that it still
    // finds the right row.
    t->add_search_index(1);
    t->insert_empty_row(0, 3);
    t->set_int(0, 0, 1000);
    t->set_int(0, 2, -5);
    for (size_t row = 0; row < 3; ++row)
        t->set_int(1, row, int64_t(row) * 10);
    TableRef u = g.add_table("u");
    u->add_column(type_Int, "x");
    u->insert_empty_row(0, 4);

    // Only the recorded version is lowered. This makes the upgrade run its conversions from 4 on
    // tables that were created a moment ago.
    g.set_file_format_version(4);
    g.upgrade_file_format(9);
    EXPECT_EQ(g.get_file_format_version(), 9);
    ASSERT_TRUE(t->is_attached());
    EXPECT_EQ(t->get_column_type(0), type_Timestamp);
    EXPECT_EQ(t->get_column_name(0), "when");
    // The old integer becomes the seconds, with zero nanoseconds.
    EXPECT_EQ(t->get_timestamp(0, 0), Timestamp(1000, 0));
    EXPECT_TRUE(t->is_null(0, 1));
    EXPECT_EQ(t->get_timestamp(0, 2), Timestamp(-5, 0));
    // Row 2 was given 2 * 10 = 20.
    EXPECT_EQ(t->find_first_int(1, 20), 2u);

    // Rows are counted only with metrics.
    g.count_total_rows();
    EXPECT_EQ(g.get_total_row_count(), 0u);
    g.set_metrics(std::make_shared<metrics::Metrics>());
    g.count_total_rows();
    // Three rows in "t" and four in "u".
    EXPECT_EQ(g.get_total_row_count(), 7u);

    Group unattached;
    EXPECT_EQ(logic_kind_of([&] { unattached.upgrade_file_format(9); }), LogicError::detached_accessor);
}

TEST_F(GroupTest, AccessorsFollowChangesMadeBehindTheirBack)
{
    {
        Group g(path("a.ombix"), nullptr, Group::mode_ReadWrite);
        TableRef t = g.add_table("t");
        t->add_column(type_Int, "a");
        t->add_column(type_String, "b");
        t->insert_empty_row(0, 10);
        for (size_t row = 0; row < 10; ++row) {
            t->set_int(0, row, int64_t(row));
            // Row r holds the number r and a string of r characters, so either column alone tells
            // which row is being read.
            t->set_string(1, row, StringData(std::string(row, 'x')));
        }
        g.write_to_file(path("t.ombix"));
    }

    // Row adjustments as a replayed log asks for them.
    {
        Group g(path("t.ombix"), nullptr, Group::mode_ReadWrite);
        TableRef t = g.get_table_by_index(0);
        // The insert of two rows at 2 moves 5 to 7 and 3 to 5, and leaves 0. Erasing row 7
        // detaches `r5`. The merge takes `r3` from 5 to 1, the move of row 9 over row 0 detaches
        // `r0`, and the clear detaches `r3`.
        RowAccessor r5(*t, 5), r3(*t, 3), r0(*t, 0);
        t->adjust_accessors_for_insert_rows(2, 2, 10);
        EXPECT_EQ(r5.get_index(), 7u);
        EXPECT_EQ(r0.get_index(), 0u);
        t->adjust_accessors_for_erase_row(7);
        EXPECT_FALSE(r5.is_attached());
        t->adjust_accessors_for_merge_rows(5, 1);
        EXPECT_EQ(r3.get_index(), 1u);
        t->adjust_accessors_for_move_last_over(9, 0);
        EXPECT_FALSE(r0.is_attached());
        t->adjust_accessors_for_clear();
        EXPECT_FALSE(r3.is_attached());
    }

    // Another accessor over the same stored nodes (read from the file, so every
    // change copies them) changes the columns, as another transaction would; the
    // cached accessor gets its slots adjusted, is marked and re-reads.
    auto change_behind = [&](Group& g, const std::function<void(Table&)>& change) {
        // Built directly and not fetched from the group, which would hand back the cached accessor
        // and so defeat the purpose.
        TableRef other(new Table(GroupFriend::get_alloc(g)));
        other->init_from_ref(NodeRef(GroupFriend::get_tables(g).get(0)), &g, 0);
        change(*other);
        other->detach();
    };
    {
        Group g(path("t.ombix"), nullptr, Group::mode_ReadWrite);
        TableRef t = g.get_table_by_index(0);
        change_behind(g, [](Table& other) {
            other.insert_column(1, type_Double, "new");
            other.set_double(1, 4, 2.5);
        });
        // The slots must match the new column order before the refresh. Opening a gap at 1 moves
        // the accessor of "b" to 2, where its column now is. The mark then tells the refresh that
        // this table has to be read again, and the refresh clears it.
        t->insert_column_accessor_slot(1);
        t->mark_recursive();
        EXPECT_TRUE(t->get_dirty_mark());
        t->refresh_accessor_tree();
        EXPECT_FALSE(t->get_dirty_mark());
        ASSERT_EQ(t->get_column_count(), 3u);
        EXPECT_EQ(t->get_column_name(1), "new");
        EXPECT_EQ(t->get_double(1, 4), 2.5);
        for (size_t row = 0; row < 10; ++row) {
            EXPECT_EQ(t->get_int(0, row), int64_t(row));
            EXPECT_EQ(t->get_string(2, row), StringData(std::string(row, 'x')));
        }
    }
    {
        Group g(path("t.ombix"), nullptr, Group::mode_ReadWrite);
        TableRef t = g.get_table_by_index(0);
        change_behind(g, [](Table& other) { other.remove_column(0); });
        // Drops the slot of the removed column first, so that the accessor of "b" moves from 1 to
        // 0 in line with the stored columns.
        t->erase_column_accessor(0);
        t->mark_recursive();
        t->refresh_accessor_tree();
        ASSERT_EQ(t->get_column_count(), 1u);
        EXPECT_EQ(t->get_string(0, 9), StringData(std::string(9, 'x')));
        // Column 0 is now the string column, so an integer write must be refused; accepting it
        // would mean that the old integer accessor was still in that slot.
        EXPECT_EQ(logic_kind_of([&] { t->set_int(0, 0, 1); }), LogicError::type_mismatch);
    }
}

} // namespace test_group
