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

    /// Entries of the list per changed row below which each changed row is
    /// looked for rather than every entry tested.
    static constexpr size_t few_changed_per_entry = 8;
    /// Listed changed rows for which a search of the list each costs less
    /// than one pass testing every entry.
    static constexpr size_t few_listed_rows = 4;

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
    /// Adds to `listed` each of the changed rows (those of `modified` and
    /// `through_links`) the list holds, with how many times it holds it.
    /// False, with `listed` incomplete, when reading their backlinks would
    /// cost more than a pass over the list.
    bool find_listed_rows(const IndexRangeSet* modified, const std::vector<size_t>& through_links,
                          std::vector<std::pair<size_t, size_t>>& listed) const;
    /// Marks as modified every entry of the rows `listed`.
    void mark_entries_of(const std::vector<std::pair<size_t, size_t>>& listed);
    /// Marks as modified every entry whose row `changed` names, in one pass
    /// over the list a leaf at a time.
    template <class Changed>
    void mark_changed_entries(const Changed& changed);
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
