#include "core/group/group_writer.hpp"

#include "core/alloc/alloc_slab.hpp"
#include "core/alloc/node_header.hpp"
#include "core/alloc/tagged_integer.hpp"
#include "core/group/group.hpp"
#include "core/util/assert.hpp"
#include "core/util/disable_sync_to_disk.hpp"
#include "core/util/file.hpp"
#include "core/util/format.hpp"
#include "core/util/metric_timer.hpp"
#include "core/util/metrics.hpp"

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace ombix {

namespace {

// Widens `a` so that storing any value up to `value` cannot change its size.
void widen_to_hold(Array& a, int64_t value)
{
    if (Array::bit_width_for_value(value) > a.get_width())
        a.widen_for(value);
}

// Reads a list front to back eight entries at a time: the passes over free
// lists of a hundred thousand entries that every commit makes cost it less
// than reading entry by entry.
class ListCursor {
public:
    explicit ListCursor(const Array& list) noexcept
        : m_list(list)
    {
    }
    int64_t get(size_t ndx) noexcept
    {
        if (ndx - m_base >= 8) {
            m_base = ndx & ~size_t(7);
            m_list.get_chunk(m_base, m_chunk);
        }
        return m_chunk[ndx - m_base];
    }

private:
    const Array& m_list;
    size_t m_base = size_t(-8); // no chunk read yet
    int64_t m_chunk[8];
};

} // namespace

// Nodes are laid out mostly one after another (next fit through the free
// chunks), so neighbours are gathered here and reach the file in few writes.
class GroupWriter::WriteBuffer {
public:
    WriteBuffer(util::File& file, GroupWriter& writer)
        : m_file(file)
        , m_writer(writer)
    {
    }

    // Bytes [pos, pos + size) become `checksum` followed by data[4..size), with
    // the bits past the node's elements zero.
    void add(uint64_t pos, uint32_t checksum, const char* data, size_t size)
    {
        if (m_used != 0 && pos != m_pos + m_used)
            flush();
        if (size >= direct_size && !m_file.get_encryption_key()) {
            write_direct(pos, checksum, data, size);
            return;
        }
        if (m_used + size > capacity) {
            flush();
            if (size > capacity) {
                write_whole(pos, checksum, data, size);
                return;
            }
        }
        if (m_used == 0)
            m_pos = pos;
        reserve(m_used + size);
        char* dst = m_data.get() + m_used;
        std::memcpy(dst, &checksum, 4);
        std::memcpy(dst + 4, data + 4, size - 4);
        NodeHeader::clear_past_elements(data, size, dst + size - 8);
        m_used += size;
    }

    void flush()
    {
        if (m_used == 0)
            return;
        m_file.write_at(m_pos, m_data.get(), m_used);
        m_writer.note_written(m_pos, m_pos + m_used);
        m_used = 0;
    }

private:
    static constexpr size_t capacity = size_t(1) << 20;
    static constexpr size_t first_size = size_t(64) << 10;
    // Copying a node this large costs more than passing the system a second
    // range in the same write: a message's text, a transaction's history.
    static constexpr size_t direct_size = size_t(16) << 10;

    util::File& m_file;
    GroupWriter& m_writer;
    std::unique_ptr<char[]> m_data;
    size_t m_size = 0;
    uint64_t m_pos = 0;
    size_t m_used = 0;

    // The buffer grows with what a commit writes, up to its capacity: most
    // commits write a few kilobytes, and a fresh megabyte for each of them
    // comes from the system (mapped, and unmapped again) rather than the heap.
    void reserve(size_t needed)
    {
        if (needed <= m_size)
            return;
        const size_t size = std::min(capacity, std::max({needed, 2 * m_size, first_size}));
        std::unique_ptr<char[]> data(new char[size]);
        if (m_used != 0)
            std::memcpy(data.get(), m_data.get(), m_used);
        m_data = std::move(data);
        m_size = size;
    }

    // A large node in a plain file. Only its first word, which carries the
    // checksum, joins the buffered nodes before it, and its last word, whose
    // bits past the elements are cleared, starts the buffer again for the
    // nodes after it; the buffer and the rest of the node, read from where it
    // lies, reach the file in one write. The node's memory need not outlive
    // the call: a parent is written from scratch memory.
    void write_direct(uint64_t pos, uint32_t checksum, const char* data, size_t size)
    {
        if (m_used + 8 > capacity)
            flush();
        if (m_used == 0)
            m_pos = pos;
        reserve(m_used + 8);
        char* head = m_data.get() + m_used;
        std::memcpy(head, &checksum, 4);
        std::memcpy(head + 4, data + 4, 4);
        m_used += 8;
        const util::File::Piece pieces[] = {{m_data.get(), m_used}, {data + 8, size - 16}};
        m_file.write_pieces_at(m_pos, pieces, 2);
        m_writer.note_written(m_pos, pos + size - 8);
        m_pos = pos + size - 8;
        char* last_word = m_data.get();
        std::memcpy(last_word, data + size - 8, 8);
        NodeHeader::clear_past_elements(data, size, last_word);
        m_used = 8;
    }

    // A node larger than the buffer in an encrypted file, in one write (an
    // encrypted block is then written once, not once per piece).
    void write_whole(uint64_t pos, uint32_t checksum, const char* data, size_t size)
    {
        std::unique_ptr<char[]> node(new char[size]);
        std::memcpy(node.get(), &checksum, 4);
        std::memcpy(node.get() + 4, data + 4, size - 4);
        NodeHeader::clear_past_elements(data, size, node.get() + size - 8);
        m_file.write_at(pos, node.get(), size);
    }
};

GroupWriter::GroupWriter(Group& group)
    : m_group(group)
    , m_alloc(group.m_alloc)
    , m_free_positions(m_alloc)
    , m_free_lengths(m_alloc)
    , m_free_versions(m_alloc)
    , m_file_size(m_alloc.get_baseline())
{
    Array& top = m_group.m_top;
    // The free space grows from the logical size: one past the file is damage,
    // which would otherwise grow the file to match.
    if (top.size() > top_slot::logical_file_size &&
        uint64_t(top.get(top_slot::logical_file_size)) >> 1 > m_file_size)
        m_alloc.report_damage("Logical file size past the end of the file");
    while (top.size() <= top_slot::free_lengths)
        top.insert(top.size(), 0);

    auto attach_or_create = [&](Array& list, size_t slot) {
        list.set_parent(&top, slot);
        if (NodeRef ref = NodeRef(top.get(slot))) {
            list.init_from_ref(ref);
            return;
        }
        list.create(Array::NodeType::plain);
        top.set_ref(slot, list.get_ref());
    };
    attach_or_create(m_free_positions, top_slot::free_positions);
    attach_or_create(m_free_lengths, top_slot::free_lengths);

    while (top.size() <= top_slot::version)
        top.insert(top.size(), 0);
    m_free_versions.set_parent(&top, top_slot::free_versions);
    if (NodeRef ref = NodeRef(top.get(top_slot::free_versions))) {
        m_free_versions.init_from_ref(ref);
    }
    else {
        // A file from a non-shared writer: its chunks were freed by no version.
        top.set(top_slot::version, tagged(0));
        NodeHandle h = Array::create_node(Array::NodeType::plain, false, NodeHeader::WidthType::bit_count,
                                          m_free_positions.size(), 0, m_alloc);
        m_free_versions.init_from_node(h);
        top.set_ref(top_slot::free_versions, h.m_ref);
    }
    // The lists come from the file; the pass that merges them checks their
    // entries (see merge_free_space).
    const size_t n = m_free_positions.size();
    if (m_free_lengths.size() != n || m_free_versions.size() != n)
        m_alloc.report_damage("Free lists of different lengths");
    m_buffer = std::make_unique<WriteBuffer>(m_alloc.get_file(), *this);
}

GroupWriter::~GroupWriter() noexcept = default;

// Free-space lists

// Nodes placed one after another through the free chunks leave the small
// nodes freed later (names stored one per node, inner nodes) as holes between
// live ones, which nodes of the next commits pass over. Once they are many,
// the lists that name them, written whole at every commit, grow into blocks
// that the holes cannot hold, and the file grows for them: so then each node
// that fits a hole takes the smallest that holds it.
constexpr uint64_t small_hole_limit = 4096;
constexpr size_t small_hole_groups = small_hole_limit / 8;
constexpr size_t min_small_holes = 1024;

void GroupWriter::insert_free_chunk(size_t ndx, uint64_t pos, uint64_t size, uint64_t version)
{
    m_free_positions.insert(ndx, int64_t(pos));
    m_free_lengths.insert(ndx, int64_t(size));
    m_free_versions.insert(ndx, int64_t(version));
    if (!m_large_chunks_listed)
        return;
    auto at = std::lower_bound(m_large_chunks.begin(), m_large_chunks.end(), ndx);
    for (auto i = at; i != m_large_chunks.end(); ++i)
        ++*i;
    if (size >= small_hole_limit && version < m_readlock_version)
        m_large_chunks.insert(at, ndx);
}

// A chunk filled whole stays listed with no length until the commit's nodes
// are placed: a commit of many nodes into a file of many holes fills
// thousands of them, and erasing each from the middle of the lists moved the
// rest of the lists for every node. Searches pass over an empty chunk, as
// over any chunk too small.
void GroupWriter::take_front(size_t ndx, uint64_t pos, uint64_t len, uint64_t size)
{
    m_free_space -= size;
    if (len > size) {
        m_free_positions.set(ndx, int64_t(pos + size));
        m_free_lengths.set(ndx, int64_t(len - size));
        return;
    }
    m_free_lengths.set(ndx, 0);
    m_filled_chunks.push_back(pos);
}

// Each run of entries between two filled chunks moves down once.
void GroupWriter::drop_filled_chunks()
{
    if (m_filled_chunks.empty())
        return;
    std::sort(m_filled_chunks.begin(), m_filled_chunks.end());
    std::vector<size_t> filled(m_filled_chunks.size());
    for (size_t k = 0; k < filled.size(); ++k) {
        filled[k] = m_free_positions.lower_bound(int64_t(m_filled_chunks[k]));
        OMBIX_ASSERT(m_free_lengths.get(filled[k]) == 0);
    }
    if (m_large_chunks_listed) {
        // A large chunk moves down by the filled chunks before it, or goes
        // with them when a node filled it.
        size_t f = 0;
        size_t kept = 0;
        for (const size_t ndx : m_large_chunks) {
            while (f < filled.size() && filled[f] < ndx)
                ++f;
            if (f == filled.size() || filled[f] != ndx)
                m_large_chunks[kept++] = ndx - f;
        }
        m_large_chunks.resize(kept);
    }
    filled.push_back(m_free_positions.size());
    size_t out = filled[0];
    for (size_t k = 0; k + 1 < filled.size(); ++k) {
        const size_t from = filled[k] + 1;
        const size_t to = filled[k + 1];
        if (to > from) {
            for (Array* a : {&m_free_positions, &m_free_lengths, &m_free_versions})
                a->move_range(from, to, out);
        }
        out += to - from;
    }
    m_free_positions.truncate(out);
    m_free_lengths.truncate(out);
    m_free_versions.truncate(out);
    m_filled_chunks.clear();
}

// A chunk freed by version v is reusable once the oldest version held is
// above v, and the oldest version held can only ever become one that a reader
// holds now or a newer one. Two neighbours freed by versions a < b, with no
// version held in (a, b], thus become reusable at the same commit: as one
// chunk of version b they lose nothing. A reader holding an old version for
// long would otherwise leave a chunk for every node of every commit since,
// which every commit writes out again in its lists. (Were a version in
// between taken afterwards by its id, the merged chunk would only wait for
// it.) Without the held versions, only reusable chunks are merged.
bool GroupWriter::may_merge(uint64_t a, uint64_t b) const noexcept
{
    const uint64_t low = std::min(a, b);
    const uint64_t high = std::max(a, b);
    if (high < m_readlock_version)
        return true;
    if (low < m_readlock_version || m_held_versions.empty())
        return false;
    auto held = std::upper_bound(m_held_versions.begin(), m_held_versions.end(), low);
    return held == m_held_versions.end() || *held > high;
}

// One pass over the lists, which every commit makes, does all that needs
// them whole: it checks them (they come from the file: chunks out of order,
// overlapping or past the end of the file would hand out space that is in
// use), merges neighbours, sums the free space, finds the small holes (see
// index_small_holes) and the chunk the commit starts in (see
// write_commit_data); a pass of its own for each cost a commit beside a
// hundred thousand holes more than the merge. A merged chunk is written over
// the entries it took up, and the entries between two merged chunks move
// down in one block: a release of a long-held version makes thousands of
// neighbours mergeable at once, and a single chunk merged near the front of
// the lists moves all the rest.
void GroupWriter::merge_free_space()
{
    const size_t n = m_free_positions.size();
    // The commit starts in the first chunk that holds what it writes at most
    // (see write_commit_data): the bytes in the slabs, and the lists with
    // the entries left once merged, which only the end of the pass tells.
    // Merging also copies the lists into the slabs (headroom of 64 bytes
    // each), and adds their old nodes to those freed. The pass notes the
    // chunks that hold the most it can be, and those before that hold the
    // least, of which the end of the pass takes the first that holds it.
    const uint64_t freed = m_alloc.free_read_only_list().size();
    const uint64_t slab_size = m_alloc.get_slab_bytes_in_use();
    const uint64_t least = slab_size + lists_max_size(freed + 24) + 1;
    const uint64_t most = slab_size + lists_max_size(n) + 3 * 72 + lists_max_size(n + freed + 3 + 24) + 1;
    // Nodes never straddle a section, so a chunk over several small sections
    // loses the end of each to the node that does not fit there; twice the
    // size leaves room for that in all but odd cases (where the last nodes go
    // to the next chunk).
    auto holds = [&](uint64_t pos, uint64_t len, uint64_t size) {
        return len >= size && (len / 2 >= size || m_alloc.fit_within_section(pos, len, size) != 0);
    };
    struct Candidate {
        size_t ndx;
        uint64_t pos, len;
    };
    std::vector<Candidate> candidates;
    const uint64_t file_size = m_alloc.get_baseline();
    const bool find_holes = n >= min_small_holes;
    m_small_hole_count = 0;
    m_large_chunks.clear();
    if (find_holes) {
        m_small_holes.reset(new uint64_t[n]);
        m_hole_links.reset(new uint32_t[n + small_hole_groups]);
        m_hole_next.resize(small_hole_groups);
        for (size_t g = 0; g < small_hole_groups; ++g)
            m_hole_next[g] = uint32_t(n + g);
    }
    uint32_t* const tails = m_hole_next.data();
    auto check = [&](uint64_t pos, uint64_t len, uint64_t end) {
        if (pos < end || len > file_size || pos > file_size - len)
            m_alloc.report_damage("Free lists out of order or overlapping");
    };
    bool start_found = false;
    uint64_t total = 0;
    // Entries are written below those being read (out <= i), never above.
    // Those of [run, i) are not merged and go to run_out on.
    ListCursor positions(m_free_positions), lengths(m_free_lengths), versions(m_free_versions);
    size_t out = 0;
    size_t run = 0;
    uint64_t next_pos = n != 0 ? uint64_t(positions.get(0)) : 0;
    uint64_t end = 0;
    auto move_run = [&](size_t to) {
        const size_t run_out = out - (to - run);
        if (run_out != run && to != run) {
            for (Array* a : {&m_free_positions, &m_free_lengths, &m_free_versions})
                a->move_range(run, to, run_out);
        }
    };
    for (size_t i = 0; i < n;) {
        uint64_t pos = next_pos;
        uint64_t len = uint64_t(lengths.get(i));
        uint64_t version = uint64_t(versions.get(i));
        check(pos, len, end);
        end = pos + len;
        size_t next = i + 1;
        for (; next < n; ++next) {
            next_pos = uint64_t(positions.get(next));
            if (end != next_pos || !may_merge(version, uint64_t(versions.get(next))))
                break;
            const uint64_t next_len = uint64_t(lengths.get(next));
            check(next_pos, next_len, end);
            end += next_len;
            len += next_len;
            version = std::max(version, uint64_t(versions.get(next)));
        }
        if (next != i + 1) {
            move_run(i);
            m_free_positions.set(out, int64_t(pos));
            m_free_lengths.set(out, int64_t(len));
            m_free_versions.set(out, int64_t(version));
            run = next;
        }
        total += len;
        if (version < m_readlock_version) {
            if (find_holes) {
                if (len < small_hole_limit) {
                    const uint32_t k = uint32_t(m_small_hole_count++);
                    m_small_holes[k] = pos;
                    uint32_t& tail = tails[len / 8];
                    m_hole_links[tail] = k;
                    tail = k;
                }
                else {
                    m_large_chunks.push_back(out);
                }
            }
            if (!start_found && len >= least) {
                if (holds(pos, len, most)) {
                    start_found = true;
                    m_search_start = out;
                }
                else if (holds(pos, len, least)) {
                    candidates.push_back({out, pos, len});
                }
            }
        }
        ++out;
        i = next;
    }
    move_run(n);
    if (out != n) {
        m_free_positions.truncate(out);
        m_free_lengths.truncate(out);
        m_free_versions.truncate(out);
    }
    m_free_space = total;
    const uint64_t start_size =
        m_alloc.get_slab_bytes_in_use() + free_lists_max_size(m_alloc.free_read_only_list().size() + 24) + 1;
    for (const Candidate& c : candidates) {
        if (holds(c.pos, c.len, start_size)) {
            m_search_start = c.ndx;
            break;
        }
    }
}

constexpr uint32_t no_hole = uint32_t(-1);

void GroupWriter::index_small_holes(size_t entries)
{
    m_holes_indexed = m_small_hole_count >= min_small_holes;
    m_large_chunks_listed = m_holes_indexed;
    if (!m_holes_indexed)
        return;
    m_hole_groups.assign(small_hole_groups / 64, 0);
    for (size_t g = 0; g < small_hole_groups; ++g) {
        const uint32_t head = uint32_t(entries + g);
        if (m_hole_next[g] == head) {
            m_hole_next[g] = no_hole;
            continue;
        }
        m_hole_links[m_hole_next[g]] = no_hole;
        m_hole_next[g] = m_hole_links[head];
        m_hole_groups[g / 64] |= uint64_t(1) << (g % 64);
    }
}

uint64_t GroupWriter::take_small_hole(uint64_t size)
{
    for (size_t g = size_t((size + 7) / 8); g < small_hole_groups;) {
        const size_t word = g / 64;
        const uint64_t bits = m_hole_groups[word] & (~uint64_t(0) << (g % 64));
        if (bits == 0) {
            g = (word + 1) * 64;
            continue;
        }
        g = word * 64 + size_t(__builtin_ctzll(bits));
        while (m_hole_next[g] != no_hole) {
            const uint32_t k = m_hole_next[g];
            const uint64_t pos = m_small_holes[k];
            m_hole_next[g] = m_hole_links[k];
            // The hole was indexed at the start of the commit: nodes placed
            // since may have taken it, or its front.
            const size_t i = m_free_positions.lower_bound(int64_t(pos));
            if (i == m_free_positions.size() || uint64_t(m_free_positions.get(i)) != pos)
                continue;
            const uint64_t len = uint64_t(m_free_lengths.get(i));
            if (len < size || uint64_t(m_free_versions.get(i)) >= m_readlock_version ||
                m_alloc.fit_within_section(pos, len, size) != pos)
                continue;
            take_front(i, pos, len, size);
            return pos;
        }
        m_hole_groups[word] &= ~(uint64_t(1) << (g % 64));
        ++g;
    }
    return 0;
}

bool GroupWriter::search_free_space_in_part(size_t begin, size_t end, uint64_t size,
                                            std::pair<size_t, uint64_t>& found)
{
    for (size_t i = begin; i < end; ++i) {
        const uint64_t len = uint64_t(m_free_lengths.get(i));
        if (len < size || uint64_t(m_free_versions.get(i)) >= m_readlock_version)
            continue;
        const uint64_t pos = uint64_t(m_free_positions.get(i));
        // A node never straddles two sections: they are mapped separately.
        const uint64_t start = m_alloc.fit_within_section(pos, len, size);
        if (start == 0)
            continue;
        if (start == pos) {
            found = {i, len};
            return true;
        }
        const uint64_t head = start - pos;
        m_free_positions.set(i, int64_t(start));
        m_free_lengths.set(i, int64_t(len - head));
        insert_free_chunk(i, pos, head, 0);
        found = {i + 1, len - head};
        return true;
    }
    return false;
}

// The same search as over the whole lists (from the search start, then from
// the front), over the chunks that can be large enough.
bool GroupWriter::search_large_chunks(uint64_t size, std::pair<size_t, uint64_t>& found)
{
    const size_t count = m_large_chunks.size();
    const size_t first = size_t(
        std::lower_bound(m_large_chunks.begin(), m_large_chunks.end(), m_search_start) - m_large_chunks.begin());
    for (size_t k = 0; k < count; ++k) {
        // A chunk split for a section boundary lists its head before it,
        // which moves the list's entries: the search then ends.
        const size_t ndx = m_large_chunks[(first + k) % count];
        if (search_free_space_in_part(ndx, ndx + 1, size, found))
            return true;
    }
    return false;
}

std::pair<size_t, uint64_t> GroupWriter::reserve_free_space(uint64_t size)
{
    if (m_search_start >= m_free_positions.size())
        m_search_start = 0;
    std::pair<size_t, uint64_t> found;
    if (m_large_chunks_listed && size >= small_hole_limit) {
        if (!search_large_chunks(size, found)) {
            do {
                extend_free_space(size);
            } while (!search_free_space_in_part(m_free_positions.size() - 1, m_free_positions.size(), size, found));
        }
    }
    else if (!search_free_space_in_part(m_search_start, m_free_positions.size(), size, found) &&
             !search_free_space_in_part(0, m_search_start, size, found)) {
        do {
            extend_free_space(size);
        } while (!search_free_space_in_part(m_free_positions.size() - 1, m_free_positions.size(), size, found));
    }
    m_search_start = found.first;
    return found;
}

void GroupWriter::extend_free_space(uint64_t requested_size)
{
    Array& top = m_group.m_top;
    const uint64_t logical_size = uint64_t(top.get(top_slot::logical_file_size)) >> 1;
    uint64_t new_size = logical_size + requested_size;
    if (new_size < logical_size || new_size > uint64_t(INT64_MAX) >> 1)
        throw std::runtime_error("GroupWriter cannot extend free space: " + util::to_string(logical_size) + " + " +
                                 util::to_string(requested_size));
    // The file always ends on a section boundary.
    const uint64_t section = m_alloc.section_index_of(new_size);
    if (m_alloc.get_section_base(section) != new_size)
        new_size = m_alloc.get_section_base(section + 1);
    m_alloc.resize_file(size_t(new_size));
    m_file_size = std::max(m_file_size, new_size);
    insert_free_chunk(m_free_positions.size(), logical_size, new_size - logical_size, 0);
    m_free_space += new_size - logical_size;
    top.set(top_slot::logical_file_size, tagged(new_size));
}

// Writing

NodeRef GroupWriter::write_tree(Array& root)
{
    if (root.is_read_only())
        return root.get_ref();
    return root.has_refs() ? root.write_deep(*this, true) : root.write_shallow(*this);
}

// Each list is counted at the widest it can become: no position or length
// passes the logical file size (which the loop in write_commit_data asks for
// again after a reservation grew the file), no version passes this commit's.
// Counting every entry at 64 bits asked for a block twice to four times as
// large, which a file whose free space lies in many small chunks would grow
// to provide.
uint64_t GroupWriter::free_lists_max_size(uint64_t more_entries) const noexcept
{
    return lists_max_size(m_free_positions.size() + more_entries);
}

uint64_t GroupWriter::lists_max_size(uint64_t entries) const noexcept
{
    const Array& top = m_group.m_top;
    const int64_t logical_size = top.get(top_slot::logical_file_size) >> 1;
    auto list_size = [&](const Array& list, int64_t most) {
        const uint64_t width = std::max(list.get_width(), Array::bit_width_for_value(most));
        return NodeHeader::byte_size(NodeHeader::WidthType::bit_count, size_t(entries), size_t(width));
    };
    return list_size(m_free_positions, logical_size) + list_size(m_free_lengths, logical_size) +
           list_size(m_free_versions, int64_t(m_current_version)) + 8 + 8 * uint64_t(top.size());
}

NodeRef GroupWriter::write_commit_data()
{
    std::unique_ptr<metrics::MetricTimer> timer = metrics::Metrics::write_timer(m_group.m_metrics.get());

    // While the small holes are few, the commit goes whole into the first
    // chunk that holds it (where there is one; merge_free_space finds it):
    // its nodes then lie side by side, reach the file in few writes, and give
    // the first sync few pages to visit, rather than filling the holes of the
    // file's start one node at a time. Once they are many, each node small
    // enough takes one of them instead (see index_small_holes), and only the
    // others go to that chunk. (The lists and the top, copied below, free
    // their old nodes too, and placing the nodes splits a few chunks.)
    const size_t entries = m_free_positions.size();
    merge_free_space();
    index_small_holes(entries);

    Array& top = m_group.m_top;
    top.set_ref(top_slot::table_names, write_tree(m_group.m_table_names));
    top.set_ref(top_slot::tables, write_tree(m_group.m_tables));
    if (top.size() > top_slot::history_root && top.get(top_slot::history_root) != 0) {
        Array history(m_alloc);
        history.init_from_ref(NodeRef(top.get(top_slot::history_root)));
        top.set_ref(top_slot::history_root, write_tree(history));
    }
    drop_filled_chunks();

    // From here on the lists and the top change in writable memory only, so the
    // list of freed read-only chunks taken below is complete.
    for (Array* a : {&m_free_positions, &m_free_lengths, &m_free_versions, &top}) {
        if (a->is_read_only())
            a->copy_on_write();
    }
    m_alloc.merge_free_read_only();
    const SlabAlloc::ChunkList& freed = m_alloc.free_read_only_list();

    // One block for the lists and the top, reserved before the lists grow, so
    // that writing them cannot change them any more. Reserving may split a
    // chunk or grow the file, which lists more chunks: the block is reserved
    // again in the rare case that the chunk found cannot hold those too.
    uint64_t max_size = free_lists_max_size(freed.size());
    std::pair<size_t, uint64_t> reserved;
    for (;;) {
        reserved = reserve_free_space(max_size + 1);
        const uint64_t needed = free_lists_max_size(freed.size());
        const bool holds = reserved.second > needed;
        max_size = needed;
        if (holds)
            break;
    }
    // The freed chunks listed next are not reusable before the next commit.
    m_large_chunks_listed = false;
    size_t& r = reserved.first;

    for (const SlabAlloc::Chunk& c : freed) {
        const uint64_t ref = c.ref;
        const uint64_t size = c.size;
        const size_t ndx = m_free_positions.lower_bound(int64_t(ref));
        if (ndx > 0) {
            const uint64_t prev_ref = uint64_t(m_free_positions.get(ndx - 1));
            const uint64_t prev_size = uint64_t(m_free_lengths.get(ndx - 1));
            if (prev_ref + prev_size > ref)
                m_alloc.report_damage("Freed node overlaps free space");
        }
        if (ndx < m_free_positions.size()) {
            const uint64_t after_ref = uint64_t(m_free_positions.get(ndx));
            if (ref + size > after_ref)
                m_alloc.report_damage("Freed node overlaps free space");
        }
        insert_free_chunk(ndx, ref, size, m_current_version);
        m_free_space += size;
        if (ndx <= r)
            ++r;
    }

    const uint64_t p = uint64_t(m_free_positions.get(r));
    widen_to_hold(m_free_positions, int64_t(p + max_size));

    const uint64_t positions_ref = p;
    const uint64_t lengths_ref = positions_ref + m_free_positions.get_byte_size();
    const uint64_t versions_ref = lengths_ref + m_free_lengths.get_byte_size();
    const uint64_t top_ref = versions_ref + m_free_versions.get_byte_size();
    top.set_ref(top_slot::free_positions, positions_ref);
    top.set_ref(top_slot::free_lengths, lengths_ref);
    top.set_ref(top_slot::free_versions, versions_ref);
    top.set(top_slot::version, tagged(m_current_version));
    const uint64_t end = top_ref + top.get_byte_size();
    OMBIX_ASSERT(end - p <= max_size);

    // Widths and sizes are settled: these stores keep every node's size.
    m_free_positions.set(r, int64_t(end));
    m_free_lengths.set(r, int64_t(reserved.second - (end - p)));
    m_free_space -= end - p;

    uint64_t pos = p;
    for (const Array* a : {&m_free_positions, &m_free_lengths, &m_free_versions, &top}) {
        m_buffer->add(pos, NodeHeader::checksum_word, a->get_header(), a->get_byte_size());
        pos += a->get_byte_size();
    }
    // Every byte of the commit is in the file (in the page cache, where other
    // sessions' mappings see it) before its top ref is handed out.
    m_buffer->flush();
    write_zeros_ahead();
    return top_ref;
}

// A node goes to the first section that holds it, past the ends of sections
// and whole sections too small for it, so a write that begins up to a
// megabyte past the front still takes the fresh space up to its end (and the
// free space it passed gets zeros too); a node placed farther off (in a
// section that holds a large node) takes nothing.
constexpr uint64_t fresh_gap = uint64_t(1) << 20;
// The zeros written ahead: as much as the commit took of the fresh space,
// within these bounds.
constexpr uint64_t min_zeros_ahead = uint64_t(64) << 10;
constexpr uint64_t max_zeros_ahead = uint64_t(1) << 20;

void GroupWriter::note_written(uint64_t pos, uint64_t end) noexcept
{
    const SlabAlloc::FreshSpace& fresh = m_alloc.fresh_space();
    if (end <= fresh.begin || fresh.begin == fresh.end)
        return;
    pos = std::max(pos, fresh.begin);
    if (pos > std::max(m_fresh_front, fresh.zeroed) + fresh_gap)
        return;
    m_fresh_front = std::max(m_fresh_front, end);
    m_fresh_taken += end - pos;
}

void GroupWriter::write_zeros_ahead()
{
    if (m_fresh_taken == 0)
        return;
    SlabAlloc::FreshSpace& fresh = m_alloc.fresh_space();
    const uint64_t ahead = std::clamp(m_fresh_taken, min_zeros_ahead, max_zeros_ahead);
    const uint64_t from = fresh.zeroed;
    const uint64_t to = std::min(fresh.end, std::max(from, m_fresh_front + ahead));
    // Only chunks no reader can see: anything else in the range holds or held
    // nodes, whose blocks are written already.
    static const char zeros[64 * 1024] = {};
    util::File& file = m_alloc.get_file();
    size_t i = m_free_positions.upper_bound(int64_t(from));
    if (i != 0)
        --i;
    for (; i < m_free_positions.size(); ++i) {
        const uint64_t pos = uint64_t(m_free_positions.get(i));
        if (pos >= to)
            break;
        if (uint64_t(m_free_versions.get(i)) >= m_readlock_version)
            continue;
        const uint64_t end = std::min(to, pos + uint64_t(m_free_lengths.get(i)));
        for (uint64_t p = std::max(pos, from); p < end;) {
            const size_t n = size_t(std::min<uint64_t>(sizeof zeros, end - p));
            file.write_at(p, zeros, n);
            p += n;
        }
    }
    fresh.zeroed = to;
}

NodeRef GroupWriter::write_array(const char* data, size_t size, uint32_t checksum)
{
    if (size < small_hole_limit && m_holes_indexed) {
        if (const uint64_t pos = take_small_hole(size)) {
            write_node_at(pos, data, size, checksum);
            return pos;
        }
    }
    const std::pair<size_t, uint64_t> chunk = reserve_free_space(size);
    const uint64_t pos = uint64_t(m_free_positions.get(chunk.first));
    take_front(chunk.first, pos, chunk.second, size);
    write_node_at(pos, data, size, checksum);
    return pos;
}

void GroupWriter::write_node_at(uint64_t pos, const char* data, size_t size, uint32_t checksum)
{
    m_buffer->add(pos, checksum, data, size);
}

// A durable commit costs two syncs. The first makes every node of the new
// version durable before any header names it. The header is then written
// whole, in one write of its 24 bytes: the new top ref in the slot that is not
// selected, its format byte, and the selection bit flipped. The header lies in
// one sector, so a crash leaves either the old header (the old version whole,
// its nodes untouched: the new ones went to free space only) or the new one
// (whose nodes the first sync made durable). The second sync makes the switch
// itself durable before the commit is reported done.
SlabAlloc::Header GroupWriter::switch_header(NodeRef top_ref, const SlabAlloc::Header* current)
{
    util::File& file = m_alloc.get_file();
    std::unique_ptr<metrics::MetricTimer> timer = metrics::Metrics::fsync_timer(m_group.m_metrics.get());
    if (!get_disable_sync_to_disk())
        file.sync_data();
    SlabAlloc::Header header;
    if (current)
        header = *current;
    else if (file.read_at(0, reinterpret_cast<char*>(&header), sizeof header) != sizeof header)
        throw std::runtime_error("GroupWriter: the file header cannot be read");
    write_header_selecting(file, header, top_ref, m_group.m_file_format_version);
    return header;
}

void GroupWriter::write_header_selecting(util::File& file, SlabAlloc::Header& header, NodeRef top_ref,
                                         int file_format)
{
    const int slot = 1 - (header.m_flags & SlabAlloc::flags_select_bit);
    header.m_top_ref[slot] = top_ref;
    header.m_file_format[slot] = uint8_t(file_format);
    header.m_flags ^= SlabAlloc::flags_select_bit;
    const char* bytes = reinterpret_cast<const char*>(&header);
    if (get_disable_sync_to_disk())
        file.write_at(0, bytes, sizeof header);
    else
        file.write_durably_at(0, bytes, sizeof header);
}

} // namespace ombix
