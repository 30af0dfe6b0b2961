#include "core/group/group.hpp"
#include "core/group/group_shared.hpp"
#include "core/group/group_writer.hpp"
#include "core/table/table.hpp"
#include "core/util/metrics.hpp"
#include "core/util/disable_sync_to_disk.hpp"
#include "test/support/test_seed.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <map>
#include <random>
#include <string>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

using namespace ombix;

namespace test_group_writer {
using util::File;
using _impl::GroupFriend;

namespace {

constexpr int64_t tagged(uint64_t v)
{
    return int64_t(v << 1 | 1);
}

// What the tests keep in a group: named "tables", each an integer node.
using Model = std::vector<std::pair<std::string, std::vector<int64_t>>>;

// One session on a shared file, committing the way the transaction manager does.
class Session {
public:
    Session(const std::string& path, bool initiator, const char* key = nullptr)
    {
        SlabAlloc::AttachOptions options;
        options.is_shared = true;
        options.session_initiator = initiator;
        options.encryption_key = key;
        m_top_ref = alloc().attach_file(path, options);
        m_file_size = alloc().get_baseline();
        m_group.set_file_format_version(9);
        if (m_top_ref != 0) {
            m_group.attach_shared(m_top_ref, m_file_size, false);
            m_version = Group::get_version_and_history_info(GroupFriend::get_top(m_group)).version;
            m_group.detach_table_accessors();
        }
    }

    SlabAlloc& alloc() { return GroupFriend::get_alloc(m_group); }
    Group& group() { return m_group; }
    NodeRef top_ref() const { return m_top_ref; }
    size_t file_size() const { return m_file_size; }
    uint64_t version() const { return m_version; }

    void begin_write() { m_group.attach_shared(m_top_ref, m_file_size, true); }
    void begin_read(NodeRef top_ref, size_t file_size) { m_group.attach_shared(top_ref, file_size, false); }

    // Writes the commit; the header is switched unless `crash` (the process
    // stops between writing the nodes and switching).
    void commit(uint64_t read_lock, bool crash = false, bool continue_as_read = false)
    {
        GroupWriter writer(m_group);
        writer.set_versions(m_version + 1, read_lock);
        const NodeRef top_ref = writer.write_commit_data();
        if (crash) {
            m_group.detach_table_accessors();
            return;
        }
        writer.switch_header(top_ref);
        m_top_ref = top_ref;
        m_file_size = size_t(writer.get_file_size());
        m_free_space = writer.get_free_space_size();
        ++m_version;
        if (continue_as_read) {
            alloc().rebuild_free_lists();
            m_group.update_refs_after_commit(m_top_ref, m_file_size);
            return;
        }
        m_group.detach_table_accessors();
    }
    uint64_t free_space() const { return m_free_space; }

    // Changes, inside a write transaction.
    void add(const std::string& name, const std::vector<int64_t>& values)
    {
        Array t(alloc());
        t.create();
        for (size_t i = 0; i < values.size(); ++i)
            t.insert(i, values[i]);
        GroupFriend::get_table_names(m_group).add(StringData(name));
        Array& tables = GroupFriend::get_tables(m_group);
        tables.insert(tables.size(), int64_t(t.get_ref()));
    }
    void set(size_t table, size_t ndx, int64_t value)
    {
        Array t(alloc());
        t.set_parent(&GroupFriend::get_tables(m_group), table);
        t.init_from_ref(NodeRef(GroupFriend::get_tables(m_group).get(table)));
        t.set(ndx, value);
    }
    void remove(size_t table)
    {
        Array& tables = GroupFriend::get_tables(m_group);
        Array t(alloc());
        t.init_from_ref(NodeRef(tables.get(table)));
        t.destroy_tree();
        GroupFriend::get_table_names(m_group).erase(table);
        tables.erase(table);
    }

private:
    Group m_group{Group::SharedTag()};
    NodeRef m_top_ref = 0;
    size_t m_file_size = 0;
    uint64_t m_version = 1;
    uint64_t m_free_space = 0;
};

void expect_model(Group& g, const Model& model)
{
    ASSERT_EQ(g.size(), model.size());
    Array& tables = GroupFriend::get_tables(g);
    for (size_t i = 0; i < model.size(); ++i) {
        const StringData name = g.get_table_name(i);
        ASSERT_EQ(std::string(name.data(), name.size()), model[i].first);
        Array t(tables.get_alloc());
        t.init_from_ref(NodeRef(tables.get(i)));
        ASSERT_EQ(t.size(), model[i].second.size()) << i;
        for (size_t j = 0; j < t.size(); ++j)
            ASSERT_EQ(t.get(j), model[i].second[j]) << i << " " << j;
    }
}

struct Range {
    uint64_t begin, end;
};

// Every node reachable from the group's top, checked to lie in one allocator
// section and in the logical file; the free chunks are checked against them.
std::vector<Range> check_layout(Group& g)
{
    SlabAlloc& alloc = GroupFriend::get_alloc(g);
    Array& top = GroupFriend::get_top(g);
    std::vector<Range> nodes;
    std::vector<NodeRef> stack = {top.get_ref()};
    for (size_t slot : {0, 1, 3, 4, 5})
        stack.push_back(NodeRef(top.get(slot)));
    const uint64_t logical = uint64_t(top.get(2)) >> 1;
    while (!stack.empty()) {
        const NodeRef ref = stack.back();
        stack.pop_back();
        const char* header = alloc.translate(ref);
        EXPECT_EQ(std::memcmp(header, "AAAA", 4), 0);
        const uint64_t size = NodeHeader::get_byte_size(header);
        EXPECT_EQ(alloc.section_index_of(ref), alloc.section_index_of(ref + size - 1)) << ref;
        EXPECT_LE(ref + size, logical);
        nodes.push_back({ref, ref + size});
        if (ref == top.get_ref() || !NodeHeader::get_has_refs(header))
            continue;
        for (size_t i = 0; i < NodeHeader::get_size(header); ++i) {
            const int64_t v = Array::get_from_header(header, i);
            if (v != 0 && v % 2 == 0)
                stack.push_back(NodeRef(v));
        }
    }
    Array positions(alloc), lengths(alloc), versions(alloc);
    positions.init_from_ref(NodeRef(top.get(3)));
    lengths.init_from_ref(NodeRef(top.get(4)));
    versions.init_from_ref(NodeRef(top.get(5)));
    EXPECT_EQ(positions.size(), lengths.size());
    EXPECT_EQ(positions.size(), versions.size());
    std::vector<Range> all = nodes;
    for (size_t i = 0; i < positions.size(); ++i) {
        EXPECT_GT(lengths.get(i), 0);
        all.push_back({uint64_t(positions.get(i)), uint64_t(positions.get(i) + lengths.get(i))});
        EXPECT_LE(all.back().end, logical);
        if (i > 0) {
            EXPECT_LT(positions.get(i - 1), positions.get(i));
        }
    }
    std::sort(all.begin(), all.end(), [](const Range& a, const Range& b) { return a.begin < b.begin; });
    for (size_t i = 1; i < all.size(); ++i)
        EXPECT_LE(all[i - 1].end, all[i].begin) << "overlap at " << all[i].begin;
    return nodes;
}

// The sum of the free chunks' lengths the group's top lists.
uint64_t listed_free_space(Group& g)
{
    Array lengths(GroupFriend::get_alloc(g));
    lengths.init_from_ref(NodeRef(GroupFriend::get_top(g).get(4)));
    uint64_t total = 0;
    for (size_t i = 0; i < lengths.size(); ++i)
        total += uint64_t(lengths.get(i));
    return total;
}

bool overlaps(const std::vector<Range>& a, const std::vector<Range>& b)
{
    for (const Range& x : a) {
        for (const Range& y : b) {
            if (x.begin < y.end && y.begin < x.end)
                return true;
        }
    }
    return false;
}

// The nodes of `now` that the last commit wrote: those not in `before`.
std::vector<Range> written_since(const std::vector<Range>& now, const std::vector<Range>& before)
{
    std::vector<Range> written;
    for (const Range& x : now) {
        if (std::none_of(before.begin(), before.end(), [&](const Range& y) { return y.begin == x.begin; }))
            written.push_back(x);
    }
    return written;
}

class GroupWriterTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/ombix_gw_XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        m_dir = tmpl;
        m_path = m_dir + "/db.ombix";
        if (util::page_size() != 4096)
            GTEST_SKIP() << "section sizes below assume 4096-byte pages";
    }
    void TearDown() override
    {
        std::string cmd = "rm -rf " + m_dir;
        (void)std::system(cmd.c_str());
    }
    SlabAlloc::Header read_header()
    {
        File f(m_path);
        SlabAlloc::Header h;
        EXPECT_EQ(f.read(reinterpret_cast<char*>(&h), sizeof h), sizeof h);
        return h;
    }
    std::string m_dir;
    std::string m_path;
};

TEST_F(GroupWriterTest, FirstCommitGrowsToSectionAndSwitchesHeader)
{
    Session s(m_path, true);
    s.begin_write();
    s.add("a", {1, 2, 3});
    s.commit(1);
    EXPECT_EQ(s.version(), 2u);
    EXPECT_EQ(s.file_size(), 4096u);

    SlabAlloc::Header h = read_header();
    EXPECT_EQ(h.m_flags & 1, 1);
    EXPECT_EQ(h.m_top_ref[1], s.top_ref());
    EXPECT_EQ(h.m_file_format[1], 9);

    s.begin_read(s.top_ref(), s.file_size());
    Array& top = GroupFriend::get_top(s.group());
    ASSERT_EQ(top.size(), 7u);
    // The new chunk began at the old logical size (24, the header) and the file
    // now ends at the next section start.
    EXPECT_EQ(top.get(2), tagged(4096));
    EXPECT_EQ(top.get(6), tagged(2));
    Array positions(s.alloc());
    positions.init_from_ref(NodeRef(top.get(3)));
    ASSERT_GE(positions.size(), 1u);
    EXPECT_EQ(std::memcmp(s.alloc().translate(24), "AAAA", 4), 0);
    expect_model(s.group(), {{"a", {1, 2, 3}}});
    check_layout(s.group());
    s.group().detach_table_accessors();

    // The second commit writes the other slot and flips back.
    const NodeRef first_top = s.top_ref();
    s.begin_write();
    s.set(0, 1, 20);
    s.commit(2);
    h = read_header();
    EXPECT_EQ(h.m_flags & 1, 0);
    EXPECT_EQ(h.m_top_ref[0], s.top_ref());
    EXPECT_EQ(h.m_top_ref[1], first_top);
    EXPECT_EQ(h.m_file_format[0], 9);

    // A plain reopen sees the latest version.
    Group g(m_path, nullptr, Group::mode_ReadOnly);
    expect_model(g, {{"a", {1, 20, 3}}});
    EXPECT_EQ(Group::get_version_and_history_info(GroupFriend::get_top(g)).version, 3u);
}

TEST_F(GroupWriterTest, CrashBeforeHeaderSwitchLeavesOldVersionWhole)
{
    Model model;
    {
        Session s(m_path, true);
        s.begin_write();
        for (int i = 0; i < 5; ++i) {
            model.push_back({"t" + std::to_string(i), std::vector<int64_t>(300, i)});
            s.add(model.back().first, model.back().second);
        }
        s.commit(1);
        // More commits so that freed space exists and is reused by the crashing one.
        for (int round = 0; round < 4; ++round) {
            s.begin_write();
            for (size_t t = 0; t < model.size(); ++t) {
                s.set(t, size_t(round), 1000 + round);
                model[t].second[size_t(round)] = 1000 + round;
            }
            s.commit(s.version());
        }
        s.begin_write();
        for (size_t t = 0; t < model.size(); ++t)
            s.set(t, 7, -1);
        s.remove(2);
        s.add("new", std::vector<int64_t>(500, 9));
        s.commit(s.version(), true);
    }
    Group g(m_path, nullptr, Group::mode_ReadOnly);
    expect_model(g, model);
    EXPECT_EQ(Group::get_version_and_history_info(GroupFriend::get_top(g)).version, 6u);
}

// Commit and continue reading: the accessors follow the nodes that moved.
TEST_F(GroupWriterTest, AccessorsFollowTheirOwnCommit)
{
    Session s(m_path, true);
    Model model = {{"a", std::vector<int64_t>(100, 1)}, {"b", std::vector<int64_t>(100, 2)}};
    s.begin_write();
    for (const auto& t : model)
        s.add(t.first, t.second);
    s.commit(1, false, true);
    EXPECT_EQ(GroupFriend::get_top_ref(s.group()), s.top_ref());
    EXPECT_LT(GroupFriend::get_tables(s.group()).get_ref(), s.file_size());
    expect_model(s.group(), model);

    // An unchanged top stays; a changed one is re-read.
    const NodeRef top_ref = s.top_ref();
    s.group().update_refs_after_commit(top_ref, s.file_size());
    EXPECT_EQ(GroupFriend::get_top_ref(s.group()), top_ref);
    s.group().detach_table_accessors();
    s.begin_write();
    s.set(1, 3, 33);
    model[1].second[3] = 33;
    s.commit(s.version(), false, true);
    EXPECT_NE(s.top_ref(), top_ref);
    EXPECT_EQ(GroupFriend::get_top_ref(s.group()), s.top_ref());
    EXPECT_LT(GroupFriend::get_table_names(s.group()).get_ref(), s.file_size());
    expect_model(s.group(), model);
}

TEST_F(GroupWriterTest, EncryptedCommitsReopenWithTheKey)
{
    const char key[64] = {9, 8, 7, 6, 5, 4, 3, 2, 1};
    Model model;
    {
        Session s(m_path, true, key);
        for (int round = 0; round < 6; ++round) {
            s.begin_write();
            model.push_back({"t" + std::to_string(round), std::vector<int64_t>(700, round * 1000)});
            s.add(model.back().first, model.back().second);
            s.set(0, size_t(round), round);
            model[0].second[size_t(round)] = round;
            s.commit(s.version());
        }
        s.begin_write();
        s.set(1, 0, -5); // never switched in
        s.commit(s.version(), true);
    }
    Group g(m_path, key, Group::mode_ReadOnly);
    expect_model(g, model);
    EXPECT_EQ(Group::get_version_and_history_info(GroupFriend::get_top(g)).version, 7u);
}

// Random commits while readers hold random older versions: a held version stays
// readable and untouched, no node of a new version overlaps one a reader may
// still see, and the lists never overlap live nodes.
TEST_F(GroupWriterTest, HeldVersionsAreNeverOverwritten)
{
    const unsigned seed = ombix::test::test_seed();
    SCOPED_TRACE(seed);
    std::mt19937 rng(seed);

    Session writer(m_path, true);
    struct Held {
        uint64_t version;
        NodeRef top_ref;
        size_t file_size;
        Model model;
        std::vector<Range> nodes;
    };
    std::vector<Held> held;
    Model model;
    Session reader(m_path, false);
    std::vector<Range> prev_nodes;

    for (int round = 0; round < 60; ++round) {
        writer.begin_write();
        const int changes = 1 + int(rng() % 6);
        for (int c = 0; c < changes; ++c) {
            const unsigned op = rng() % 10;
            if (model.empty() || op < 2) {
                std::vector<int64_t> values(1 + rng() % 400);
                for (int64_t& v : values)
                    v = int64_t(rng() % 100000) - 50000;
                const std::string name = "t" + std::to_string(rng() % 1000);
                model.push_back({name, values});
                writer.add(name, values);
            }
            else if (op < 3 && model.size() > 1) {
                const size_t t = rng() % model.size();
                model.erase(model.begin() + long(t));
                writer.remove(t);
            }
            else {
                const size_t t = rng() % model.size();
                const size_t i = rng() % model[t].second.size();
                const int64_t v = int64_t(rng()) << (rng() % 32);
                model[t].second[i] = v;
                writer.set(t, i, v);
            }
        }
        // Readers come and go; the oldest one bounds what may be reused.
        if (!held.empty() && rng() % 3 == 0)
            held.erase(held.begin() + long(rng() % held.size()));
        uint64_t read_lock = writer.version();
        for (const Held& h : held)
            read_lock = std::min(read_lock, h.version);
        writer.commit(read_lock);

        writer.begin_read(writer.top_ref(), writer.file_size());
        std::vector<Range> nodes = check_layout(writer.group());
        expect_model(writer.group(), model);
        EXPECT_EQ(writer.free_space(), listed_free_space(writer.group()));
        writer.group().detach_table_accessors();
        const std::vector<Range> written = written_since(nodes, prev_nodes);
        prev_nodes = nodes;
        for (const Held& h : held) {
            ASSERT_FALSE(overlaps(written, h.nodes)) << "version " << h.version << " overwritten in round " << round;
            reader.begin_read(h.top_ref, h.file_size);
            expect_model(reader.group(), h.model);
            reader.group().detach_table_accessors();
        }
        if (rng() % 3 == 0)
            held.push_back({writer.version(), writer.top_ref(), writer.file_size(), model, nodes});
        if (HasFatalFailure())
            return;
    }
}

// Free lists of a file with thousands of small holes, where each node small
// enough takes the smallest hole that holds it: rewritten tables of a size
// that many holes have fill them whole, grown ones take the front of larger
// holes. After every commit the lists are sorted, their chunks not empty and
// apart from every node, the data whole, and versions a reader holds intact.
TEST_F(GroupWriterTest, FreeListsStayConsistentWhenSmallHolesAreFilled)
{
    const unsigned seed = ombix::test::test_seed();
    SCOPED_TRACE(seed);
    std::mt19937 rng(seed);

    Session s(m_path, true);
    Session reader(m_path, false);
    Model model;
    s.begin_write();
    for (size_t t = 0; t < 3000; ++t) {
        std::vector<int64_t> values(1 + t % 24, int64_t(t % 100));
        model.push_back({"t" + std::to_string(t), values});
        s.add(model.back().first, values);
    }
    s.commit(1);

    struct Held {
        uint64_t version;
        NodeRef top_ref;
        size_t file_size;
        Model model;
    };
    std::vector<Held> held;
    // Free chunks of the last version, by position: their lengths.
    std::map<uint64_t, uint64_t> chunks;
    size_t filled = 0, split = 0, rounds_with_many_holes = 0;
    for (int round = 0; round < 40; ++round) {
        s.begin_write();
        // Round 0 rewrites every other table, which leaves 1,500 holes.
        const size_t changes = round == 0 ? 1500 : 1 + rng() % 300;
        for (size_t c = 0; c < changes; ++c) {
            const size_t t = round == 0 ? 2 * c : rng() % model.size();
            const size_t i = rng() % model[t].second.size();
            // Mostly a value of the same width (the node keeps its size), at
            // times a wider one.
            const int64_t v = rng() % 8 == 0 ? int64_t(rng()) : int64_t(rng() % 100);
            model[t].second[i] = v;
            s.set(t, i, v);
        }
        if (!held.empty() && rng() % 3 == 0)
            held.erase(held.begin() + long(rng() % held.size()));
        uint64_t read_lock = s.version();
        for (const Held& h : held)
            read_lock = std::min(read_lock, h.version);
        s.commit(read_lock);

        s.begin_read(s.top_ref(), s.file_size());
        check_layout(s.group());
        expect_model(s.group(), model);
        EXPECT_EQ(s.free_space(), listed_free_space(s.group()));
        Array& top = GroupFriend::get_top(s.group());
        Array positions(s.alloc()), lengths(s.alloc());
        positions.init_from_ref(NodeRef(top.get(3)));
        lengths.init_from_ref(NodeRef(top.get(4)));
        std::map<uint64_t, uint64_t> now;
        size_t small = 0;
        for (size_t i = 0; i < positions.size(); ++i) {
            now[uint64_t(positions.get(i))] = uint64_t(lengths.get(i));
            small += lengths.get(i) < 4096;
        }
        rounds_with_many_holes += small >= 1024;
        for (const auto& [pos, len] : chunks) {
            if (len >= 4096 || now.count(pos))
                continue;
            auto after = now.upper_bound(pos);
            if (after != now.begin() && std::prev(after)->first + std::prev(after)->second > pos)
                continue; // merged into the chunk before
            if (after != now.end() && after->first < pos + len)
                ++split;
            else
                ++filled;
        }
        chunks = std::move(now);
        s.group().detach_table_accessors();
        for (const Held& h : held) {
            reader.begin_read(h.top_ref, h.file_size);
            expect_model(reader.group(), h.model);
            reader.group().detach_table_accessors();
        }
        if (rng() % 4 == 0)
            held.push_back({s.version(), s.top_ref(), s.file_size(), model});
        if (HasFatalFailure())
            return;
    }
    // The rounds ran with many holes, and filled holes whole and in part.
    EXPECT_GT(rounds_with_many_holes, 20u);
    EXPECT_GT(filled, 100u);
    EXPECT_GT(split, 10u);
}

// Free lists read from a damaged file refuse the commit rather than hand out
// space in use: each case damages the lists of a file with free chunks in the
// transaction's memory, as a damaged file would give them.
TEST_F(GroupWriterTest, DamagedFreeListsRefuseTheCommit)
{
    struct Lists {
        Array& positions;
        Array& lengths;
        Array& versions;
        uint64_t file_size;
    };
    const struct {
        const char* name;
        void (*damage)(Lists&);
    } cases[] = {
        {"out of order",
         [](Lists& l) {
             const int64_t pos = l.positions.get(0), len = l.lengths.get(0);
             l.positions.set(0, l.positions.get(1));
             l.lengths.set(0, l.lengths.get(1));
             l.positions.set(1, pos);
             l.lengths.set(1, len);
         }},
        {"overlapping", [](Lists& l) { l.lengths.set(0, l.positions.get(1) - l.positions.get(0) + 8); }},
        {"past the end of the file",
         [](Lists& l) {
             const size_t last = l.positions.size() - 1;
             l.lengths.set(last, int64_t(l.file_size - uint64_t(l.positions.get(last))) + 8);
         }},
        {"longer than the file", [](Lists& l) { l.lengths.set(0, int64_t(l.file_size) + 8); }},
        // The second of two neighbours that merge into one chunk.
        {"merged past the end of the file",
         [](Lists& l) {
             l.positions.set(1, l.positions.get(0) + l.lengths.get(0));
             l.lengths.set(1, int64_t(l.file_size));
             l.versions.set(0, 0);
             l.versions.set(1, 0);
         }},
        {"of different lengths", [](Lists& l) { l.versions.erase(0); }},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = m_path + std::to_string(n++);
        Session s(path, true);
        s.begin_write();
        for (int t = 0; t < 20; ++t)
            s.add("t" + std::to_string(t), std::vector<int64_t>(50, t));
        s.commit(1);
        // Every other table rewritten leaves free chunks between live nodes.
        s.begin_write();
        for (size_t t = 0; t < 20; t += 2)
            s.set(t, 0, 1000);
        s.commit(s.version());
        s.begin_write();
        Array& top = GroupFriend::get_top(s.group());
        Array positions(s.alloc()), lengths(s.alloc()), versions(s.alloc());
        size_t slot = 3;
        for (Array* a : {&positions, &lengths, &versions}) {
            a->set_parent(&top, slot);
            a->init_from_ref(NodeRef(top.get(slot++)));
        }
        ASSERT_GE(positions.size(), 3u);
        Lists lists{positions, lengths, versions, s.alloc().get_baseline()};
        c.damage(lists);
        EXPECT_THROW(s.commit(s.version() + 1), InvalidDatabase);
    }
}

// A small commit's nodes, free lists and top go side by side into one chunk
// that holds them all, rather than each node into the first hole it fits.
TEST_F(GroupWriterTest, SmallCommitIsWrittenInOneRun)
{
    Session s(m_path, true);
    s.begin_write();
    constexpr size_t tables = 96;
    for (size_t t = 0; t < tables; ++t)
        s.add("t" + std::to_string(t), std::vector<int64_t>(500, int64_t(t) * 100000));
    s.commit(1);
    // Rewriting single tables leaves holes of a table's size all over the
    // file; removing the last tables frees one long run (reusable from the
    // second commit after).
    for (size_t t = 0; t < tables; t += 4) {
        s.begin_write();
        s.set(t, 0, -1);
        s.commit(s.version());
    }
    s.begin_write();
    for (size_t t = tables; t-- > 64;)
        s.remove(t);
    s.commit(s.version());
    s.begin_write();
    s.set(0, 0, -3);
    s.commit(s.version());
    s.begin_read(s.top_ref(), s.file_size());
    const std::vector<Range> before = check_layout(s.group());
    s.group().detach_table_accessors();

    s.begin_write();
    for (size_t t : {1, 30, 61})
        s.set(t, 1, -2);
    s.commit(s.version());
    s.begin_read(s.top_ref(), s.file_size());
    std::vector<Range> written = written_since(check_layout(s.group()), before);
    s.group().detach_table_accessors();
    // Three tables, the table list, three free lists and the top.
    ASSERT_EQ(written.size(), 8u);
    std::sort(written.begin(), written.end(), [](const Range& a, const Range& b) { return a.begin < b.begin; });
    for (size_t i = 1; i < written.size(); ++i)
        EXPECT_EQ(written[i].begin, written[i - 1].end) << i;
}

// Runs in a child process with syncing disabled (the flag lasts for the
// process), which also covers commits that never sync.
TEST_F(GroupWriterTest, FileStopsGrowingUnderSteadyLoad)
{
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::close(fds[0]);
        disable_sync_to_disk();
        Session s(m_path, true);
        std::mt19937 rng(7);
        s.begin_write();
        for (int t = 0; t < 8; ++t)
            s.add("t" + std::to_string(t), std::vector<int64_t>(500, t));
        s.commit(1);
        uint64_t sizes[3] = {};
        for (int round = 0; round < 900; ++round) {
            s.begin_write();
            // Replace one table and touch others: a steady write/free load.
            s.remove(rng() % 8);
            s.add("r", std::vector<int64_t>(300 + rng() % 400, round));
            for (int c = 0; c < 3; ++c)
                s.set(rng() % 8, rng() % 300, int64_t(rng() % 30000));
            // Only the writer's own snapshot is held.
            s.commit(s.version());
            if (round == 0)
                sizes[0] = s.file_size();
            if (round == 600)
                sizes[1] = s.file_size();
        }
        sizes[2] = s.file_size();
        ssize_t n = ::write(fds[1], sizes, sizeof sizes);
        ::_exit(n == ssize_t(sizeof sizes) ? 0 : 1);
    }
    ::close(fds[1]);
    uint64_t sizes[3] = {};
    EXPECT_EQ(::read(fds[0], sizes, sizeof sizes), ssize_t(sizeof sizes));
    ::close(fds[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(sizes[2], sizes[1]);
    // Bounded by a few times the first commit's file, not by the data written.
    EXPECT_LE(sizes[2], 4 * sizes[0]);

    Group g(m_path, nullptr, Group::mode_ReadOnly);
    EXPECT_EQ(g.size(), 8u);
}

// Names of up to 100 letters, a few in a hundred longer than a leaf keeps
// inline, so that each name is a node of its own: commits that rename a few
// rows free small nodes all over the file. Were the next commits' nodes laid
// past those holes, the holes would add up, the lists that name each of them
// (written whole at every commit) would outgrow every chunk the file has, and
// the file would grow for them commit after commit. Runs in a child process
// with syncing disabled (the flag lasts for the process).
TEST_F(GroupWriterTest, SmallHolesAreFilledBySmallNodes)
{
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::close(fds[0]);
        disable_sync_to_disk();
        std::mt19937 rng(11);
        auto name = [&] {
            std::string n(rng() % 101, 'a');
            for (char& c : n)
                c = char('a' + rng() % 26);
            return n;
        };
        constexpr size_t rows = 20000;
        SharedGroup sg(m_path);
        {
            Group& g = sg.begin_write();
            TableRef t = g.add_table("t");
            t->add_column(type_String, "name");
            t->insert_empty_row(0, rows);
            for (size_t r = 0; r < rows; ++r)
                t->set_string(0, r, name());
            sg.commit();
        }
        uint64_t sizes[3] = {File(m_path).get_size(), 0, 0};
        for (int round = 0; round < 1500; ++round) {
            Group& g = sg.begin_write();
            TableRef t = g.get_table_by_name("t");
            // One commit in four renames a hundred rows, the others up to ten.
            const size_t n = round % 4 == 0 ? 100 : 1 + rng() % 10;
            for (size_t c = 0; c < n; ++c)
                t->set_string(0, rng() % rows, name());
            sg.commit();
            if (round == 749)
                sizes[1] = File(m_path).get_size();
        }
        sizes[2] = File(m_path).get_size();
        ssize_t written = ::write(fds[1], sizes, sizeof sizes);
        ::_exit(written == ssize_t(sizeof sizes) ? 0 : 1);
    }
    ::close(fds[1]);
    uint64_t sizes[3] = {};
    EXPECT_EQ(::read(fds[0], sizes, sizeof sizes), ssize_t(sizeof sizes));
    ::close(fds[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(sizes[2], sizes[1]);
    EXPECT_LE(sizes[2], 2 * sizes[0]);
}

// Bytes of the file that have blocks (written data or zeros).
uint64_t bytes_with_blocks(const std::string& path)
{
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0);
    return uint64_t(st.st_blocks) * 512;
}

// Whether the file system keeps a file grown by its size alone without blocks.
bool keeps_holes(const std::string& dir)
{
    const std::string probe = dir + "/probe";
    File f(probe, File::access_ReadWrite, File::create_Auto);
    f.resize(1 << 20);
    f.close();
    const bool holes = bytes_with_blocks(probe) < (1 << 20);
    File::remove(probe);
    return holes;
}

// A node of 3.2 MB fits only a section from 32 MB on: the file grows past it,
// and the commit writes its nodes and a little ahead of them, not the gap.
// The commits after it take up the gap from its front, each leaving written
// blocks (zeros) past its nodes, so that the next one lands in them.
TEST_F(GroupWriterTest, GrowthPastALargeNodeWritesNoGap)
{
    if (!keeps_holes(m_dir))
        GTEST_SKIP() << "the file system writes every block of a grown file";
    Model model{{"big", {}}};
    for (int64_t i = 0; i < 400000; ++i)
        model[0].second.push_back(i << 40 | i);
    Session s(m_path, true);
    s.begin_write();
    s.add(model[0].first, model[0].second);
    s.commit(1);
    ASSERT_GE(s.file_size(), uint64_t(32) << 20);
    const uint64_t big_node = 8 * 400000;
    EXPECT_LT(bytes_with_blocks(m_path), big_node + (uint64_t(3) << 20) / 2);

    s.begin_read(s.top_ref(), s.file_size());
    std::vector<Range> before = check_layout(s.group());
    const uint64_t big_begin = NodeRef(GroupFriend::get_tables(s.group()).get(0));
    s.group().detach_table_accessors();
    const int fd = ::open(m_path.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    for (int k = 0; k < 40; ++k) {
        s.begin_write();
        model.push_back({"t" + std::to_string(k), std::vector<int64_t>(3000, int64_t(k) << 40)});
        s.add(model.back().first, model.back().second);
        s.commit(s.version());
        s.begin_read(s.top_ref(), s.file_size());
        const std::vector<Range> now = check_layout(s.group());
        s.group().detach_table_accessors();
        uint64_t front = 0;
        for (const Range& r : written_since(now, before)) {
            if (r.end <= big_begin)
                front = std::max(front, r.end);
        }
        before = now;
        // The first page was the file before it grew: nothing to write ahead.
        if (front <= 4096)
            continue;
        const off_t hole = ::lseek(fd, off_t(front), SEEK_HOLE);
        EXPECT_GE(uint64_t(hole), std::min(front + (64 << 10), big_begin)) << k;
    }
    ::close(fd);
    EXPECT_LT(bytes_with_blocks(m_path), s.file_size() / 4);

    Group g(m_path, nullptr, Group::mode_ReadOnly);
    expect_model(g, model);
}

TEST_F(GroupWriterTest, FreedSpaceWaitsForTheOldestReader)
{
    Session s(m_path, true);
    s.begin_write();
    s.add("a", std::vector<int64_t>(200, 1));
    s.commit(1); // version 2
    s.begin_read(s.top_ref(), s.file_size());
    const std::vector<Range> v2 = check_layout(s.group());
    std::vector<Range> prev = v2;
    s.group().detach_table_accessors();

    // Version 2 is held for the next commits: nothing of it is reused.
    for (int i = 0; i < 5; ++i) {
        s.begin_write();
        s.set(0, size_t(i), 100 + i);
        s.commit(2);
        s.begin_read(s.top_ref(), s.file_size());
        const std::vector<Range> now = check_layout(s.group());
        EXPECT_FALSE(overlaps(written_since(now, prev), v2));
        prev = now;
        s.group().detach_table_accessors();
    }
    // Chunks freed by commit 3 carry version 3 and stay unused while the oldest
    // reader holds version 3.
    s.begin_read(s.top_ref(), s.file_size());
    Array& top = GroupFriend::get_top(s.group());
    Array positions(s.alloc()), lengths(s.alloc()), versions(s.alloc());
    positions.init_from_ref(NodeRef(top.get(3)));
    lengths.init_from_ref(NodeRef(top.get(4)));
    versions.init_from_ref(NodeRef(top.get(5)));
    std::vector<Range> freed_by_3;
    for (size_t i = 0; i < versions.size(); ++i) {
        if (versions.get(i) == 3)
            freed_by_3.push_back({uint64_t(positions.get(i)), uint64_t(positions.get(i) + lengths.get(i))});
    }
    ASSERT_FALSE(freed_by_3.empty());
    s.group().detach_table_accessors();
    for (int i = 0; i < 3; ++i) {
        s.begin_write();
        s.add("b", std::vector<int64_t>(300, i));
        s.commit(3);
        s.begin_read(s.top_ref(), s.file_size());
        const std::vector<Range> now = check_layout(s.group());
        EXPECT_FALSE(overlaps(written_since(now, prev), freed_by_3));
        prev = now;
        s.group().detach_table_accessors();
    }
}

// The write timer covers writing the commit's nodes, the fsync timer the
// flush and header switch, which a memory-only file never does.
TEST_F(GroupWriterTest, MetricsTimeWritingAndFlushingApart)
{
    for (Durability durability : {Durability::mem_only, Durability::full}) {
        SCOPED_TRACE(int(durability));
        SharedGroup::OpenOptions options(durability);
        options.enable_metrics = true;
        SharedGroup sg(m_path + (durability == Durability::mem_only ? ".mem" : ""), false, options);
        Group& g = sg.begin_write();
        TableRef t = g.add_table("t");
        t->add_column(type_String, "s");
        t->insert_empty_row(0, 2000);
        for (size_t row = 0; row < 2000; ++row)
            t->set_string(0, row, "a value long enough to be stored out of line");
        sg.commit();
        std::shared_ptr<metrics::Metrics> m = sg.begin_read().get_metrics();
        ASSERT_TRUE(m);
        const metrics::TransactionRecord* write = nullptr;
        for (const metrics::TransactionRecord& r : m->get_transaction_records()) {
            if (r.get_kind() == metrics::TransactionRecord::Kind::write)
                write = &r;
        }
        ASSERT_NE(write, nullptr);
        EXPECT_GT(write->get_write_time(), 0);
        if (durability == Durability::mem_only)
            EXPECT_EQ(write->get_fsync_time(), 0);
        else
            EXPECT_GT(write->get_fsync_time(), 0);
        sg.end_read();
    }
}

// Values whose nodes are large enough to reach the file from where they lie:
// blobs of exactly 16 KB and a few bytes either side, of lengths that end
// anywhere in a node's last word, of a megabyte and more (past the write
// buffer), and enough of them for the buffer to fill in the middle of a node;
// rewritten, shortened and removed over a few commits, in a plain and in an
// encrypted file. Each value reads back whole in the session and after reopening.
TEST_F(GroupWriterTest, LargeNodesOfEverySizeReadBack)
{
    const char key[64] = {3, 1, 4, 1, 5, 9, 2, 6};
    for (const char* k : {static_cast<const char*>(nullptr), key}) {
        SCOPED_TRACE(k ? "encrypted" : "plain");
        const std::string path = m_path + (k ? ".enc" : ".plain");
        std::mt19937_64 rng(7);
        const size_t edge = 16384 - 8; // a blob of this many bytes is a node of 16 KB
        std::vector<size_t> lengths{edge, edge - 1, edge + 1, edge + 8, edge - 8, edge + 3, 20001,
                                    (size_t(1) << 20) - 8, (size_t(1) << 20) + 5, (size_t(1) << 21) + 1};
        for (int i = 0; i < 90; ++i)
            lengths.push_back(15000 + size_t(rng() % 3000));
        std::vector<std::string> model;
        auto value = [&](size_t length) {
            std::string v(length, '\0');
            for (size_t i = 0; i < length; i += 8)
                v[i] = char(rng());
            v[length - 1] = char(rng());
            return v;
        };
        auto check = [&](const Table& t) {
            ASSERT_EQ(t.size(), model.size());
            for (size_t row = 0; row < model.size(); ++row) {
                const BinaryData b = t.get_binary(0, row);
                ASSERT_EQ(std::string(b.data(), b.size()), model[row]) << "row " << row;
            }
        };
        SharedGroupOptions options;
        options.encryption_key = k;
        {
            SharedGroup sg(path, false, options);
            for (int round = 0; round < 4; ++round) {
                SCOPED_TRACE(round);
                Group& g = sg.begin_write();
                TableRef t = round == 0 ? g.add_table("t") : g.get_table_by_name("t");
                if (round == 0) {
                    t->add_column(type_Binary, "b");
                    for (size_t length : lengths)
                        model.push_back(value(length));
                    t->insert_empty_row(0, model.size());
                }
                else {
                    // A third rewritten, some shortened, a few removed.
                    for (size_t row = 0; row < model.size(); ++row) {
                        if (rng() % 3 == 0)
                            model[row] = value(round == 2 ? model[row].size() - 1 - rng() % 7
                                                          : lengths[rng() % lengths.size()]);
                    }
                    for (int i = 0; i < 3; ++i) {
                        const size_t row = rng() % model.size();
                        model.erase(model.begin() + std::ptrdiff_t(row));
                        t->remove(row);
                    }
                }
                for (size_t row = 0; row < model.size(); ++row)
                    t->set_binary(0, row, BinaryData(model[row].data(), model[row].size()));
                sg.commit();
                check(*sg.begin_read().get_table_by_name("t"));
                sg.end_read();
            }
        }
        Group g(path, k, Group::mode_ReadOnly);
        check(*g.get_table_by_name("t"));
    }
}

} // namespace

} // namespace test_group_writer
