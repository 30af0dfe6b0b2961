#ifndef OMBIX_OBJECT_STORE_BINDING_CONTEXT_HPP
#define OMBIX_OBJECT_STORE_BINDING_CONTEXT_HPP

#include "object-store/src/index_range_set.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace ombix {

class Ombix;
class Schema;

/// How a handle reports to the language binding. A handle owns its context;
/// the binding installs one after the handle is returned. Every operation is
/// called on the handle's thread; any of them may close the handle, which the
/// caller checks afterwards. The defaults do nothing.
class BindingContext {
public:
    virtual ~BindingContext() = default;

    /// The handle that owns this context; set when it is installed.
    std::weak_ptr<Ombix> ombix;

    virtual bool can_deliver_notifications() const noexcept
    {
        return true;
    }
    /// Around the delivery of collection notifications.
    virtual void will_send_notifications() {}
    virtual void did_send_notifications() {}
    /// First thing in refresh and notify.
    virtual void before_notify() {}
    /// A newer version exists; the binding may refresh the handle itself.
    virtual void changes_available() {}

    /// What changed in one column of an observed row.
    struct ColumnChange {
        enum class Kind : int32_t { None = 0, Set = 1, Insert = 2, Remove = 3, SetAll = 4 };
        /// The column's index before the change; npos for a new column.
        size_t initial_column_index = size_t(-1);
        Kind kind = Kind::None;
        /// The list positions `kind` refers to.
        IndexRangeSet indices;
    };

    /// A row the binding watches, and after a change what changed in it: one
    /// record per column from column 0 on (possibly fewer than the columns).
    struct ObservedRow {
        size_t table_ndx;
        size_t row_ndx;
        /// The binding's own object for the row.
        void* info;
        std::vector<ColumnChange> changes;
    };

    /// The rows whose changes the binding wants reported.
    virtual std::vector<ObservedRow> get_observed_rows()
    {
        return {};
    }
    /// Before an advance or rollback is applied, with the changes of the
    /// observed rows filled in; `invalidated` holds the `info` of removed rows.
    virtual void will_change(const std::vector<ObservedRow>& observed, const std::vector<void*>& invalidated)
    {
        (void)observed;
        (void)invalidated;
    }
    /// After an advance, rollback or commit.
    virtual void did_change(const std::vector<ObservedRow>& observed, const std::vector<void*>& invalidated,
                            bool version_changed = true)
    {
        (void)observed;
        (void)invalidated;
        (void)version_changed;
    }
    /// The handle's schema was replaced.
    virtual void schema_did_change(const Schema& schema)
    {
        (void)schema;
    }
};

} // namespace ombix

#endif
