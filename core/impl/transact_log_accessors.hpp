#ifndef OMBIX_IMPL_TRANSACT_LOG_ACCESSORS_HPP
#define OMBIX_IMPL_TRANSACT_LOG_ACCESSORS_HPP

#include "core/data_type.hpp"

#include <cstddef>

namespace ombix {

class ColumnSpec;

namespace _impl {

// What the convenient encoder needs of the accessors it is given. The table,
// descriptor and link-list accessors implement these; the encoder compares
// them by address (to remember selections) and asks only what is listed.

/// A table accessor, group-level or a subtable.
class TransactLogTable {
public:
    /// The current number of rows.
    virtual size_t log_row_count() const noexcept = 0;
    /// Writes the table's path into [begin, end) and answers the end of what
    /// was written, or null when it does not fit. The path is the table's
    /// index in its parent, then, for a subtable, the subtable column's index
    /// and the parent table's own path in turn; the last entry is the
    /// group-level table's index.
    virtual size_t* log_record_path(size_t* begin, size_t* end) const noexcept = 0;
    /// The group-level index of the target table of link column `col`.
    virtual size_t log_link_target_index(size_t col) const = 0;
    /// The index, in the target table, of the backlink column that mirrors
    /// link column `col`.
    virtual size_t log_link_backlink_column(size_t col) const = 0;
    /// The index of this table's backlink column for the link column
    /// `origin_col` of the group-level table `origin_table_ndx`.
    virtual size_t log_backlink_column(size_t origin_table_ndx, size_t origin_col) const = 0;

protected:
    ~TransactLogTable() = default;
};

/// A descriptor (table schema accessor), root or subtable descriptor.
class TransactLogDescriptor {
public:
    /// The table whose root descriptor this descriptor is or lies under.
    virtual const TransactLogTable& log_root_table() const noexcept = 0;
    /// The column specification; its address identifies the descriptor.
    virtual const ColumnSpec* log_spec() const noexcept = 0;
    /// Writes, ending at `end`, the subtable column indexes leading from the
    /// root descriptor down to this one, and answers where they begin (`end`
    /// for a root descriptor), or null when [begin, end) is too small.
    virtual size_t* log_record_path_backwards(size_t* begin, size_t* end) const noexcept = 0;
    /// The public type of column `col`.
    virtual DataType log_column_type(size_t col) const = 0;

protected:
    ~TransactLogDescriptor() = default;
};

/// A link list accessor (the list of one row's link-list cell).
class TransactLogLinkList {
public:
    virtual size_t log_size() const = 0;
    virtual const TransactLogTable& log_origin_table() const noexcept = 0;
    virtual size_t log_origin_column() const noexcept = 0;
    virtual size_t log_origin_row() const noexcept = 0;
    /// A group-level table.
    virtual const TransactLogTable& log_target_table() const noexcept = 0;

protected:
    ~TransactLogLinkList() = default;
};

/// The integer column that holds a link list's target rows.
class TransactLogRowColumn {
public:
    virtual size_t log_size() const = 0;
    virtual size_t log_get(size_t ndx) const = 0;

protected:
    ~TransactLogRowColumn() = default;
};

} // namespace _impl
} // namespace ombix

#endif
