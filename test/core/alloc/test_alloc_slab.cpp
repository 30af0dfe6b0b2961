#include "core/alloc/alloc_slab.hpp"
#include "core/alloc/node_header.hpp"
#include "test/support/test_seed.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <sys/mman.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace ombix;
using util::File;

namespace {

using Options = SlabAlloc::AttachOptions;


class SlabAllocTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/ombix_slab_XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        m_dir = tmpl;
        if (util::page_size() != 4096)
            GTEST_SKIP() << "the section tables below assume 4096-byte pages";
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
    static void write_file(const std::string& p, const std::vector<char>& bytes)
    {
        File f(p, File::access_ReadWrite, File::create_Auto, File::flag_Trunc);
        f.write(bytes.data(), bytes.size());
    }
    static std::vector<char> read_file(const std::string& p)
    {
        File f(p);
        std::vector<char> bytes(f.get_size());
        f.read(bytes.data(), bytes.size());
        return bytes;
    }
    std::string m_dir;
};

// An image: header selecting slot 0 with `top_ref` and `format`, then one
// integer node of three 8-bit elements at 24, padded to `size`.
std::vector<char> make_image(uint64_t top_ref, uint8_t format, size_t size)
{
    std::vector<char> bytes(size, 0);
    SlabAlloc::Header h{};
    h.m_top_ref[0] = top_ref;
    std::memcpy(h.m_mnemonic, "Q-NX", 4);
    h.m_file_format[0] = format;
    std::memcpy(bytes.data(), &h, sizeof h);
    if (size >= 40) {
        char* node = bytes.data() + 24;
        std::memcpy(node, "AAAA", 4);
        NodeHeader::set_width(node, 8);
        NodeHeader::set_size(node, 3);
        node[8] = 7, node[9] = 8, node[10] = 9;
    }
    return bytes;
}

// The same node in streaming form: streaming header, node, footer.
std::vector<char> make_streaming_image(uint8_t format)
{
    std::vector<char> bytes = make_image(0, 0, 40);
    SlabAlloc::fill_streaming_header(bytes.data(), format);
    SlabAlloc::StreamingFooter footer{24, SlabAlloc::footer_magic_cookie};
    bytes.resize(56);
    std::memcpy(bytes.data() + 40, &footer, sizeof footer);
    return bytes;
}

TEST_F(SlabAllocTest, SectionLayout)
{
    SlabAlloc a;
    EXPECT_EQ(a.get_baseline(), 0u);
    EXPECT_EQ(a.get_num_slabs(), 0u);
    EXPECT_EQ(a.get_cache_version(), 1u);
    ASSERT_EQ(a.get_num_sections(), 400u);
    EXPECT_EQ(a.get_section_base(400), ~uint64_t(0));
    EXPECT_EQ(a.get_section_base(399), uint64_t(15) << 60);
    struct {
        uint64_t pos, section;
    } cases[] = {{0, 0}, {4096, 1}, {65535, 15}, {65536, 16}, {73727, 16}, {73728, 17}, {131072, 24},
                 {~uint64_t(0), 399}};
    for (auto c : cases)
        EXPECT_EQ(a.section_index_of(c.pos), c.section) << c.pos;
    for (uint64_t i = 0; i < 400; ++i) {
        EXPECT_EQ(a.section_index_of(a.get_section_base(i)), i);
        EXPECT_LT(a.get_section_base(i), a.get_section_base(i + 1));
        EXPECT_EQ(a.section_index_of(a.get_section_base(i + 1) - 1), i);
    }
}

TEST_F(SlabAllocTest, FitWithinSection)
{
    SlabAlloc a;
    struct {
        uint64_t start, size, request, result;
    } cases[] = {{4000, 1000, 200, 4096}, {4000, 150, 200, 0}, {8200, 100, 64, 8200},
                 {65000, 20000, 8192, 65536}, {0, 4096, 4096, 0 /* p = 0 fits: returned as 0 */}};
    for (auto c : cases)
        EXPECT_EQ(a.fit_within_section(c.start, c.size, c.request), c.result) << c.start << " " << c.request;
}

// Random allocations, reallocations and releases against a model of live
// blocks: blocks never overlap, keep their bytes, and once everything is freed
// each slab is one free chunk again.
TEST_F(SlabAllocTest, RandomAllocateFreeAgainstModel)
{
    const unsigned seed = ombix::test::test_seed();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    SlabAlloc a;
    a.attach_empty();
    struct Block {
        size_t size;
        uint8_t fill;
    };
    std::map<NodeRef, Block> live;
    auto stamp = [&](NodeHandle h, size_t size, uint8_t fill) {
        std::memset(h.m_addr + 8, fill, size - 8);
        NodeHeader::set_capacity(h.m_addr, size);
        live[h.m_ref] = {size, fill};
    };
    auto check = [&](NodeRef ref, const Block& b) {
        const char* p = a.translate(ref);
        ASSERT_EQ(NodeHeader::get_capacity(p), b.size);
        for (size_t i = 8; i < b.size; ++i)
            ASSERT_EQ(uint8_t(p[i]), b.fill) << ref << "+" << i;
    };
    NodeHandle first = a.allocate(64);
    EXPECT_EQ(first.m_ref, 24u);
    stamp(first, 64, 1);
    for (int step = 0; step < 4000; ++step) {
        const int op = int(rng() % 10);
        if (op < 5 || live.empty()) {
            size_t size = 8 * (2 + rng() % (rng() % 8 == 0 ? 2000 : 40));
            NodeHandle h = a.allocate(size);
            ASSERT_EQ(h.m_ref % 8, 0u);
            ASSERT_EQ(a.translate(h.m_ref), h.m_addr);
            auto next = live.lower_bound(h.m_ref);
            if (next != live.end()) {
                ASSERT_LE(h.m_ref + size, next->first);
            }
            if (next != live.begin()) {
                ASSERT_LE(std::prev(next)->first + std::prev(next)->second.size, h.m_ref);
            }
            stamp(h, size, uint8_t(rng()));
        }
        else {
            auto it = std::next(live.begin(), long(rng() % live.size()));
            NodeRef ref = it->first;
            Block b = it->second;
            check(ref, b);
            live.erase(it);
            if (op < 7) {
                size_t new_size = 8 * (2 + rng() % 80);
                NodeHandle h = a.reallocate(ref, a.translate(ref), b.size, new_size);
                const char* p = h.m_addr;
                for (size_t i = 8; i < std::min(b.size, new_size); ++i)
                    ASSERT_EQ(uint8_t(p[i]), b.fill);
                stamp(h, new_size, b.fill);
            }
            else {
                a.free(ref, a.translate(ref));
            }
        }
    }
    for (auto& [ref, b] : live)
        check(ref, b);
    for (auto& [ref, b] : live)
        a.free(ref, a.translate(ref));
    EXPECT_EQ(a.free_space_list().size(), a.get_num_slabs());
    size_t total = 0;
    for (auto& c : a.free_space_list())
        total += c.size;
    auto copy = a.free_space_list();
    a.rebuild_free_lists();
    EXPECT_EQ(a.get_free_space_state(), SlabAlloc::FreeSpaceState::clean);
    size_t rebuilt = 0;
    for (auto& c : a.free_space_list())
        rebuilt += c.size;
    EXPECT_EQ(total, rebuilt);
    std::sort(copy.begin(), copy.end(), [](auto& x, auto& y) { return x.ref < y.ref; });
    EXPECT_EQ(copy, a.free_space_list());
}

TEST_F(SlabAllocTest, SlabSizingAndExactChunks)
{
    SlabAlloc a;
    a.attach_empty();
    const size_t big = 10 * 1024 * 1024;
    NodeHandle h1 = a.allocate(big); // exactly whole pages: no remainder chunk
    EXPECT_EQ(h1.m_ref, 24u);
    EXPECT_TRUE(a.free_space_list().empty());
    NodeHandle h2 = a.allocate(8); // a fifth of the slab area
    EXPECT_EQ(a.get_num_slabs(), 2u);
    EXPECT_EQ(h2.m_ref, 24 + big);
    ASSERT_EQ(a.free_space_list().size(), 1u);
    EXPECT_EQ(a.free_space_list()[0].size, 2 * 1024 * 1024 - 8);
    // A chunk of exactly the request disappears, the last chunk takes its place.
    a.allocate(2 * 1024 * 1024 - 8);
    EXPECT_TRUE(a.free_space_list().empty());
    EXPECT_EQ(a.get_num_slabs(), 2u);
    // Blocks at the slab boundary never merge across it.
    NodeHeader::set_capacity(h2.m_addr, 8);
    char* last_of_first = a.translate(24 + big - 16);
    NodeHeader::set_capacity(last_of_first, 16);
    a.free(24 + big - 16, last_of_first);
    a.free(h2.m_ref, h2.m_addr);
    EXPECT_EQ(a.free_space_list().size(), 2u);
}

// A slab grown to a fifth of a large area holds in memory only the pages its
// blocks have reached, and a step beyond: a transaction that ends early in it
// leaves the rest untouched. What is cut from it reads as zeros and keeps what
// is written.
TEST_F(SlabAllocTest, LargeSlabHoldsOnlyThePagesItsBlocksReach)
{
    const size_t page = util::page_size();
    // Of the pages from `begin` (a slab's start) that hold any of `size` bytes.
    auto resident_pages = [&](const char* begin, size_t size) {
        std::vector<unsigned char> flags((size + page - 1) / page);
        EXPECT_EQ(::mincore(const_cast<char*>(begin), size, flags.data()), 0);
        return size_t(std::count_if(flags.begin(), flags.end(), [](unsigned char f) { return (f & 1) != 0; }));
    };
    SlabAlloc a;
    a.attach_empty();
    const size_t big = 4 * 1024 * 1024 - 24;
    a.allocate(big);
    // The next slab is a fifth of the area: 0.8 MiB, below the huge-page size.
    NodeHandle first = a.allocate(64);
    ASSERT_EQ(a.get_num_slabs(), 2u);
    const size_t slab = a.free_space_list().back().size + 64;
    ASSERT_EQ(slab, size_t(4 * 1024 * 1024 / 5 + page - 1) / page * page);
    const size_t held = resident_pages(first.m_addr, slab);
    EXPECT_GE(held, 1u);
    EXPECT_LE(held, (256 * 1024) / page);

    // Blocks cut across the step make their pages present, zeroed.
    const size_t more = 600 * 1024;
    NodeHandle next = a.allocate(more);
    ASSERT_EQ(next.m_ref, first.m_ref + 64);
    EXPECT_EQ(next.m_addr, first.m_addr + 64);
    EXPECT_EQ(resident_pages(first.m_addr, 64 + more), (64 + more + page - 1) / page);
    EXPECT_LE(resident_pages(first.m_addr, slab), (64 + more + 256 * 1024) / page + 1);
    EXPECT_TRUE(std::all_of(next.m_addr, next.m_addr + more, [](char c) { return c == 0; }));
    std::memset(next.m_addr, 0x5A, more);

    // The rest of the slab is cut whole, and a new slab follows it.
    const size_t rest = a.free_space_list().back().size;
    NodeHandle tail = a.allocate(rest);
    EXPECT_EQ(tail.m_ref, next.m_ref + more);
    EXPECT_EQ(resident_pages(first.m_addr, slab), slab / page);
    EXPECT_TRUE(std::all_of(tail.m_addr, tail.m_addr + rest, [](char c) { return c == 0; }));
    EXPECT_EQ(a.translate(next.m_ref)[more - 1], 0x5A);
    a.allocate(64);
    EXPECT_EQ(a.get_num_slabs(), 3u);
}

// After a large transaction the slabs beyond the reserve go back; the kept
// ones are one free chunk each, and allocation goes on from their end.
TEST_F(SlabAllocTest, SlabsBeyondTheReserveAreReturned)
{
    SlabAlloc a;
    a.attach_empty();
    for (int i = 0; i < 300; ++i)
        a.allocate(16 * 1024);
    const size_t slabs = a.get_num_slabs();
    ASSERT_GT(slabs, 3u);
    a.return_slabs(0); // lists not clean: nothing happens
    EXPECT_EQ(a.get_num_slabs(), slabs);

    a.rebuild_free_lists();
    a.return_slabs(64 * 1024);
    const size_t kept = a.get_num_slabs();
    EXPECT_LT(kept, slabs);
    uint64_t end = a.get_baseline();
    ASSERT_EQ(a.free_space_list().size(), kept);
    // The kept slabs hold no pages until a transaction reaches them again.
    const size_t page = util::page_size();
    for (const SlabAlloc::Chunk& c : a.free_space_list()) {
        EXPECT_EQ(c.ref, end);
        end += c.size;
        std::vector<unsigned char> flags(c.size / page);
        ASSERT_EQ(::mincore(a.translate(c.ref), c.size, flags.data()), 0);
        EXPECT_EQ(std::count(flags.begin(), flags.end(), 1), 0) << "slab at " << c.ref;
    }
    EXPECT_LE(end - a.get_baseline(), 64 * 1024u);
    NodeHandle again = a.allocate(8 * 1024);
    EXPECT_TRUE(std::all_of(again.m_addr, again.m_addr + 8 * 1024, [](char c) { return c == 0; }));
    std::memset(again.m_addr, 0x33, 8 * 1024);
    a.rebuild_free_lists();
    a.return_slabs(64 * 1024); // nothing beyond the reserve: the pages stay
    EXPECT_EQ(a.translate(again.m_ref)[0], 0x33);

    // Memory of the kept slabs stays usable; new slabs start where they end.
    NodeHandle h = a.allocate(1024 * 1024);
    EXPECT_EQ(h.m_ref, end);
    std::memset(h.m_addr, 0x5A, 1024 * 1024);
    EXPECT_EQ(a.translate(h.m_ref), h.m_addr);
    a.rebuild_free_lists();
    a.return_slabs(0);
    EXPECT_EQ(a.get_num_slabs(), 0u);
    EXPECT_TRUE(a.free_space_list().empty());
}

TEST_F(SlabAllocTest, ReadOnlyBlocksAndInvalidTracking)
{
    std::vector<char> image = make_image(24, 9, 48);
    SlabAlloc a;
    EXPECT_EQ(a.attach_buffer(image.data(), image.size()), 24u);
    EXPECT_EQ(a.get_baseline(), 48u);
    a.free(24, a.translate(24));
    ASSERT_EQ(a.free_read_only_list().size(), 1u);
    EXPECT_EQ(a.free_read_only_list()[0], (SlabAlloc::Chunk{24, 16}));

    a.free_read_only_list() = {{48, 16}, {16, 32}, {100, 8}};
    a.merge_free_read_only();
    EXPECT_EQ(a.free_read_only_list(), (SlabAlloc::ChunkList{{16, 48}, {100, 8}}));
    a.detach();
    EXPECT_EQ(image[24], 'A'); // a caller's buffer is left alone
}

TEST_F(SlabAllocTest, TranslationCache)
{
    SlabAlloc a;
    a.attach_empty();
    NodeHandle h = a.allocate(64);
    EXPECT_EQ(a.translate(h.m_ref), h.m_addr);
    EXPECT_EQ(a.translate(h.m_ref), h.m_addr);
    const uint64_t v = a.get_cache_version();
    a.rebuild_free_lists();
    EXPECT_EQ(a.get_cache_version(), v + 1);
    EXPECT_EQ(a.translate(h.m_ref), h.m_addr);
}

// A translation made under one version serves the next only where it still
// holds: a node of the file whose space another version reused is checked
// again unless its header reads as before, and a ref that the growth of the
// file moved from the slabs into the file translates into the file.
TEST_F(SlabAllocTest, TranslationsAcrossVersions)
{
    const std::string p = path("versions.ombix");
    write_file(p, make_image(24, 9, 4096));
    SlabAlloc a;
    ASSERT_EQ(a.attach_file(p, Options{}), 24u);
    a.rebuild_free_lists();
    const char* node = a.translate(24);
    ASSERT_EQ(node[9], 8);
    NodeHandle slab_block = a.allocate(64);
    ASSERT_EQ(slab_block.m_ref, 4096u);
    File& f = a.get_file();

    // Another version writes a node of the same shape there: it is read as it
    // now stands.
    f.seek(24 + 8);
    f.write("\x01\x02\x03", 3);
    a.remap(4096);
    ASSERT_EQ(a.translate(24), node);
    EXPECT_EQ(node[9], 2);

    // A node there whose header fails the checks is met as damage, whether
    // the header is illegal or the node would pass the end of the file.
    struct Case {
        const char* name;
        uint8_t width;
        size_t size;
        uint8_t flags;
    };
    const Case cases[] = {
        {"width type 3", 8, 3, 3 << 3},
        {"refs counted in bytes", 8, 3, NodeHeader::flag_has_refs | (1 << 3)},
        {"past the end of the file", 64, 600, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<char> image = make_image(24, 9, 40);
        char* header = image.data() + 24;
        NodeHeader::set_width(header, c.width);
        NodeHeader::set_size(header, c.size);
        header[4] = char((uint8_t(header[4]) & ~uint8_t((3 << 3) | NodeHeader::flag_has_refs)) | c.flags);
        f.seek(24);
        f.write(header, 8);
        a.remap(4096);
        EXPECT_THROW(a.translate(24), InvalidDatabase);
        // The same node met again is refused again.
        EXPECT_THROW(a.translate(24), InvalidDatabase);
    }
    std::vector<char> image = make_image(24, 9, 40);
    f.seek(24);
    f.write(image.data() + 24, 16);
    a.remap(4096);
    EXPECT_EQ(a.translate(24)[9], 8);

    // The file grows over the slabs: the ref of the writable block now names
    // the file's bytes, and the block moved up.
    std::memset(slab_block.m_addr, 0x5a, 64);
    a.resize_file(65536 + 8192);
    f.seek(4096);
    f.write("AAAA\x00\x00\x00\x00", 8);
    a.remap(65536 + 8192);
    EXPECT_NE(a.translate(4096), slab_block.m_addr);
    EXPECT_EQ(std::memcmp(a.translate(4096), "AAAA", 4), 0);
    EXPECT_EQ(a.translate(65536 + 8192), slab_block.m_addr);
}

TEST_F(SlabAllocTest, NewFile)
{
    SlabAlloc a;
    EXPECT_EQ(a.attach_file(path("new.ombix"), Options{}), 0u);
    EXPECT_EQ(a.get_baseline(), 4096u);
    EXPECT_EQ(a.committed_format_version(), 0);
    std::vector<char> bytes = read_file(path("new.ombix"));
    ASSERT_EQ(bytes.size(), 4096u);
    std::vector<char> expected = make_image(0, 0, 24);
    EXPECT_EQ(std::vector<char>(bytes.begin(), bytes.begin() + 24), expected);

    // Freshly attached, tracking is invalid until the lists are rebuilt.
    EXPECT_THROW(a.allocate(8), InvalidFreeSpace);
    EXPECT_THROW(a.free_read_only_list(), InvalidFreeSpace);
    a.rebuild_free_lists();
    NodeHandle h = a.allocate(64);
    EXPECT_EQ(h.m_ref, 4096u);
}

TEST_F(SlabAllocTest, ExistingFileAndRemap)
{
    const std::string p = path("existing.ombix");
    write_file(p, make_image(24, 9, 4096));
    SlabAlloc a;
    ASSERT_EQ(a.attach_file(p, Options{}), 24u);
    EXPECT_EQ(a.committed_format_version(), 9);
    const char* node = a.translate(24);
    EXPECT_EQ(NodeHeader::get_size(node), 3u);
    EXPECT_EQ(node[9], 8);

    a.rebuild_free_lists();
    NodeHandle h = a.allocate(64);
    std::memset(h.m_addr, 0x5a, 64);
    // The commit writer grows the file to a section boundary and writes nodes.
    a.resize_file(65536 + 8192);
    File& f = a.get_file();
    // Each a legal node header: the fifth byte is its flags.
    f.seek(40000);
    f.write("delta", 5);
    f.seek(70000);
    f.write("world", 5);
    const uint64_t v = a.get_cache_version();
    a.remap(4096); // not above the baseline: only the cache goes
    EXPECT_EQ(a.get_cache_version(), v + 1);
    a.rebuild_free_lists();
    a.remap(65536 + 8192);
    EXPECT_EQ(a.get_baseline(), 65536u + 8192);
    EXPECT_EQ(std::memcmp(a.translate(40000), "delta", 5), 0);
    EXPECT_EQ(std::memcmp(a.translate(70000), "world", 5), 0);
    // The writable area moved up with its contents.
    EXPECT_EQ(a.translate(65536 + 8192), h.m_addr);
    EXPECT_EQ(uint8_t(a.translate(65536 + 8192)[63]), 0x5a);

    // A second allocator joining the path sees the same sections.
    SlabAlloc b;
    EXPECT_EQ(b.attach_file(p, Options{}), 24u);
    EXPECT_EQ(b.get_mapped_file(), a.get_mapped_file());
    EXPECT_EQ(b.get_baseline(), 65536u + 8192);
    EXPECT_EQ(std::memcmp(b.translate(70000), "world", 5), 0);
}

TEST_F(SlabAllocTest, SmallEmptyFileGrowsOnlyWhenWritable)
{
    const std::string p = path("small.ombix");
    write_file(p, make_image(0, 0, 24));
    {
        SlabAlloc a;
        Options ro;
        ro.read_only = true;
        EXPECT_EQ(a.attach_file(p, ro), 0u);
        EXPECT_EQ(a.get_baseline(), 24u);
    }
    EXPECT_EQ(read_file(p).size(), 24u);
    SlabAlloc a;
    Options init;
    init.is_shared = init.session_initiator = true;
    EXPECT_EQ(a.attach_file(p, init), 0u);
    EXPECT_EQ(read_file(p).size(), 4096u);
    EXPECT_EQ(a.get_baseline(), 4096u);
}

TEST_F(SlabAllocTest, StreamingFormIsConvertedByTheInitiatorOnly)
{
    const std::string p = path("stream.ombix");
    const std::vector<char> image = make_streaming_image(9);
    write_file(p, image);
    {
        SlabAlloc a;
        Options ro;
        ro.read_only = true;
        EXPECT_EQ(a.attach_file(p, ro), 24u);
        EXPECT_EQ(a.committed_format_version(), 9);
    }
    EXPECT_EQ(read_file(p), image);

    SlabAlloc a;
    Options init;
    init.is_shared = init.session_initiator = true;
    EXPECT_EQ(a.attach_file(p, init), 24u);
    std::vector<char> bytes = read_file(p);
    SlabAlloc::Header h;
    std::memcpy(&h, bytes.data(), sizeof h);
    EXPECT_EQ(h.m_top_ref[1], 24u);
    EXPECT_EQ(h.m_file_format[1], 9);
    EXPECT_EQ(h.m_flags, 1);
    EXPECT_EQ(a.committed_format_version(), 9);
    EXPECT_EQ(a.translate(24)[10], 9);
    a.detach();
    SlabAlloc again;
    EXPECT_EQ(again.attach_file(p, Options{}), 24u);
}

// Growing a streaming file to a section boundary moves its footer away from
// the end; a plain read-write open therefore converts before it grows, or the
// file could never be opened again.
TEST_F(SlabAllocTest, StreamingFileGrownByAPlainOpenStaysReadable)
{
    const std::string p = path("stream2.ombix");
    write_file(p, make_streaming_image(9));
    {
        SlabAlloc a;
        EXPECT_EQ(a.attach_file(p, Options{}), 24u);
    }
    EXPECT_EQ(read_file(p).size(), 4096u);
    SlabAlloc b;
    EXPECT_EQ(b.attach_file(p, Options{}), 24u);
}

TEST_F(SlabAllocTest, CorruptHeadersAreRefused)
{
    auto with = [](std::vector<char> bytes, size_t offset, const void* data, size_t n) {
        std::memcpy(bytes.data() + offset, data, n);
        return bytes;
    };
    const uint64_t twelve = 12, size_ref = 56, far = 8192;
    std::vector<char> truncated = make_image(24, 9, 4096);
    truncated.resize(1001);
    std::vector<char> twenty = make_image(0, 0, 24);
    twenty.resize(20);
    std::vector<char> cut_before_top = make_image(4000, 9, 4096);
    cut_before_top.resize(2048);
    struct Case {
        const char* name;
        std::vector<char> bytes;
        const char* message;
    } cases[] = {
        {"20 bytes", twenty, "Not an Ombix file: it is 20 bytes long, shorter than a database's header"},
        {"truncated to 1001 bytes", truncated, "Ombix file has a bad size (1001 bytes): it may have been cut short"},
        {"bad mnemonic", with(make_image(24, 9, 4096), 16, "Q-NY", 4),
         "Not an Ombix file, or an encrypted one opened without its key"},
        {"streaming, 32 bytes", with(make_image(0, 0, 32), 0, "\xff\xff\xff\xff\xff\xff\xff\xff", 8),
         "Ombix file in streaming form has bad size"},
        {"streaming, bad cookie", with(make_streaming_image(9), 48, "12345678", 8), "Bad Ombix file header (#1)"},
        {"streaming, top ref 12", with(make_streaming_image(9), 40, &twelve, 8), "Bad Ombix file header (#2)"},
        {"streaming, top ref = size", with(make_streaming_image(9), 40, &size_ref, 8),
         "Bad Ombix file header (#3)"},
        {"top ref past the end", with(make_image(24, 9, 4096), 0, &far, 8), "Bad Ombix file header (#3)"},
        {"cut before the top ref", cut_before_top, "Bad Ombix file header (#3)"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string p = path("corrupt.ombix");
        for (bool read_only : {true, false}) {
            write_file(p, c.bytes);
            SlabAlloc a;
            Options o;
            o.read_only = read_only;
            try {
                a.attach_file(p, o);
                ADD_FAILURE() << "attached";
            }
            catch (const InvalidDatabase& e) {
                EXPECT_STREQ(e.what(), c.message);
                EXPECT_EQ(e.get_path(), p);
            }
            EXPECT_FALSE(a.is_attached());
            EXPECT_EQ(read_file(p), c.bytes); // never touched
        }
        try {
            SlabAlloc::validate_header(c.bytes.data(), c.bytes.size(), "");
            ADD_FAILURE() << "validated";
        }
        catch (const InvalidDatabase& e) {
            EXPECT_STREQ(e.what(), c.message);
        }
        // The same image through a buffer.
        SlabAlloc a;
        EXPECT_THROW(a.attach_buffer(c.bytes.data(), c.bytes.size()), InvalidDatabase);
    }

    // The format version is the tables layer's to judge: the allocator reports it.
    const std::string p = path("future.ombix");
    write_file(p, make_image(24, 200, 4096));
    SlabAlloc a;
    EXPECT_EQ(a.attach_file(p, Options{}), 24u);
    EXPECT_EQ(a.committed_format_version(), 200);

    // An empty file cannot be opened read-only.
    write_file(path("empty.ombix"), {});
    Options ro;
    ro.read_only = true;
    SlabAlloc b;
    EXPECT_THROW(b.attach_file(path("empty.ombix"), ro), InvalidDatabase);
    SlabAlloc c;
    EXPECT_THROW(c.attach_file(path("missing.ombix"), ro), File::NotFound);
}

TEST_F(SlabAllocTest, EncryptedFile)
{
    const std::string p = path("enc.ombix");
    char key[64], other[64];
    for (int i = 0; i < 64; ++i)
        key[i] = char(i), other[i] = char(i + 1);
    Options o;
    o.encryption_key = key;
    {
        SlabAlloc a;
        EXPECT_EQ(a.attach_file(p, o), 0u);
        EXPECT_EQ(a.committed_format_version(), 0);
        // Joining needs the same key.
        struct {
            const char* key;
            const char* message;
        } joins[] = {{nullptr, "Missing encryption key, but file already opened with encryption key"},
                     {other, "Encryption key mismatch"}};
        for (auto& j : joins) {
            SlabAlloc b;
            Options ob;
            ob.encryption_key = j.key;
            try {
                b.attach_file(p, ob);
                ADD_FAILURE() << "joined";
            }
            catch (const std::runtime_error& e) {
                EXPECT_STREQ(e.what(), j.message);
            }
        }
        SlabAlloc b;
        EXPECT_EQ(b.attach_file(p, o), 0u);
    }
    std::vector<char> disk = read_file(p);
    const std::string written = "Q-NX";
    EXPECT_EQ(std::search(disk.begin(), disk.end(), written.begin(), written.end()), disk.end()); // ciphertext only
    {
        SlabAlloc a;
        EXPECT_EQ(a.attach_file(p, o), 0u);
        EXPECT_EQ(a.get_baseline(), 4096u);
    }
    Options wrong;
    wrong.encryption_key = other;
    SlabAlloc a;
    try {
        a.attach_file(p, wrong);
        FAIL() << "attached with the wrong key";
    }
    catch (const InvalidDatabase& e) {
        // Not "Not an Ombix file": the file is one, the key is wrong.
        EXPECT_EQ(std::string(e.what()).rfind("Ombix file decryption failed", 0), 0u) << e.what();
    }
    Options plain;
    plain.read_only = true;
    SlabAlloc b;
    EXPECT_THROW(b.attach_file(p, plain), InvalidDatabase);

    // A plain file opened with a key.
    write_file(path("plain.ombix"), make_image(24, 9, 4096));
    SlabAlloc c;
    c.attach_file(path("plain.ombix"), Options{});
    SlabAlloc d;
    EXPECT_THROW(d.attach_file(path("plain.ombix"), o), std::runtime_error);
}

TEST_F(SlabAllocTest, ThreadsAttachingOnePathShareOneMappedFile)
{
    const std::string p = path("shared.ombix");
    write_file(p, make_image(24, 9, 4096));
    const int n = 4;
    std::vector<SlabAlloc> allocs(n);
    std::vector<NodeRef> tops(n);
    std::vector<std::thread> threads;
    for (int i = 0; i < n; ++i)
        threads.emplace_back([&, i] { tops[i] = allocs[i].attach_file(p, Options{}); });
    for (auto& t : threads)
        t.join();
    for (int i = 0; i < n; ++i) {
        EXPECT_EQ(allocs[i].get_mapped_file(), allocs[0].get_mapped_file());
        // Read-write joiners get the real top ref, not 0 (which reads as an empty file).
        EXPECT_EQ(tops[i], 24u);
        EXPECT_EQ(allocs[i].translate(24)[10], 9);
    }
    // A session initiator starts a fresh mapped file; earlier holders keep theirs.
    SlabAlloc init;
    Options o;
    o.is_shared = o.session_initiator = true;
    EXPECT_EQ(init.attach_file(p, o), 24u);
    EXPECT_NE(init.get_mapped_file(), allocs[0].get_mapped_file());
    EXPECT_EQ(allocs[0].translate(24)[9], 8);
    SlabAlloc later;
    later.attach_file(p, Options{});
    EXPECT_EQ(later.get_mapped_file(), init.get_mapped_file());
}

// The mapping kept for a path serves an opener only while the path still names
// the mapped file: one deleted and made anew, or replaced by a rename, while a
// holder keeps the earlier one, is read afresh; joiners of the new file then
// share its mapping again, and the holder keeps reading the earlier file.
TEST_F(SlabAllocTest, APathMadeAnewIsNotReadThroughTheMappingOfTheEarlierFile)
{
    for (const bool renamed_over : {false, true}) {
        SCOPED_TRACE(renamed_over ? "renamed over" : "deleted and made anew");
        const std::string p = path("made_anew.ombix");
        write_file(p, make_image(24, 9, 4096));
        SlabAlloc held;
        ASSERT_EQ(held.attach_file(p, Options{}), 24u);
        std::vector<char> other = make_image(24, 9, 4096);
        other[24 + 8] = 70; // the node's first element
        if (renamed_over) {
            write_file(p + ".next", other);
            ASSERT_EQ(::rename((p + ".next").c_str(), p.c_str()), 0);
        }
        else {
            File::remove(p);
            write_file(p, other);
        }
        SlabAlloc later;
        ASSERT_EQ(later.attach_file(p, Options{}), 24u);
        EXPECT_NE(later.get_mapped_file(), held.get_mapped_file());
        EXPECT_EQ(later.translate(24)[8], 70);
        EXPECT_EQ(held.translate(24)[8], 7);
        SlabAlloc joiner;
        joiner.attach_file(p, Options{});
        EXPECT_EQ(joiner.get_mapped_file(), later.get_mapped_file());
        File::remove(p);
    }
}

// What a path leaves in the process's registry of mappings goes once nothing
// maps it, however a user let go of it: a process that maps a file per job
// would otherwise keep something of every path it ever mapped. A mapping of
// an earlier file whose entry a later mapping of the path took over (the file
// was made anew) leaves that one's entry, which still serves its joiners.
TEST_F(SlabAllocTest, PathsNoLongerMappedLeaveABoundedNumberOfEntries)
{
    // A file per job: what each path leaves once unmapped is swept, however
    // many paths come and go; two users of one path share its mapping.
    for (int i = 0; i < 200; ++i) {
        const std::string p = path("fresh" + std::to_string(i) + ".ombix");
        write_file(p, make_image(24, 9, 4096));
        SlabAlloc first;
        auto second = std::make_unique<SlabAlloc>();
        first.attach_file(p, Options{});
        second->attach_file(p, Options{});
        EXPECT_EQ(first.get_mapped_file(), second->get_mapped_file());
        first.detach();
        second.reset();
        File::remove(p);
    }
    EXPECT_LE(SlabAlloc::count_mapping_entries(), 16u);

    // A path made anew while its earlier file is mapped is mapped afresh, and
    // the next joiner shares the new mapping, not the earlier one.
    const std::string p = path("made_anew.ombix");
    write_file(p, make_image(24, 9, 4096));
    SlabAlloc held;
    held.attach_file(p, Options{});
    File::remove(p);
    write_file(p, make_image(24, 9, 4096));
    SlabAlloc later;
    later.attach_file(p, Options{});
    EXPECT_NE(later.get_mapped_file(), held.get_mapped_file());
    held.detach();
    SlabAlloc joiner;
    joiner.attach_file(p, Options{});
    EXPECT_EQ(joiner.get_mapped_file(), later.get_mapped_file());
}

// A shared joiner never grows the file: one that finds it shorter than its
// first page (no initiator has grown it) is refused. Once the initiator has
// grown it, and a growth stopped part way has left the size past the
// boundary, the joiner maps it up to the boundary below.
TEST_F(SlabAllocTest, ForkedJoinerBeforeAndAfterTheInitiator)
{
    const std::string p = path("retry.ombix");
    write_file(p, make_image(0, 0, 24));
    int to_parent[2], to_child[2];
    ASSERT_EQ(::pipe(to_parent), 0);
    ASSERT_EQ(::pipe(to_child), 0);
    pid_t pid = ::fork();
    if (pid == 0) {
        ::alarm(20);
        int rc = 0;
        Options joiner;
        joiner.is_shared = true;
        joiner.no_create = joiner.skip_validate = true;
        {
            SlabAlloc a;
            try {
                a.attach_file(p, joiner);
                rc = 1;
            }
            catch (const InvalidDatabase&) {
                if (a.is_attached())
                    rc = 2;
            }
        }
        char c = 'r';
        (void)!::write(to_parent[1], &c, 1);
        (void)!::read(to_child[0], &c, 1);
        try {
            SlabAlloc a;
            if (rc == 0 && (a.attach_file(p, joiner) != 0 || a.get_baseline() != 4096))
                rc = 3;
        }
        catch (...) {
            rc = 4;
        }
        ::_exit(rc);
    }
    char c;
    ASSERT_EQ(::read(to_parent[0], &c, 1), 1);
    SlabAlloc init;
    Options o;
    o.is_shared = o.session_initiator = true;
    EXPECT_EQ(init.attach_file(p, o), 0u);
    {
        util::File f(p, util::File::access_ReadWrite);
        f.resize(4096 + 100);
    }
    ASSERT_EQ(::write(to_child[1], "g", 1), 1);
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    for (int fd : {to_parent[0], to_parent[1], to_child[0], to_child[1]})
        ::close(fd);
}

TEST_F(SlabAllocTest, BuffersAndDetach)
{
    SlabAlloc a;
    a.attach_empty();
    EXPECT_EQ(a.get_baseline(), 24u);
    a.detach();
    EXPECT_FALSE(a.is_attached());

    // An owned buffer is released by detach (the leak checker would say otherwise).
    std::vector<char> image = make_image(24, 9, 48);
    char* heap = static_cast<char*>(std::malloc(image.size()));
    std::memcpy(heap, image.data(), image.size());
    EXPECT_EQ(a.attach_buffer(heap, image.size()), 24u);
    a.own_buffer();
    EXPECT_EQ(a.get_attach_mode(), SlabAlloc::AttachMode::owned_buffer);
    a.detach();

    char header[24];
    SlabAlloc::fill_streaming_header(header, 9);
    const unsigned char expected[24] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0, 0, 0, 0, 0, 0, 0, 0,
                                        'Q',  '-',  'N',  'X',  9,    0,    0,    0};
    EXPECT_EQ(std::memcmp(header, expected, 24), 0);
}

} // namespace
