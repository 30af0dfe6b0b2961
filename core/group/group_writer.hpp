#ifndef OMBIX_GROUP_WRITER_HPP
#define OMBIX_GROUP_WRITER_HPP

#include "core/alloc/alloc_slab.hpp"
#include "core/array/array.hpp"
#include "core/array/array_writer.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

namespace ombix {

class Group;

/// Writes one commit of a shared database file in place.
///
/// Every node made or changed in the transaction (at or above the allocator's
/// baseline) is copied into free space of the file; the free-space lists (top
/// slots 3, 4, 5: positions ascending, lengths, and the version of the commit
/// that freed each chunk) and a new top are written after them. Nothing reachable
/// from the current top is overwritten, so until `switch_header` the file still
/// holds the old version whole. A chunk freed by commit v is reused only when
/// the oldest version any reader holds is above v.
///
/// Nodes reach the file with positioned writes (through the encryption layer
/// when the file has a key) from a buffer that merges neighbouring nodes; in
/// a plain file a large node goes in the same write as the buffer, from its
/// own memory. Readers go on reading through their own mappings.
///
/// One writer per commit, used by the holder of the write mutex: construct, set
/// the versions, `write_commit_data`, optionally `switch_header`, then destroy.
/// File growth and write failures throw the util::File errors; the caller then
/// abandons the transaction and the file keeps its old header selection.
class GroupWriter : public _impl::ArrayWriterBase {
public:
    /// Prepares the free-space lists in the group's top (creating them when
    /// missing). The group must be attached writable to a shared file.
    explicit GroupWriter(Group& group);
    ~GroupWriter() noexcept override;
    GroupWriter(const GroupWriter&) = delete;
    GroupWriter& operator=(const GroupWriter&) = delete;

    /// `current`: the version this commit creates; `read_lock`: the oldest version
    /// a reader may still hold.
    void set_versions(uint64_t current, uint64_t read_lock) noexcept
    {
        m_current_version = current;
        m_readlock_version = read_lock;
    }
    /// Every version a reader holds now, ascending (see merge_free_space).
    /// Without them, chunks a reader may still see are never merged.
    void set_held_versions(std::vector<uint64_t> held) noexcept { m_held_versions = std::move(held); }

    /// Writes the changed nodes, the free-space lists and the top; answers the new
    /// top ref. The header is not touched and nothing is synced; on return every
    /// byte is in the file, where other sessions' mappings see it.
    NodeRef write_commit_data();
    /// Makes `top_ref` the file's current version: syncs the data, then writes
    /// the header switched to `top_ref` (see write_header_selecting). The
    /// header is read from the file unless the caller knows it as `current`
    /// (it wrote the header itself, and no one has since); answers the header
    /// written.
    SlabAlloc::Header switch_header(NodeRef top_ref, const SlabAlloc::Header* current = nullptr);
    /// Puts `top_ref` and `file_format` in the slot of `header` not selected,
    /// flips the selection and writes the header in one write, which is
    /// durable on return (not synced when sync to disk is disabled).
    static void write_header_selecting(util::File& file, SlabAlloc::Header& header, NodeRef top_ref,
                                       int file_format);

    /// The size of the file the new version needs: the size the transaction
    /// mapped, or what the file grew to.
    uint64_t get_file_size() const noexcept { return m_file_size; }
    /// Sum of the free chunks' lengths, once write_commit_data returned.
    uint64_t get_free_space_size() const noexcept { return m_free_space; }

    /// Places the node in free space (growing the file when needed) and answers
    /// its position.
    NodeRef write_array(const char* data, size_t size, uint32_t checksum) override;

private:
    /// Bytes bound for one contiguous range of the file.
    class WriteBuffer;

    Group& m_group;
    SlabAlloc& m_alloc;
    Array m_free_positions;
    Array m_free_lengths;
    Array m_free_versions;
    uint64_t m_current_version = 0;
    uint64_t m_readlock_version = 0;
    std::vector<uint64_t> m_held_versions;
    uint64_t m_file_size;
    size_t m_search_start = 0;
    std::unique_ptr<WriteBuffer> m_buffer;

    /// Checks and merges the free lists, sums them, and finds the small holes
    /// and the first reusable chunk that holds the commit (see
    /// write_commit_data) within one section, or twice it over several: the
    /// next search for free space begins there (with none, at the front).
    void merge_free_space();
    uint64_t m_free_space = 0;

    /// Reusable chunks smaller than `small_hole_limit`, by size, as one chain
    /// for each group of lengths (in steps of 8 bytes), ascending by
    /// position: the holes' positions, the next of each in its chain (entry
    /// count + g heads group g's chain), the last of each chain while it is
    /// built and then the next of each to try (`no_hole`: none), and a bit
    /// for each group that may still hold one. Used only when there are many.
    std::unique_ptr<uint64_t[]> m_small_holes;
    std::unique_ptr<uint32_t[]> m_hole_links;
    size_t m_small_hole_count = 0;
    std::vector<uint32_t> m_hole_next;
    std::vector<uint64_t> m_hole_groups;
    bool m_holes_indexed = false;
    /// Ends the chains merge_free_space built of the `entries` it read.
    void index_small_holes(size_t entries);
    /// Takes the smallest indexed hole that holds `size` bytes, as its position
    /// (0: none).
    uint64_t take_small_hole(uint64_t size);
    /// Whether neighbouring chunks freed by versions `a` and `b` may become
    /// one without either becoming reusable later than it would alone.
    bool may_merge(uint64_t a, uint64_t b) const noexcept;
    /// The most bytes the free lists and the top can take, at the widest
    /// entries, once `more_entries` more chunks are listed.
    uint64_t free_lists_max_size(uint64_t more_entries) const noexcept;
    /// The same for lists of `entries` entries.
    uint64_t lists_max_size(uint64_t entries) const noexcept;
    /// A reusable chunk of at least `size` bytes, as (list index, length).
    std::pair<size_t, uint64_t> reserve_free_space(uint64_t size);
    /// While the small holes are indexed: the list indices of the reusable
    /// chunks of `small_hole_limit` bytes or more, ascending, kept up as the
    /// lists change until the lists' own block is reserved. Only these can
    /// hold a node as large, so its search visits them alone rather than the
    /// thousands of holes (which only ever shrink) between them.
    std::vector<size_t> m_large_chunks;
    bool m_large_chunks_listed = false;
    bool search_large_chunks(uint64_t size, std::pair<size_t, uint64_t>& found);
    bool search_free_space_in_part(size_t begin, size_t end, uint64_t size, std::pair<size_t, uint64_t>& found);
    void extend_free_space(uint64_t requested_size);
    void insert_free_chunk(size_t ndx, uint64_t pos, uint64_t size, uint64_t version);
    /// Takes `size` bytes from the front of chunk `ndx` (at `pos`, of `len`
    /// bytes); a chunk filled whole is marked for drop_filled_chunks.
    void take_front(size_t ndx, uint64_t pos, uint64_t len, uint64_t size);
    /// Positions of the chunks filled whole, listed with no length.
    std::vector<uint64_t> m_filled_chunks;
    /// Removes the chunks filled whole from the lists.
    void drop_filled_chunks();
    NodeRef write_tree(Array& root);
    void write_node_at(uint64_t pos, const char* data, size_t size, uint32_t checksum);

    /// The end of this commit's writes at the front of the file's fresh space
    /// (0: none there yet), and how many bytes of it they took.
    uint64_t m_fresh_front = 0;
    uint64_t m_fresh_taken = 0;
    /// Bytes [pos, end) reached the file.
    void note_written(uint64_t pos, uint64_t end) noexcept;
    /// Writes zeros into the reusable free space past what this commit took
    /// of the fresh space (see SlabAlloc::FreshSpace).
    void write_zeros_ahead();
};

} // namespace ombix

#endif
