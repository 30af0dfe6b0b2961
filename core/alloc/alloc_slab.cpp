#include "core/alloc/alloc_slab.hpp"

#include "core/alloc/node_header.hpp"
#include "core/util/assert.hpp"
#include "core/util/disable_sync_to_disk.hpp"
#include "core/util/file_mapper.hpp"
#include "core/util/format.hpp"
#include "core/util/process_id.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <map>
#include <new>
#include <sys/mman.h>

namespace ombix {

namespace {

// Slabs are anonymous mappings of zeroed pages that go back to the system when
// the slab is returned. A slab is mapped because a transaction is about to fill
// it, and the first touch of each page is what bulk writes pay most for (most
// of all in a virtual machine): a large slab is aligned to and asks for huge
// pages, whose one fault maps 2 MiB; the pages of a small one are made present
// in one call rather than a fault per page. A slab grows with the area, to a
// fifth of it, and the transaction may end early in it: beyond `populate_step`
// its pages are made present a step at a time as blocks are cut from it
// (SlabAlloc::populate_newest), so that the part never reached holds no memory.
constexpr size_t huge_page_size = size_t(2) << 20;
constexpr size_t populate_step = size_t(256) << 10;
// A transaction whose slabs outgrew the reserve this many times over is a bulk write.
constexpr uint64_t bulk_write_reserves = 8;

char* map_slab(size_t size)
{
    if (size < huge_page_size) {
        const int populate = size <= populate_step ? MAP_POPULATE : 0;
        void* addr =
            ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | populate, -1, 0);
        if (addr == MAP_FAILED)
            throw std::bad_alloc();
        return static_cast<char*>(addr);
    }
    // Mapped with room to align, then trimmed to exactly [addr, addr + size).
    void* raw = ::mmap(nullptr, size + huge_page_size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (raw == MAP_FAILED)
        throw std::bad_alloc();
    char* const begin = static_cast<char*>(raw);
    char* const addr = reinterpret_cast<char*>((reinterpret_cast<uintptr_t>(begin) + huge_page_size - 1) &
                                               ~uintptr_t(huge_page_size - 1));
    const size_t head = size_t(addr - begin);
    if (head != 0)
        ::munmap(begin, head);
    if (head != huge_page_size)
        ::munmap(addr + size, huge_page_size - head);
    // Only a hint: without huge pages the slab works as any other.
    ::madvise(addr, size, MADV_HUGEPAGE);
    return addr;
}

void unmap_slab(char* addr, size_t size) noexcept
{
    ::munmap(addr, size);
}

} // anonymous namespace

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the header is read and written in host order");

namespace {

const char g_mnemonic[4] = {'Q', '-', 'N', 'X'};
constexpr size_t header_size = sizeof(SlabAlloc::Header);

// Every SlabAlloc attached to a path shares one MappedFile. The registry holds
// weak references only, and each keeps the memory of its mapped file after
// its end: entries of paths nothing maps are swept once the registry has
// doubled since the last sweep, so that a process that maps a file per job
// keeps at most as many of them as it maps now (and a few), while a path
// opened and closed again and again finds its entry and makes none. Its
// mutex is held for the lookup alone and never together with a mapped file's
// mutex; a sweep lets go of no mapped file, only of what ended ones left. A
// forked child starts with a registry of its own: the parent's names objects
// whose mutexes a thread the child does not have may hold.
struct Registry {
    static constexpr size_t min_sweep_size = 16;

    util::Mutex mutex;
    std::map<std::string, std::weak_ptr<SlabAlloc::MappedFile>> files;
    size_t sweep_at = min_sweep_size;

    // Under the mutex, after an entry was made.
    void sweep_if_grown() noexcept
    {
        if (files.size() < sweep_at)
            return;
        for (auto it = files.begin(); it != files.end();) {
            if (it->second.expired())
                it = files.erase(it);
            else
                ++it;
        }
        sweep_at = std::max(min_sweep_size, 2 * files.size());
    }
};

size_t node_byte_size(const char* header) noexcept
{
    return NodeHeader::get_byte_size(header);
}

// Read barrier over one node: the header first, then whatever else the node
// spans (never past the mapping). A block that fails to decrypt is damage too.
void decrypt_node(util::EncryptedMapping* m, const char* addr, bool& damaged)
{
    util::MappingLock lock(util::mapping_mutex(), std::defer_lock);
    try {
        util::decrypt_range_for_read(m, addr, NodeHeader::header_size, lock, &node_byte_size);
    }
    catch (const util::DecryptionFailed&) {
        damaged = true;
        throw;
    }
}

} // namespace

SlabAlloc::SlabAlloc()
    : m_page_size(util::page_size())
{
    m_layout_version = 1;
    m_section_shift = uint32_t(63 - __builtin_clzll(uint64_t(m_page_size)));
    m_num_sections = 8 * (62 - uint64_t(m_section_shift));
    m_section_bases.reset(new uint64_t[m_num_sections + 1]);
    for (uint64_t i = 0; i < m_num_sections; ++i)
        m_section_bases[i] = base_of_section(i);
    m_section_bases[m_num_sections] = ~uint64_t(0);
}

SlabAlloc::~SlabAlloc() noexcept
{
    if (is_attached())
        detach();
}

// Sections 0-15 are one page each; after that each doubling of the position
// is cut into 8 equal sections, so a ref's section follows from its bits.
uint64_t SlabAlloc::base_of_section(uint64_t index) const noexcept
{
    if (index < 16)
        return index << m_section_shift;
    return ((8 + (index & 7)) << (index / 8 - 1)) << m_section_shift;
}

uint64_t SlabAlloc::section_index_of(uint64_t pos) const noexcept
{
    const uint64_t a = pos >> m_section_shift;
    if (a < 16)
        return a;
    const uint64_t m = 63 - uint64_t(__builtin_clzll(a));
    return 8 * (m - 2) + ((a >> (m - 3)) & 7);
}

uint64_t SlabAlloc::fit_within_section(uint64_t start, uint64_t size, uint64_t request) const noexcept
{
    uint64_t p = start;
    for (;;) {
        if (p + request > start + size)
            return 0;
        const uint64_t end = m_section_bases[section_index_of(p) + 1];
        if (p + request <= end)
            return p;
        p = end;
    }
}

// Allocation

NodeHandle SlabAlloc::allocate(size_t size)
{
    OMBIX_ASSERT_DEBUG(size > 0 && size % 8 == 0);
    if (m_free_space_state == FreeSpaceState::invalid)
        throw InvalidFreeSpace();
    bump_layout_version();
    m_free_space_state = FreeSpaceState::dirty;

    // From the back: the remainder of the newest slab lies there.
    for (size_t i = m_free_space.size(); i-- > 0;) {
        Chunk& c = m_free_space[i];
        if (c.size < size)
            continue;
        const NodeRef ref = c.ref;
        if (c.size == size) {
            c = m_free_space.back();
            m_free_space.pop_back();
        }
        else {
            c.ref += size;
            c.size -= size;
        }
        // Blocks of older slabs end at least a slab's size before the newest's end.
        if (m_unpopulated != 0 && m_slabs.back().ref_end - (ref + size) < m_unpopulated)
            populate_newest(ref + size);
        return {translate(ref), ref};
    }

    // A new slab, at least a fifth of the slab area so that the number of slabs
    // grows only logarithmically with the writable memory.
    const NodeRef ref = m_slabs.empty() ? m_baseline : m_slabs.back().ref_end;
    uint64_t slab_size = std::max<uint64_t>(m_page_size, size);
    if (!m_slabs.empty()) {
        const uint64_t area = m_slabs.back().ref_end - m_baseline;
        slab_size = std::max(slab_size, uint64_t(0.2 * double(area)));
    }
    slab_size = ((slab_size - 1) | (m_page_size - 1)) + 1;
    // Whole huge pages for a large slab (see map_slab).
    if (slab_size >= huge_page_size)
        slab_size = ((slab_size - 1) | (huge_page_size - 1)) + 1;
    if (ref + slab_size < ref)
        throw MaximumFileSizeExceeded(
            "AllocSlab slab ref_end size overflow: " + util::to_string(ref) + " + " + util::to_string(slab_size));

    char* addr = map_slab(size_t(slab_size));
    try {
        m_slabs.push_back({ref + slab_size, addr});
    }
    catch (...) {
        unmap_slab(addr, size_t(slab_size));
        throw;
    }
    m_unpopulated = slab_size > populate_step ? size_t(slab_size) : 0;
    if (m_unpopulated != 0)
        populate_newest(ref + size);
    if (slab_size > size)
        m_free_space.push_back({ref + size, size_t(slab_size - size)});
    return {addr, ref};
}

void SlabAlloc::populate_newest(NodeRef end) noexcept
{
    const Slab& slab = m_slabs.back();
    const size_t size = size_t(slab.ref_end - slab_first_ref(m_slabs.size() - 1));
    const size_t from = size - m_unpopulated;
    const size_t needed = size - size_t(slab.ref_end - end);
    size_t to = std::max(needed, from + populate_step);
    to = std::min(((to - 1) | (m_page_size - 1)) + 1, size);
    // Only a hint: a system without it faults the pages in when they are written.
    ::madvise(slab.addr + from, to - from, MADV_POPULATE_WRITE);
    m_unpopulated = size - to;
}

bool SlabAlloc::is_slab_boundary(NodeRef ref) const noexcept
{
    auto i = std::lower_bound(m_slabs.begin(), m_slabs.end(), ref,
                              [](const Slab& s, NodeRef r) { return s.ref_end < r; });
    return i != m_slabs.end() && i->ref_end == ref;
}

void SlabAlloc::free(NodeRef ref, const char* addr) noexcept
{
    // A written node's first bytes are the checksum word, so its size comes from
    // the width and count; a writable node carries its capacity.
    const size_t size = ref < m_baseline ? NodeHeader::get_byte_size(addr) : NodeHeader::get_capacity(addr);
    bump_layout_version();
    if (m_free_space_state == FreeSpaceState::invalid)
        return;
    m_free_space_state = FreeSpaceState::dirty;
    try {
        if (ref < m_baseline) {
            m_free_read_only.push_back({ref, size});
            return;
        }
        // Merge with free neighbours, but never across a slab boundary: slabs are
        // separate blocks of memory.
        const size_t none = size_t(-1);
        size_t merged = none;
        if (!is_slab_boundary(ref + size)) {
            for (size_t i = 0; i < m_free_space.size(); ++i) {
                if (m_free_space[i].ref == ref + size) {
                    m_free_space[i].ref = ref;
                    m_free_space[i].size += size;
                    merged = i;
                    break;
                }
            }
        }
        if (!is_slab_boundary(ref)) {
            for (size_t i = 0; i < m_free_space.size(); ++i) {
                Chunk& prev = m_free_space[i];
                if (prev.ref + prev.size != ref)
                    continue;
                if (merged != none) {
                    prev.size += m_free_space[merged].size;
                    m_free_space[merged] = m_free_space.back();
                    m_free_space.pop_back();
                }
                else {
                    prev.size += size;
                }
                return;
            }
        }
        if (merged == none)
            m_free_space.push_back({ref, size});
    }
    catch (const std::bad_alloc&) {
        m_free_space_state = FreeSpaceState::invalid;
    }
}

NodeHandle SlabAlloc::reallocate(NodeRef ref, const char* addr, size_t old_size, size_t new_size)
{
    NodeHandle h = allocate(new_size);
    if (old_size != 0)
        std::memcpy(h.m_addr, addr, std::min(old_size, new_size));
    free(ref, addr);
    return h;
}

// Free lists

SlabAlloc::ChunkList& SlabAlloc::free_read_only_list()
{
    if (m_free_space_state == FreeSpaceState::invalid)
        throw InvalidFreeSpace();
    return m_free_read_only;
}

void SlabAlloc::merge_free_read_only()
{
    if (m_free_space_state == FreeSpaceState::invalid)
        throw InvalidFreeSpace();
    if (m_free_read_only.empty())
        return;
    std::sort(m_free_read_only.begin(), m_free_read_only.end(),
              [](const Chunk& a, const Chunk& b) { return a.ref < b.ref; });
    size_t cur = 0;
    for (size_t i = 1; i < m_free_read_only.size(); ++i) {
        Chunk& next = m_free_read_only[i];
        if (m_free_read_only[cur].ref + m_free_read_only[cur].size == next.ref) {
            m_free_read_only[cur].size += next.size;
            next.size = 0;
        }
        else {
            cur = i;
        }
    }
    m_free_read_only.erase(std::remove_if(m_free_read_only.begin(), m_free_read_only.end(),
                                          [](const Chunk& c) { return c.size == 0; }),
                           m_free_read_only.end());
}

void SlabAlloc::rebuild_free_lists()
{
    ++m_cache_version;
    bump_global_layout_version();
    if (m_free_space_state == FreeSpaceState::clean)
        return;
    m_free_read_only.clear();
    m_free_space.clear();
    for (size_t i = 0; i < m_slabs.size(); ++i) {
        const NodeRef first = slab_first_ref(i);
        m_free_space.push_back({first, size_t(m_slabs[i].ref_end - first)});
    }
    m_free_space_state = FreeSpaceState::clean;
}

void SlabAlloc::return_slabs(size_t reserve) noexcept
{
    if (m_free_space_state != FreeSpaceState::clean)
        return;
    size_t keep = 0;
    while (keep < m_slabs.size() && m_slabs[keep].ref_end - m_baseline <= reserve)
        ++keep;
    if (keep == m_slabs.size())
        return;
    const uint64_t area = m_slabs.back().ref_end - m_baseline;
    for (size_t i = keep; i < m_slabs.size(); ++i)
        unmap_slab(m_slabs[i].addr, size_t(m_slabs[i].ref_end - slab_first_ref(i)));
    m_slabs.resize(keep);
    // The newest slab went; a kept one's pages not yet present fault in when written.
    m_unpopulated = 0;
    // The kept slabs hold nothing now. After a bulk write (an import) their
    // pages go back too, and come again as everyday transactions reach them,
    // the newest kept slab's a step at a time; transactions only a few times
    // the reserve, should they repeat, find them still present.
    if (keep != 0 && area / bulk_write_reserves >= reserve) {
        for (size_t i = 0; i < keep; ++i)
            ::madvise(m_slabs[i].addr, size_t(m_slabs[i].ref_end - slab_first_ref(i)), MADV_DONTNEED);
        m_unpopulated = size_t(m_slabs.back().ref_end - slab_first_ref(keep - 1));
    }
    m_free_space.resize(keep); // clean: chunk i is all of slab i
    forget_places();
}

uint64_t SlabAlloc::get_slab_bytes_in_use() const noexcept
{
    const uint64_t total = m_slabs.empty() ? 0 : m_slabs.back().ref_end - m_baseline;
    uint64_t free = 0;
    for (const Chunk& c : m_free_space)
        free += c.size;
    // Lists that lost track may count more than the slabs hold.
    return total > free ? total - free : 0;
}

// Translation

char* SlabAlloc::translate(NodeRef ref) const
{
    // Refs are multiples of 8; multiplying by 2^64 over the golden ratio and
    // keeping the top byte spreads nearby nodes, and nodes a regular stride
    // apart (the leaves of a column, say), over all the slots.
    CacheEntry& e = m_cache[((ref >> 3) * 0x9E3779B97F4A7C15ULL) >> 56];
    if (e.ref == ref && e.version == m_cache_version)
        return e.addr;
    return translate_again(ref, e);
}

// A ref met again after the nodes of the file may have changed (another
// version taken up, a commit) keeps its place while the mappings, the baseline
// and the slabs stay. A block of the slabs is only placed, never checked, so
// its entry holds. A node of the file passes the same check as before when its
// header reads as it did then, since the check reads nothing else; that also
// holds when the space was freed and another node now stands there. An
// encrypted file's node is always decrypted again: its block may hold another
// version's bytes.
char* SlabAlloc::translate_again(NodeRef ref, CacheEntry& e) const
{
    static_assert(sizeof e.header == NodeHeader::header_size, "the whole header is compared");
    if (e.ref == ref && e.place_version == m_place_version) {
        if (ref >= m_baseline) {
            e.version = m_cache_version;
            return e.addr;
        }
        if (!m_encrypted) {
            uint64_t header;
            std::memcpy(&header, e.addr, sizeof header);
            if (header == e.header) {
                e.version = m_cache_version;
                return e.addr;
            }
        }
    }
    char* addr = do_translate(ref);
    e.ref = ref;
    e.addr = addr;
    e.version = m_cache_version;
    e.place_version = m_place_version;
    if (ref < m_baseline)
        std::memcpy(&e.header, addr, sizeof e.header);
    return addr;
}

void SlabAlloc::forget_places() noexcept
{
    ++m_cache_version;
    ++m_place_version;
    bump_global_layout_version();
}

// Every node is checked on a cache miss, so a damaged file is met with an
// exception before any read strays outside the mapping it lies in.
[[gnu::always_inline]] inline char* SlabAlloc::do_translate(NodeRef ref) const
{
    if (ref % 8 != 0 || ref < header_size)
        report_damage("Bad node ref " + util::to_string(ref));
    if (ref < m_initial_mapping_size && ref < m_baseline) {
        char* addr = m_data + ref;
        if (m_file_mappings) {
            if (util::EncryptedMapping* m = m_file_mappings->m_initial_mapping.get_encrypted_mapping())
                decrypt_node(m, addr, m_damaged);
        }
        check_node(ref, addr, std::min<uint64_t>(m_initial_mapping_size, m_baseline));
        return addr;
    }
    if (ref < m_baseline) {
        const uint64_t section = section_index_of(ref);
        const util::File::Map<char>& map = *m_local_mappings[section - m_first_additional_section];
        char* addr = map.get_addr() + (ref - m_section_bases[section]);
        if (util::EncryptedMapping* m = map.get_encrypted_mapping())
            decrypt_node(m, addr, m_damaged);
        check_node(ref, addr, std::min<uint64_t>(m_section_bases[section + 1], m_baseline));
        return addr;
    }
    auto i = std::upper_bound(m_slabs.begin(), m_slabs.end(), ref,
                              [](NodeRef r, const Slab& s) { return r < s.ref_end; });
    // A writable block may not hold a header yet (translate runs inside
    // allocate), so only its place is checked.
    if (i == m_slabs.end() || i->ref_end - ref < NodeHeader::header_size)
        report_damage("Bad node ref " + util::to_string(ref));
    const NodeRef first = i == m_slabs.begin() ? m_baseline : (i - 1)->ref_end;
    return i->addr + (ref - first);
}

// A node of the file must have a legal header and end before `end`, the end of
// the mapping it lies in.
//
// Integers and refs are read at the header's width in bits whatever width
// type the header gives, and the byte size below follows the width type. So
// that no such read passes the node: a node with refs (whose elements are
// always integers) must count its width in bits, and a node of raw bytes, one
// byte per element, may not be wider than 8 bits (blobs are written with width
// 1). A node counting its width in bytes is never shorter than its integers.
void SlabAlloc::check_node(NodeRef ref, const char* header, uint64_t end) const
{
    if (end - ref < NodeHeader::header_size)
        report_damage("Node at " + util::to_string(ref) + " passes the end of the file");
    const uint8_t flags = NodeHeader::get_flags(header);
    const uint8_t width_type = (flags >> 3) & 3;
    const uint8_t width_code = flags & 7;
    // An inner B+tree node holds its offsets, at least one child and its total.
    const bool bad_header = width_type == 3 ||
                            ((flags & NodeHeader::flag_has_refs) && width_type != 0) ||
                            (width_type == uint8_t(NodeHeader::WidthType::raw_bytes) &&
                             width_code > NodeHeader::width_code(8)) ||
                            ((flags & NodeHeader::flag_inner_bptree_node) &&
                             (!(flags & NodeHeader::flag_has_refs) || NodeHeader::get_size(header) < 3));
    if (bad_header)
        report_damage("Bad header of node at " + util::to_string(ref));
    if (end - ref < NodeHeader::get_byte_size(header))
        report_damage("Node at " + util::to_string(ref) + " passes the end of the file");
}

const std::string& SlabAlloc::note_damage() const noexcept
{
    m_damaged = true;
    return m_path;
}

// The header

bool SlabAlloc::is_streaming(const Header& h) noexcept
{
    return (h.m_flags & flags_select_bit) == 0 && h.m_top_ref[0] == ~uint64_t(0);
}

NodeRef SlabAlloc::read_top_ref(const char* data, size_t size) noexcept
{
    const Header& h = *reinterpret_cast<const Header*>(data);
    if (is_streaming(h)) {
        // Only reached unvalidated by joiners of a validated file; still never
        // read outside the image.
        if (size < header_size + sizeof(StreamingFooter))
            return 0;
        StreamingFooter f;
        std::memcpy(&f, data + size - sizeof f, sizeof f);
        return f.m_top_ref;
    }
    return h.m_top_ref[h.m_flags & flags_select_bit];
}

void SlabAlloc::validate_header(const char* data, size_t size, const std::string& path)
{
    // A file starts a page long and grows from section boundaries: a growth
    // that a full disk or a crash stopped part way leaves any size past the
    // first page, and the nodes of the versions the header names are whole.
    if (size < header_size)
        throw InvalidDatabase(util::format("Not an Ombix file: it is %1 bytes long, shorter than a database's header",
                                           {std::to_string(size)}),
                              path);
    const Header& h = *reinterpret_cast<const Header*>(data);
    // An encrypted file's header reads as noise without its key.
    if (std::memcmp(h.m_mnemonic, g_mnemonic, 4) != 0)
        throw InvalidDatabase("Not an Ombix file, or an encrypted one opened without its key", path);
    if (size % 8 != 0 && size <= 4096)
        throw InvalidDatabase(util::format("Ombix file has a bad size (%1 bytes): it may have been cut short",
                                           {std::to_string(size)}),
                              path);
    NodeRef top_ref = h.m_top_ref[h.m_flags & flags_select_bit];
    // The streaming form's size is exact: its footer ends the file.
    if (is_streaming(h)) {
        if (size < header_size + sizeof(StreamingFooter) || size % 8 != 0)
            throw InvalidDatabase("Ombix file in streaming form has bad size", path);
        StreamingFooter f;
        std::memcpy(&f, data + size - sizeof f, sizeof f);
        if (f.m_magic_cookie != footer_magic_cookie)
            throw InvalidDatabase("Bad Ombix file header (#1)", path);
        top_ref = f.m_top_ref;
    }
    if (top_ref % 8 != 0)
        throw InvalidDatabase("Bad Ombix file header (#2)", path);
    if (top_ref >= size)
        throw InvalidDatabase("Bad Ombix file header (#3)", path);
}

void SlabAlloc::fill_streaming_header(char* header, uint8_t file_format_version) noexcept
{
    Header h{};
    h.m_top_ref[0] = ~uint64_t(0);
    std::memcpy(h.m_mnemonic, g_mnemonic, 4);
    h.m_file_format[0] = file_format_version;
    std::memcpy(header, &h, sizeof h);
}

uint8_t SlabAlloc::committed_format_version() const noexcept
{
    if (!m_data)
        return 0;
    if (m_file_mappings) {
        if (util::EncryptedMapping* m = m_file_mappings->m_initial_mapping.get_encrypted_mapping()) {
            util::MappingLock lock(util::mapping_mutex(), std::defer_lock);
            util::decrypt_range_for_read(m, m_data, header_size, lock);
        }
    }
    const Header& h = *reinterpret_cast<const Header*>(m_data);
    return h.m_file_format[h.m_flags & flags_select_bit];
}

// Attaching

size_t SlabAlloc::count_mapping_entries() noexcept
{
    Registry& registry = util::PerProcess<Registry>::get();
    util::LockGuard lock(registry.mutex);
    return registry.files.size();
}

NodeRef SlabAlloc::attach_file(const std::string& path, const AttachOptions& options)
{
    OMBIX_ASSERT(!is_attached());
    Registry& registry = util::PerProcess<Registry>::get();
    std::shared_ptr<MappedFile> earlier;
    // An initiator starts a new session: it never trusts what earlier users
    // of the path mapped, and they keep their own object undisturbed.
    if (!options.session_initiator) {
        {
            util::LockGuard lock(registry.mutex);
            auto it = registry.files.find(path);
            if (it != registry.files.end())
                earlier = it->second.lock();
        }
        if (earlier) {
            util::LockGuard lock(earlier->m_mutex);
            // What the path named when it was mapped, while the path still
            // names it: a file deleted and made anew at the path, or moved
            // away from it, is read by nobody who asks for the path now. The
            // mapping holds the earlier file, so its number is not reused.
            util::File::DeviceInode at_path;
            if (!earlier->m_success ||
                (util::File::device_and_inode_of_path(path, at_path) && at_path == earlier->m_id)) {
                m_file_mappings = earlier;
                m_path = path;
                return attach_file_locked(*earlier, path, options);
            }
        }
    }
    std::shared_ptr<MappedFile> mf;
    {
        util::LockGuard lock(registry.mutex);
        auto found = registry.files.try_emplace(path);
        std::weak_ptr<MappedFile>& entry = found.first->second;
        // Another joiner that found the same earlier mapping may have made
        // the new one first: an encrypted file has one mapping a process.
        if (!options.session_initiator)
            mf = entry.lock();
        if (!mf || mf == earlier) {
            mf = std::make_shared<MappedFile>();
            entry = mf;
        }
        if (found.second)
            registry.sweep_if_grown();
    }
    m_file_mappings = mf;
    m_path = path;
    util::LockGuard lock(mf->m_mutex);
    return attach_file_locked(*mf, path, options);
}

NodeRef SlabAlloc::attach_file_locked(MappedFile& mf, const std::string& path, const AttachOptions& options)
{
    const char* key = options.encryption_key;
    const AttachMode mode = options.is_shared ? AttachMode::shared_file : AttachMode::unshared_file;

    if (mf.m_success) {
        const char* file_key = mf.m_file.get_encryption_key();
        if (file_key && !key)
            throw std::runtime_error("Missing encryption key, but file already opened with encryption key");
        if (file_key && std::memcmp(file_key, key, util::File::key_size) != 0)
            throw std::runtime_error("Encryption key mismatch");
        if (!file_key && key)
            throw std::runtime_error("Encryption key provided, but file already opened as non-encrypted");
        m_data = mf.m_initial_mapping.get_addr();
        m_initial_mapping_size = mf.m_initial_mapping.is_attached() ? mf.m_initial_mapping.get_size() : 0;
        m_first_additional_section = mf.m_first_additional_section;
        if (size_t n = mf.m_additional_mappings.size()) {
            m_baseline = m_section_bases[mf.m_first_additional_section + n];
            m_local_mappings = mf.m_additional_mappings;
        }
        else {
            m_baseline = m_initial_mapping_size;
        }
        m_attach_mode = mode;
        m_encrypted = mf.m_file.get_encryption_key() != nullptr;
        m_session_process = mode == AttachMode::shared_file ? util::current_process_id() : 0;
        m_free_space_state = FreeSpaceState::invalid;
        // The current top ref, for read-write joiners too: a caller that got 0
        // would take a populated file for an empty one and start it afresh.
        mf.m_initial_mapping.decrypt_for_read(0, header_size);
        const size_t image_size = std::min<uint64_t>(mf.m_file.get_size(), m_initial_mapping_size);
        return read_top_ref(m_data, image_size);
    }

    util::File& file = mf.m_file;
    // Nothing but a regular file holds a database: a pipe would hold a reader
    // forever, and a device's contents are none.
    file.open_path(path, options.read_only ? util::File::access_ReadOnly : util::File::access_ReadWrite,
                   options.read_only || options.no_create ? util::File::create_Never : util::File::create_Auto,
                   util::File::flag_RegularOnly);
    try {
        const uint64_t raw_size = file.get_size();
        if (key)
            file.set_encryption_key(key);
        uint64_t size = key ? file.get_size() : raw_size;
        if (int64_t(size) < 0)
            throw InvalidDatabase("Ombix file too large", path);
        if (raw_size != 0 && size == 0 && key)
            throw std::runtime_error("Attempt to open unencrypted file with encryption key");

        if (size == 0 || options.clear_file) {
            if (options.read_only)
                throw InvalidDatabase("Read-only access to empty Ombix file", path);
            Header h{};
            std::memcpy(h.m_mnemonic, g_mnemonic, 4);
            file.write(reinterpret_cast<const char*>(&h), sizeof h);
            file.prealloc(m_page_size);
            if (!get_disable_sync_to_disk() && !options.no_sync)
                file.sync();
            size = m_page_size;
        }

        util::File::Map<char> map;
        NodeRef top_ref;
        try {
            map.map(file, util::File::access_ReadOnly, size_t(size));
            map.decrypt_for_read(0, std::min<size_t>(header_size, size));
            const size_t tail = std::min<size_t>(header_size, size);
            map.decrypt_for_read(size - tail, tail);
            // Under a wrong key the header's block fails its check and reads as
            // never written: that is a failed decryption, not a foreign file.
            if (options.encryption_key && size >= header_size &&
                std::memcmp(reinterpret_cast<const Header*>(map.get_addr())->m_mnemonic, g_mnemonic, 4) != 0)
                throw util::DecryptionFailed();
            if (!options.skip_validate)
                validate_header(map.get_addr(), size_t(size), path);
            else if (size < header_size ||
                     std::memcmp(reinterpret_cast<const Header*>(map.get_addr())->m_mnemonic, g_mnemonic, 4) != 0)
                // A session already has the file open, so its header was checked
                // then; but this opener may lack the key of an encrypted file,
                // whose header then reads as noise, not as a damaged file.
                throw InvalidDatabase("Not an Ombix file, or an encrypted one opened without its key", path);
        }
        catch (const util::DecryptionFailed&) {
            throw InvalidDatabase("Ombix file decryption failed", path);
        }
        top_ref = read_top_ref(map.get_addr(), size_t(size));

        mf.m_initial_mapping = std::move(map); // unmaps what a failed attach left there
        m_data = mf.m_initial_mapping.get_addr();
        m_baseline = m_initial_mapping_size = size_t(size);
        mf.m_first_additional_section = m_first_additional_section = section_index_of(size);
        m_attach_mode = mode;
        m_encrypted = mf.m_file.get_encryption_key() != nullptr;
        m_session_process = mode == AttachMode::shared_file ? util::current_process_id() : 0;
        m_free_space_state = FreeSpaceState::invalid;

        try {
            const bool aligned = m_section_bases[section_index_of(size)] == size;
            const bool streaming = is_streaming(*reinterpret_cast<const Header*>(m_data));
            // Growing moves the streaming footer away from the end of the file,
            // so whoever grows a streaming file converts it first.
            if (streaming && !options.read_only &&
                (options.session_initiator || (!aligned && !options.is_shared)))
                convert_from_streaming_form(mf, size_t(size), !get_disable_sync_to_disk() && !options.no_sync);

            if (!aligned && !options.read_only) {
                uint64_t new_size = m_section_bases[section_index_of(size) + 1];
                if (!options.session_initiator && options.is_shared) {
                    // Sessions are open: a growth that a full disk or a killed
                    // writer stopped part way left this size. Only the initiator
                    // grows the file here; a joiner maps up to the boundary
                    // below, as far as the other sessions' first mapping goes.
                    // The versions it reads name their own sizes.
                    new_size = m_section_bases[section_index_of(size)];
                    if (new_size < header_size)
                        throw InvalidDatabase("Ombix file has bad size", path);
                }
                else {
                    file.prealloc(new_size);
                }
                mf.m_initial_mapping.remap(file, util::File::access_ReadOnly, size_t(new_size));
                m_data = mf.m_initial_mapping.get_addr();
                m_baseline = m_initial_mapping_size = size_t(new_size);
                mf.m_first_additional_section = m_first_additional_section = section_index_of(new_size);
                mf.m_initial_mapping.decrypt_for_read(0, header_size);
            }
        }
        catch (...) {
            file.close();
            detach();
            throw;
        }
        mf.m_id = file.device_and_inode();
        mf.m_success = true;
        return top_ref;
    }
    catch (...) {
        if (file.is_attached())
            file.close();
        throw;
    }
}

// Slot 1 and its version are made durable before the flag that selects them is
// written, so a crash leaves either the streaming form or the converted one.
void SlabAlloc::convert_from_streaming_form(MappedFile& mf, size_t size, bool sync)
{
    util::File::Map<Header> header(mf.m_file, util::File::access_ReadWrite, sizeof(Header));
    header.decrypt_for_read(0, sizeof(Header));
    Header& h = *header.get_addr();
    auto write_barrier = [&] {
        if (util::EncryptedMapping* m = header.get_encrypted_mapping()) {
            std::lock_guard<std::mutex> lock(util::mapping_mutex());
            util::mark_range_written(m, &h, sizeof h);
        }
    };
    StreamingFooter footer;
    std::memcpy(&footer, m_data + size - sizeof footer, sizeof footer);
    h.m_top_ref[1] = footer.m_top_ref;
    h.m_file_format[1] = h.m_file_format[0];
    write_barrier();
    if (sync)
        header.sync();

    header.decrypt_for_read(0, sizeof(Header));
    h.m_flags |= flags_select_bit;
    write_barrier();
    if (sync)
        header.sync();

    mf.m_initial_mapping.decrypt_for_read(0, header_size);
}

NodeRef SlabAlloc::attach_buffer(const char* data, size_t size)
{
    OMBIX_ASSERT(!is_attached());
    if (!data)
        throw std::invalid_argument("A database image needs a buffer");
    validate_header(data, size, std::string());
    const NodeRef top_ref = read_top_ref(data, size);
    m_data = const_cast<char*>(data);
    m_baseline = m_initial_mapping_size = size;
    m_attach_mode = AttachMode::users_buffer;
    m_path.clear();
    return top_ref;
}

void SlabAlloc::attach_empty()
{
    OMBIX_ASSERT(!is_attached());
    m_attach_mode = AttachMode::owned_buffer;
    m_data = nullptr;
    m_baseline = m_initial_mapping_size = header_size;
    m_path.clear();
}

void SlabAlloc::own_buffer() noexcept
{
    OMBIX_ASSERT(m_attach_mode == AttachMode::users_buffer);
    m_attach_mode = AttachMode::owned_buffer;
}

void SlabAlloc::detach() noexcept
{
    switch (m_attach_mode) {
        case AttachMode::none:
        case AttachMode::users_buffer:
            break;
        case AttachMode::owned_buffer:
            std::free(m_data);
            break;
        case AttachMode::shared_file:
        case AttachMode::unshared_file:
            m_data = nullptr;
            m_file_mappings.reset();
            m_local_mappings.clear();
            break;
        default:
            OMBIX_UNREACHABLE();
    }
    forget_places();
    for (size_t i = 0; i < m_slabs.size(); ++i)
        unmap_slab(m_slabs[i].addr, size_t(m_slabs[i].ref_end - slab_first_ref(i)));
    m_slabs.clear();
    m_unpopulated = 0;
    m_attach_mode = AttachMode::none;
    m_encrypted = false;
    m_session_process = 0;
    m_damaged = false;
}

void SlabAlloc::detach_in_forked_process() noexcept
{
    if (m_file_mappings)
        util::keep_for_life(std::move(m_file_mappings));
    detach();
}

void SlabAlloc::remap(size_t file_size)
{
    // Another version may stand in space that this one had free.
    ++m_cache_version;
    bump_global_layout_version();
    if (file_size <= m_baseline)
        return;
    forget_places();
    m_baseline = file_size;
    MappedFile& mf = *m_file_mappings;
    {
        util::LockGuard lock(mf.m_mutex);
        const uint64_t first = mf.m_first_additional_section;
        const size_t needed = size_t(section_index_of(file_size) - first);
        if (mf.m_additional_mappings.capacity() < needed)
            mf.m_additional_mappings.reserve(needed + 128);
        for (size_t i = mf.m_additional_mappings.size(); i < needed; ++i) {
            const uint64_t base = m_section_bases[first + i];
            auto map = std::make_shared<util::File::Map<char>>();
            map->map(mf.m_file, util::File::access_ReadOnly, size_t(m_section_bases[first + i + 1] - base), 0,
                     size_t(base));
            mf.m_additional_mappings.push_back(std::move(map));
        }
        if (m_local_mappings.size() < needed)
            m_local_mappings.assign(mf.m_additional_mappings.begin(), mf.m_additional_mappings.begin() + needed);
    }
    // Slide the writable area up; with clean lists chunk j covers slab j.
    OMBIX_ASSERT_DEBUG(m_free_space.size() == m_slabs.size());
    NodeRef p = file_size;
    for (size_t j = 0; j < m_free_space.size(); ++j) {
        m_free_space[j].ref = p;
        p += m_free_space[j].size;
        m_slabs[j].ref_end = p;
    }
}

void SlabAlloc::resize_file(size_t new_size)
{
    MappedFile& mf = *m_file_mappings;
    util::LockGuard lock(mf.m_mutex);
    // No sync: a commit's first sync (fdatasync) also makes the new size
    // durable, before any header names a node in the grown part.
    util::File& file = mf.m_file;
    const uint64_t old_size = file.get_size();
    if (old_size >= new_size)
        return;
    try {
        if (file.get_encryption_key())
            file.prealloc(new_size);
        else
            file.resize(new_size);
    }
    catch (...) {
        // A full disk stops the growth part way: the file goes back to a size
        // every session maps whole, ending on a section boundary. (Should
        // this fail too, an opener accepts any size above the last version.)
        try {
            file.resize(old_size);
        }
        catch (...) {
        }
        throw;
    }
    if (file.get_encryption_key())
        return;
    // Growth that follows on the space still tracked extends it; otherwise
    // (the file grew elsewhere, or all of it was written) it starts anew.
    FreshSpace& fresh = mf.m_fresh;
    if (fresh.zeroed == fresh.end || fresh.end != old_size)
        fresh = {old_size, old_size, new_size};
    else
        fresh.end = new_size;
}

util::File& SlabAlloc::get_file()
{
    return m_file_mappings->m_file;
}

SlabAlloc::FreshSpace& SlabAlloc::fresh_space() noexcept
{
    return m_file_mappings->m_fresh;
}

} // namespace ombix
