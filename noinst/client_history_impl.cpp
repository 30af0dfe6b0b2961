/*
 * Keeps the client history's in-memory view in step with the group file, appends an entry for a
 * commit and trims entries from the front. A refresh runs from a top array through
 * update_from_ref_and_version to attach_root and refresh_accessors, leaving the base version, size
 * and cursors from which other methods compute rows. A commit enters at prepare_changeset, which
 * refreshes if needed, creates or widens the root and then appends. The identity methods start by
 * refreshing from the current transaction, so that they do not work on another snapshot's state.
 */
#include "noinst/client_history_impl.hpp"

#include "core/exceptions.hpp"
#include "core/group/group_shared.hpp"
#include "sync/changeset_limits.hpp"

#include <algorithm>
#include <chrono>

namespace ombix {
namespace sync {
namespace {

constexpr size_t oldest_root_size = 14;

// Undoes tag: 7 gives 3. The 0 of a slot that was created but not yet written also gives 0, so
// callers need no separate test for it.
uint64_t untag(int64_t value) noexcept
{
    return uint64_t(value) >> 1;
}

// The low bit marks the value as an integer in a node whose other elements are refs: 3 is stored
// as 7. The shift drops bit 63, so values must stay below 2^63.
int64_t tag(uint64_t value) noexcept
{
    return int64_t(value << 1 | 1);
}

uint64_t now_since_2015_ms() noexcept
{
    using namespace std::chrono;
    const auto us = duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
    const uint64_t ms = us > 0 ? uint64_t(us) / 1000 : 0;
    // A clock set before 2015 gives the epoch rather than a wrapped time.
    return ms > HistoryImpl::epoch_2015_ms ? ms - HistoryImpl::epoch_2015_ms : 0;
}

} // namespace

std::unique_ptr<ClientHistory> create_client_history(const std::string& database_path,
                                                     const ClientHistory::Config& config)
{
    return std::unique_ptr<ClientHistory>(new HistoryImpl(database_path, config));
}

HistoryImpl::HistoryImpl(const std::string& database_path, const Config& config)
    : ClientHistory(database_path)
    , m_owner_is_sync_agent(config.owner_is_sync_agent)
    , m_changeset_cooker(config.changeset_cooker)
{
}

HistoryImpl::~HistoryImpl() noexcept = default;

// The group is borrowed from the SharedGroup. The refresh and write methods dereference m_group,
// so this has to run before them.
void HistoryImpl::initialize(SharedGroup& sg)
{
    ClientHistory::initialize(sg);
    m_group = &sg.get_group();
}

// ---- reading the root

NodeRef HistoryImpl::history_ref_of(const Array& top) const noexcept
{
    // A top array without the history slot, like a detached one for an empty file, answers 0,
    // which the refresh takes as "no history yet".
    return top.is_attached() && top.size() > top_slot::history_root ? NodeRef(top.get(top_slot::history_root)) : 0;
}

uint64_t HistoryImpl::get_root_value(size_t slot) const noexcept
{
    // The bounds test lets short roots of earlier layouts be read unwidened: slot 17 of a
    // 14-element root reads as 0.
    return m_root && slot < m_root->size() ? untag(m_root->get(slot)) : 0;
}

// Unlike the getter this has no bounds test: the root must be attached and wide enough, which
// ensure_updated brings about.
void HistoryImpl::set_root_value(size_t slot, uint64_t value)
{
    m_root->set(slot, tag(value));
}

void HistoryImpl::update_from_top_ref(version_type version, size_t file_size, NodeRef top_ref)
{
    // The mapping must cover the snapshot's file size before top_ref is followed, since the ref
    // may lie in a part added after the last mapping.
    m_group->remap(file_size);
    Array top(_impl::GroupFriend::get_alloc(*m_group));
    if (top_ref != 0)
        top.init_from_ref(top_ref);
    update_from_ref_and_version(history_ref_of(top), version);
}

void HistoryImpl::update_from_parent(version_type version)
{
    update_from_ref_and_version(history_ref_of(_impl::GroupFriend::get_top(*m_group)), version);
}

void HistoryImpl::refresh_from_current_transaction()
{
    update_from_parent(m_sg->get_version_of_current_transaction().version);
}

void HistoryImpl::drop_accessors() noexcept
{
    m_root.reset();
    m_changesets.reset();
    m_reciprocal_transforms.reset();
    m_transact_logs.reset();
    m_remote_versions.reset();
    m_origin_file_idents.reset();
    m_origin_timestamps.reset();
    m_object_id_history_state.reset();
    m_cooked_changesets.reset();
}

void HistoryImpl::update_from_ref_and_version(NodeRef ref, version_type version)
{
    // With no history the base becomes the current version, so the first entry appended at version
    // 12 produces 13. The cached cursors are cleared too, or values of an earlier snapshot would
    // survive.
    if (ref == 0) {
        drop_accessors();
        m_sync_history_size = 0;
        m_sync_history_base_version = version;
        m_client_file_ident = 0;
        m_progress_download_client_version = 0;
        m_cooked_changeset_index = 0;
        m_num_cooked_changesets = 0;
        return;
    }
    attach_root(ref);
    m_sync_history_size = m_changesets->size();
    // Checked before the subtraction below, which is unsigned and would wrap. At version 12 with 5
    // entries the base is 7, and row 0 produced version 8.
    if (m_sync_history_size > version)
        throw IncompatibleHistories("Damaged history: more entries than versions", m_sg->get_path());
    m_sync_history_base_version = version - m_sync_history_size;
    m_client_file_ident = get_root_value(client_file_ident_slot);
    m_progress_download_client_version = get_root_value(progress_download_client_version);
    m_cooked_changeset_index = get_root_value(cooked_base_index);
    m_num_cooked_changesets = m_cooked_changesets ? m_cooked_changesets->size() : 0;
}

void HistoryImpl::attach_root(NodeRef ref)
{
    // The root accessor is made once and then re-pointed at later roots. Column accessors keep
    // m_root.get() as their parent, so replacing the object while they live would leave them
    // dangling.
    if (!m_root) {
        m_root.reset(new Array(_impl::GroupFriend::get_alloc(*m_group)));
        m_root->set_parent(&_impl::GroupFriend::get_top(*m_group), top_slot::history_root);
    }
    m_root->init_from_ref(ref);
    // Slots are read only where the root has them; one without even the
    // earliest layout's slots is no history of this kind.
    if (m_root->size() < oldest_root_size || !m_root->has_refs()) {
        drop_accessors();
        throw IncompatibleHistories("History root of unknown layout", m_sg->get_path());
    }
    refresh_accessors();
}

// Brings the column accessors to the refs now in the root: a zero ref drops the accessor, a first
// ref creates it, a later one re-points it. Must run again whenever the root is re-attached or
// gains slots.
void HistoryImpl::refresh_accessors()
{
    Allocator& alloc = m_root->get_alloc();
    const size_t root_size_now = m_root->size();
    auto ref_at = [&](size_t slot) { return slot < root_size_now ? NodeRef(m_root->get(slot)) : NodeRef(0); };
    auto binary = [&](std::unique_ptr<BinaryColumn>& column, size_t slot, bool nullable) {
        const NodeRef ref = ref_at(slot);
        if (ref == 0) {
            column.reset();
        }
        else if (!column) {
            column.reset(new BinaryColumn(alloc, ref, nullable));
            column->set_max_chunk_size(max_changeset_chunk);
            column->set_parent(m_root.get(), slot);
        }
        else {
            column->refresh_root_accessor(ref);
        }
    };
    auto integers = [&](std::unique_ptr<IntegerColumn>& column, size_t slot) {
        const NodeRef ref = ref_at(slot);
        if (ref == 0) {
            column.reset();
        }
        else if (!column) {
            column.reset(new IntegerColumn(alloc, ref));
            column->set_parent(m_root.get(), slot);
        }
        else {
            column->get_tree().init_from_ref(alloc, ref);
        }
    };
    binary(m_changesets, changesets, false);
    binary(m_reciprocal_transforms, reciprocal_transforms, true);
    integers(m_remote_versions, remote_versions);
    integers(m_origin_file_idents, origin_file_idents);
    integers(m_origin_timestamps, origin_timestamps);
    // These may be absent without error: the cooked column until something is stored in it, the
    // logs until an old root is widened.
    binary(m_cooked_changesets, cooked_changesets, false);
    binary(m_transact_logs, transact_logs, false);
    if (ref_at(object_id_history_state) == 0) {
        m_object_id_history_state.reset();
    }
    else {
        if (!m_object_id_history_state)
            m_object_id_history_state.reset(new ObjectIdHistoryState(alloc));
        m_object_id_history_state->attach(*m_root, object_id_history_state);
    }

    // Every entry has a row in each per-entry column: nothing reads past one.
    const bool whole = m_changesets && m_reciprocal_transforms && m_remote_versions && m_origin_file_idents &&
                       m_origin_timestamps;
    const size_t n = whole ? m_changesets->size() : 0;
    // The cooked column is left out of the comparison because its rows do not correspond to
    // entries. The logs are compared only if present, so an unwidened root passes.
    if (!whole || m_reciprocal_transforms->size() != n || m_remote_versions->size() != n ||
        m_origin_file_idents->size() != n || m_origin_timestamps->size() != n ||
        (m_transact_logs && m_transact_logs->size() != n)) {
        drop_accessors();
        throw IncompatibleHistories("Damaged history: entry columns differ", m_sg->get_path());
    }
}

// ---- writing

void HistoryImpl::ensure_updated()
{
    // Relies on a refresh having been done in this transaction: a missing m_root is taken to mean
    // that the file has no history, and a new one is created.
    if (m_root) {
        if (m_root->size() < root_size)
            widen_root();
        return;
    }
    Allocator& alloc = _impl::GroupFriend::get_alloc(*m_group);
    // Inside the write transaction: whatever a failure leaves allocated goes
    // with its rollback.
    Array root(alloc);
    // The 23 elements start as 0, which serves both as integer 0 and as an absent column. Slots
    // not set below, such as the cooked changesets, need nothing more.
    root.init_from_ref(
        Array::create_node(Array::NodeType::has_refs, false, Array::WidthType::bit_count, root_size, 0, alloc).m_ref);
    root.set(changesets, int64_t(BinaryColumn::create(alloc, 0, false)));
    root.set(reciprocal_transforms, int64_t(BinaryColumn::create(alloc, 0, true)));
    root.set(remote_versions, int64_t(IntegerColumn::create(alloc)));
    root.set(origin_file_idents, int64_t(IntegerColumn::create(alloc)));
    root.set(origin_timestamps, int64_t(IntegerColumn::create(alloc)));
    root.set(transact_logs, int64_t(BinaryColumn::create(alloc, 0, false)));
    root.set(object_id_history_state, int64_t(ObjectIdHistoryState::create(alloc)));
    m_group->prepare_history_parent(root, hist_SyncClient, schema_version);
    _impl::GroupFriend::get_top(*m_group).set(top_slot::history_root, int64_t(root.get_ref()));
    // The local accessor ends with this call, so the member accessors attach to the new node. Base
    // and size stay as the refresh left them, with size 0 matching the empty columns.
    attach_root(root.get_ref());
}

// Slots are added strictly at the end, so existing indexes do not shift. A root of 14 elements
// gets zeros in slots 14 to 20, then the log column in 21 and the identity state in 22; one of 21
// goes straight to the last two.
void HistoryImpl::widen_root()
{
    Allocator& alloc = m_root->get_alloc();
    while (m_root->size() < transact_logs)
        m_root->insert(m_root->size(), 0);
    // The entries written before the upgrade have no transaction log; an
    // empty one stands for each.
    if (m_root->size() == transact_logs)
        m_root->insert(transact_logs, int64_t(BinaryColumn::create(alloc, size_t(m_sync_history_size), false)));
    if (m_root->size() == object_id_history_state)
        m_root->insert(object_id_history_state, int64_t(ObjectIdHistoryState::create(alloc)));
    // Picks up the new columns and checks that the log column's row count, taken from
    // m_sync_history_size, agrees with the others.
    refresh_accessors();
}

HistoryImpl::version_type HistoryImpl::prepare_changeset(const char* data, size_t size, version_type orig_version)
{
    // A changeset no upload can carry would stay first in line for ever and
    // hold back every later one: the commit is refused before it writes.
    if (!m_integrated_entry) {
        // Integrated entries skip this test, as they hold received changes and are not uploaded
        // from here.
        const size_t changeset_size = get_instruction_encoder().size();
        if (changeset_size > max_changeset_size)
            throw ChangesetTooLarge(changeset_size);
    }
    if (!is_history_updated())
        update_from_parent(orig_version);
    // The refresh comes first because this decides by m_root whether to create a root, and
    // append_entry computes the new version from the refreshed base and size.
    ensure_updated();
    return append_entry(data, size);
}

HistoryImpl::version_type HistoryImpl::append_entry(const char* transact_log, size_t transact_log_size)
{
    HistoryEntry entry;
    if (m_integrated_entry) {
        // The copied entry still views m_transformed_changesets, so that buffer must stay
        // unchanged until the column has taken the bytes.
        entry = *m_integrated_entry;
    }
    else {
        const ChangesetEncoder& encoder = get_instruction_encoder();
        // A null changeset is stored as an empty one: the column takes no null.
        entry.changeset = ChunkedBinaryValue(BinaryData(encoder.data() ? encoder.data() : "", encoder.size()));
        // Records the server version the local change was made on top of, as known from the
        // download cursor.
        entry.remote_version = get_root_value(progress_download_server_version);
        entry.origin_timestamp = now_since_2015_ms();
        // Counts local bytes only; received changes do not add to what is to be uploaded.
        set_root_value(progress_uploadable_bytes, get_root_value(progress_uploadable_bytes) + encoder.size());
    }
    const BinaryData changeset = entry.changeset.first_chunk();

    // From here each per-entry column gains exactly one row. Leaving one out would make the next
    // refresh_accessors throw for differing columns.
    m_changesets->add(changeset.data() ? changeset : BinaryData("", 0));
    m_transact_logs->add(transact_log ? BinaryData(transact_log, transact_log_size) : BinaryData("", 0));
    // Null means that the reciprocal transform equals the changeset, so nothing is duplicated
    // until a transform really differs.
    m_reciprocal_transforms->add(BinaryData());
    m_remote_versions->append(int64_t(entry.remote_version));
    m_origin_file_idents->append(int64_t(entry.origin_file_ident));
    m_origin_timestamps->append(int64_t(entry.origin_timestamp));
    ++m_sync_history_size;
    // With base 7 and 5 entries before the call, the size is now 6 and the answer 13.
    return m_sync_history_base_version + m_sync_history_size;
}

void HistoryImpl::do_abort_transact() noexcept
{
    // A failed commit of an integration runs no finalize hook: without this
    // the next local commit would store the received changes as its own.
    m_integrated_entry.reset();
    ClientHistory::do_abort_transact();
}

void HistoryImpl::set_oldest_bound_version(version_type version)
{
    // The bound only moves forward; an equal or older version has nothing new to release and skips
    // the trim.
    if (version <= m_version_of_oldest_bound_snapshot)
        return;
    m_version_of_oldest_bound_snapshot = version;
    trim();
}

// An entry may go once no reader is bound before it and the server does not need it. With base 10,
// 8 entries, bound 16 and cursor 12, the scan covers 13 to 16. If 13 is empty, 14 came from the
// server and 15 is local with content, then 11 to 14 go, leaving base 14 and 4 entries.
void HistoryImpl::trim()
{
    if (!m_root)
        return;
    const version_type base = m_sync_history_base_version;
    const version_type last = base + m_sync_history_size;
    // Capped at the newest entry so that the scan cannot index past the columns.
    const version_type bound = std::min(m_version_of_oldest_bound_snapshot, last);
    version_type integrated = std::max<version_type>(m_progress_download_client_version, 1);
    // Here the readers are the tighter limit: entries up to the bound are already integrated, so
    // no scan for pending local changes is needed.
    if (bound < integrated) {
        if (bound > base)
            remove_entries_up_to(bound);
        return;
    }
    // A cursor older than the base would make v - base - 1 wrap; starting at the base makes the
    // first row 0.
    integrated = std::max(integrated, base);
    // Local changes the server has not integrated stay, with all after them.
    version_type keep_after = bound;
    for (version_type v = integrated + 1; v <= bound; ++v) {
        const size_t row = size_t(v - base - 1);
        // Entries with a non-zero origin came from elsewhere and empty ones carry nothing to
        // upload, so neither holds back the trim.
        if (m_origin_file_idents->get(row) != 0 || ChunkedBinaryValue(*m_changesets, row).size() == 0)
            continue;
        keep_after = v - 1;
        break;
    }
    if (keep_after > base)
        remove_entries_up_to(keep_after);
}

void HistoryImpl::remove_entries_up_to(version_type version)
{
    const uint64_t n = std::min<uint64_t>(version - m_sync_history_base_version, m_sync_history_size);
    for (uint64_t i = 0; i < n; ++i) {
        // The second argument tells the column that the row being erased is its last one, which
        // for row 0 means a size of 1.
        m_changesets->erase(0, m_changesets->size() == 1);
        m_reciprocal_transforms->erase(0, m_reciprocal_transforms->size() == 1);
        m_remote_versions->erase(0);
        m_origin_file_idents->erase(0);
        m_origin_timestamps->erase(0);
        if (m_transact_logs)
            m_transact_logs->erase(0, m_transact_logs->size() == 1);
    }
    // Base and size move by the same amount, so their sum, the newest version, is unchanged: 10 +
    // 8 becomes 14 + 4.
    m_sync_history_base_version += n;
    m_sync_history_size -= n;
}

// ---- reading entries

void HistoryImpl::get_changesets(version_type begin, version_type end,
                                 std::vector<ChunkedBinaryValue>& changesets) const
{
    // Comes before the log test, so an empty range succeeds even without a history or with an
    // unwidened root.
    if (begin == end)
        return;
    // A root not yet widened from an earlier layout has no logs to give.
    if (!m_transact_logs)
        throw IncompatibleHistories("History without transaction logs", m_sg->get_path());
    // Row v - base holds the log leading from v to v + 1. The range must therefore start at the
    // base or later.
    for (version_type v = begin; v < end; ++v)
        changesets.emplace_back(*m_transact_logs, size_t(v - m_sync_history_base_version));
}

HistoryEntry HistoryImpl::get_entry(version_type version) const
{
    // One less than in get_changesets, since `version` is the one produced, not the one started
    // from: with base 10, version 13 is row 2.
    const size_t row = size_t(version - m_sync_history_base_version - 1);
    HistoryEntry entry;
    entry.origin_timestamp = uint64_t(m_origin_timestamps->get(row));
    entry.origin_file_ident = uint64_t(m_origin_file_idents->get(row));
    entry.remote_version = uint64_t(m_remote_versions->get(row));
    entry.changeset = ChunkedBinaryValue(*m_changesets, row);
    return entry;
}

// ---- identity state

ObjectIdHistoryState& HistoryImpl::identity_state()
{
    // May create or widen the root, so callers need a write transaction. The slot then exists and
    // the reference stays valid until the accessors are dropped.
    ensure_updated();
    return *m_object_id_history_state;
}

int64_t HistoryImpl::local_id_for_hashed_object_id(size_t table_ndx, ObjectID id)
{
    refresh_from_current_transaction();
    // Goes to the accessor directly instead of identity_state, so a lookup writes nothing and
    // works without a history.
    if (m_object_id_history_state) {
        if (const util::Optional<int64_t> value = m_object_id_history_state->find_collision(table_ndx, id))
            return *value;
    }
    // The default value is `lo` without its top bit: 0x8000000000000005 gives 5. As `hi` is
    // ignored, distinct identities can share a default, which is what the registered collisions
    // resolve.
    return int64_t(id.lo & ~(uint64_t(1) << 63));
}

int64_t HistoryImpl::assign_local_id_after_collision(size_t table_ndx, ObjectID incoming, ObjectID colliding,
                                                     int64_t colliding_local)
{
    refresh_from_current_transaction();
    ObjectIdHistoryState& state = identity_state();
    // The top bit keeps these values apart from every default value.
    const int64_t value = int64_t(state.allocate_sequence_number(table_ndx) | uint64_t(1) << 63);
    // Both objects are registered: the incoming one under its new value, the colliding one under
    // the value it already has. Sequence number 3, for instance, yields 0x8000000000000003,
    // negative as a signed value.
    state.register_collision(table_ndx, incoming, value);
    state.register_collision(table_ndx, colliding, colliding_local);
    return value;
}

void HistoryImpl::forget_object_id(size_t table_ndx, ObjectID id)
{
    refresh_from_current_transaction();
    identity_state().unregister_collision(table_ndx, id);
}

ObjectID HistoryImpl::new_object_id(size_t table_ndx)
{
    refresh_from_current_transaction();
    const uint64_t lo = identity_state().allocate_sequence_number(table_ndx);
    // Before the server has assigned an identifier the high half is 0; rewrite_object_ids fills it
    // in later. Sequence numbers are drawn per table, so `lo` alone does not identify an object
    // across tables.
    return ObjectID(m_client_file_ident, lo);
}

void HistoryImpl::forget_table(size_t table_ndx)
{
    refresh_from_current_transaction();
    identity_state().erase_table_state(table_ndx);
}

// Answers 0 while no identifier is stored, including when there is no history at all.
uint64_t HistoryImpl::client_file_ident()
{
    refresh_from_current_transaction();
    return m_client_file_ident;
}

} // namespace sync
} // namespace ombix
