#include "core/table/column_backlink.hpp"

#include "core/array/array_direct.hpp"

#include <algorithm>
#include <vector>

namespace ombix {

namespace {

bool is_single(int64_t cell) noexcept
{
    return (cell & 1) != 0;
}

// Room for `n` more rows. Called for row after row into one vector: room made
// for exactly these each time would move the whole vector on every call.
void make_room(std::vector<size_t>& out, size_t n)
{
    if (out.capacity() - out.size() < n)
        out.reserve(std::max(out.size() + n, 2 * out.capacity()));
}

} // namespace

BacklinkColumn::BacklinkColumn(Allocator& alloc, NodeRef ref, size_t column_ndx)
    : IntegerColumn(alloc, ref, column_ndx)
{
}

NodeRef BacklinkColumn::create(Allocator& alloc, size_t size)
{
    return IntegerColumn::create(alloc, size, 0, Array::NodeType::has_refs);
}

size_t BacklinkColumn::get_backlink_count(size_t row) const
{
    const int64_t cell = get(row);
    if (cell == 0)
        return 0;
    if (is_single(cell))
        return 1;
    return _impl::row_list_size(get_alloc(), NodeRef(cell));
}

size_t BacklinkColumn::get_backlink(size_t row, size_t n) const
{
    const int64_t cell = get(row);
    if (is_single(cell))
        return size_t(cell >> 1);
    return _impl::row_list_get(get_alloc(), NodeRef(cell), n);
}

// Origin rows come from the file: each is checked against the origin column
// before it is indexed with it. Mid-change (a table linking to itself gaining
// rows) the column, not the table, has the size the rows refer to.
template <class F>
void BacklinkColumn::for_each_origin(size_t row, F&& f) const
{
    const int64_t cell = get(row);
    if (cell == 0)
        return;
    const size_t origin_rows = origin_row_count();
    auto checked = [&](size_t origin_row) {
        if (origin_row >= origin_rows)
            get_alloc().report_damage("Backlink from a row that does not exist");
        return origin_row;
    };
    if (is_single(cell)) {
        f(checked(size_t(cell >> 1)));
        return;
    }
    Allocator& alloc = get_alloc();
    const size_t n = _impl::row_list_size(alloc, NodeRef(cell));
    for (size_t i = 0; i < n; ++i)
        f(checked(_impl::row_list_get(alloc, NodeRef(cell), i)));
}

void BacklinkColumn::append_origin_rows(size_t row, std::vector<size_t>& out) const
{
    append_origins_of_cell<false>(get(row), origin_row_count(), out);
}

void BacklinkColumn::append_origin_rows(const std::vector<size_t>& rows, std::vector<size_t>& out) const
{
    const size_t origin_rows = origin_row_count();
    // Most cells hold one origin.
    make_room(out, rows.size());
    // No origin row is npos: each lies below a column's size.
    size_t last = out.empty() ? npos : out.back();
    auto append = [&](int64_t cell) {
        if (!is_single(cell)) {
            append_origins_of_cell<true>(cell, origin_rows, out);
            last = out.empty() ? npos : out.back();
            return;
        }
        const size_t origin_row = size_t(cell >> 1);
        if (origin_row >= origin_rows)
            get_alloc().report_damage("Backlink from a row that does not exist");
        if (origin_row != last) {
            out.push_back(origin_row);
            last = origin_row;
        }
    };
    for_each_cell(rows, append);
}

size_t BacklinkColumn::get_backlink_count(const std::vector<size_t>& rows, bool& ascending) const
{
    size_t backlinks = 0;
    size_t cells = 0;
    bool several = false;
    size_t last = 0;
    for_each_cell(rows, [&](int64_t cell) {
        if (cell == 0)
            return;
        ++cells;
        if (!is_single(cell)) {
            // Reading the origins of a list would cost far more than its size.
            several = true;
            backlinks += _impl::row_list_size(get_alloc(), NodeRef(cell));
            return;
        }
        const size_t origin_row = size_t(cell >> 1);
        ascending = ascending && origin_row >= last;
        last = origin_row;
        ++backlinks;
    });
    ascending = ascending && !(several && cells > 1);
    return backlinks;
}

template <class F>
void BacklinkColumn::for_each_cell(const std::vector<size_t>& rows, F&& f) const
{
    const BpTree<int64_t>& tree = get_tree();
    const size_t* const row = rows.data();
    const size_t count = rows.size();
    if (tree.root_is_leaf()) {
        for (size_t i = 0; i < count; ++i)
            f(get(row[i]));
        return;
    }
    // Ascending rows mostly share leaves: each leaf is found once, and the
    // rows that follow in it are read at its width without a lookup.
    for (size_t i = 0; i < count;) {
        const std::pair<NodeHandle, size_t> found = tree.get_leaf(row[i]);
        const char* leaf = found.first.m_addr;
        const size_t begin = row[i] - found.second;
        const size_t leaf_size = NodeHeader::get_size(leaf);
        const char* data = leaf + NodeHeader::header_size;
        // The leaf holds row[i] (the descent checks it), so each turn moves on.
        i = dispatch_width(NodeHeader::get_width(leaf), [&](auto width) {
            size_t j = i;
            for (; j < count && row[j] - begin < leaf_size; ++j)
                f(get_direct<decltype(width)::value>(data, row[j] - begin));
            return j;
        });
    }
}

size_t BacklinkColumn::origin_row_count() const
{
    return m_origin_column ? m_origin_column->size() : npos;
}

template <bool runs_once>
void BacklinkColumn::append_origins_of_cell(int64_t cell, size_t origin_rows, std::vector<size_t>& out) const
{
    if (cell == 0)
        return;
    size_t last = out.empty() ? npos : out.back();
    auto append = [&](size_t origin_row) {
        if (!runs_once || origin_row != last) {
            out.push_back(origin_row);
            last = origin_row;
        }
    };
    if (is_single(cell)) {
        const size_t origin_row = size_t(cell >> 1);
        if (origin_row >= origin_rows)
            get_alloc().report_damage("Backlink from a row that does not exist");
        append(origin_row);
        return;
    }
    // Nothing changes the list while it is read, so a list of one node is
    // read from that node alone rather than looked up from the cell for each
    // origin: this is how a change is followed back to the rows linking to
    // it, for every row a commit touched. Its origins are checked all at
    // once, so that a long list (a conversation's, of the messages linking
    // to it) is read a few instructions an origin.
    Allocator& alloc = get_alloc();
    const char* header = alloc.translate(NodeRef(cell));
    const bool one_node = !NodeHeader::get_is_inner_bptree_node(header);
    const size_t n = one_node ? NodeHeader::get_size(header) : _impl::row_list_size(alloc, NodeRef(cell));
    make_room(out, n);
    size_t highest = 0;
    if (!one_node) {
        for (size_t i = 0; i < n; ++i) {
            const size_t origin_row = _impl::row_list_get(alloc, NodeRef(cell), i);
            highest = std::max(highest, origin_row);
            append(origin_row);
        }
    }
    else {
        // A chunk at a time: appending one by one reloads the vector each time.
        const char* data = header + NodeHeader::header_size;
        highest = dispatch_width(NodeHeader::get_width(header), [&](auto width) {
            size_t max = 0;
            size_t chunk[64];
            for (size_t done = 0; done < n;) {
                const size_t end = std::min(n, done + sizeof chunk / sizeof chunk[0]);
                size_t k = 0;
                for (size_t i = done; i < end; ++i) {
                    const size_t origin_row = size_t(get_direct<decltype(width)::value>(data, i));
                    max = std::max(max, origin_row);
                    chunk[k] = origin_row;
                    k += !runs_once || origin_row != last;
                    last = origin_row;
                }
                out.insert(out.end(), chunk, chunk + k);
                done = end;
            }
            return max;
        });
    }
    if (n > 0 && highest >= origin_rows)
        get_alloc().report_damage("Backlink from a row that does not exist");
}

int64_t BacklinkColumn::get_linked_cell(size_t row) const
{
    if (row >= size())
        get_alloc().report_damage("Link to a row that does not exist");
    return get(row);
}

void BacklinkColumn::free_list(size_t row)
{
    const int64_t cell = get(row);
    if (cell != 0 && !is_single(cell))
        _impl::row_list_destroy(get_alloc(), NodeRef(cell));
}

void BacklinkColumn::add_origin_row(size_t row, size_t origin_row)
{
    const int64_t cell = get(row);
    if (cell == 0) {
        set(row, int64_t(origin_row) * 2 + 1);
        return;
    }
    IntegerColumn list(get_alloc());
    if (is_single(cell)) {
        const NodeRef ref = IntegerColumn::create(get_alloc(), 1, cell >> 1);
        try {
            set(row, int64_t(ref));
        }
        catch (...) {
            _impl::row_list_destroy(get_alloc(), ref);
            throw;
        }
        list.get_tree().init_from_ref(get_alloc(), ref);
    }
    else {
        list.get_tree().init_from_ref(get_alloc(), NodeRef(cell));
    }
    list.set_parent(this, row);
    list.insert(npos, int64_t(origin_row));
}

void BacklinkColumn::remove_origin_row(size_t row, size_t origin_row)
{
    const int64_t cell = get_linked_cell(row);
    if (is_single(cell)) {
        set(row, 0);
        return;
    }
    IntegerColumn list(get_alloc(), NodeRef(cell));
    list.set_parent(this, row);
    const size_t ndx = list.find_first(int64_t(origin_row));
    if (ndx == npos)
        get_alloc().report_damage("Backlinks without a link their origin records");
    if (list.size() == 2) {
        // A list never holds fewer than two rows: the survivor goes back into the cell.
        const int64_t survivor = list.get(ndx == 0 ? 1 : 0);
        set(row, survivor * 2 + 1);
        list.destroy();
        return;
    }
    list.erase_rows(ndx, 1, list.size(), false);
}

void BacklinkColumn::replace_origin_row(size_t row, size_t old_origin_row, size_t new_origin_row)
{
    const int64_t cell = get_linked_cell(row);
    if (is_single(cell)) {
        set(row, int64_t(new_origin_row) * 2 + 1);
        return;
    }
    IntegerColumn list(get_alloc(), NodeRef(cell));
    list.set_parent(this, row);
    const size_t ndx = list.find_first(int64_t(old_origin_row));
    if (ndx == npos)
        get_alloc().report_damage("Backlinks without a link their origin records");
    list.set(ndx, int64_t(new_origin_row));
}

void BacklinkColumn::swap_origin_rows(size_t row, size_t origin_row_1, size_t origin_row_2)
{
    const int64_t cell = get_linked_cell(row);
    const int64_t a = int64_t(origin_row_1), b = int64_t(origin_row_2);
    if (is_single(cell)) {
        const int64_t r = cell >> 1;
        if (r == a)
            set(row, b * 2 + 1);
        else if (r == b)
            set(row, a * 2 + 1);
        return;
    }
    IntegerColumn list(get_alloc(), NodeRef(cell));
    list.set_parent(this, row);
    const size_t n = list.size();
    for (size_t i = 0; i < n; ++i) {
        const int64_t v = list.get(i);
        if (v == a)
            list.set(i, b);
        else if (v == b)
            list.set(i, a);
    }
}

void BacklinkColumn::clear_origin_rows(size_t num_rows)
{
    for (size_t row = 0; row < num_rows; ++row) {
        if (get(row) == 0)
            continue;
        free_list(row);
        set(row, 0);
    }
}

void BacklinkColumn::insert_rows(size_t row, size_t count, size_t prior_num_rows, bool insert_nulls)
{
    if (row < prior_num_rows) {
        for (size_t t = prior_num_rows; t-- > row;)
            for_each_origin(t, [&](size_t o) { m_origin_column->retarget_link(o, t, t + count); });
    }
    IntegerColumn::insert_rows(row, count, prior_num_rows, insert_nulls);
}

void BacklinkColumn::nullify_links_into(size_t row)
{
    // Nullifying changes only the link side; the backlinks go with the row.
    for_each_origin(row, [&](size_t o) { m_origin_column->nullify_link(o, row); });
    free_list(row);
}

void BacklinkColumn::erase_rows(size_t row, size_t count, size_t prior_num_rows, bool)
{
    for (size_t t = row; t < row + count; ++t)
        nullify_links_into(t);
    for (size_t t = row + count; t < prior_num_rows; ++t)
        for_each_origin(t, [&](size_t o) { m_origin_column->retarget_link(o, t, t - count); });
    IntegerColumn::erase_rows(row, count, prior_num_rows, false);
}

void BacklinkColumn::move_last_row_over(size_t row, size_t prior_num_rows, bool)
{
    nullify_links_into(row);
    const size_t last = prior_num_rows - 1;
    if (row != last)
        for_each_origin(last, [&](size_t o) { m_origin_column->retarget_link(o, last, row); });
    IntegerColumn::move_last_row_over(row, prior_num_rows, false);
}

void BacklinkColumn::clear(size_t num_rows, bool)
{
    for (size_t t = 0; t < num_rows; ++t)
        for_each_origin(t, [&](size_t o) { m_origin_column->nullify_link(o, t); });
    // Truncating the has-refs root frees the lists; an emptied inner root gives
    // way to a plain leaf, which must hold refs again.
    IntegerColumn::clear(num_rows, false);
    get_root_array().set_type(Array::NodeType::has_refs);
}

void BacklinkColumn::swap_rows(size_t row_1, size_t row_2)
{
    // An origin linking to both rows is visited once, so each of its links swaps once.
    std::vector<size_t> origins;
    for_each_origin(row_1, [&](size_t o) { origins.push_back(o); });
    for_each_origin(row_2, [&](size_t o) { origins.push_back(o); });
    std::sort(origins.begin(), origins.end());
    origins.erase(std::unique(origins.begin(), origins.end()), origins.end());
    for (size_t o : origins)
        m_origin_column->swap_link_targets(o, row_1, row_2);
    IntegerColumn::swap_rows(row_1, row_2);
}

void BacklinkColumn::collect_cascade_from_row(size_t row, CascadeContext& context)
{
    if (!context.record_links)
        return;
    const size_t col = m_origin_column ? m_origin_column->get_column_index() : npos;
    for_each_origin(row, [&](size_t o) { context.links.push_back({m_origin_table.get(), col, o, row}); });
}

void BacklinkColumn::collect_cascade_from_all_rows(size_t num_rows, CascadeContext& context)
{
    if (!context.record_links)
        return;
    const size_t col = m_origin_column ? m_origin_column->get_column_index() : npos;
    for (size_t row = 0; row < num_rows; ++row)
        for_each_origin(row, [&](size_t o) { context.links.push_back({m_origin_table.get(), col, o, row}); });
}

void BacklinkColumn::mark(int flags) noexcept
{
    if (flags & 4)
        mark_origin();
}

void BacklinkColumn::bump_link_origin_table_version() noexcept
{
    if (m_origin_table)
        m_origin_table->link_bump_version(false);
}

std::pair<NodeRef, size_t> BacklinkColumn::get_child_ref_and_index(size_t row) const
{
    const BpTree<int64_t>& tree = get_tree();
    if (tree.root_is_leaf())
        return {tree.get_ref(), row};
    const std::pair<NodeHandle, size_t> leaf = tree.root_as_node().get_bptree_leaf(row);
    return {leaf.first.m_ref, leaf.second};
}

} // namespace ombix
