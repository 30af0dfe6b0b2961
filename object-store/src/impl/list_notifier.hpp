#ifndef OMBIX_OBJECT_STORE_IMPL_LIST_NOTIFIER_HPP
#define OMBIX_OBJECT_STORE_IMPL_LIST_NOTIFIER_HPP

// Notifiers of one list: a link list, or a list of primitive values kept in a
// subtable. The transaction-log observer records the list's own changes into
// their builder; they add what only they know: entries whose target rows
// changed (link lists), the deletion of every element when the list's row
// goes, and the size of a cleared primitive list.

#include "object-store/src/impl/collection_notifier.hpp"

namespace ombix {
namespace _impl {

class ListNotifier : public CollectionNotifier {
public:
    /// On the handle's thread, with a list of its read transaction.
    ListNotifier(LinkViewRef list, SharedOmbix ombix);

private:
    LinkViewRef m_link_list;
    SharedGroup::Handover<LinkViewHandoverPatch> m_link_list_handover;
    size_t m_last_size;
    ChangeSetBuilder m_pending_change;
    TransactionChangeInfo* m_change_info = nullptr;

    void release_data() noexcept override;
    void run() override;
    void do_attach_to(SharedGroup& sg) override;
    void do_detach(SharedGroup& sg) override;
    void do_prepare_handover(SharedGroup& sg) override;
    bool do_add_required_change_info(TransactionChangeInfo& info) override;
    bool sets_replace_elements() const noexcept override
    {
        return true;
    }
    bool ends_with_last_callback() const noexcept override
    {
        return true;
    }
};

class PrimitiveListNotifier : public CollectionNotifier {
public:
    /// On the handle's thread, with the subtable that holds the values.
    PrimitiveListNotifier(TableRef subtable, SharedOmbix ombix);

private:
    TableRef m_subtable;
    SharedGroup::Handover<TableHandoverPatch> m_subtable_handover;
    size_t m_last_size;
    ChangeSetBuilder m_pending_change;
    TransactionChangeInfo* m_change_info = nullptr;

    void release_data() noexcept override;
    void run() override;
    void do_attach_to(SharedGroup& sg) override;
    void do_detach(SharedGroup& sg) override;
    void do_prepare_handover(SharedGroup& sg) override;
    bool do_add_required_change_info(TransactionChangeInfo& info) override;
    bool sets_replace_elements() const noexcept override
    {
        return true;
    }
    bool ends_with_last_callback() const noexcept override
    {
        return true;
    }
};

} // namespace _impl
} // namespace ombix

#endif
