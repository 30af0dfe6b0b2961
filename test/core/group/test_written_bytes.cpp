// What reaches a file is what was written to the database, nothing of the
// memory the nodes were made in: the bytes of a node past its elements, up to
// its 8-byte end, are zero, so the same writes make the same file whatever
// the heap held before. The writes run in a program started afresh whose
// allocator fills every new block with a given byte (glibc's perturbation,
// with its per-thread cache off, or AddressSanitizer's fill byte).

#include "core/group/group.hpp"
#include "core/group/group_shared.hpp"
#include "core/table/table.hpp"
#include "core/util/file.hpp"
#include "test/support/child_process.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <vector>

using namespace ombix;

namespace test_written_bytes {

namespace {

constexpr const char* writer_variable = "OMBIX_WRITTEN_BYTES_DIR";

std::string make_dir()
{
    char tmpl[] = "/tmp/ombix_written_XXXXXX";
    if (!::mkdtemp(tmpl))
        throw std::runtime_error("mkdtemp");
    return tmpl;
}

// Sets an environment variable for the programs started while it lives.
class ScopedVariable {
public:
    ScopedVariable(const char* name, const std::string& value)
        : m_name(name)
    {
        if (const char* old = std::getenv(name))
            m_old = old;
        ::setenv(name, value.c_str(), 1);
    }
    ~ScopedVariable()
    {
        if (m_old.empty())
            ::unsetenv(m_name);
        else
            ::setenv(m_name, m_old.c_str(), 1);
    }
private:
    const char* m_name;
    std::string m_old;
};

// A table of ints and short strings that grows, with values of growing width,
// and shrinks again, one commit each.
void grow_and_shrink(SharedGroup& sg)
{
    {
        Group& g = sg.begin_write();
        TableRef t = g.add_table("t");
        t->add_column(type_Int, "i");
        t->add_column(type_String, "s");
        sg.commit();
    }
    for (int round = 0; round < 3; ++round) {
        Group& g = sg.begin_write();
        TableRef t = g.get_table_by_name("t");
        const size_t first = t->size();
        t->insert_empty_row(first, 150);
        for (size_t row = first; row < t->size(); ++row) {
            t->set_int(0, row, int64_t(row) << (round * 12));
            t->set_string(1, row, std::string(1 + row % (5 + round * 4), char('a' + row % 26)));
        }
        sg.commit();
    }
    {
        Group& g = sg.begin_write();
        TableRef t = g.get_table_by_name("t");
        for (size_t row = t->size(); row-- > 0;) {
            if (row % 3 != 0)
                t->remove(row);
        }
        for (size_t row = 0; row < t->size(); ++row) {
            t->set_int(0, row, int64_t(row % 3));
            t->set_string(1, row, row % 2 ? "x" : "");
        }
        sg.commit();
    }
}

// Strings and blobs whose leaves are tens of kilobytes, of lengths that end
// anywhere within a node's last word, set and then shortened, one commit each.
void write_large_values(SharedGroup& sg)
{
    {
        Group& g = sg.begin_write();
        TableRef t = g.add_table("large");
        t->add_column(type_String, "s");
        t->add_column(type_Binary, "b");
        t->insert_empty_row(0, 12);
        sg.commit();
    }
    for (size_t round = 0; round < 3; ++round) {
        Group& g = sg.begin_write();
        TableRef t = g.get_table_by_name("large");
        for (size_t row = 0; row < t->size(); ++row) {
            const size_t length = 9000 + row * 1237 + round * 5 - (round == 2 ? 6000 : 0);
            const std::string value(length, char('a' + (row + round) % 26));
            t->set_string(0, row, value);
            t->set_binary(1, row, BinaryData(value.data(), length - row % 7));
        }
        sg.commit();
    }
}

// One way a file is made at `path`.
struct Writer {
    const char* name;
    std::function<void(const std::string& path)> write;
};

const Writer writers[] = {
    {"commits", [](const std::string& path) {
         SharedGroup sg(path);
         grow_and_shrink(sg);
     }},
    {"written out", [](const std::string& path) {
         const std::string source = path + ".source";
         {
             SharedGroup sg(source);
             grow_and_shrink(sg);
         }
         Group(source).write_to_file(path);
     }},
    {"large values", [](const std::string& path) {
         SharedGroup sg(path);
         write_large_values(sg);
     }},
};

std::string path_of(const std::string& dir, const Writer& writer)
{
    return dir + "/" + writer.name + ".ombix";
}

// Makes every writer's file in `dir`, in this program started again with
// every new block of its heap filled with `fill`.
void write_in_new_program(const std::string& dir, unsigned char fill)
{
    const std::string byte = std::to_string(fill);
    ScopedVariable target(writer_variable, dir);
    ScopedVariable glibc("GLIBC_TUNABLES", "glibc.malloc.tcache_count=0:glibc.malloc.perturb=" + byte);
    const char* asan_options = std::getenv("ASAN_OPTIONS");
    ScopedVariable asan("ASAN_OPTIONS", std::string(asan_options ? asan_options : "") + ":malloc_fill_byte=" + byte);
    test::ChildProcess child({"/proc/self/exe", "--gtest_filter=WrittenBytesWriter.*"});
    const std::string passed = "[  PASSED  ] 1 test.";
    const std::string output = child.read_until(passed, 60000);
    ASSERT_NE(output.find(passed), std::string::npos) << output;
}

std::string read_file(const std::string& path)
{
    util::File f(path);
    std::string out(size_t(f.get_size()), '\0');
    f.read(&out[0], out.size());
    return out;
}

// Every node reachable from the top of `path` has only zero bits past its
// elements; answers the nodes seen.
size_t expect_zero_past_elements(const std::string& path)
{
    Group g(path);
    const Allocator& alloc = _impl::GroupFriend::get_alloc(g);
    std::set<NodeRef> seen;
    std::vector<NodeRef> pending = {_impl::GroupFriend::get_top_ref(g)};
    while (!pending.empty()) {
        const NodeRef ref = pending.back();
        pending.pop_back();
        if (ref == 0 || !seen.insert(ref).second)
            continue;
        const char* header = alloc.translate(ref);
        const size_t size = NodeHeader::get_size(header);
        const size_t width = NodeHeader::get_width(header);
        const NodeHeader::WidthType type = NodeHeader::get_width_type(header);
        const size_t used_bits = type == NodeHeader::WidthType::bit_count
                                     ? size * width
                                     : NodeHeader::payload_size(type, size, width) * 8;
        const size_t end = NodeHeader::get_byte_size(header) - NodeHeader::header_size;
        const unsigned char* payload = reinterpret_cast<const unsigned char*>(header + NodeHeader::header_size);
        for (size_t byte = used_bits / 8; byte < end; ++byte) {
            const unsigned keep = byte == used_bits / 8 ? (1u << (used_bits % 8)) - 1 : 0;
            EXPECT_EQ(payload[byte] & ~keep, 0u)
                << "node at " << ref << " of " << size << " elements of width " << width << ", byte " << byte;
        }
        if (NodeHeader::get_has_refs(header)) {
            for (size_t i = 0; i < size; ++i) {
                const int64_t v = Array::get_from_header(header, i);
                if (v != 0 && (v & 1) == 0)
                    pending.push_back(NodeRef(v));
            }
        }
    }
    return seen.size();
}

} // namespace

TEST(WrittenBytes, NothingPastANodesElementsButZeros)
{
    const std::string dir = make_dir();
    write_in_new_program(dir, 0x5a);
    for (const Writer& w : writers) {
        SCOPED_TRACE(w.name);
        EXPECT_GT(expect_zero_past_elements(path_of(dir, w)), 10u);
    }
    util::remove_dir_recursive(dir);
}

TEST(WrittenBytes, SameWritesMakeTheSameFile)
{
    const std::string first = make_dir();
    const std::string second = make_dir();
    write_in_new_program(first, 0x5a);
    write_in_new_program(second, 0xa5);
    for (const Writer& w : writers) {
        SCOPED_TRACE(w.name);
        const std::string a = read_file(path_of(first, w));
        const std::string b = read_file(path_of(second, w));
        ASSERT_EQ(a.size(), b.size());
        size_t differing = 0;
        for (size_t i = 0; i < a.size(); ++i)
            differing += a[i] != b[i];
        EXPECT_EQ(differing, 0u);
    }
    util::remove_dir_recursive(first);
    util::remove_dir_recursive(second);
}

TEST(WrittenBytesWriter, WritesWhenStartedByAnotherTest)
{
    const char* dir = std::getenv(writer_variable);
    if (!dir)
        GTEST_SKIP() << "started only by the WrittenBytes tests";
    for (const Writer& w : writers)
        w.write(path_of(dir, w));
}

} // namespace test_written_bytes
