/*
 * Keeps named tables as a tree of nodes in one allocator and hands out reference-counted accessors
 * for them. Opening a file or buffer attaches the allocator, checks the format, then reads the
 * names and tables arrays under the top node; table accessors are made on first use and cached by
 * table index. Inserting or removing a table changes both arrays and the cache together, then
 * renumbers the link targets stored in other tables. Between snapshots the accessors can be
 * parked, and taken back if their tables did not move. Writing streams the top node after the
 * names, tables and history whose positions it holds.
 */
#include "core/group/group.hpp"

#include "core/alloc/tagged_integer.hpp"
#include "core/exceptions.hpp"
#include "core/group/output_stream.hpp"
#include "core/impl/replication.hpp"
#include "core/util/assert.hpp"
#include "core/util/format.hpp"

#include <algorithm>
#include <cstring>
#include <streambuf>

namespace ombix {

namespace {

// Bytes ahead of the first node in a written file, and so also the logical size of a group with
// nothing in it.
constexpr size_t header_size = sizeof(SlabAlloc::Header);

// Output-only stream buffer over a file: batches writes in 4096-byte blocks.
class FileStreambuf : public std::streambuf {
public:
    explicit FileStreambuf(util::File& file)
        : m_file(file)
    {
        setp(m_buffer, m_buffer + sizeof m_buffer);
    }
    ~FileStreambuf() override
    {
        try {
            flush();
        }
        catch (...) {
            // Only reached after a failed write; the caller has its exception.
        }
    }

private:
    util::File& m_file;
    char m_buffer[4096];

    // Writes the pending bytes, then empties the put area. If the write throws, the area is left
    // as it was, so the bytes are still pending and the destructor tries them once more.
    void flush()
    {
        const size_t n = size_t(pptr() - pbase());
        if (n != 0)
            m_file.write(pbase(), n);
        setp(m_buffer, m_buffer + sizeof m_buffer);
    }
    // Called when the put area is full. The flush makes room, so the character can be stored
    // directly; eof asks for the flush alone, and the answer must then differ from eof to mean
    // success.
    int_type overflow(int_type c) override
    {
        flush();
        if (traits_type::eq_int_type(c, traits_type::eof()))
            return traits_type::not_eof(c);
        *pptr() = traits_type::to_char_type(c);
        pbump(1);
        return c;
    }
    int sync() override
    {
        // A failed write leaves as an exception, so the 0 for success is reached just when the
        // bytes went out.
        flush();
        return 0;
    }
    pos_type seekpos(pos_type pos, std::ios_base::openmode) override
    {
        // Pending bytes belong to the old position and have to be written before the file moves.
        flush();
        m_file.seek(uint64_t(std::streamoff(pos)));
        return pos;
    }
};

// Writes the tree under `a` (children first when it has refs).
NodeRef write_whole(const Array& a, _impl::OutputStream& out)
{
    // A node without refs has nothing below it, so writing the node alone writes the whole tree.
    return a.has_refs() ? a.write_deep(out, false) : a.write_shallow(out);
}

} // namespace

Group::Group()
    : m_top(m_alloc)
    , m_tables(m_alloc)
    , m_table_names(m_alloc, false)
    , m_parked_top(m_alloc)
    , m_parked_directory(m_alloc)
    , m_parked_names(m_alloc, false)
    , m_is_shared(false)
{
    reset_tree_accessors();
}

// Delegates to the default constructor, so the object counts as constructed before open_file runs:
// when opening throws, the destructor still runs and must cope with a group that is not attached.
Group::Group(const std::string& path, const char* encryption_key, OpenMode mode)
    : Group()
{
    open_file(path, encryption_key, mode);
}

Group::Group(const char* data, size_t size, bool take_ownership)
    : Group()
{
    open_buffer(data, size, take_ownership);
}

// With m_is_shared set, open_file and open_buffer refuse this group; its snapshots come through
// attach_shared.
Group::Group(SharedTag)
    : m_top(m_alloc)
    , m_tables(m_alloc)
    , m_table_names(m_alloc, false)
    , m_parked_top(m_alloc)
    , m_parked_directory(m_alloc)
    , m_parked_names(m_alloc, false)
    , m_is_shared(true)
{
    reset_tree_accessors();
}

Group::~Group() noexcept
{
    // Not tied to m_top being attached, because parked accessors outlive the group's own
    // attachment: park_table_accessors resets the tree but keeps them.
    release_table_accessors();
    if (m_top.is_attached()) {
        detach_table_accessors();
        m_alloc.detach();
    }
}

// Fresh arrays have no ref and no parent, so the parent links are set again here. They tell the
// names and tables arrays which slot of the top takes their new ref when an edit copies them.
void Group::reset_tree_accessors() noexcept
{
    m_top = Array(m_alloc);
    m_tables = Array(m_alloc);
    m_table_names = ArrayString(m_alloc, false);
    m_tables.set_parent(&m_top, top_slot::tables);
    m_table_names.set_parent(&m_top, top_slot::table_names);
}

// Runs before the allocator is touched, so a refused open leaves an attached group as it was.
void Group::check_openable() const
{
    if (m_attached || m_is_shared)
        throw LogicError(LogicError::wrong_group_state);
}

void Group::open_file(const std::string& path, const char* encryption_key, OpenMode mode)
{
    check_openable();
    SlabAlloc::AttachOptions options;
    options.read_only = mode == mode_ReadOnly;
    options.no_create = mode == mode_ReadWriteNoCreate;
    options.encryption_key = encryption_key;
    const NodeRef top_ref = m_alloc.attach_file(path, options);
    attach_after_open(top_ref, path);
}

void Group::open_buffer(const char* data, size_t size, bool take_ownership)
{
    check_openable();
    const NodeRef top_ref = m_alloc.attach_buffer(data, size);
    attach_after_open(top_ref, std::string());
    // Ownership passes last: when attaching throws, the buffer is still the caller's to free.
    if (take_ownership)
        m_alloc.own_buffer();
}

void Group::attach_after_open(NodeRef top_ref, const std::string& path)
{
    int format = m_alloc.committed_format_version();
    // Format 0 with a zero top ref means that nothing was committed yet, so the group takes the
    // current format. Any other pair has to lie in the supported range.
    if (format == 0 && top_ref == 0) {
        format = current_file_format;
    }
    else if (format < min_file_format || format > current_file_format) {
        m_alloc.detach();
        throw InvalidDatabase(util::format("Unsupported Ombix file format version %1 (this build reads versions %2 to %3)",
                                           {std::to_string(format), std::to_string(min_file_format),
                                            std::to_string(current_file_format)}),
                              path);
    }
    m_file_format_version = format;
    try {
        // The free lists come before attach(), which may have to allocate the nodes of an empty
        // group.
        m_alloc.rebuild_free_lists();
        attach(top_ref, true);
    }
    catch (...) {
        // Accessors are let go while the allocator still has its memory. Afterwards m_attached is
        // false, so the group can be opened again.
        detach_table_accessors();
        m_alloc.detach();
        throw;
    }
}

void Group::attach(NodeRef top_ref, bool create_if_missing)
{
    attach_top(top_ref, create_if_missing);
    // Counting fetches tables, so it needs the directory in place.
    count_total_rows();
}

// Points the tree accessors at a snapshot. With a zero ref and no create_if_missing, the group
// counts as attached while its top, names and tables stay unattached; find_table and create_table
// test for that state.
void Group::attach_top(NodeRef top_ref, bool create_if_missing)
{
    m_total_rows = 0;
    reset_tree_accessors();
    if (top_ref != 0) {
        m_top.init_from_ref(top_ref);
        attach_directory();
    }
    else if (create_if_missing) {
        create_empty_group();
    }
    m_attached = true;
}

void Group::check_top(const Array& top)
{
    // The numbers in a top node are tagged (odd; a version or history slot
    // that an upgrade added may still be zero): a ref there, even, says that
    // the node is another one, whose refs would be read as a version or a
    // history type.
    const auto number_or_absent = [&](size_t slot, bool zero_allowed) {
        if (top.size() <= slot)
            return true;
        const int64_t value = top.get(slot);
        return (value & 1) != 0 || (zero_allowed && value == 0);
    };
    // Names, tables and logical size must be present, and a top may end after them. A version of
    // plain 0 passes, as prepare_history_parent pads with zeros, but a history type that is
    // present must be tagged.
    if (!top.has_refs() || top.size() <= top_slot::logical_file_size ||
        !number_or_absent(top_slot::logical_file_size, false) || !number_or_absent(top_slot::version, true) ||
        !number_or_absent(top_slot::history_type, false))
        top.get_alloc().report_damage("Bad top node");
}

// The table directory pairs every name with a table.
void Group::attach_directory()
{
    // Checked before any slot is followed as a ref.
    check_top(m_top);
    m_table_names.init_from_ref(NodeRef(m_top.get(top_slot::table_names)));
    m_tables.init_from_ref(NodeRef(m_top.get(top_slot::tables)));
    if (m_tables.size() != m_table_names.size())
        m_alloc.report_damage("Table names and tables disagree");
}

// Moves the group to a snapshot of the given file size, and takes the parked accessors back if
// they still fit. The remap precedes any read of the top, which may lie in the part of the file
// that was added. On an empty snapshot, writable decides whether a new tree is made.
void Group::attach_shared(NodeRef top_ref, size_t file_size, bool writable, bool parked_snapshot)
{
    m_alloc.rebuild_free_lists();
    remap(file_size);
    // An equal top ref for the parked snapshot means the same tree, so the copies kept at parking
    // serve without reading the nodes again.
    if (parked_snapshot && !m_parked_tables.empty() && m_parked_top.get_ref() == top_ref) {
        // Their parents are the group's own accessors, so the copies fit in.
        m_top = m_parked_top;
        m_tables = m_parked_directory;
        m_table_names = m_parked_names;
        m_total_rows = 0;
        m_attached = true;
    }
    else {
        attach_top(top_ref, writable);
    }
    if (!m_parked_tables.empty()) {
        // A table whose nodes were not touched keeps its top ref: anything else
        // means the tables moved, and no parked accessor is trusted.
        bool same = m_parked_tables.size() == size();
        // Holes, where no accessor was made or one was given up, are skipped: a new accessor can
        // be made there later.
        for (size_t i = 0; same && i < m_parked_tables.size(); ++i)
            same = !m_parked_tables[i] || m_parked_tables[i]->get_top_ref() == NodeRef(m_tables.get(i));
        // The parked set is taken back whole or not at all. After the swap m_parked_tables is
        // empty, so the drop that follows detaches nothing; after a mismatch it detaches the
        // entire set.
        if (same && m_table_accessors.empty())
            m_table_accessors.swap(m_parked_tables);
        drop_parked_table_accessors(nullptr);
    }
    count_total_rows();
}

// Sets the cached table accessors aside for a later attach_shared and leaves the group detached.
// Returns false when none could be kept, and then they have been detached instead. The allocator
// stays attached in both cases.
bool Group::park_table_accessors() noexcept
{
    // The references each accessor should have: the group's own and one from
    // every link or backlink column of a cached table that ends at it. More
    // means a caller holds it (directly, or through a row, view, link list or
    // subtable), and it must be seen detached, with every table linked with it.
    // Tables joined by links go together later as well (a change on one side
    // changes the other's backlinks), so their groups are found now, while the
    // nodes that name the column types are still those of the session's
    // snapshot.
    const size_t n = m_table_accessors.size();
    std::vector<uint64_t> expected;
    std::vector<size_t> joined;
    std::vector<bool> held;
    // The function may not throw, so when the work arrays cannot be allocated it falls back to
    // detaching everything.
    try {
        expected.assign(n, 1);
        joined.resize(n);
        held.assign(n, false);
    }
    catch (...) {
        detach_table_accessors();
        return false;
    }
    for (size_t i = 0; i < n; ++i)
        joined[i] = i;
    // Finds the table that stands for a group of linked tables, shortening the path on the way.
    // With joined = {1, 2, 2}, root(0) sets joined[0] to 2 and returns 2.
    auto root = [&](size_t i) {
        while (joined[i] != i)
            i = joined[i] = joined[joined[i]];
        return i;
    };
    bool parkable = n != 0;
    for (size_t i = 0; parkable && i < n; ++i) {
        const Table* table = m_table_accessors[i];
        if (!table)
            continue;
        const size_t columns = table->get_column_accessor_count();
        for (size_t col = 0; parkable && col < columns; ++col) {
            if (const Table* other = table->get_link_target_table(col)) {
                const size_t j = other->get_index_in_group();
                // A target that is not in this cache under its own index makes the expected counts
                // meaningless, so parking is given up.
                parkable = j < n && m_table_accessors[j] == other;
                if (parkable) {
                    // Take table 0 with one link column to table 1, which has the matching
                    // backlink column: expected becomes {2, 2} and both tables share a root. A
                    // count of 3 on either one then holds back both.
                    ++expected[j];
                    joined[root(i)] = root(j);
                }
            }
        }
    }
    if (!parkable) {
        detach_table_accessors();
        return false;
    }
    // The mark goes on the root, so one accessor in a caller's hands marks its whole linked group.
    for (size_t i = 0; i < n; ++i) {
        if (m_table_accessors[i] && m_table_accessors[i]->get_ref_count() != expected[i])
            held[root(i)] = true;
    }
    // Detached and released in turn, as release_table_accessors does.
    bool kept = false;
    for (size_t i = 0; i < n; ++i) {
        Table* table = m_table_accessors[i];
        if (table && held[root(i)]) {
            table->detach();
            table->unbind_ref();
            // A null keeps the place, so the tables after it stay at their own index.
            m_table_accessors[i] = nullptr;
        }
        kept = kept || m_table_accessors[i];
    }
    if (!kept) {
        detach_table_accessors();
        return false;
    }
    // Accessors parked earlier must be gone before the swap, which would otherwise bring them back
    // as the live cache.
    drop_parked_table_accessors(nullptr);
    // Flattened, so that two tables are linked exactly when their entries are equal, which is how
    // drop_parked_table_accessors compares them.
    for (size_t i = 0; i < n; ++i)
        joined[i] = root(i);
    m_parked_tables.swap(m_table_accessors);
    m_parked_links.swap(joined);
    m_parked_top = m_top;
    m_parked_directory = m_tables;
    m_parked_names = m_table_names;
    reset_tree_accessors();
    m_attached = false;
    return true;
}

// Gives up the parked accessors of changed tables, along with those of tables linked to them. The
// flags are indexed by table. A null pointer, or more flags than there are parked tables, drops
// all of them; tables past the end of a shorter list count as unchanged.
void Group::drop_parked_table_accessors(const std::vector<bool>* changed) noexcept
{
    const size_t n = m_parked_tables.size();
    const bool all = !changed || changed->size() > n;
    // With links {1, 1, 2} and changed = {true, false, false}, tables 0 and 1 go and table 2
    // stays.
    auto joined_changed = [&](size_t i) {
        for (size_t k = 0; k < changed->size(); ++k) {
            if ((*changed)[k] && m_parked_links[k] == m_parked_links[i])
                return true;
        }
        return false;
    };
    // Each is detached, then released, in turn, as release_table_accessors
    // does: the group's reference keeps a table alive until its own turn.
    for (size_t i = 0; i < n; ++i) {
        if (m_parked_tables[i] && (all || joined_changed(i))) {
            m_parked_tables[i]->detach();
            m_parked_tables[i]->unbind_ref();
            m_parked_tables[i] = nullptr;
        }
    }
    // An empty list is the sign that nothing is parked, so a list of nulls must not be left
    // behind.
    if (std::none_of(m_parked_tables.begin(), m_parked_tables.end(), [](Table* t) { return t != nullptr; })) {
        m_parked_tables.clear();
        m_parked_links.clear();
    }
}

void Group::remap(size_t file_size)
{
    m_alloc.remap(file_size);
}

// Brings the accessors to the refs their nodes have after a commit, from the top down, without
// making them anew.
void Group::update_refs_after_commit(NodeRef top_ref, size_t file_size)
{
    // Read before the remap, so that it is the limit that held when the accessors took their
    // present refs.
    const uint64_t old_baseline = m_alloc.get_baseline();
    remap(file_size);
    // A top that kept its ref, and lay below the old baseline, was not rewritten, so the refs
    // under it still hold.
    if (top_ref < old_baseline && m_top.get_ref() == top_ref)
        return;
    m_top.init_from_ref(top_ref);
    m_table_names.init_from_ref(NodeRef(m_top.get(top_slot::table_names)));
    // A table that moved would have a new ref in this array, so an unchanged array ends the work
    // here.
    if (!m_tables.refresh_from_parent(old_baseline))
        return;
    for (Table* table : m_table_accessors)
        if (table)
            table->update_from_parent(old_baseline);
}

// Lets go of live and parked accessors and resets the tree. The allocator stays attached: a caller
// that wants it closed detaches it afterwards.
void Group::detach_table_accessors() noexcept
{
    release_table_accessors();
    reset_tree_accessors();
    m_attached = false;
}

// Detaching comes before giving up the reference, because the accessor may be freed with it. A
// table that a caller still holds lives on, but detached.
void Group::release_table_accessors() noexcept
{
    drop_parked_table_accessors(nullptr);
    for (Table* table : m_table_accessors) {
        if (table) {
            table->detach();
            table->unbind_ref();
        }
    }
    m_table_accessors.clear();
}

// Builds the tree under a local top and hands it to m_top when complete, so a failure leaves m_top
// unattached and no node behind.
void Group::create_empty_group()
{
    Array top(m_alloc);
    top.create(Array::NodeType::has_refs);
    try {
        ArrayString names(m_alloc, false);
        names.create();
        try {
            top.insert(top_slot::table_names, int64_t(names.get_ref()));
        }
        catch (...) {
            // Until the insert succeeds the top does not know this node, so destroy_tree() below
            // would miss it.
            m_alloc.free(names.get_ref(), names.get_header());
            throw;
        }
        Array tables(m_alloc);
        tables.create(Array::NodeType::has_refs);
        try {
            top.insert(top_slot::tables, int64_t(tables.get_ref()));
        }
        catch (...) {
            m_alloc.free(tables.get_ref(), tables.get_header());
            throw;
        }
        // Tagged because the top holds refs: a plain even number in it would be taken for one.
        top.insert(top_slot::logical_file_size, tagged(header_size));
    }
    catch (...) {
        top.destroy_tree();
        throw;
    }
    // The assignment keeps m_top at its address, so the parent links set by reset_tree_accessors
    // stay right for the two arrays read next.
    m_top = top;
    m_table_names.init_from_ref(NodeRef(m_top.get(top_slot::table_names)));
    m_tables.init_from_ref(NodeRef(m_top.get(top_slot::tables)));
}

// Tables

StringData Group::get_table_name(size_t table_ndx) const
{
    if (table_ndx >= size())
        throw LogicError(LogicError::table_index_out_of_range);
    return m_table_names.get(table_ndx);
}

size_t Group::find_table(StringData name) const
{
    // The names array is unattached on an empty snapshot opened for reading; no name is found
    // there.
    if (!m_table_names.is_attached())
        return npos;
    const size_t ndx = m_table_names.find_first(name);
    return ndx == ArrayString::npos ? npos : ndx;
}

void Group::destroy_table_nodes(NodeRef ref) noexcept
{
    Array::destroy_deep(NodeRef(ref), m_alloc);
}

Table* Group::make_table_accessor(size_t table_ndx)
{
    auto made = std::make_unique<Table>(m_alloc);
    made->init_from_ref(NodeRef(m_tables.get(table_ndx)), this, table_ndx, true);
    Table* table = made.release();
    // This is the cache's own reference. It is given up in release_table_accessors, in
    // remove_table, or when the table is held back at parking or dropped afterwards.
    table->bind_ref();
    // Cached before its columns are built, so that a link cycle leading back here through table_at
    // finds this accessor instead of making another.
    m_table_accessors[table_ndx] = table;
    // The mark keeps tables linked to this one from pairing with it half-built.
    table->set_dirty_mark(true);
    try {
        table->build_column_accessors(0);
    }
    catch (...) {
        // Takes back the cache entry and its reference, so a later call starts afresh.
        m_table_accessors[table_ndx] = nullptr;
        table->unbind_ref();
        throw;
    }
    table->set_dirty_mark(false);
    return table;
}

TableRef Group::get_table_by_index(size_t table_ndx, const SpecCheck& check)
{
    if (table_ndx >= size())
        throw LogicError(LogicError::table_index_out_of_range);
    // The cache is either empty, when no accessor was asked for, or as long as the directory. Code
    // that changes the directory has to keep it so.
    if (m_table_accessors.empty())
        m_table_accessors.resize(size(), nullptr);
    Table* table = m_table_accessors[table_ndx];
    if (!table)
        table = make_table_accessor(table_ndx);
    // When the check fails, just this reference goes; the accessor stays in the cache.
    TableRef ref(table);
    if (check && !check(table->get_spec()))
        throw DescriptorMismatch();
    return ref;
}

Table* Group::table_at(size_t table_ndx)
{
    // Tables ask for the tables their stored links name: one the directory
    // does not have means the file is damaged, not that a caller erred.
    if (table_ndx >= size())
        m_alloc.report_damage("Link to table " + util::to_string(table_ndx) + " of " + util::to_string(size()));
    // The raw pointer outlives the temporary TableRef because the cache holds a reference of its
    // own.
    return get_table_by_index(table_ndx).get();
}

ConstTableRef Group::get_table_by_index(size_t table_ndx, const SpecCheck& check) const
{
    // Making an accessor changes no node: only the cache.
    return const_cast<Group*>(this)->get_table_by_index(table_ndx, check);
}

TableRef Group::get_table_by_name(StringData name, const SpecCheck& check)
{
    const size_t ndx = find_table(name);
    return ndx == npos ? TableRef() : get_table_by_index(ndx, check);
}

ConstTableRef Group::get_table_by_name(StringData name, const SpecCheck& check) const
{
    return const_cast<Group*>(this)->get_table_by_name(name, check);
}

TableRef Group::insert_table(size_t table_ndx, StringData name, const TableInit& init, bool require_unique_name)
{
    m_alloc.check_writable();
    if (require_unique_name && (!m_attached || has_table(name)))
        throw TableNameInUse(std::string(name));
    // An index equal to size() is valid and appends.
    if (table_ndx > size())
        throw LogicError(LogicError::table_index_out_of_range);
    create_table(table_ndx, name);
    TableRef table = get_table_by_index(table_ndx);
    // The table is already in the directory here, so it stays there if init throws.
    if (init)
        init(*table);
    return table;
}

// The check is run on a table that exists and init on one that is made, never both on the same
// call. was_added is set before the table is made.
TableRef Group::get_or_add_table(StringData name, const SpecCheck& check, const TableInit& init, bool* was_added)
{
    const size_t ndx = find_table(name);
    if (was_added)
        *was_added = ndx == npos;
    if (ndx != npos)
        return get_table_by_index(ndx, check);
    const size_t new_ndx = size();
    create_table(new_ndx, name);
    TableRef table = get_table_by_index(new_ndx);
    if (init)
        init(*table);
    return table;
}

void Group::create_table(size_t table_ndx, StringData name)
{
    m_alloc.check_writable();
    // Without a directory (an empty snapshot opened for reading) there is nowhere
    // to put a table.
    if (!m_tables.is_attached())
        throw LogicError(LogicError::detached_accessor);
    if (name.size() > max_table_name_size)
        throw LogicError(LogicError::table_name_too_long);
    const size_t prior_num_tables = size();
    // Room first, so that nothing below can fail after the nodes changed.
    if (!m_table_accessors.empty())
        m_table_accessors.reserve(prior_num_tables + 1);

    const NodeRef ref = Table::make_empty_table_nodes(m_alloc);
    // Each failed step undoes the ones before it, so the names and tables arrays keep equal
    // lengths, which attach_directory insists on.
    try {
        m_tables.insert(table_ndx, int64_t(ref));
    }
    catch (...) {
        destroy_table_nodes(ref);
        throw;
    }
    try {
        m_table_names.insert(table_ndx, name);
    }
    catch (...) {
        m_tables.erase(table_ndx);
        destroy_table_nodes(ref);
        throw;
    }
    if (!m_table_accessors.empty())
        m_table_accessors.insert(m_table_accessors.begin() + std::ptrdiff_t(table_ndx), nullptr);

    if (table_ndx != prior_num_tables) {
        update_after_tables_moved(table_ndx, true);
    }
    else {
        // Appended: no index and no link target moves.
        m_alloc.bump_content_version();
    }
    // The count passed is the one from before the insert, as it is for the erase in remove_table.
    if (Replication* repl = m_alloc.get_replication())
        repl->insert_group_table(table_ndx, prior_num_tables, name);
}

void Group::remove_table(size_t table_ndx)
{
    m_alloc.check_writable();
    if (!m_attached)
        throw LogicError(LogicError::detached_accessor);
    if (table_ndx >= size())
        throw LogicError(LogicError::table_index_out_of_range);
    // Also gives the cache its full length, which the erase from it below depends on.
    TableRef table = get_table_by_index(table_ndx);
    // Refused before anything has changed.
    if (table->is_cross_table_link_target())
        throw CrossTableLinkTarget();

    // Last column first, so that removing one does not move those still to go.
    for (size_t col = table->get_column_count(); col > 0; --col)
        table->remove_column(col - 1);
    const size_t prior_num_tables = size();
    if (Replication* repl = m_alloc.get_replication())
        repl->erase_group_table(table_ndx, prior_num_tables);

    // Read while the slot exists. The nodes themselves are destroyed at the end, when neither the
    // directory nor the cache refers to them.
    const NodeRef ref = NodeRef(m_tables.get(table_ndx));
    m_tables.erase(table_ndx);
    m_table_names.erase(table_ndx);
    m_table_accessors.erase(m_table_accessors.begin() + std::ptrdiff_t(table_ndx));
    table->detach();
    // Gives up the reference of the erased cache entry; the local TableRef keeps the accessor
    // alive until the return.
    table->unbind_ref();

    // Of 5 tables, removing table 4 moves no other; removing table 1 turns 2, 3 and 4 into 1, 2
    // and 3.
    if (table_ndx != prior_num_tables - 1) {
        update_after_tables_moved(table_ndx, false);
    }
    destroy_table_nodes(ref);
}

void Group::rename_table(size_t table_ndx, StringData new_name, bool require_unique_name)
{
    m_alloc.check_writable();
    if (!m_attached)
        throw LogicError(LogicError::detached_accessor);
    if (table_ndx >= size())
        throw LogicError(LogicError::table_index_out_of_range);
    if (new_name.size() > max_table_name_size)
        throw LogicError(LogicError::table_name_too_long);
    if (require_unique_name) {
        const size_t existing = find_table(new_name);
        // Giving a table the name it already has is allowed.
        if (existing != npos && existing != table_ndx)
            throw TableNameInUse(std::string(new_name));
    }
    m_table_names.set(table_ndx, new_name);
    if (Replication* repl = m_alloc.get_replication())
        repl->rename_group_table(table_ndx, new_name);
}

// Rewrites the table indexes stored in link, link list and backlink columns. The directory must
// already have changed, so size() is the new count and ndx is in the new numbering after an
// insert.
void Group::shift_link_targets(size_t ndx, bool inserted)
{
    const size_t n = size();
    for (size_t i = 0; i < n; ++i) {
        // The new table has no columns yet, so it has no targets to move.
        if (inserted && i == ndx)
            continue;
        Table* table = m_table_accessors.empty() ? nullptr : m_table_accessors[i];
        // Tables without an accessor are edited through temporary ColumnSpec accessors.
        Array top(m_alloc);
        ColumnSpec stored(m_alloc);
        ColumnSpec* spec = &stored;
        if (table) {
            spec = &table->get_spec();
        }
        else {
            // The parents form a chain from the schema through the table's top to m_tables, so
            // when an edit copies a node its new ref reaches the directory.
            top.set_parent(&m_tables, i);
            top.init_from_ref(NodeRef(m_tables.get(i)));
            stored.set_parent(&top, table_slot::spec);
            stored.init_from_ref(NodeRef(top.get(table_slot::spec)));
        }
        bool changed = false;
        const size_t num_cols = spec->get_column_count();
        for (size_t c = 0; c < num_cols; ++c) {
            const ColumnType type = spec->get_column_type(c);
            if (type != col_type_Link && type != col_type_LinkList && type != col_type_BackLink)
                continue;
            const size_t target = spec->get_link_target_table_index(c);
            // Insert at 2: targets 2 and 3 become 3 and 4, while 1 stays. Removal at 2: target 3
            // becomes 2. An equal index is not expected on removal, since remove_table refuses a
            // table that others link to.
            if (inserted ? target >= ndx : target > ndx) {
                spec->set_link_target_table_index(c, inserted ? target + 1 : target - 1);
                changed = true;
            }
        }
        // Marks the accessor for the refresh in update_after_tables_moved. A table without an
        // accessor has nothing to refresh.
        if (table && changed)
            table->set_dirty_mark(true);
    }
}

// Puts cached accessors and stored link targets back in step after the directory gained or lost
// the slot ndx. The cache must already have been shifted, as position i is taken for the table's
// index.
void Group::update_after_tables_moved(size_t ndx, bool inserted)
{
    // Indexes first: editing a cached schema may copy its nodes, and the new refs
    // go up through the table's top into the tables-array slot the accessor
    // names, which must be the table's own slot already.
    for (size_t i = 0; i < m_table_accessors.size(); ++i) {
        if (Table* table = m_table_accessors[i])
            table->set_ndx_in_parent(i);
    }
    shift_link_targets(ndx, inserted);
    m_alloc.bump_content_version();
    for (Table* table : m_table_accessors) {
        if (table && table->get_dirty_mark()) {
            table->refresh_accessor_tree();
            table->bump_version(false);
        }
    }
}

void Group::count_total_rows()
{
    // Counting makes an accessor for each table, which undoes their creation on demand, so it is
    // done just when metrics are wanted.
    if (!m_metrics)
        return;
    uint64_t total = 0;
    for (size_t i = 0; i < size(); ++i)
        total += get_table_by_index(i)->size();
    m_total_rows = total;
}

// Versions, history and upgrade

Group::VersionAndHistory Group::get_version_and_history_info(const Array& top) noexcept
{
    // Values for a top too short to hold the slots: version 1 and no history.
    VersionAndHistory info{1, 0, 0};
    if (!top.is_attached() || top.get_ref() == 0)
        return info;
    const size_t n = top.size();
    if (n > top_slot::version)
        info.version = untagged(top.get(top_slot::version));
    if (n > top_slot::history_type)
        info.history_type = int(untagged(top.get(top_slot::history_type)));
    if (n > top_slot::history_schema_version)
        info.history_schema_version = int(untagged(top.get(top_slot::history_schema_version)));
    // A stored 0, as left by padding, counts as version 1, the same as a missing slot.
    if (info.version == 0)
        info.version = 1;
    return info;
}

// Without a history, formats 6 to 8 are kept as they are: (7, 0) gives 7, while (5, 0) and (7, 2)
// give the current format.
int Group::get_target_file_format_version(int current_format, int history_type) noexcept
{
    if (history_type == 0 && current_format >= 6 && current_format <= 8)
        return current_format;
    return current_file_format;
}

void Group::prepare_history_parent(Array& history_root, int history_type, int history_schema_version)
{
    // The slots exist, so type and schema version are overwritten and the history root is kept.
    if (m_top.size() > top_slot::history_schema_version) {
        m_top.set(top_slot::history_type, tagged(uint64_t(history_type)));
        m_top.set(top_slot::history_schema_version, tagged(uint64_t(history_schema_version)));
    }
    else {
        // Fills the free list and version slots a short top lacks with zeros, so that the inserts
        // below land on their slot numbers. They must run in slot order, as each appends the next
        // slot; a root of 0 means no history yet.
        while (m_top.size() < top_slot::history_type)
            m_top.insert(m_top.size(), 0);
        m_top.insert(top_slot::history_type, tagged(uint64_t(history_type)));
        m_top.insert(top_slot::history_root, 0);
        m_top.insert(top_slot::history_schema_version, tagged(uint64_t(history_schema_version)));
    }
    history_root.set_parent(&m_top, top_slot::history_root);
}

// Steps depend on the old format and run from the oldest up. The new number is stored last, so a
// step that throws leaves the group at its old format.
void Group::upgrade_file_format(int target_format)
{
    if (!m_attached)
        throw LogicError(LogicError::detached_accessor);
    const int old_format = m_file_format_version;
    if (old_format < 5) {
        for (size_t i = 0; i < size(); ++i)
            get_table_by_index(i)->convert_olddatetime_columns();
    }
    // From format 4 both loops run, from format 5 just this one, from format 6 neither.
    if (old_format <= 5) {
        for (size_t i = 0; i < size(); ++i)
            get_table_by_index(i)->repopulate_search_indexes(old_format);
    }
    // Format 7 added the history schema version after the history root.
    if (target_format > 6 && old_format < 7 && m_top.size() == top_slot::history_schema_version)
        m_top.insert(top_slot::history_schema_version, 0);
    m_file_format_version = target_format;
}

// Serialisation

NodeRef Group::DefaultTableWriter::write_names(_impl::OutputStream& out)
{
    return write_whole(m_group.m_table_names, out);
}

NodeRef Group::DefaultTableWriter::write_tables(_impl::OutputStream& out)
{
    return write_whole(m_group.m_tables, out);
}

Group::TableWriter::HistoryInfo Group::DefaultTableWriter::write_history(_impl::OutputStream& out)
{
    const Array& top = m_group.m_top;
    // The type 0 returned here makes write() leave the history slots out of the top.
    if (!top.is_attached() || top.size() <= top_slot::history_root || top.get(top_slot::history_root) == 0)
        return {0, 0, 0};
    const VersionAndHistory info = get_version_and_history_info(top);
    // Type 1 keeps its history outside the file.
    if (info.history_type == 1)
        return {0, 0, 0};
    Array history(top.get_alloc());
    history.init_from_ref(NodeRef(top.get(top_slot::history_root)));
    return {write_whole(history, out), info.history_type, info.history_schema_version};
}

// Streams the group front to back without seeking back. The header goes out before the top's
// position is known, so the footer at the end carries the top ref. A file_format of 0 stands for
// the current one.
void Group::write(std::ostream& out, int file_format, TableWriter& table_writer, bool no_top_array,
                  bool pad_for_encryption, uint64_t version_number)
{
    if (file_format == 0)
        file_format = current_file_format;
    _impl::OutputStream stream(out);

    char header[header_size];
    // Without a top, both the format and the footer's top ref are 0, the pair that
    // attach_after_open takes for a group with nothing committed.
    SlabAlloc::fill_streaming_header(header, no_top_array ? 0 : uint8_t(file_format));
    stream.write(header, header_size);

    NodeRef top_ref = 0;
    uint64_t end = header_size;
    if (!no_top_array) {
        const NodeRef names_ref = table_writer.write_names(stream);
        const NodeRef tables_ref = table_writer.write_tables(stream);
        const TableWriter::HistoryInfo history = table_writer.write_history(stream);

        // The top is assembled in scratch memory: only its bytes go out.
        Allocator& scratch = Allocator::default_instance();
        Array top(scratch);
        top.create(Array::NodeType::has_refs);
        try {
            top.insert(top_slot::table_names, int64_t(names_ref));
            top.insert(top_slot::tables, int64_t(tables_ref));
            // Holds the slot's place; the size depends on how many slots follow.
            top.insert(top_slot::logical_file_size, 0);
            if (version_number != 0) {
                // A streamed file has no gaps, so its free lists are empty. They still have to be
                // there, because the version comes after them in the top.
                for (size_t slot = top_slot::free_positions; slot <= top_slot::free_versions; ++slot) {
                    Array empty(scratch);
                    empty.create(Array::NodeType::plain);
                    NodeRef ref;
                    try {
                        ref = empty.write_shallow(stream);
                    }
                    catch (...) {
                        scratch.free(empty.get_ref(), empty.get_header());
                        throw;
                    }
                    scratch.free(empty.get_ref(), empty.get_header());
                    top.insert(slot, int64_t(ref));
                }
                top.insert(top_slot::version, tagged(version_number));
                if (history.type != 0) {
                    top.insert(top_slot::history_type, tagged(uint64_t(history.type)));
                    top.insert(top_slot::history_root, int64_t(history.ref));
                    top.insert(top_slot::history_schema_version, tagged(uint64_t(history.schema_version)));
                }
            }
            // Size the top for an upper bound of the logical size first, so that
            // storing the real one cannot widen it (and change its size) again.
            const uint64_t pos = stream.get_pos();
            // The bound allows 8 bytes a slot and 8 more: a top of 3 slots at position 1000 gets
            // 1000 + 24 + 8 = 1032.
            top.set(top_slot::logical_file_size, tagged(pos + 8 * top.size() + 8));
            const uint64_t logical_size = pos + top.get_byte_size();
            top.set(top_slot::logical_file_size, tagged(logical_size));
            top_ref = top.write_shallow(stream);
            OMBIX_ASSERT(stream.get_pos() == logical_size);
            end = logical_size;
        }
        catch (...) {
            // Frees the one node and not a tree: the refs in it are positions in the output and
            // mean nothing in scratch memory.
            scratch.free(top.get_ref(), top.get_header());
            throw;
        }
        scratch.free(top.get_ref(), top.get_header());
    }

    if (pad_for_encryption) {
        const uint64_t page = util::page_size();
        const uint64_t total = end + sizeof(SlabAlloc::StreamingFooter);
        // Fills up so that the footer ends on a page boundary. With pages of 4096, a footer of 16
        // and end = 5000, total is 5016, the padding 4096 - 920 = 3176, and the file 8192 bytes.
        // The outer remainder turns a full page of padding into none.
        uint64_t padding = (page - total % page) % page;
        static const char zeros[256] = {};
        while (padding != 0) {
            const size_t n = size_t(std::min<uint64_t>(padding, sizeof zeros));
            stream.write(zeros, n);
            padding -= n;
        }
    }

    SlabAlloc::StreamingFooter footer{top_ref, SlabAlloc::footer_magic_cookie};
    stream.write(reinterpret_cast<const char*>(&footer), sizeof footer);
}

void Group::write_to_file(const std::string& path, const char* encryption_key, uint64_t version_number) const
{
    util::File file;
    file.open_path(path, util::File::access_ReadWrite, util::File::create_Must);
    write_to_open_file(file, encryption_key, version_number);
}

void Group::write_to_open_file(util::File& file, const char* encryption_key, uint64_t version_number) const
{
    // The key is set before the first byte is written.
    file.set_encryption_key(encryption_key);
    FileStreambuf buffer(file);
    std::ostream out(&buffer);
    // Without this mask a stream keeps a failed write in its state bits, and the caller would not
    // hear of it.
    out.exceptions(std::ios_base::badbit | std::ios_base::failbit);
    DefaultTableWriter table_writer(*this);
    // An unattached top, as on an empty snapshot, gives a file without one. Padding is asked for
    // just when there is a key.
    write(out, m_file_format_version, table_writer, !m_top.is_attached(), encryption_key != nullptr,
          version_number);
    // Flushed here because the buffer's destructor swallows errors: a failure on the last block
    // must reach the caller.
    out.flush();
}

} // namespace ombix
