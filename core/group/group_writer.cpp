#include "core/group/group_writer.hpp"

#include "core/alloc/alloc_slab.hpp"
#include "core/group/group.hpp"
#include "core/util/assert.hpp"
#include "core/util/disable_sync_to_disk.hpp"
#include "core/util/encrypted_file_mapping.hpp"
#include "core/util/format.hpp"
#include "core/util/metric_timer.hpp"
#include "core/util/metrics.hpp"

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace ombix {

namespace {

constexpr int64_t tagged(uint64_t v) noexcept
{
    return int64_t(v << 1 | 1);
}

constexpr uint64_t window_alignment = 0x100000; // 1 MiB

// Widens `a` so that storing any value up to `value` cannot change its size.
void widen_to_hold(Array& a, int64_t value)
{
    if (Array::bit_width_for_value(value) > a.get_width())
        a.widen_for(value);
}

} // namespace

// One read-write mapping of [base, base + size) of the database file.
class GroupWriter::MapWindow {
public:
    MapWindow(util::File& file, uint64_t base, size_t size)
        : m_file(file)
        , m_base(base)
    {
        m_map.map(file, util::File::access_ReadWrite, size, 0, size_t(base));
    }

    bool covers(uint64_t ref, size_t size) const noexcept
    {
        return m_base <= ref && ref + size <= m_base + m_map.get_size();
    }
    uint64_t get_base() const noexcept { return m_base; }
    char* translate(uint64_t ref) const noexcept { return m_map.get_addr() + (ref - m_base); }

    void extend_to(size_t size)
    {
        m_map.unmap();
        m_map.map(m_file, util::File::access_ReadWrite, size, 0, size_t(m_base));
    }

    // The encryption barriers: nothing for a plain file.
    void read_barrier(const char* addr, size_t size)
    {
        if (util::EncryptedMapping* m = m_map.get_encrypted_mapping()) {
            util::MappingLock lock(util::mapping_mutex(), std::defer_lock);
            util::decrypt_range_for_read(m, addr, size, lock);
        }
    }
    void write_barrier(const char* addr, size_t size)
    {
        if (util::EncryptedMapping* m = m_map.get_encrypted_mapping()) {
            std::lock_guard<std::mutex> lock(util::mapping_mutex());
            util::mark_range_written(m, addr, size);
        }
    }
    void sync() { m_map.sync(); }

private:
    util::File& m_file;
    uint64_t m_base;
    util::File::Map<char> m_map;
};

GroupWriter::GroupWriter(Group& group)
    : m_group(group)
    , m_alloc(group.m_alloc)
    , m_free_positions(m_alloc)
    , m_free_lengths(m_alloc)
    , m_free_versions(m_alloc)
{
    Array& top = m_group.m_top;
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
    m_map_windows.reserve(num_map_windows);
}

GroupWriter::~GroupWriter() noexcept = default;

uint64_t GroupWriter::get_file_size() const
{
    return m_alloc.get_file().get_size();
}

uint64_t GroupWriter::get_free_space_size() const noexcept
{
    uint64_t total = 0;
    for (size_t i = 0; i < m_free_lengths.size(); ++i)
        total += uint64_t(m_free_lengths.get(i));
    return total;
}

// Free-space lists

void GroupWriter::insert_free_chunk(size_t ndx, uint64_t pos, uint64_t size, uint64_t version)
{
    m_free_positions.insert(ndx, int64_t(pos));
    m_free_lengths.insert(ndx, int64_t(size));
    m_free_versions.insert(ndx, int64_t(version));
}

void GroupWriter::erase_free_chunk(size_t ndx)
{
    m_free_positions.erase(ndx);
    m_free_lengths.erase(ndx);
    m_free_versions.erase(ndx);
}

// Chunks that a reader may still see keep their own entries, so that each one
// becomes reusable on its own version.
void GroupWriter::merge_free_space()
{
    size_t i = 0;
    while (i + 1 < m_free_positions.size()) {
        const uint64_t pos = uint64_t(m_free_positions.get(i));
        const uint64_t len = uint64_t(m_free_lengths.get(i));
        const bool reusable = uint64_t(m_free_versions.get(i)) < m_readlock_version &&
                              uint64_t(m_free_versions.get(i + 1)) < m_readlock_version;
        if (reusable && pos + len == uint64_t(m_free_positions.get(i + 1))) {
            m_free_lengths.set(i, int64_t(len + uint64_t(m_free_lengths.get(i + 1))));
            erase_free_chunk(i + 1);
            continue;
        }
        ++i;
    }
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

std::pair<size_t, uint64_t> GroupWriter::reserve_free_space(uint64_t size)
{
    if (m_search_start >= m_free_positions.size())
        m_search_start = 0;
    std::pair<size_t, uint64_t> found;
    if (!search_free_space_in_part(m_search_start, m_free_positions.size(), size, found) &&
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
    insert_free_chunk(m_free_positions.size(), logical_size, new_size - logical_size, 0);
    top.set(top_slot::logical_file_size, tagged(new_size));
}

// Writing

NodeRef GroupWriter::write_tree(Array& root)
{
    if (root.is_read_only())
        return root.get_ref();
    return root.has_refs() ? root.write_deep(*this, true) : root.write_shallow(*this);
}

NodeRef GroupWriter::write_commit_data()
{
    std::unique_ptr<metrics::MetricTimer> timer = metrics::Metrics::fsync_timer(m_group.m_metrics.get());

    merge_free_space();

    Array& top = m_group.m_top;
    top.set_ref(top_slot::table_names, write_tree(m_group.m_table_names));
    top.set_ref(top_slot::tables, write_tree(m_group.m_tables));
    if (top.size() > top_slot::history_root && top.get(top_slot::history_root) != 0) {
        Array history(m_alloc);
        history.init_from_ref(NodeRef(top.get(top_slot::history_root)));
        top.set_ref(top_slot::history_root, write_tree(history));
    }

    // From here on the lists and the top change in writable memory only, so the
    // list of freed read-only chunks taken below is complete.
    for (Array* a : {&m_free_positions, &m_free_lengths, &m_free_versions, &top}) {
        if (a->is_read_only())
            a->copy_on_write();
    }
    m_alloc.merge_free_read_only();
    const SlabAlloc::ChunkList& freed = m_alloc.free_read_only_list();

    // One block for the lists and the top, reserved before the lists grow, so
    // that writing them cannot change them any more.
    const uint64_t list_entries = m_free_positions.size() + freed.size() + 80;
    const uint64_t max_size = 3 * (8 + 8 * list_entries) + 8 + 8 * uint64_t(top.size());
    std::pair<size_t, uint64_t> reserved = reserve_free_space(max_size + 1);
    size_t& r = reserved.first;

    for (const SlabAlloc::Chunk& c : freed) {
        const uint64_t ref = c.ref;
        const uint64_t size = c.size;
        const size_t ndx = m_free_positions.lower_bound(int64_t(ref));
        if (ndx > 0) {
            const uint64_t prev_ref = uint64_t(m_free_positions.get(ndx - 1));
            const uint64_t prev_size = uint64_t(m_free_lengths.get(ndx - 1));
            OMBIX_ASSERT_EX(prev_ref + prev_size <= ref, prev_ref, prev_size, ref, ndx, m_free_positions.size());
        }
        if (ndx < m_free_positions.size()) {
            const uint64_t after_ref = uint64_t(m_free_positions.get(ndx));
            OMBIX_ASSERT_EX(ref + size <= after_ref, ref, size, after_ref, ndx, m_free_positions.size());
        }
        insert_free_chunk(ndx, ref, size, m_current_version);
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

    MapWindow& window = get_window(p, size_t(end - p));
    char* addr = window.translate(p);
    window.read_barrier(addr, size_t(end - p));
    for (const Array* a : {&m_free_positions, &m_free_lengths, &m_free_versions, &top}) {
        const uint32_t checksum = NodeHeader::checksum_word;
        std::memcpy(addr, &checksum, 4);
        std::memcpy(addr + 4, a->get_header() + 4, a->get_byte_size() - 4);
        addr += a->get_byte_size();
    }
    window.write_barrier(window.translate(p), size_t(end - p));
    return top_ref;
}

NodeRef GroupWriter::write_array(const char* data, size_t size, uint32_t checksum)
{
    const std::pair<size_t, uint64_t> chunk = reserve_free_space(size);
    const uint64_t pos = uint64_t(m_free_positions.get(chunk.first));
    if (chunk.second > size) {
        m_free_positions.set(chunk.first, int64_t(pos + size));
        m_free_lengths.set(chunk.first, int64_t(chunk.second - size));
    }
    else {
        erase_free_chunk(chunk.first);
    }
    write_node_at(pos, data, size, checksum);
    return pos;
}

void GroupWriter::write_node_at(uint64_t pos, const char* data, size_t size, uint32_t checksum)
{
    MapWindow& window = get_window(pos, size);
    char* addr = window.translate(pos);
    window.read_barrier(addr, size);
    std::memcpy(addr, &checksum, 4);
    std::memcpy(addr + 4, data + 4, size - 4);
    window.write_barrier(addr, size);
}

GroupWriter::MapWindow& GroupWriter::get_window(uint64_t ref, size_t size)
{
    const uint64_t base = ref & ~(window_alignment - 1);
    auto window_size = [&] {
        const uint64_t wanted = std::max<uint64_t>(window_alignment, ref - base + size);
        return size_t(std::min<uint64_t>(get_file_size() - base, wanted));
    };
    for (size_t i = 0; i < m_map_windows.size(); ++i) {
        MapWindow& w = *m_map_windows[i];
        if (!w.covers(ref, size)) {
            if (w.get_base() != base)
                continue;
            w.extend_to(window_size());
        }
        std::rotate(m_map_windows.begin(), m_map_windows.begin() + i, m_map_windows.begin() + i + 1);
        return *m_map_windows.front();
    }
    if (m_map_windows.size() == num_map_windows) {
        m_map_windows.back()->sync();
        m_map_windows.pop_back();
    }
    m_map_windows.insert(m_map_windows.begin(),
                         std::make_unique<MapWindow>(m_alloc.get_file(), base, window_size()));
    return *m_map_windows.front();
}

// The new top ref and its format go into the slot that is not selected and are
// made durable before the selection flips; a crash before the flip leaves the old
// version current, one after it the new version with all its nodes synced.
void GroupWriter::switch_header(NodeRef top_ref)
{
    MapWindow& window = get_window(0, sizeof(SlabAlloc::Header));
    auto& header = *reinterpret_cast<SlabAlloc::Header*>(window.translate(0));
    window.read_barrier(window.translate(0), sizeof header);
    const int slot = 1 - (header.m_flags & SlabAlloc::flags_select_bit);
    header.m_top_ref[slot] = top_ref;
    header.m_file_format[slot] = uint8_t(m_group.m_file_format_version);
    window.write_barrier(window.translate(0), sizeof header);

    std::unique_ptr<metrics::MetricTimer> timer = metrics::Metrics::write_timer(m_group.m_metrics.get());
    const bool sync = !get_disable_sync_to_disk();
    if (sync) {
        for (const std::unique_ptr<MapWindow>& w : m_map_windows)
            w->sync();
    }
    window.read_barrier(window.translate(0), sizeof header);
    header.m_flags ^= SlabAlloc::flags_select_bit;
    window.write_barrier(window.translate(0), sizeof header);
    if (sync)
        window.sync();
}

} // namespace ombix
