#ifndef OMBIX_GROUP_HPP
#define OMBIX_GROUP_HPP

#include "core/alloc/alloc_slab.hpp"
#include "core/array/array.hpp"
#include "core/array/array_string.hpp"
#include "core/table/table.hpp"
#include "core/util/string_data.hpp"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

// The accessor of one database: a database file, a memory buffer, or the file of
// a multi-process session (which attaches the group to one snapshot at a time).
//
// The file's top array holds, slot by slot (a ref, 0 for none, or a tagged
// integer, value << 1 | 1):
//   0 table names (short-string node)      5 free-space versions (shared files)
//   1 table top refs (ref node)            6 snapshot version, tagged
//   2 logical file size, tagged            7 history type, tagged
//   3 free-space positions                 8 history root
//   4 free-space lengths                   9 history schema version, tagged
// A top written here has 3, 7 or 10 slots; older files may have 5 or 9. Readers
// check the size before reading a slot: a missing slot reads as 0.
//
// The names and tables nodes always have the same length; a table's index is its
// position in both. A table name is at most 63 bytes.
//
// Table accessors are made on first use and cached until the table is removed or
// the group detaches; callers hold them through counted `TableRef`s, which stay
// usable (detached) after that. The group of a session keeps the accessors
// nobody else holds from one read transaction to the next while their tables
// do not change. Link, link-list and backlink columns record the
// index of the table at their other end: inserting or removing a table shifts
// those indexes, and the accessors of the tables concerned re-read their nodes.
//
// A group is used by one thread at a time.

namespace ombix {

/// The slots of the top array, as listed above.
namespace top_slot {
constexpr size_t table_names = 0;
constexpr size_t tables = 1;
constexpr size_t logical_file_size = 2;
constexpr size_t free_positions = 3;
constexpr size_t free_lengths = 4;
constexpr size_t free_versions = 5;
constexpr size_t version = 6;
constexpr size_t history_type = 7;
constexpr size_t history_root = 8;
constexpr size_t history_schema_version = 9;
} // namespace top_slot

class CascadeContext;
class GroupWriter;
namespace metrics {
class Metrics;
}
namespace _impl {
class AccessorAdvancer;
class GroupFriend;
class NoCopyInputStream;
class OutputStream;
} // namespace _impl

class Group : public Table::Parent {
public:
    enum OpenMode : int {
        mode_ReadOnly = 0,
        mode_ReadWrite = 1,          ///< the file is created when missing
        mode_ReadWriteNoCreate = 2,
    };

    /// The oldest and newest file formats a group opens by itself.
    static constexpr int min_file_format = 6;
    static constexpr int current_file_format = 9;
    static constexpr size_t max_table_name_size = 63;

    /// Tag of the constructor of the group embedded in a multi-process session.
    struct SharedTag {
    };

    /// Unattached; `open_file` or `open_buffer` attaches it.
    Group();
    /// Opens the database file (see `open_file`).
    Group(const std::string& path, const char* encryption_key = nullptr, OpenMode mode = mode_ReadOnly);
    /// Opens the database image in memory (see `open_buffer`).
    Group(const char* data, size_t size, bool take_ownership = true);
    /// The group of a multi-process session: never opened by itself, attached per
    /// transaction by its session.
    explicit Group(SharedTag);
    ~Group() noexcept override;
    Group(const Group&) = delete;
    Group& operator=(const Group&) = delete;

    /// Attaches to the database file at `path`, with a 64-byte key or none. Throws
    /// LogicError wrong_group_state when attached or managed by a session,
    /// InvalidDatabase "Unsupported Ombix file format version" (with the path) for a
    /// format other than 6-9 (a new empty file becomes 9), and the allocator's
    /// file and header errors. After a failure the group stays unattached.
    void open_file(const std::string& path, const char* encryption_key = nullptr, OpenMode mode = mode_ReadOnly);
    /// Attaches to the image of `size` bytes at `data`. With `take_ownership` the
    /// group frees the buffer with std::free when it detaches (only after a
    /// successful open). Errors as `open_file`, with an empty path.
    void open_buffer(const char* data, size_t size, bool take_ownership = true);

    bool is_attached() const noexcept { return m_attached; }
    bool is_empty() const noexcept { return size() == 0; }

    // ---- attaching (for the session and the history)

    /// Attaches the accessors to the top node at `top_ref`; a top ref of 0 makes an
    /// empty group, with a new 3-slot top when `create_if_missing`.
    void attach(NodeRef top_ref, bool create_if_missing);
    /// Attaches to the snapshot (`top_ref`, `file_size`) of a shared file: resets
    /// the allocator's free-space tracking and extends its mappings first. The
    /// parked table accessors still there are taken back; they must be those of
    /// tables whose nodes this snapshot shares with the parked one. With
    /// `parked_snapshot` the snapshot is the very one they were parked at, and
    /// the directory's accessors are taken up as well.
    void attach_shared(NodeRef top_ref, size_t file_size, bool writable, bool parked_snapshot = false);
    /// Ends the group's use of its snapshot, as detach_table_accessors, except
    /// that the table accessors nothing outside the group holds (only the group
    /// and the link columns of other cached tables do), nor that of any table
    /// linked with them, stay attached to the old snapshot's nodes, parked;
    /// true when there are any. Nobody can reach a parked accessor. Reads the
    /// snapshot's nodes, so the session must still hold it.
    bool park_table_accessors() noexcept;
    bool has_parked_table_accessors() const noexcept { return !m_parked_tables.empty(); }
    /// Destroys the parked accessors of the tables flagged in `changed` (by
    /// index; tables past its end are unchanged) and of every table linked
    /// with one of them, directly or not; all of them when `changed` is null or
    /// flags a table the parked snapshot did not have.
    void drop_parked_table_accessors(const std::vector<bool>* changed) noexcept;
    /// After the session's own commit of (`top_ref`, `file_size`): re-reads only
    /// the nodes that moved.
    void update_refs_after_commit(NodeRef top_ref, size_t file_size);
    /// Detaches the accessors and the top; the group is unattached afterwards.
    void detach_table_accessors() noexcept;
    /// Extends the allocator's read-only mappings to `file_size`.
    void remap(size_t file_size);
    /// A new top: empty names, empty tables, logical file size 24.
    void create_empty_group();
    /// Moves the group and every cached accessor to the newer snapshot
    /// (`new_top_ref`, `new_file_size`) of the same file; `logs` holds the
    /// transaction logs of every version in between, in order. Each replayed
    /// instruction adjusts the accessors it concerns (nothing is written);
    /// then the group attaches to the new top and the tables concerned re-read
    /// their nodes, and `on_schema_change` is called when the schema changed.
    /// Throws _impl::TransactLogParser::BadTransactLog for a malformed log, or
    /// one that does not match the snapshots, and what the stream throws; the
    /// group then stays at its old snapshot with every table accessor detached.
    void advance_transact(NodeRef new_top_ref, size_t new_file_size, _impl::NoCopyInputStream& logs);
    /// As `advance_transact`, back to the snapshot a write transaction started
    /// from, with the inverse of its log read backwards. An inverse log cannot
    /// tell the types of the columns it restores, so they are not checked.
    void rollback_transact(NodeRef old_top_ref, size_t old_file_size, _impl::NoCopyInputStream& inverse_log);

    // ---- tables

    /// Given a table's column specification: whether it is the expected one.
    using SpecCheck = std::function<bool(const ColumnSpec&)>;
    /// Called with a table just made by the group.
    using TableInit = std::function<void(Table&)>;

    /// Number of tables (0 for a group without a top).
    size_t size() const noexcept { return m_tables.is_attached() ? m_tables.size() : 0; }
    /// The accessor of table `table_ndx`, made on first use. Throws LogicError
    /// table_index_out_of_range, and DescriptorMismatch when `check` refuses the
    /// table's schema.
    TableRef get_table_by_index(size_t table_ndx, const SpecCheck& check = nullptr);
    ConstTableRef get_table_by_index(size_t table_ndx, const SpecCheck& check = nullptr) const;
    /// Null when no table has that name; otherwise as `get_table_by_index`.
    TableRef get_table_by_name(StringData name, const SpecCheck& check = nullptr);
    ConstTableRef get_table_by_name(StringData name, const SpecCheck& check = nullptr) const;
    /// A new empty table at `table_ndx` (= size appends); later tables move up one.
    /// Throws, before changing anything: LogicError wrong_transact_state (the
    /// group of a session outside a write transaction), TableNameInUse (with
    /// `require_unique_name`, when the name exists or the group is unattached),
    /// LogicError table_index_out_of_range (index above the size), detached
    /// accessor (no table directory), table_name_too_long (over 63 bytes).
    TableRef insert_table(size_t table_ndx, StringData name, const TableInit& init = nullptr,
                          bool require_unique_name = true);
    TableRef add_table(StringData name, bool require_unique_name = true)
    {
        return insert_table(size(), name, nullptr, require_unique_name);
    }
    /// The table called `name` (after `check`), or a new one appended and given
    /// to `init` (not checked). `was_added` tells which.
    TableRef get_or_add_table(StringData name, const SpecCheck& check = nullptr, const TableInit& init = nullptr,
                              bool* was_added = nullptr);
    /// Removes table `table_ndx` and frees its nodes; later tables move down one
    /// and a held accessor of the removed table is detached. Throws, before
    /// changing anything: LogicError wrong_transact_state (as `insert_table`),
    /// detached_accessor (unattached group), table_index_out_of_range,
    /// CrossTableLinkTarget (another table links to it).
    void remove_table(size_t table_ndx);
    /// Throws LogicError wrong_transact_state (as `insert_table`),
    /// detached_accessor, table_index_out_of_range, table_name_too_long, and
    /// TableNameInUse (with `require_unique_name`, when another table has the
    /// name), before changing anything.
    void rename_table(size_t table_ndx, StringData new_name, bool require_unique_name = true);
    /// Throws LogicError table_index_out_of_range.
    StringData get_table_name(size_t table_ndx) const;
    /// The index of the table called `name`, or npos. Throws InvalidDatabase
    /// when the stored names are damaged.
    size_t find_table(StringData name) const;
    bool has_table(StringData name) const { return find_table(name) != npos; }

    // ---- versions, history and upgrade

    struct VersionAndHistory {
        uint64_t version;
        int history_type;
        int history_schema_version;
    };
    /// Throws InvalidDatabase unless `top` can be a group's top node: one with refs
    /// and at least its first three slots.
    static void check_top(const Array& top);
    /// From a top node (unattached or ref 0: version 1, no history); a version of 0
    /// reads as 1.
    static VersionAndHistory get_version_and_history_info(const Array& top) noexcept;
    /// Formats 6-8 stay as they are without a history; everything else works in 9.
    static int get_target_file_format_version(int current_format, int history_type) noexcept;
    /// Gives the top its history slots (type and schema version set, root 0 when
    /// new) and makes `history_root` the child at slot 8.
    void prepare_history_parent(Array& history_root, int history_type, int history_schema_version);
    /// Brings the stored structures up to `target_format`. Throws LogicError
    /// detached_accessor on an unattached group.
    void upgrade_file_format(int target_format);
    int get_file_format_version() const noexcept { return m_file_format_version; }
    void set_file_format_version(int format) noexcept { m_file_format_version = format; }

    // ---- handlers and metrics

    /// Called after an advance that changed the schema.
    std::function<void()> on_schema_change;
    /// Called with the plan of a cascading removal before its rows go; while set,
    /// the table layer records the links such a removal breaks.
    std::function<void(const CascadeContext&)> cascade_notification_handler;

    void set_metrics(std::shared_ptr<metrics::Metrics> m) noexcept { m_metrics = std::move(m); }
    const std::shared_ptr<metrics::Metrics>& get_metrics() const noexcept { return m_metrics; }
    uint64_t get_total_row_count() const noexcept { return m_total_rows; }
    /// With metrics present: the sum of all tables' row counts becomes the total.
    void count_total_rows();

    // ---- serialisation

    /// What `write` asks for the trees of the image, in this order; each call
    /// writes its nodes to the stream and answers the root's ref there.
    class TableWriter {
    public:
        struct HistoryInfo {
            NodeRef ref;
            int type;
            int schema_version;
        };
        virtual ~TableWriter() = default;
        virtual NodeRef write_names(_impl::OutputStream&) = 0;
        virtual NodeRef write_tables(_impl::OutputStream&) = 0;
        /// {0, 0, 0} when there is no history.
        virtual HistoryInfo write_history(_impl::OutputStream&) = 0;
    };
    class DefaultTableWriter;

    /// Writes a self-contained image in streaming form: header, trees, the top
    /// last, zero padding to a page multiple when `pad_for_encryption`, footer.
    /// A format of 0 means the current one. With a `version_number` the top gets
    /// empty free-space lists and the version (and the history slots when the
    /// writer supplies a history). Throws the stream's errors and
    /// std::runtime_error "Stream size overflow".
    static void write(std::ostream& out, int file_format, TableWriter& table_writer, bool no_top_array,
                      bool pad_for_encryption, uint64_t version_number);
    /// Writes this group into a new file at `path` (util::File::Exists when
    /// something is there). A failed write leaves a partial file for the caller.
    void write_to_file(const std::string& path, const char* encryption_key = nullptr,
                       uint64_t version_number = 0) const;
    /// Writes this group into the open, empty file `file` (the key is installed on it).
    void write_to_open_file(util::File& file, const char* encryption_key, uint64_t version_number) const;

    // ---- Table::Parent (the tables node is the parent of each table's top)

    void update_child_ref(size_t child_ndx, NodeRef new_ref) override { m_tables.set_ref(child_ndx, new_ref); }
    NodeRef get_child_ref(size_t child_ndx) const override { return NodeRef(m_tables.get(child_ndx)); }
    std::pair<NodeRef, size_t> get_child_ref_and_index(size_t ndx) const override
    {
        return {m_tables.get_ref(), ndx};
    }
    StringData name_of_child(size_t child_ndx) const override { return m_table_names.get(child_ndx); }
    Group* owning_group() noexcept override { return this; }
    // The group keeps a reference of its own to every accessor it made.
    Table* table_at(size_t table_ndx) override;
    const std::function<void(const CascadeContext&)>* cascade_handler() const noexcept override
    {
        return cascade_notification_handler ? &cascade_notification_handler : nullptr;
    }

    static constexpr size_t npos = size_t(-1);

private:
    void replay_transact(NodeRef new_top_ref, size_t new_file_size, _impl::NoCopyInputStream& logs,
                         bool column_types_unknown);

    SlabAlloc m_alloc;
    int m_file_format_version = 0;
    Array m_top;
    Array m_tables;
    ArrayString m_table_names;
    /// Empty until a table is asked for; then one entry per table, each holding
    /// one reference, null until the accessor is made.
    std::vector<Table*> m_table_accessors;
    /// Accessors kept between two snapshots of a shared file (see
    /// park_table_accessors), as m_table_accessors.
    std::vector<Table*> m_parked_tables;
    /// Per parked table, a representative of the tables joined to it by links.
    std::vector<size_t> m_parked_links;
    /// The directory's accessors at the parked snapshot.
    Array m_parked_top;
    Array m_parked_directory;
    ArrayString m_parked_names;
    bool m_attached = false;
    const bool m_is_shared;
    std::shared_ptr<metrics::Metrics> m_metrics;
    uint64_t m_total_rows = 0;

    void attach_after_open(NodeRef top_ref, const std::string& path);
    /// `attach` without counting rows.
    void attach_top(NodeRef top_ref, bool create_if_missing);
    void attach_directory();
    void reset_tree_accessors() noexcept;
    void check_openable() const;
    Table* make_table_accessor(size_t table_ndx);
    void create_table(size_t table_ndx, StringData name);
    /// Link indexes in the schemas: at or above `ndx` go up one (`inserted`), or
    /// above `ndx` go down one; cached accessors with such columns are marked.
    void shift_link_targets(size_t ndx, bool inserted);
    /// After a table was inserted or removed at `ndx`: cached accessors learn
    /// their index, link indexes shift, and accessors with shifted links re-read.
    void update_after_tables_moved(size_t ndx, bool inserted);
    void release_table_accessors() noexcept;
    void destroy_table_nodes(NodeRef top_ref) noexcept;

    friend class GroupWriter;
    friend class _impl::AccessorAdvancer;
    friend class _impl::GroupFriend;
};

/// Writes the group's own names, tables and history trees, whole.
class Group::DefaultTableWriter : public Group::TableWriter {
public:
    explicit DefaultTableWriter(const Group& group) noexcept
        : m_group(group)
    {
    }
    NodeRef write_names(_impl::OutputStream&) override;
    NodeRef write_tables(_impl::OutputStream&) override;
    HistoryInfo write_history(_impl::OutputStream&) override;

private:
    const Group& m_group;
};

namespace _impl {

/// Access to a group's internals for the session layer and for tests.
class GroupFriend {
public:
    static SlabAlloc& get_alloc(Group& g) noexcept { return g.m_alloc; }
    static Array& get_top(Group& g) noexcept { return g.m_top; }
    static Array& get_tables(Group& g) noexcept { return g.m_tables; }
    static ArrayString& get_table_names(Group& g) noexcept { return g.m_table_names; }
    static NodeRef get_top_ref(const Group& g) noexcept { return g.m_top.is_attached() ? g.m_top.get_ref() : 0; }
};

} // namespace _impl

} // namespace ombix

#endif
