#include "core/column/column_basic.hpp"

#include <algorithm>

namespace ombix {

// ---- handlers

template <class T>
class BasicBpTree<T>::UpdateHandler final : public BpTreeNode::UpdateHandler {
public:
    UpdateHandler(Allocator& alloc, T value) noexcept
        : m_alloc(alloc)
        , m_value(value)
    {
    }
    void update(NodeHandle leaf, ArrayParent& parent, size_t ndx_in_parent, size_t elem_ndx_in_leaf) override
    {
        Leaf node(m_alloc);
        node.init_from_node(leaf);
        if (node.get(elem_ndx_in_leaf) == m_value)
            return;
        node.set_parent(&parent, ndx_in_parent);
        node.set(elem_ndx_in_leaf, m_value);
    }

private:
    Allocator& m_alloc;
    const T m_value;
};

template <class T>
class BasicBpTree<T>::SetNullHandler final : public BpTreeNode::UpdateHandler {
public:
    explicit SetNullHandler(Allocator& alloc) noexcept
        : m_alloc(alloc)
    {
    }
    void update(NodeHandle leaf, ArrayParent& parent, size_t ndx_in_parent, size_t elem_ndx_in_leaf) override
    {
        Leaf node(m_alloc);
        node.init_from_node(leaf);
        node.set_parent(&parent, ndx_in_parent);
        node.set_null(elem_ndx_in_leaf);
    }

private:
    Allocator& m_alloc;
};

template <class T>
class BasicBpTree<T>::EraseHandler final : public BpTreeNode::EraseHandler {
public:
    explicit EraseHandler(BasicBpTree& tree) noexcept
        : m_tree(tree)
        , m_alloc(tree.get_alloc())
    {
    }
    bool erase_leaf_elem(NodeHandle leaf, ArrayParent& parent, size_t ndx_in_parent, size_t elem_ndx_in_leaf) override
    {
        Leaf node(m_alloc);
        node.init_from_node(leaf);
        if (node.size() == 1)
            return true;
        node.set_parent(&parent, ndx_in_parent);
        node.erase(elem_ndx_in_leaf == npos ? node.size() - 1 : elem_ndx_in_leaf);
        return false;
    }
    void destroy_leaf(NodeHandle leaf) noexcept override { m_alloc.free(leaf.m_ref, leaf.m_addr); }
    void replace_root_by_leaf(NodeHandle leaf) override
    {
        auto root = std::make_unique<Leaf>(m_alloc);
        root->init_from_node(leaf);
        m_tree.replace_root(std::move(root));
    }
    void replace_root_by_empty_leaf() override
    {
        auto root = std::make_unique<Leaf>(m_alloc);
        root->create();
        m_tree.replace_root(std::move(root));
    }

private:
    BasicBpTree& m_tree;
    Allocator& m_alloc;
};

template <class T>
class BasicBpTree<T>::SliceHandler final : public BpTreeBase::SliceHandler {
public:
    explicit SliceHandler(Allocator& alloc) noexcept
        : m_alloc(alloc)
    {
    }
    NodeHandle slice_leaf(NodeHandle leaf, size_t offset, size_t count, Allocator& target) override
    {
        Leaf node(m_alloc);
        node.init_from_node(leaf);
        return node.slice(offset, count, target);
    }

private:
    Allocator& m_alloc;
};


// ---- BasicBpTree

template <class T>
BasicBpTree<T>::BasicBpTree(Allocator& alloc)
    : BpTreeBase(std::make_unique<Leaf>(alloc))
{
}

template <class T>
std::unique_ptr<Array> BasicBpTree<T>::create_leaf_accessor(Allocator& alloc) const
{
    return std::make_unique<Leaf>(alloc);
}

template <class T>
void BasicBpTree<T>::create()
{
    auto leaf = std::make_unique<Leaf>(get_alloc());
    leaf->create();
    replace_root(std::move(leaf));
}

template <class T>
void BasicBpTree<T>::set(size_t n, T value)
{
    if (root_is_leaf()) {
        Leaf& leaf = root_leaf();
        if (leaf.get(n) != value)
            leaf.set(n, value);
        return;
    }
    UpdateHandler handler(get_alloc(), value);
    root_as_node().update_bptree_elem(n, handler);
}

template <class T>
void BasicBpTree<T>::set_null(size_t n)
{
    if (root_is_leaf()) {
        root_leaf().set_null(n);
        return;
    }
    SetNullHandler handler(get_alloc());
    root_as_node().update_bptree_elem(n, handler);
}

template <class T>
void BasicBpTree<T>::insert(size_t n, T value, size_t count)
{
    const bool is_append = n == npos;
    for (size_t i = 0; i < count; ++i) {
        BpTreeInsertState state;
        NodeRef new_sibling;
        if (root_is_leaf()) {
            new_sibling = root_leaf().leaf_insert_or_split(is_append ? npos : n + i, value, state);
        }
        else {
            LeafInserter inserter(get_alloc(), value);
            new_sibling = is_append ? root_as_node().bptree_append(state, inserter)
                                    : root_as_node().bptree_insert(n + i, state, inserter);
        }
        if (new_sibling)
            introduce_new_root(new_sibling, state, is_append);
    }
}

template <class T>
void BasicBpTree<T>::erase(size_t n, bool is_last)
{
    if (root_is_leaf()) {
        root_leaf().erase(n);
        return;
    }
    EraseHandler handler(*this);
    BpTreeNode::erase_bptree_elem(root_as_node(), is_last ? npos : n, handler);
}

template <class T>
void BasicBpTree<T>::move_last_over(size_t n, size_t last)
{
    set(n, get(last));
    erase(last, true);
}

template <class T>
void BasicBpTree<T>::clear()
{
    if (root_is_leaf()) {
        root_leaf().clear();
        return;
    }
    // The new leaf comes first, so that a failed allocation leaves the tree whole.
    auto leaf = std::make_unique<Leaf>(get_alloc());
    leaf->create();
    m_root->destroy_tree();
    replace_root(std::move(leaf));
}

template <class T>
void BasicBpTree<T>::destroy() noexcept
{
    m_root->destroy_tree();
}

template <class T>
void BasicBpTree<T>::detach() noexcept
{
    auto detached = std::make_unique<Leaf>(get_alloc());
    detached->set_parent(m_root->get_parent(), m_root->get_ndx_in_parent());
    m_root = std::move(detached);
}

template <class T>
size_t BasicBpTree<T>::find_first(T value, size_t begin, size_t end) const noexcept
{
    if (end == npos)
        end = size();
    if (root_is_leaf())
        return root_leaf().find_first(value, begin, end);
    while (begin < end) {
        const std::pair<NodeHandle, size_t> p = get_leaf(begin);
        const char* header = p.first.m_addr;
        const size_t leaf_offset = begin - p.second;
        const size_t stop = std::min(end - leaf_offset, NodeHeader::get_size(header));
        for (size_t i = p.second; i < stop; ++i) {
            if (Leaf::get_from_header(header, i) == value)
                return leaf_offset + i;
        }
        begin = leaf_offset + stop;
    }
    return npos;
}

template <class T>
size_t BasicBpTree<T>::count_not_null(size_t begin, size_t end, size_t limit) const noexcept
{
    if (end == npos)
        end = size();
    size_t count = 0;
    while (begin < end && count < limit) {
        const char* header;
        size_t ndx, stop;
        if (root_is_leaf()) {
            header = root_leaf().get_header();
            ndx = begin;
            stop = end;
        }
        else {
            const std::pair<NodeHandle, size_t> p = get_leaf(begin);
            header = p.first.m_addr;
            ndx = p.second;
            stop = std::min(end - (begin - ndx), NodeHeader::get_size(header));
        }
        for (size_t i = ndx; i < stop && count < limit; ++i)
            count += !is_basic_null(Leaf::get_from_header(header, i));
        begin += stop - ndx;
    }
    return count;
}

template <class T>
NodeRef BasicBpTree<T>::write(size_t slice_offset, size_t slice_size, size_t table_size,
                              _impl::ArrayWriterBase& out) const
{
    if (!root_is_leaf()) {
        SliceHandler handler(get_alloc());
        return BpTreeBase::write(slice_offset, slice_size, table_size, handler, out);
    }
    Allocator& scratch = Allocator::default_instance();
    Leaf copy(scratch);
    copy.init_from_node(root_leaf().slice(slice_offset, slice_size, scratch));
    NodeRef ref;
    try {
        ref = copy.write_shallow(out);
    }
    catch (...) {
        copy.destroy_tree();
        throw;
    }
    copy.destroy_tree();
    return ref;
}

template class BasicBpTree<float>;
template class BasicBpTree<double>;


// ---- BasicColumn

template <class T>
class BasicColumn<T>::CreateHandler final : public ColumnBase::CreateHandler {
public:
    CreateHandler(Allocator& alloc, T value) noexcept
        : m_alloc(alloc)
        , m_value(value)
    {
    }
    NodeRef create_leaf(size_t count) override { return BasicArray<T>::create_node(count, m_value, m_alloc).m_ref; }

private:
    Allocator& m_alloc;
    const T m_value;
};

template <class T>
BasicColumn<T>::BasicColumn(Allocator& alloc, NodeRef ref, size_t column_ndx)
    : m_tree(alloc)
{
    m_column_ndx = column_ndx;
    m_tree.init_from_ref(alloc, ref);
    check_root();
}

template <class T>
NodeRef BasicColumn<T>::create(Allocator& alloc, size_t size, T value)
{
    CreateHandler handler(alloc, value);
    return ColumnBase::create(alloc, size, handler);
}

template <class T>
void BasicColumn<T>::insert_rows(size_t row, size_t count, size_t prior_num_rows, bool insert_nulls)
{
    m_tree.insert(row == prior_num_rows ? npos : row, insert_nulls ? null_value() : T(), count);
}

template <class T>
void BasicColumn<T>::erase_rows(size_t row, size_t count, size_t prior_num_rows, bool)
{
    const bool is_last = row + count == prior_num_rows;
    for (size_t i = count; i-- > 0;)
        m_tree.erase(row + i, is_last);
}

template <class T>
void BasicColumn<T>::move_last_row_over(size_t row, size_t prior_num_rows, bool)
{
    m_tree.move_last_over(row, prior_num_rows - 1);
}

template <class T>
void BasicColumn<T>::clear(size_t, bool)
{
    m_tree.clear();
}

template <class T>
void BasicColumn<T>::swap_rows(size_t row_1, size_t row_2)
{
    const T a = m_tree.get(row_1);
    const T b = m_tree.get(row_2);
    m_tree.set(row_1, b);
    m_tree.set(row_2, a);
}

template <class T>
void BasicColumn<T>::destroy() noexcept
{
    ColumnBaseWithIndex::destroy();
    if (m_tree.is_attached())
        m_tree.destroy();
}

template <class T>
StringData BasicColumn<T>::get_index_data(size_t row, IndexDataBuffer& buffer) const
{
    const T value = m_tree.get(row);
    if (is_basic_null(value))
        return StringData();
    std::memcpy(buffer.data(), &value, sizeof value);
    return StringData(buffer.data(), sizeof value);
}

template <class T>
NodeHandle BasicColumn<T>::clone_deep(Allocator& alloc) const
{
    return Array::clone_tree(m_tree.get_mem(), m_tree.get_alloc(), alloc);
}

template <class T>
void BasicColumn<T>::detach() noexcept
{
    m_tree.detach();
}

template <class T>
void BasicColumn<T>::set_ndx_in_parent(size_t ndx) noexcept
{
    ColumnBaseWithIndex::set_ndx_in_parent(ndx);
    m_tree.set_ndx_in_parent(ndx);
}

template <class T>
void BasicColumn<T>::update_from_parent(uint64_t old_baseline)
{
    ColumnBaseWithIndex::update_from_parent(old_baseline);
    if (m_tree.root().refresh_from_parent(old_baseline))
        check_root();
}

template <class T>
int BasicColumn<T>::compare_values(size_t row_1, size_t row_2) const
{
    const T a = m_tree.get(row_1);
    const T b = m_tree.get(row_2);
    const bool a_null = is_basic_null(a);
    const bool b_null = is_basic_null(b);
    if (a_null || b_null)
        return a_null == b_null ? 0 : (a_null ? 1 : -1);
    if (a == b)
        return 0;
    return a < b ? 1 : -1;
}

template <class T>
void BasicColumn<T>::refresh_accessor_tree(size_t column_ndx, const ColumnSpec& spec)
{
    m_tree.init_from_parent();
    check_root();
    ColumnBaseWithIndex::refresh_accessor_tree(column_ndx, spec);
}

template class BasicColumn<float>;
template class BasicColumn<double>;

} // namespace ombix
