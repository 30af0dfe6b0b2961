/*
 * Edits and reads the node tree that stores a table's columns, and caches accessors for nested
 * subtable schemas. Attaching and re-reading load the top first, then the nodes its slots refer
 * to, and check that they agree before the cache is rebuilt and the strong-link flag is set. Edits
 * keep the per-column nodes, the elements a column owns in the subspecs or keys node, and
 * m_subspec_ptrs in step. The position of an owned element is counted from the types of earlier
 * columns, so changing one column can shift the positions of those after it. Column indexes are
 * not range-checked here.
 */
#include "core/column/spec.hpp"

#include "core/alloc/tagged_integer.hpp"
#include "core/impl/replication.hpp"

namespace ombix {

namespace {


// Subspec elements a column of this type owns.
inline size_t subspec_entries(ColumnType type) noexcept
{
    // Subspec positions are sums of these numbers, so code that inserts, erases or caches elements
    // must agree with them. A type newly given a nonzero count also needs its own case in
    // insert_column, whose default branch writes two elements as for a backlink.
    switch (type) {
        case col_type_Table:
        case col_type_Link:
        case col_type_LinkList:
            return 1;
        case col_type_BackLink:
            return 2;
        default:
            return 0;
    }
}

} // namespace

ColumnSpec::ColumnSpec(Allocator& alloc, bool outside_group) noexcept
    : m_top(alloc)
    , m_types(alloc)
    , m_names(alloc, false)
    , m_attr(alloc)
    , m_subspecs(alloc)
    , m_enumkeys(alloc)
    , m_outside_group(outside_group)
{
    // These links point at m_top inside this object and are set once; later loads and creations
    // reuse them. update_from_parent depends on them, since refresh_from_parent takes each child's
    // ref from its slot in m_top.
    m_types.set_parent(&m_top, spec_slot::types);
    m_names.set_parent(&m_top, spec_slot::names);
    m_attr.set_parent(&m_top, spec_slot::attributes);
    m_subspecs.set_parent(&m_top, spec_slot::subspecs);
    m_enumkeys.set_parent(&m_top, spec_slot::enum_keys);
}

ColumnSpec::~ColumnSpec() noexcept
{
    // The log encoder remembers the selected schema by address. A detached
    // accessor may outlive its allocator; detaching forgot it already.
    if (!m_attached)
        return;
    // The pointer may be null, in which case there is nobody to tell. Without the call, a new
    // schema built at the same address could be mistaken for the selected one.
    if (Replication* repl = get_alloc().get_replication())
        repl->on_spec_destroyed(this);
}

// The caller owns the returned tree. insert_column hands it over by storing its ref in the
// subspecs node.
NodeHandle ColumnSpec::create_empty_spec(Allocator& alloc)
{
    Array top(alloc);
    top.create(Array::NodeType::has_refs);
    try {
        for (int slot = 0; slot < 3; ++slot) {
            const NodeHandle child = slot == 1 ? ArrayString::create_node(alloc)
                                               : Array::create_node(Array::NodeType::plain, false,
                                                                    Array::WidthType::bit_count, 0, 0, alloc);
            // Until the insert succeeds no node refers to the child, so it is freed here, while
            // children already inserted go with the top in the outer handler. If the insert for
            // slot 1 throws, the names leaf is freed here and the types node by destroy_tree.
            try {
                top.insert(size_t(slot), int64_t(child.m_ref));
            }
            catch (...) {
                alloc.free(child.m_ref, child.m_addr);
                throw;
            }
        }
    }
    catch (...) {
        top.destroy_tree();
        throw;
    }
    return {top.get_header(), top.get_ref()};
}

// Every node of a stored schema lies inside the image and agrees with the
// others before any element is read past the top.
void ColumnSpec::init(NodeHandle mem)
{
    using WidthType = NodeHeader::WidthType;
    m_top.init_from_node(mem);
    // Both tests come before any slot is read: a top that holds no refs, or has fewer than 3
    // slots, has no children to load.
    if (!m_top.has_refs() || m_top.size() <= spec_slot::attributes)
        get_alloc().report_damage("Bad table schema");
    check_reads_inside(m_top, WidthType::bit_count);
    m_types.init_from_ref(NodeRef(m_top.get(spec_slot::types)));
    check_reads_inside(m_types, WidthType::bit_count);
    m_names.init_from_ref(NodeRef(m_top.get(spec_slot::names)));
    check_reads_inside(m_names, WidthType::byte_count);
    m_attr.init_from_ref(NodeRef(m_top.get(spec_slot::attributes)));
    check_reads_inside(m_attr, WidthType::bit_count);
    m_attached = true;
    // A 3-slot top has neither optional node. In a longer top, 0 in slot 3 also counts as no
    // subspecs, and m_subspecs stays unused until ensure_subspecs creates the node.
    m_has_subspecs = m_top.size() > spec_slot::subspecs && m_top.get(spec_slot::subspecs) != 0;
    m_has_enumkeys = m_top.size() > spec_slot::enum_keys;
    if (m_has_subspecs) {
        m_subspecs.init_from_ref(NodeRef(m_top.get(spec_slot::subspecs)));
        check_reads_inside(m_subspecs, WidthType::bit_count);
    }
    if (m_has_enumkeys) {
        m_enumkeys.init_from_ref(NodeRef(m_top.get(spec_slot::enum_keys)));
        check_reads_inside(m_enumkeys, WidthType::bit_count);
    }
    // Runs once both flags are set, since a missing optional node counts as holding no elements,
    // and before the cache is built from the same types.
    check_layout();
    if (m_has_subspecs)
        rebuild_subspec_cache();
    else
        m_subspec_ptrs.clear();
    update_has_strong_link_columns();
}

bool ColumnSpec::init_from_ref(NodeRef ref)
{
    // After detach the same ref is loaded again, because m_attached is part of the test.
    if (m_attached && m_top.get_ref() == ref)
        return false;
    init({get_alloc().translate(ref), ref});
    return true;
}

// Translating a node checked that the size its header gives lies inside the
// image. An accessor reads elements of the header's width in bits (integers)
// or bytes (names) whatever kind of width the header gives, and a header of
// another kind may give a shorter node than those reads cover.
void ColumnSpec::check_reads_inside(const Array& node, NodeHeader::WidthType read_as) const
{
    const char* header = node.get_header();
    // The kind of width matters as much as the number: 10 elements of width 8 span 10 bytes when
    // read as bits but 80 when read as bytes.
    const size_t read = NodeHeader::byte_size(read_as, NodeHeader::get_size(header), NodeHeader::get_width(header));
    if (read > NodeHeader::get_byte_size(header))
        get_alloc().report_damage("Table schema node shorter than its elements");
}

// A stored schema lists a type and attributes for every column and a name for
// every column but backlinks, and holds the subspecs and enumeration keys its
// columns refer to. Links join tables of one group, so a table outside a group
// has none.
void ColumnSpec::check_layout() const
{
    const size_t n = m_types.size();
    const size_t walked = m_types.get_width() == 0 ? 0 : n;
    size_t subspecs = 0, enum_keys = 0, backlinks = 0, links = 0;
    for (size_t i = 0; i < walked; ++i) {
        const ColumnType type = ColumnType(m_types.get(i));
        subspecs += subspec_entries(type);
        enum_keys += type == col_type_StringEnum;
        backlinks += type == col_type_BackLink;
        links += type == col_type_Link || type == col_type_LinkList;
    }
    // The types node sets the column count n and the other parts are measured against it. Types
    // Int, Table, Link, BackLink give n = 4, so 3 names, 4 attributes and at least 1 + 1 + 2 = 4
    // subspec elements are needed. Surplus subspecs or keys are accepted. backlinks cannot exceed
    // n, so the subtraction does not wrap.
    if (m_names.size() != n - backlinks || m_attr.size() != n || subspecs > (m_has_subspecs ? m_subspecs.size() : 0) ||
        enum_keys > (m_has_enumkeys ? m_enumkeys.size() : 0))
        get_alloc().report_damage("Table schema whose parts disagree");
    // get_subspec_by_ndx creates nested schemas with this flag set, so the rule reaches each
    // subtable schema when it is first opened.
    if (m_outside_group && links + backlinks != 0)
        get_alloc().report_damage("Links in the schema of a table outside a group");
}

// The nodes a commit wrote are read back from the file, where they may have
// been damaged since: they get the checks of an attach.
bool ColumnSpec::update_from_parent(uint64_t old_baseline)
{
    using WidthType = NodeHeader::WidthType;
    if (!m_top.refresh_from_parent(old_baseline))
        return false;
    if (!m_top.has_refs() || m_top.size() <= spec_slot::attributes)
        get_alloc().report_damage("Bad table schema");
    check_reads_inside(m_top, WidthType::bit_count);
    m_types.refresh_from_parent(old_baseline);
    check_reads_inside(m_types, WidthType::bit_count);
    m_names.refresh_from_parent(old_baseline);
    check_reads_inside(m_names, WidthType::byte_count);
    m_attr.refresh_from_parent(old_baseline);
    check_reads_inside(m_attr, WidthType::bit_count);
    bool subspecs_moved = false;
    if (m_top.size() > spec_slot::subspecs && m_top.get(spec_slot::subspecs) != 0) {
        // Subtable schema accessors sit on the subspecs node's elements; they are
        // only kept while that node stays where it was.
        subspecs_moved = !m_has_subspecs || m_subspecs.refresh_from_parent(old_baseline);
        // With the flag still false, m_subspecs is not attached to a current node, so it is loaded
        // from the slot instead of refreshed. The short circuit above skips the refresh in that
        // case and counts the node as moved, so that the cache gets built.
        if (!m_has_subspecs)
            m_subspecs.init_from_ref(NodeRef(m_top.get(spec_slot::subspecs)));
        m_has_subspecs = true;
        check_reads_inside(m_subspecs, WidthType::bit_count);
    }
    else {
        m_has_subspecs = false;
        m_subspec_ptrs.clear();
    }
    m_has_enumkeys = m_top.size() > spec_slot::enum_keys;
    if (m_has_enumkeys) {
        // Loaded afresh whether or not it was attached before. No cached accessors depend on this
        // node, so it makes no difference whether it moved.
        m_enumkeys.init_from_ref(NodeRef(m_top.get(spec_slot::enum_keys)));
        check_reads_inside(m_enumkeys, WidthType::bit_count);
    }
    check_layout();
    // Rebuilding destroys the old subspec accessors, so pointers obtained from get_subspec_by_ndx
    // must be fetched again afterwards.
    if (subspecs_moved)
        rebuild_subspec_cache();
    update_has_strong_link_columns();
    return true;
}

void ColumnSpec::detach() noexcept
{
    if (m_attached) {
        // Needs a live allocator. Clearing m_attached afterwards makes a second detach, and the
        // destructor, skip this notice.
        if (Replication* repl = get_alloc().get_replication())
            repl->on_spec_destroyed(this);
    }
    m_attached = false;
    // Destroys the nested accessors; those still attached report themselves from their own
    // destructors, which also need the allocator.
    m_subspec_ptrs.clear();
}

// One entry per subspec element the columns refer to, never one per element
// the subspecs node claims: a damaged node of width 0 claims millions in 8 bytes.
//
// Here, in `check_layout` and in `update_has_strong_link_columns`, a node of
// width 0 holds only zeros (integer columns, no attributes), which need no
// walk: a damaged one costs nothing however many elements it claims.
void ColumnSpec::rebuild_subspec_cache()
{
    m_subspec_ptrs.clear();
    const size_t n = m_types.get_width() == 0 ? 0 : get_column_count();
    const size_t stored = m_subspecs.size();
    // Both loops stop at the stored element count, so the cache cannot outgrow the node. Types
    // Table, Int, BackLink give three entries, the first marked as a subtable and the other two
    // not. Accessors stay null until get_subspec_by_ndx fills them.
    for (size_t i = 0; i < n && m_subspec_ptrs.size() < stored; ++i) {
        const ColumnType type = get_column_type(i);
        for (size_t k = subspec_entries(type); k > 0 && m_subspec_ptrs.size() < stored; --k)
            m_subspec_ptrs.push_back(SubspecPtr{nullptr, type == col_type_Table});
    }
}

// Has to follow each shift of subspec elements: an accessor left with its old index would refer to
// another column's element. Null entries are skipped, as they get their index when they are
// opened.
void ColumnSpec::renumber_subspecs() noexcept
{
    for (size_t i = 0; i < m_subspec_ptrs.size(); ++i) {
        if (m_subspec_ptrs[i].m_subspec)
            m_subspec_ptrs[i].m_subspec->set_ndx_in_parent(i);
    }
}

// Recomputed from the attributes instead of adjusted, so erasing or changing the only strong-link
// column turns the flag off again.
void ColumnSpec::update_has_strong_link_columns() noexcept
{
    const size_t n = m_attr.get_width() == 0 ? 0 : m_attr.size();
    for (size_t i = 0; i < n; ++i) {
        if (m_attr.get(i) & col_attr_StrongLinks) {
            m_has_strong_link_columns = true;
            return;
        }
    }
    m_has_strong_link_columns = false;
}

void ColumnSpec::ensure_subspecs()
{
    if (m_has_subspecs)
        return;
    m_subspecs.create(Array::NodeType::has_refs);
    try {
        // A 3-slot top grows by one. A longer top already has a slot 3 holding 0, and inserting
        // there would push the keys ref out of slot 4.
        if (m_top.size() == spec_slot::subspecs)
            m_top.insert(spec_slot::subspecs, int64_t(m_subspecs.get_ref()));
        else
            m_top.set(spec_slot::subspecs, int64_t(m_subspecs.get_ref()));
    }
    catch (...) {
        // The top does not refer to the node, so it is freed here. m_has_subspecs stays false and
        // a later call starts over.
        m_subspecs.destroy_tree();
        throw;
    }
    m_has_subspecs = true;
}

void ColumnSpec::insert_column(size_t column_ndx, ColumnType type, StringData name, int attr)
{
    // Name indexes equal column indexes only while backlinks come last; a backlink inserted before
    // a named column would break that match.
    if (type != col_type_BackLink)
        m_names.insert(column_ndx, name);
    m_types.insert(column_ndx, type);
    m_attr.insert(column_ndx, attr);

    if (subspec_entries(type) != 0) {
        ensure_subspecs();
        // Counts only the columns before column_ndx, so the type just inserted does not affect it.
        // A Link inserted at column 1 behind a Table gets position 1, and the elements from there
        // on move up.
        const size_t subspec_ndx = get_subspec_ndx(column_ndx);
        switch (type) {
            case col_type_Table: {
                const NodeHandle spec = create_empty_spec(get_alloc());
                try {
                    m_subspecs.insert(subspec_ndx, int64_t(spec.m_ref));
                }
                catch (...) {
                    // No element refers to the new schema yet, so its whole tree is freed, not
                    // just the top.
                    Array::destroy_deep(spec.m_ref, get_alloc());
                    throw;
                }
                m_subspec_ptrs.insert(m_subspec_ptrs.begin() + subspec_ndx, SubspecPtr{nullptr, true});
                break;
            }
            case col_type_Link:
            case col_type_LinkList:
                m_subspecs.insert(subspec_ndx, 0);
                m_subspec_ptrs.insert(m_subspec_ptrs.begin() + subspec_ndx, SubspecPtr{});
                break;
            default: // col_type_BackLink
                // Starting values for the pair: set_link_target_table_index overwrites the first
                // element and set_backlink_origin_column the second.
                m_subspecs.insert(subspec_ndx, 1);
                m_subspecs.insert(subspec_ndx + 1, 0);
                m_subspec_ptrs.insert(m_subspec_ptrs.begin() + subspec_ndx, SubspecPtr{});
                m_subspec_ptrs.insert(m_subspec_ptrs.begin() + subspec_ndx, SubspecPtr{});
                break;
        }
        renumber_subspecs();
    }
    update_has_strong_link_columns();
}

void ColumnSpec::erase_column(size_t column_ndx)
{
    // Read before anything is erased, because the type decides what the column owns and which
    // nodes list it.
    const ColumnType type = get_column_type(column_ndx);
    const size_t entries = subspec_entries(type);
    if (entries != 0) {
        const size_t subspec_ndx = get_subspec_ndx(column_ndx);
        // Only a Table element is a ref to an owned tree; link elements hold tagged indexes and
        // must not reach destroy_deep. The tree is freed first, since its ref is lost with the
        // element.
        if (type == col_type_Table)
            Array::destroy_deep(NodeRef(m_subspecs.get(subspec_ndx)), get_alloc());
        // Later elements move down after an erase, so both elements of a backlink are removed at
        // the same index.
        for (size_t i = 0; i < entries; ++i)
            m_subspecs.erase(subspec_ndx);
        m_subspec_ptrs.erase(m_subspec_ptrs.begin() + subspec_ndx,
                             m_subspec_ptrs.begin() + subspec_ndx + entries);
        renumber_subspecs();
    }
    else if (type == col_type_StringEnum) {
        const size_t keys_ndx = get_enumkeys_ndx(column_ndx);
        Array::destroy_deep(NodeRef(m_enumkeys.get(keys_ndx)), get_alloc());
        // The lists of later enumerated columns move down by one, which matches get_enumkeys_ndx
        // once this column's type is gone.
        m_enumkeys.erase(keys_ndx);
    }

    if (type != col_type_BackLink)
        m_names.erase(column_ndx);
    m_types.erase(column_ndx);
    m_attr.erase(column_ndx);
    update_has_strong_link_columns();
}

void ColumnSpec::set_column_type(size_t column_ndx, ColumnType type)
{
    // Writes the type code alone. The old and new type must own the same subspec and key entries,
    // or the positions computed for later columns would no longer match the stored elements.
    m_types.set(column_ndx, type);
}

void ColumnSpec::set_column_attr(size_t column_ndx, int attr)
{
    m_attr.set(column_ndx, attr);
    update_has_strong_link_columns();
}

DataType ColumnSpec::get_public_column_type(size_t column_ndx) const noexcept
{
    const ColumnType type = get_column_type(column_ndx);
    // The cast relies on the other stored codes having the same numbers as the public ones.
    return type == col_type_StringEnum ? type_String : DataType(type);
}

size_t ColumnSpec::get_column_index(StringData name) const
{
    return m_names.find_first(name);
}

size_t ColumnSpec::get_subspec_ndx(size_t column_ndx) const noexcept
{
    // For types Table, Int, LinkList, BackLink the backlink, column 3, starts at 1 + 0 + 1 = 2.
    // The column's own type is not counted.
    size_t subspec_ndx = 0;
    for (size_t i = 0; i < column_ndx; ++i)
        subspec_ndx += subspec_entries(get_column_type(i));
    return subspec_ndx;
}

ColumnSpec* ColumnSpec::get_subspec_by_ndx(size_t subspec_ndx)
{
    // A schema re-read after another session's commit is not checked as one
    // attached anew is, so its columns may name more subspecs than it holds.
    if (subspec_ndx >= m_subspec_ptrs.size())
        get_alloc().report_damage("Table schema whose parts disagree");
    SubspecPtr& entry = m_subspec_ptrs[subspec_ndx];
    if (!entry.m_subspec) {
        auto subspec = std::make_unique<ColumnSpec>(get_alloc(), true);
        subspec->set_parent(&m_subspecs, subspec_ndx);
        // The element is read as a ref, so subspec_ndx has to belong to a Table column. The cache
        // entry is filled only after loading succeeds; if this throws, it stays null and a later
        // call tries again.
        subspec->init_from_ref(NodeRef(m_subspecs.get(subspec_ndx)));
        entry.m_subspec = std::move(subspec);
    }
    return entry.m_subspec.get();
}

size_t ColumnSpec::get_link_target_table_index(size_t column_ndx) const noexcept
{
    // The column must be a link or backlink column. For another type the computed position belongs
    // to a later column or lies past the end.
    return untagged(m_subspecs.get(get_subspec_ndx(column_ndx)));
}

void ColumnSpec::set_link_target_table_index(size_t column_ndx, size_t table_ndx)
{
    m_subspecs.set(get_subspec_ndx(column_ndx), tagged(table_ndx));
}

size_t ColumnSpec::get_backlink_origin_column(size_t backlink_column_ndx) const noexcept
{
    return untagged(m_subspecs.get(get_subspec_ndx(backlink_column_ndx) + 1));
}

void ColumnSpec::set_backlink_origin_column(size_t backlink_column_ndx, size_t origin_column_ndx)
{
    m_subspecs.set(get_subspec_ndx(backlink_column_ndx) + 1, tagged(origin_column_ndx));
}

size_t ColumnSpec::find_backlink_column(size_t origin_table_ndx, size_t origin_column_ndx) const noexcept
{
    if (!m_has_subspecs)
        return Array::npos;
    const size_t first_backlink = get_public_column_count();
    const size_t start = get_subspec_ndx(first_backlink);
    const int64_t table = tagged(origin_table_ndx);
    const int64_t column = tagged(origin_column_ndx);
    // Each backlink takes two elements, so i moves by 2. With 2 named columns, one of them a Link,
    // first_backlink is 2 and start is 1; a match at i = 3 gives column 2 + (3 - 1) / 2 = 3.
    for (size_t i = start; i < m_subspecs.size(); i += 2) {
        if (m_subspecs.get(i) == table && m_subspecs.get(i + 1) == column)
            return first_backlink + (i - start) / 2;
    }
    return Array::npos;
}

size_t ColumnSpec::get_enumkeys_ndx(size_t column_ndx) const noexcept
{
    // Types StringEnum, String, StringEnum give 1 for column 2. The column itself is not counted,
    // so the result is the same before and after upgrade_string_to_enum changes its type.
    size_t keys_ndx = 0;
    for (size_t i = 0; i < column_ndx; ++i)
        keys_ndx += get_column_type(i) == col_type_StringEnum;
    return keys_ndx;
}

void ColumnSpec::upgrade_string_to_enum(size_t column_ndx, NodeRef keys_ref, ArrayParent*& keys_parent,
                                        size_t& keys_ndx)
{
    if (!m_has_enumkeys) {
        m_enumkeys.create(Array::NodeType::has_refs);
        try {
            // The keys ref has to land in slot 4, so a 3-slot top first gets a 0 in slot 3 and
            // then grows to 5. A 4-slot top needs only the second insert. m_has_subspecs stays
            // false, as 0 means no node.
            if (m_top.size() == spec_slot::subspecs)
                m_top.insert(spec_slot::subspecs, 0);
            if (m_top.size() == spec_slot::enum_keys)
                m_top.insert(spec_slot::enum_keys, int64_t(m_enumkeys.get_ref()));
            else
                m_top.set(spec_slot::enum_keys, int64_t(m_enumkeys.get_ref()));
        }
        catch (...) {
            m_enumkeys.destroy_tree();
            throw;
        }
        m_has_enumkeys = true;
    }
    keys_ndx = get_enumkeys_ndx(column_ndx);
    // Moves the lists of later enumerated columns up by one, so positions handed out for them
    // earlier are out of date.
    m_enumkeys.insert(keys_ndx, int64_t(keys_ref));
    // Points at a member of this object, so the caller may use it only while this accessor lives.
    keys_parent = &m_enumkeys;
    m_types.set(column_ndx, col_type_StringEnum);
    update_has_strong_link_columns();
}

NodeRef ColumnSpec::get_enumkeys_ref(size_t column_ndx, ArrayParent** keys_parent, size_t* keys_ndx) noexcept
{
    const size_t ndx = get_enumkeys_ndx(column_ndx);
    if (keys_parent)
        *keys_parent = &m_enumkeys;
    if (keys_ndx)
        *keys_ndx = ndx;
    // The column must already be an enumerated string; otherwise ndx names the next enumerated
    // column's list or lies past the end.
    return NodeRef(m_enumkeys.get(ndx));
}

size_t ColumnSpec::get_column_ndx_in_parent(size_t column_ndx) const noexcept
{
    // An indexed column takes one extra place in the column-refs node. With columns 0 and 2
    // indexed, column 3 is at 3 + 2 = 5; its own index does not move it.
    size_t ndx = column_ndx;
    for (size_t i = 0; i < column_ndx; ++i)
        ndx += (m_attr.get(i) & col_attr_Indexed) != 0;
    return ndx;
}

ColumnSpec::ColumnInfo ColumnSpec::get_column_info(size_t column_ndx) const noexcept
{
    return {get_column_ndx_in_parent(column_ndx), (m_attr.get(column_ndx) & col_attr_Indexed) != 0};
}

} // namespace ombix
