#ifndef OMBIX_ALLOC_SLAB_HPP
#define OMBIX_ALLOC_SLAB_HPP

#include "core/alloc/alloc.hpp"
#include "core/util/file.hpp"
#include "core/util/thread.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace ombix {

/// The file (or buffer) is not a usable database.
class InvalidDatabase : public util::File::AccessError {
public:
    InvalidDatabase(const std::string& msg, const std::string& path)
        : util::File::AccessError(msg, path)
    {
    }
};

/// A ref would overflow the 64-bit ref space.
class MaximumFileSizeExceeded : public std::runtime_error {
public:
    explicit MaximumFileSizeExceeded(const std::string& msg)
        : std::runtime_error(msg)
    {
    }
};

/// Free-space tracking was lost (an out-of-memory while releasing a block);
/// `SlabAlloc::rebuild_free_lists` recovers it.
class InvalidFreeSpace : public std::exception {
public:
    const char* what() const noexcept override
    {
        return "Free space tracking was lost due to out-of-memory";
    }
};

/// Allocator of one database: one file, one memory buffer or nothing.
///
/// Refs below the baseline lie in the attached file or buffer, which is mapped
/// read-only and never changed in place; refs from the baseline upward lie in
/// writable heap slabs holding every node made since the last commit. The
/// read-only area is split into sections (one page each for the first 16,
/// then 8 per doubling of the position), each mapped separately once the file
/// grows past its initial mapping, so that a file is never remapped as a whole
/// and a node never straddles two mappings.
///
/// One thread at a time. Attaching to a file shares the open file and its
/// mappings with every other SlabAlloc of the process on the same path.
class SlabAlloc : public Allocator {
public:
    /// The file header, the first 24 bytes of every database file and image
    /// (little-endian): two top-ref slots, the mnemonic "Q-NX", one format
    /// version per slot, a reserved byte and the flags (bit 0 selects the slot).
    struct Header {
        uint64_t m_top_ref[2];
        char m_mnemonic[4];
        uint8_t m_file_format[2];
        uint8_t m_reserved;
        uint8_t m_flags;
    };
    static_assert(sizeof(Header) == 24, "file format");

    /// The last 16 bytes of an image in streaming form.
    struct StreamingFooter {
        uint64_t m_top_ref;
        uint64_t m_magic_cookie;
    };
    static_assert(sizeof(StreamingFooter) == 16, "file format");

    static constexpr uint64_t footer_magic_cookie = 0x3034125237E526C8ULL;
    static constexpr uint8_t flags_select_bit = 1;

    struct Chunk {
        NodeRef ref;
        size_t size;
        bool operator==(const Chunk& o) const noexcept { return ref == o.ref && size == o.size; }
    };
    using ChunkList = std::vector<Chunk>;

    enum class AttachMode : int32_t {
        none = 0,
        owned_buffer = 1,  ///< heap data released by detach; also "attached to nothing"
        users_buffer = 2,  ///< the caller keeps the buffer alive
        shared_file = 3,
        unshared_file = 4,
    };

    enum class FreeSpaceState : int32_t { clean = 0, dirty = 1, invalid = 2 };

    struct AttachOptions {
        bool is_shared = false;         ///< shared by processes through the transaction manager
        bool read_only = false;         ///< never create, write or grow the file
        bool no_create = false;         ///< a missing file is an error
        bool skip_validate = false;     ///< trust the header
        bool session_initiator = false; ///< first attach of a new multi-process session
        bool clear_file = false;        ///< write an empty header whatever the file holds
        bool no_sync = false;           ///< memory-only durability: nothing is ever synced
        const char* encryption_key = nullptr; ///< 64 bytes, or none
    };

    class MappedFile;

    SlabAlloc();
    ~SlabAlloc() noexcept override;
    SlabAlloc(const SlabAlloc&) = delete;
    SlabAlloc& operator=(const SlabAlloc&) = delete;

    // Allocator

    void verify() const override {}
    /// A writable block; one cut from a new slab is zero-filled. Throws
    /// InvalidFreeSpace while tracking is lost, MaximumFileSizeExceeded when the
    /// ref space overflows, std::bad_alloc.
    NodeHandle allocate(size_t size) override;
    NodeHandle reallocate(NodeRef ref, const char* addr, size_t old_size, size_t new_size) override;
    /// The size is read from the node header at `addr`. Never throws; an
    /// out-of-memory loses free-space tracking instead.
    void free(NodeRef ref, const char* addr) noexcept override;
    /// Checks a node before its first use (see `check_node`); a node that fails
    /// throws InvalidDatabase naming the file and marks the allocator damaged.
    /// Decrypting a block of an encrypted file throws util::DecryptionFailed.
    char* translate(NodeRef ref) const override;

    // Attaching (one at a time; detach first)

    /// Attaches to the database file at `path` and returns its current top ref
    /// (0 for an empty file). Creates an empty database where allowed, converts
    /// streaming form when it owns the file, grows a read-write file to a section
    /// boundary (a shared joiner maps up to the boundary below instead). Throws
    /// InvalidDatabase (with the path), the util::File errors, std::runtime_error
    /// for key mismatches.
    NodeRef attach_file(const std::string& path, const AttachOptions& options);
    /// Attaches to a database image in memory, kept alive by the caller.
    /// Throws InvalidDatabase (empty path) for a bad header.
    NodeRef attach_buffer(const char* data, size_t size);
    /// Attaches to nothing: the first node will get ref 24.
    void attach_empty();
    /// Makes detach release an attached caller's buffer with free().
    void own_buffer() noexcept;
    void detach() noexcept;
    /// Detaches in a process forked from the one that attached: the file's
    /// shared object, whose mutex a thread of that process may have held at
    /// the fork, is kept alive rather than destroyed.
    void detach_in_forked_process() noexcept;
    bool is_attached() const noexcept { return m_attach_mode != AttachMode::none; }
    AttachMode get_attach_mode() const noexcept { return m_attach_mode; }

    /// The file has grown to `file_size` (a section boundary): map the new
    /// sections and move the writable area up. The free lists must be clean.
    void remap(size_t file_size);
    /// Grows the file to at least `new_size` bytes, no sync. A plain file only
    /// takes the new size (the new space reads as zeros and has no blocks yet:
    /// see `FreshSpace`); an encrypted file reserves the space.
    void resize_file(size_t new_size);
    /// The file of the attached mapped file (the commit writer writes through it).
    util::File& get_file();

    /// The space a plain file last grew by: [begin, end), of which the blocks
    /// below `zeroed` have been written (by commits or with zeros). The first
    /// write into a block never written makes the next sync commit the file
    /// system's journal as well, so commits that take up this space write
    /// zeros a little ahead of what they took (see GroupWriter): the next
    /// commit then lands in written blocks, and a growth far past what a
    /// commit writes (to a section that holds a large node) costs no writes.
    /// Used by the holder of the write lock only.
    struct FreshSpace {
        uint64_t begin = 0;
        uint64_t zeroed = 0;
        uint64_t end = 0;
    };
    FreshSpace& fresh_space() noexcept;

    uint8_t committed_format_version() const noexcept;
    static void fill_streaming_header(char* header, uint8_t file_format_version) noexcept;
    /// Throws InvalidDatabase with `path` unless the image of `size` bytes at
    /// `data` has a usable header.
    static void validate_header(const char* data, size_t size, const std::string& path);
    size_t get_initial_mapping_size() const noexcept { return m_initial_mapping_size; }

    // Free lists (for the commit writer)

    ChunkList& free_read_only_list();
    const ChunkList& free_space_list() const noexcept { return m_free_space; }
    void merge_free_read_only();
    void rebuild_free_lists();
    /// After a commit, with clean lists and no node left in the slabs: keeps
    /// the first slabs up to `reserve` bytes and returns the rest to the system;
    /// after slabs of many times the reserve, the kept ones' pages go too (they
    /// read as zeros after).
    void return_slabs(size_t reserve) noexcept;
    FreeSpaceState get_free_space_state() const noexcept { return m_free_space_state; }
    /// Bytes of the slabs taken by nodes: what a commit of them will write.
    uint64_t get_slab_bytes_in_use() const noexcept;
    /// The first position in [start, start + size) where `request` bytes fit
    /// without crossing a section boundary, or 0.
    uint64_t fit_within_section(uint64_t start, uint64_t size, uint64_t request) const noexcept;

    // Sections

    uint64_t section_index_of(uint64_t pos) const noexcept;
    uint64_t get_section_base(uint64_t index) const noexcept { return m_section_bases[index]; }
    uint64_t get_num_sections() const noexcept { return m_num_sections; }
    size_t get_page_size() const noexcept { return m_page_size; }
    size_t get_num_slabs() const noexcept { return m_slabs.size(); }
    uint64_t get_cache_version() const noexcept { return m_cache_version; }
    const MappedFile* get_mapped_file() const noexcept { return m_file_mappings.get(); }
    /// The number of paths this process keeps an entry of its mappings for:
    /// those mapped now, and fewer ended ones than twice that or 16. Any
    /// thread.
    static size_t count_mapping_entries() noexcept;

    // Damage
    /// True once a node of the attached file or buffer failed its checks; a commit
    /// of a damaged file is refused (stays set until detach).
    bool is_damaged() const noexcept { return m_damaged; }
    /// The path of the attached file (empty for a buffer).
    const std::string& get_path() const noexcept { return m_path; }

protected:
    /// Marks the file damaged; InvalidDatabase names it.
    const std::string& note_damage() const noexcept override;

private:
    struct Slab {
        NodeRef ref_end;
        char* addr;
    };
    // A translation, valid while the cache and the place versions stay those
    // it was made under. `header` is the node's header as it was checked.
    struct CacheEntry {
        NodeRef ref;
        char* addr;
        uint64_t version;
        uint64_t place_version;
        uint64_t header;
    };
    using SharedMap = std::shared_ptr<util::File::Map<char>>;

    std::shared_ptr<MappedFile> m_file_mappings;
    std::vector<SharedMap> m_local_mappings; // sections beyond the initial mapping
    uint64_t m_first_additional_section = 0;  // section of m_local_mappings[0]
    char* m_data = nullptr;
    size_t m_initial_mapping_size = 0;
    size_t m_page_size;
    uint32_t m_section_shift;
    std::unique_ptr<uint64_t[]> m_section_bases;
    uint64_t m_num_sections;
    AttachMode m_attach_mode = AttachMode::none;
    FreeSpaceState m_free_space_state = FreeSpaceState::clean;
    std::vector<Slab> m_slabs;
    // The bytes at the end of the newest slab whose pages are not made present yet.
    size_t m_unpopulated = 0;
    ChunkList m_free_space;
    ChunkList m_free_read_only;
    mutable CacheEntry m_cache[256] = {};
    // Moves on whenever the nodes of the file may have changed (another
    // version was taken up) or any translation may have: what was checked may
    // need checking again.
    uint64_t m_cache_version = 1;
    // Moves on whenever a ref may translate to another address or another
    // kind of memory: mappings, the baseline or the slabs changed.
    uint64_t m_place_version = 1;
    bool m_encrypted = false;
    std::string m_path;
    mutable bool m_damaged = false;

    char* do_translate(NodeRef ref) const;
    char* translate_again(NodeRef ref, CacheEntry& e) const;
    void forget_places() noexcept;
    void check_node(NodeRef ref, const char* header, uint64_t end) const;
    NodeRef slab_first_ref(size_t slab_ndx) const noexcept
    {
        return slab_ndx == 0 ? m_baseline : m_slabs[slab_ndx - 1].ref_end;
    }
    bool is_slab_boundary(NodeRef ref) const noexcept;
    /// Makes the newest slab's pages present up to `end` and a step beyond.
    void populate_newest(NodeRef end) noexcept;
    uint64_t base_of_section(uint64_t index) const noexcept;
    static NodeRef read_top_ref(const char* data, size_t size) noexcept;
    static bool is_streaming(const Header& h) noexcept;
    NodeRef attach_file_locked(MappedFile& mf, const std::string& path, const AttachOptions& options);
    void convert_from_streaming_form(MappedFile& mf, size_t size, bool sync);
};

/// The open file and its mappings, shared by every SlabAlloc of the process
/// that is attached to one path.
class SlabAlloc::MappedFile {
public:
    MappedFile() = default;
    MappedFile(const MappedFile&) = delete;
    MappedFile& operator=(const MappedFile&) = delete;

private:
    util::Mutex m_mutex;
    util::File m_file;
    util::File::Map<char> m_initial_mapping;
    uint64_t m_first_additional_section = 0;
    std::vector<SharedMap> m_additional_mappings; // element i maps section first + i
    FreshSpace m_fresh;
    bool m_success = false;
    // The mapped file's identity, once m_success.
    util::File::DeviceInode m_id{};

    friend class SlabAlloc;
};

} // namespace ombix

#endif
