/*
 * Takes groups through creation, opening from files and buffers, writing, history slots and format
 * upgrades. NamesWriter and write_image() build images in memory, which a test can patch before it
 * wraps them in a Buffer or writes them to a file; expect_tables() then reads names and contents
 * back. Many checks look straight into the top array and so fix its layout: names, tables, logical
 * size, three lists, version, history type, history root and history schema version. The fixture
 * gives each test a directory of its own and removes it afterwards.
 */
#include "core/exceptions.hpp"
#include "core/group.hpp"
#include "core/output_stream.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

using namespace ombix;
using util::File;
using _impl::GroupFriend;

namespace {

// Form of a plain number in a slot of the top array: shifted up by one with the low bit set, so 24
// is stored as 49 and 3 as 7.
constexpr int64_t tagged(uint64_t v)
{
    return int64_t(v << 1 | 1);
}

class GroupTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp replaces the X characters in place, so this has to be a writable array and not a
        // pointer to a literal.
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
        // For an empty file &bytes[0] refers to the string's terminator and zero bytes are read.
        f.read(&bytes[0], bytes.size());
        return bytes;
    }
    std::string m_dir;
};

// An 8-aligned copy of an image, as the allocator wants its buffers.
struct Buffer {
    // Rounds the storage up to whole words, so 41 bytes take 6 words. size keeps the exact 41,
    // because the footer is located from the end of the image.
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
    explicit NamesWriter(std::vector<std::string> names)
        : m_names(std::move(names))
    {
    }
    NodeRef write_names(_impl::OutputStream& out) override
    {
        ArrayString names(m_alloc, false);
        names.create();
        for (const std::string& n : m_names)
            names.add(StringData(n));
        NodeRef ref = names.write_shallow(out);
        // The node has no children, so freeing it alone is enough. ref stays good afterwards, as
        // it refers to the written copy and not to this node.
        m_alloc.free(names.get_ref(), names.get_header());
        return ref;
    }
    NodeRef write_tables(_impl::OutputStream& out) override
    {
        Array tables(m_alloc);
        tables.create(Array::NodeType::has_refs);
        for (size_t i = 0; i < m_names.size(); ++i) {
            Array t(m_alloc);
            t.create();
            t.insert(0, int64_t(i));
            t.insert(1, int64_t(10 * i));
            // From here on the child hangs below tables, and destroy_tree() frees it along with
            // its parent.
            tables.insert(i, int64_t(t.get_ref()));
        }
        NodeRef ref = tables.write_deep(out, false);
        tables.destroy_tree();
        return ref;
    }
    HistoryInfo write_history(_impl::OutputStream&) override
    {
        // Zero for all three means no history, so a versioned image from this writer gets a top of
        // seven slots without the history ones.
        return {0, 0, 0};
    }

private:
    std::vector<std::string> m_names;
    Allocator& m_alloc = Allocator::default_instance();
};

// With version 0 the top has only its first three slots, and no_top leaves the image without a top
// altogether.
std::string write_image(Group::TableWriter& writer, int format, uint64_t version, bool no_top = false)
{
    std::ostringstream out;
    Group::write(out, format, writer, no_top, false, version);
    return out.str();
}

uint64_t footer_top_ref(const std::string& image)
{
    SlabAlloc::StreamingFooter f;
    // Copied out because the footer's place in the string need not be aligned for the struct.
    std::memcpy(&f, image.data() + image.size() - sizeof f, sizeof f);
    EXPECT_EQ(f.m_magic_cookie, SlabAlloc::footer_magic_cookie);
    return f.m_top_ref;
}

// Expects what NamesWriter writes, so table 2 must hold {2, 20}. The names have to be distinct, as
// find_table() must lead each one back to its own index.
void expect_tables(Group& g, const std::vector<std::string>& names)
{
    ASSERT_EQ(g.size(), names.size());
    Array& tables = GroupFriend::get_tables(g);
    for (size_t i = 0; i < names.size(); ++i) {
        EXPECT_EQ(std::string(g.get_table_name(i).data(), g.get_table_name(i).size()), names[i]);
        EXPECT_EQ(g.find_table(StringData(names[i])), i);
        // Child refs mean something only to the allocator of the group that holds them, so t
        // borrows the one from tables.
        Array t(tables.get_alloc());
        t.init_from_ref(NodeRef(tables.get(i)));
        ASSERT_EQ(t.size(), 2u);
        EXPECT_EQ(t.get(0), int64_t(i));
        EXPECT_EQ(t.get(1), int64_t(10 * i));
    }
    EXPECT_EQ(g.find_table("no such table"), Group::npos);
    EXPECT_THROW(
        {
            try {
                // names.size() is the first index past the end. The handler checks the kind and
                // rethrows, so that the outer macro can check the type.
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
    // The logical size covers just the 24 bytes of the header, since nothing has been written
    // after it.
    EXPECT_EQ(top.get(2), tagged(24));
    Group::VersionAndHistory info = Group::get_version_and_history_info(top);
    // The three-slot top has no slot for a version, and 1 is what gets reported in that case.
    EXPECT_EQ(info.version, 1u);
    EXPECT_EQ(info.history_type, 0);
    EXPECT_EQ(info.history_schema_version, 0);

    // Read-only and no-create opens of a missing file fail and leave the group unattached.
    Group missing;
    EXPECT_THROW(missing.open_file(path("missing"), nullptr, Group::mode_ReadOnly), File::NotFound);
    EXPECT_THROW(missing.open_file(path("missing"), nullptr, Group::mode_ReadWriteNoCreate), File::NotFound);
    EXPECT_FALSE(missing.is_attached());
    // An open that fails must not leave an empty file behind.
    EXPECT_FALSE(File::exists(path("missing")));
}

TEST_F(GroupTest, OpeningTwiceOrASessionGroupIsWrongGroupState)
{
    Group g(path("a.ombix"), nullptr, Group::mode_ReadWrite);
    Group shared{Group::SharedTag()};
    // One group is already attached and the other was made for a session; both must refuse files
    // as well as buffers.
    for (Group* target : {&g, &shared}) {
        try {
            target->open_file(path("b.ombix"), nullptr, Group::mode_ReadWrite);
            ADD_FAILURE() << "no exception";
        }
        catch (const LogicError& e) {
            EXPECT_EQ(e.kind(), LogicError::wrong_group_state);
        }
        NamesWriter w({});
        Buffer image(write_image(w, 9, 0));
        // Passing false leaves the memory with image, whose vector releases it.
        EXPECT_THROW(target->open_buffer(image.data(), image.size, false), LogicError);
    }
    // Shows that the state is checked before the file is created.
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
    // Format 0 is accepted only without a top, and the group then reports 9. For rows that must
    // not open, group_format is not looked at.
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
        // The image is written as format 9 and only then patched: byte 20 of the header holds the
        // format that the open will see.
        image[20] = char(c.format);

        Group from_buffer;
        Buffer buffer(image);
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
        try {
            from_buffer.open_buffer(buffer.data(), buffer.size, false);
            ADD_FAILURE() << "buffer opened";
        }
        catch (const InvalidDatabase& e) {
            EXPECT_NE(std::string(e.what()).find("Unsupported Ombix file format version"), std::string::npos);
            // A buffer has no path, so the error carries an empty one, whereas the error for a
            // file must name that file.
            EXPECT_EQ(e.get_path(), "");
        }
        try {
            from_file.open_file(file);
            ADD_FAILURE() << "file opened";
        }
        catch (const InvalidDatabase& e) {
            EXPECT_NE(std::string(e.what()).find("Unsupported Ombix file format version"), std::string::npos);
            EXPECT_EQ(e.get_path(), file);
        }
        // A failed open leaves the group unattached and openable.
        EXPECT_FALSE(from_buffer.is_attached());
        Buffer ok(good);
        from_buffer.open_buffer(ok.data(), ok.size, false);
        EXPECT_EQ(from_buffer.size(), 1u);
    }
}

TEST_F(GroupTest, TopAndNamesRoundTripThroughBufferStreamAndFile)
{
    // An empty name and a long one have to survive the trip as well.
    const std::vector<std::string> names = {"alpha", "beta", "", std::string(63, 'n')};
    NamesWriter w(names);
    const std::string image = write_image(w, 9, 7);

    // Owned buffer: released with std::free by the group.
    char* owned = static_cast<char*>(std::malloc(image.size()));
    std::memcpy(owned, image.data(), image.size());
    Group g(owned, image.size(), true);
    expect_tables(g, names);
    Array& top = GroupFriend::get_top(g);
    // Seven slots because a version was given: slots 3 to 5 refer to lists, which are empty in a
    // written stream, and slot 6 holds the version.
    ASSERT_EQ(top.size(), 7u);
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
    // 8 differs from the 7 in the source image, so the check below shows that the new number is
    // stored and not the old one copied.
    g.write_to_file(file, nullptr, 8);
    const std::string written = read_file(file);
    // Taken before the file is opened for writing, since that open rewrites the header.
    const uint64_t top_ref = footer_top_ref(written);
    {
        // The enclosing block closes h before the file is read again.
        Group h(file, nullptr, Group::mode_ReadWrite);
        expect_tables(h, names);
        EXPECT_EQ(Group::get_version_and_history_info(GroupFriend::get_top(h)).version, 8u);
    }
    const std::string converted = read_file(file);
    SlabAlloc::Header header;
    std::memcpy(&header, converted.data(), sizeof header);
    // The low flag bit selects the second header slot, which is why the ref and the format are
    // looked up at index 1.
    EXPECT_EQ(header.m_flags & 1, 1);
    EXPECT_EQ(header.m_top_ref[1], top_ref);
    EXPECT_EQ(header.m_file_format[1], 9);
    // This open starts from the converted header, so it covers the normal form where the first one
    // covered the streaming form.
    Group again(file);
    expect_tables(again, names);
}

TEST_F(GroupTest, StreamingFormLayout)
{
    // Unattached: header and footer only.
    Group unattached;
    unattached.write_to_file(path("empty"));
    const std::string empty = read_file(path("empty"));
    // 24 bytes of header and 16 of footer.
    ASSERT_EQ(empty.size(), 40u);
    EXPECT_EQ(uint8_t(empty[0]), 0xFF); // top-ref slot 0 all ones
    EXPECT_EQ(std::memcmp(empty.data() + 16, "Q-NX", 4), 0);
    EXPECT_EQ(empty[20], 0);
    EXPECT_EQ(empty[23], 0);
    EXPECT_EQ(footer_top_ref(empty), 0u);

    // A new group without a version: 3-slot top ending at the logical size.
    Group g(path("g.ombix"), nullptr, Group::mode_ReadWrite);
    for (uint64_t version : {uint64_t(0), uint64_t(5)}) {
        std::ostringstream out;
        Group::DefaultTableWriter writer(g);
        Group::write(out, 0, writer, false, false, version);
        const std::string image = out.str();
        // Although 0 was passed as the format, the header must carry the group's own format, 9.
        EXPECT_EQ(image[20], 9);
        const uint64_t top_ref = footer_top_ref(image);
        const char* top = image.data() + top_ref;
        EXPECT_EQ(std::memcmp(top, "AAAA", 4), 0);
        const size_t slots = NodeHeader::get_size(top);
        EXPECT_EQ(slots, version ? 7u : 3u);
        // The shift drops the tag bit, so 49 would read as 24.
        const uint64_t logical = uint64_t(Array::get_from_header(top, 2)) >> 1;
        // The top is the last node in the stream: its end is the logical size, and only the 16
        // footer bytes come after it.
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
    // Sixteen bytes are listed and the remaining 48 are zero-initialized.
    const char key[64] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    NamesWriter w({"x", "y"});
    Buffer image(write_image(w, 9, 0));
    Group g(image.data(), image.size, false);
    const std::string file = path("enc.ombix");
    g.write_to_file(file, key, 3);
    {
        File f(file);
        f.set_encryption_key(key);
        // The image itself need not fill its last page, so a whole number of pages shows that it
        // was padded.
        EXPECT_EQ(f.get_size() % util::page_size(), 0u);
    }
    Group h(file, key, Group::mode_ReadOnly);
    expect_tables(h, {"x", "y"});
    EXPECT_EQ(Group::get_version_and_history_info(GroupFriend::get_top(h)).version, 3u);
    Group plain;
    // The type is left open, because reading encrypted bytes as a header can fail in more than one
    // way.
    EXPECT_ANY_THROW(plain.open_file(file));
}

TEST_F(GroupTest, HistorySlotsAndFormatUpgrade)
{
    Group g(path("h.ombix"), nullptr, Group::mode_ReadWrite);
    Array& top = GroupFriend::get_top(g);
    // Saved before the top grows, to show that its first slots keep their values.
    const int64_t names = top.get(0), tables = top.get(1);

    Array history(top.get_alloc());
    g.prepare_history_parent(history, 2, 3);
    // The top grows from three slots to ten. Slots 3 to 6 are filled with 0, slot 7 holds type 2
    // as 5, slot 8 has no history root yet, and slot 9 holds schema 3 as 7.
    const std::vector<int64_t> expected = {names, tables, tagged(24), 0, 0, 0, 0, tagged(2), 0, tagged(3)};
    ASSERT_EQ(top.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i)
        EXPECT_EQ(top.get(i), expected[i]) << i;
    // The accessor is tied to slot 8 even though that slot is still 0.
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
    // The write below finds the history through this slot, so the new root has to be stored here
    // first.
    top.set_ref(8, history.get_ref());
    // The top already has ten slots, so this call must update the schema in place and keep the
    // root just stored in slot 8.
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
    copied_history.init_from_ref(NodeRef(copy_top.get(8)));
    Array copied_entry(copy_top.get_alloc());
    copied_entry.init_from_ref(NodeRef(copied_history.get(0)));
    // Reaching 42 through the copy's own refs shows that the children of the history root were
    // written and not just the root.
    EXPECT_EQ(copied_entry.get(0), 42);

    // History type 1 lives outside the file: neither written nor referred to.
    top.set(7, tagged(1));
    std::ostringstream out1;
    Group::write(out1, 9, writer, false, false, 6);
    const std::string image1 = out1.str();
    // Slots 7 to 9 are left out, which gives the same seven-slot top as a group without history.
    EXPECT_EQ(NodeHeader::get_size(image1.data() + footer_top_ref(image1)), 7u);

    // A 9-slot top of format 6 gains slot 9 when upgraded past 6.
    top.truncate(9);
    // The format is set by hand, so that the upgrade starts from 6 and has to add the missing
    // slot.
    g.set_file_format_version(6);
    g.upgrade_file_format(9);
    EXPECT_EQ(top.size(), 10u);
    EXPECT_EQ(top.get(9), 0);
    EXPECT_EQ(g.get_file_format_version(), 9);

    Group unattached;
    // Without a top there is nothing to upgrade.
    EXPECT_THROW(unattached.upgrade_file_format(9), LogicError);
}

TEST(GroupFormat, TargetFormat)
{
    for (int format = 2; format <= 9; ++format) {
        for (int history = 0; history <= 4; ++history) {
            // Without history, formats 6 to 8 are kept; every other pair goes to 9. So 7 with
            // history 0 stays 7, 7 with history 1 becomes 9, and 5 becomes 9 either way.
            const int expected = history == 0 && format >= 6 && format <= 8 ? format : 9;
            EXPECT_EQ(Group::get_target_file_format_version(format, history), expected) << format << " " << history;
        }
    }
}

} // namespace
