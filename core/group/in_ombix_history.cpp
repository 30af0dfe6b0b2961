/*
 * Keeps the changesets of a database as rows of one binary column, whose root hangs in a slot of
 * the group's top. Row i leads from version base + i to the next, so base plus row count is the
 * version the history stands at. The update methods rebuild that state from a ref and a version;
 * reading, trimming and adding then work on it, so initialize and an update must come first. The
 * replication class at the end binds this to a shared group and passes each prepared changeset on
 * to be added.
 */
#include "core/group/in_ombix_history.hpp"

#include "core/column/column_binary.hpp"
#include "core/group/group.hpp"
#include "core/group/group_shared.hpp"

namespace ombix {

InOmbixHistory::~InOmbixHistory() noexcept = default;

void InOmbixHistory::initialize(Group& group) noexcept
{
    m_group = &group;
    m_base_version = 0;
    m_size = 0;
    m_changesets.reset();
}

void InOmbixHistory::update_from_ref(NodeRef ref, version_type version)
{
    // No history stored: the base moves up to `version` with no rows, so the next changeset added
    // becomes row 0.
    if (ref == 0) {
        m_base_version = version;
        m_size = 0;
        m_changesets.reset();
        return;
    }
    if (!m_changesets) {
        Allocator& alloc = _impl::GroupFriend::get_alloc(*m_group);
        m_changesets.reset(new BinaryColumn(alloc, ref));
        m_changesets->set_max_chunk_size(max_changeset_chunk);
        m_changesets->set_parent(&_impl::GroupFriend::get_top(*m_group), top_slot::history_root);
    }
    else {
        m_changesets->refresh_root_accessor(ref);
    }
    m_size = m_changesets->size();
    // The base is derived, not stored: at version 10 with 4 rows it is 6, and rows 0 to 3 lead
    // away from versions 6 to 9.
    m_base_version = version - m_size;
}

void InOmbixHistory::update_from_top_ref(version_type version, size_t file_size, NodeRef top_ref)
{
    // Must precede any use of `top_ref`, since the new top may lie beyond what was mapped before.
    m_group->remap(file_size);
    NodeRef ref = 0;
    if (top_ref != 0) {
        Array top(_impl::GroupFriend::get_alloc(*m_group));
        top.init_from_ref(top_ref);
        if (top.size() > top_slot::history_root)
            ref = NodeRef(top.get(top_slot::history_root));
    }
    update_from_ref(ref, version);
}

void InOmbixHistory::update_from_parent(version_type version)
{
    const Array& top = _impl::GroupFriend::get_top(*m_group);
    NodeRef ref = top.is_attached() && top.size() > top_slot::history_root ? NodeRef(top.get(top_slot::history_root)) : 0;
    update_from_ref(ref, version);
}

void InOmbixHistory::get_changesets(version_type begin, version_type end,
                                    std::vector<ChunkedBinaryValue>& changesets) const
{
    // With base 6, the range 7 to 9 reads rows 1 and 2. `begin` must not lie below the base, or
    // the unsigned subtraction wraps; an empty range never touches the column.
    for (version_type v = begin; v < end; ++v)
        changesets.emplace_back(*m_changesets, size_t(v - m_base_version));
}

void InOmbixHistory::set_oldest_bound_version(version_type version)
{
    if (version <= m_base_version)
        return;
    // Rows leading away from versions nobody holds go, in this same commit.
    uint64_t n = version - m_base_version;
    if (n > m_size)
        n = m_size; // never past the rows there are
    // Erasing row 0 each time shifts the rest down, so the oldest go first; the flag is true just
    // for the sole remaining row.
    for (uint64_t i = 0; i < n; ++i)
        m_changesets->erase(0, m_changesets->size() == 1);
    m_base_version = version;
    m_size -= n;
}

void InOmbixHistory::verify() const
{
    if (m_changesets)
        m_changesets->verify();
}

InOmbixHistory::version_type InOmbixHistory::add_changeset(const char* data, size_t size,
                                                           version_type orig_version, bool history_updated,
                                                           ChunkCopyObserver* observer)
{
    // Without a prior update in this transaction, the accessor and base may date from an older
    // version.
    if (!history_updated)
        update_from_parent(orig_version);
    if (!m_changesets) {
        Allocator& alloc = _impl::GroupFriend::get_alloc(*m_group);
        NodeRef ref = BinaryColumn::create(alloc, 0, false);
        try {
            std::unique_ptr<BinaryColumn> column(new BinaryColumn(alloc, ref));
            column->set_max_chunk_size(max_changeset_chunk);
            m_group->prepare_history_parent(*column->get_root_array(), hist_InOmbix, 0);
            _impl::GroupFriend::get_top(*m_group).set(top_slot::history_root, int64_t(ref));
            m_changesets = std::move(column);
        }
        catch (...) {
            BinaryColumn(alloc, ref).destroy();
            throw;
        }
    }
    m_changesets->add(data ? BinaryData(data, size) : BinaryData("", 0), false, observer);
    ++m_size;
    // The version this changeset leads to: base 6 with 4 rows becomes 5 rows, giving 11.
    return m_base_version + m_size;
}

InOmbixHistoryImpl::InOmbixHistoryImpl(const std::string& database_path)
    : TrivialReplication(database_path)
{
}

void InOmbixHistoryImpl::initialize(SharedGroup& shared_group)
{
    TrivialReplication::initialize(shared_group);
    InOmbixHistory::initialize(shared_group.get_group());
}

InOmbixHistoryImpl::version_type InOmbixHistoryImpl::prepare_changeset(const char* data, size_t size,
                                                                       version_type orig_version)
{
    return add_changeset(data, size, orig_version, is_history_updated(), log_copy_observer());
}

std::unique_ptr<Replication> make_in_ombix_history(const std::string& database_path)
{
    return std::unique_ptr<Replication>(new InOmbixHistoryImpl(database_path));
}

} // namespace ombix
