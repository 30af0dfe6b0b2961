#ifndef OMBIX_COLUMN_BINARY_HPP
#define OMBIX_COLUMN_BINARY_HPP

#include "core/column/column.hpp"
#include "core/util/binary_data.hpp"
#include "core/util/chunked_binary.hpp"

#include <cstddef>
#include <memory>

// Column of byte strings: a B+tree whose leaves are either small-blob leaves
// (`ArrayBinary`: every value of the leaf packed in one blob) or big-blob
// leaves (`ArrayBigBlobs`: one blob per value). A leaf turns big as soon as it
// must hold a value of more than 64 bytes (not counting an added zero byte) and
// never turns small again; a new leaf made by a split keeps its kind.
//
// A value longer than one blob node is kept as a chained blob of chunks and is
// meant to be read piece by piece with `get_at`. In a column that is not
// nullable a stored null reads as the empty value.
//
// Values handed out point into node memory (or, for chained values read whole,
// into a buffer of this accessor) and stay valid until the next change of the
// column or the next whole read of a chained value. Rows and value sizes are
// trusted (the table checks them); allocation failures propagate, and the
// column does not undo a partly done change.

namespace ombix {

class BinaryColumn : public ColumnBaseSimple, public BinaryChunkSource {
public:
    /// Attaches to the column tree at `ref` with an accessor of the root's kind.
    BinaryColumn(Allocator& alloc, NodeRef ref, bool nullable = false, size_t column_ndx = npos);
    ~BinaryColumn() override;

    /// Nodes of a new column of `size` rows, null when `nullable`, else empty.
    static NodeRef create(Allocator& alloc, size_t size, bool nullable);

    size_t size() const override;
    bool is_nullable() const noexcept override { return m_nullable; }
    bool is_null(size_t row) const override;

    /// The whole value. A chained value is joined into a buffer of this
    /// accessor (so this may throw `std::bad_alloc`).
    BinaryData get(size_t row) const;
    /// The piece of the value from `pos` to the end of the chunk holding it;
    /// `pos` becomes the next chunk's start, or 0 after the last piece. Start
    /// with 0. A value in one piece comes whole with `pos` 0.
    BinaryData get_at(size_t row, size_t& pos) const override;
    BinaryData get_in_order(size_t row, size_t& pos, ReadPlace& place) const override;

    /// No nullability check: the table refuses nulls for non-nullable columns.
    void set(size_t row, BinaryData value, bool add_zero = false);
    /// The string's bytes with a zero byte after them. A null string in a
    /// column that is not nullable throws LogicError (column not nullable).
    void set_string(size_t row, StringData value) override;
    void set_null(size_t row) override { set(row, BinaryData()); }
    /// Appends a value; a value stored in bounded chunks (see
    /// `set_max_chunk_size`) is shown to `observer`, chunk by chunk, as
    /// `ArrayBlob::create_in_chunks` describes.
    void add(BinaryData value, bool add_zero = false, ChunkCopyObserver* observer = nullptr)
    {
        do_insert(npos, value, add_zero, 1, observer);
    }
    void insert(size_t row, BinaryData value, bool add_zero = false) { do_insert(row, value, add_zero, 1); }
    /// Inserts `count` copies at `row` (npos appends).
    void do_insert(size_t row, BinaryData value, bool add_zero, size_t count, ChunkCopyObserver* observer = nullptr);
    /// Erases `row`, or the last row when `is_last`.
    void erase(size_t row, bool is_last);
    /// The last row's value replaces `row`'s, then the last row goes.
    void move_last_over(size_t row, size_t last_row);
    void clear();

    void insert_rows(size_t row, size_t count, size_t prior_num_rows, bool insert_nulls) override;
    void erase_rows(size_t row, size_t count, size_t prior_num_rows, bool broken_reciprocal_backlinks) override;
    void move_last_row_over(size_t row, size_t prior_num_rows, bool broken_reciprocal_backlinks) override;
    void clear(size_t num_rows, bool broken_reciprocal_backlinks) override;
    void swap_rows(size_t row_1, size_t row_2) override;

    /// A binary column never has a search index: calling this is an internal error.
    StringData get_index_data(size_t row, IndexDataBuffer& buffer) const override;

    NodeRef write(size_t slice_offset, size_t slice_size, size_t table_size,
                  _impl::ArrayWriterBase& out) const override;
    void update_from_parent(uint64_t old_baseline) override;
    void refresh_accessor_tree(size_t column_ndx, const ColumnSpec& spec) override;
    /// Re-attaches the root to `ref`, replacing the accessor when the kind changed.
    void refresh_root_accessor(NodeRef ref);

    /// Null first; then bytes compared as signed 8-bit numbers, a prefix first.
    int compare_values(size_t row_1, size_t row_2) const override;
    void verify() const override {}
    void diagnostic_hook_a() const override {}
    void diagnostic_hook_b() const override {}
    void diagnostic_hook_c() const override {}

    /// Values written from now on through this accessor are kept in chunks of
    /// at most `max_chunk` bytes each (at least 64), so that no single node
    /// of the file has to be as large as the value. Readers take either form.
    void set_max_chunk_size(size_t max_chunk) noexcept { m_max_chunk = max_chunk; }

    /// With a leaf root: turns a small-blob root into a big-blob one when a value
    /// of `value_size` bytes needs it. Answers whether the root is big afterwards.
    bool upgrade_root_leaf(size_t value_size);

private:
    const bool m_nullable;
    size_t m_max_chunk;
    // Holds the last chained value read whole.
    mutable std::unique_ptr<char[]> m_joined;
    mutable size_t m_joined_capacity = 0;

    class InsertLeafElem;
    class SetLeafElem;
    class EraseLeafElem;
    class CreateHandler;
    class SliceHandler;

    bool root_is_leaf() const noexcept { return !m_array->is_inner_bptree_node(); }
    /// Header of the leaf holding `row` and the row's index in it.
    std::pair<const char*, size_t> locate(size_t row) const;
    /// The stored value of a leaf element; a chained blob is joined.
    BinaryData get_from_leaf(const char* leaf, size_t ndx) const;
    BinaryData join_chunks(const char* chained) const;
};

} // namespace ombix

#endif
