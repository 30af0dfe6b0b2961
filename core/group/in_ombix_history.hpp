#ifndef OMBIX_IN_OMBIX_HISTORY_HPP
#define OMBIX_IN_OMBIX_HISTORY_HPP

#include "core/impl/history.hpp"
#include "core/impl/replication.hpp"

#include <memory>
#include <string>

namespace ombix {

class BinaryColumn;
class Group;

/// The history kept inside the database file: one changeset per version in a
/// binary column under top slot 8 (type 2 in slot 7, schema version 0 in slot
/// 9). Row i leads from version base + i to base + i + 1; rows that lead away
/// from versions no reader holds are dropped at commit.
class InOmbixHistory : public _impl::History {
public:
    void update_from_top_ref(version_type version, size_t file_size, NodeRef top_ref) override;
    void update_from_parent(version_type version) override;
    void get_changesets(version_type begin, version_type end,
                        std::vector<ChunkedBinaryValue>& changesets) const override;
    version_type get_oldest_version() const noexcept override { return m_base_version; }
    void set_oldest_bound_version(version_type version) override;
    void verify() const override;
    ~InOmbixHistory() noexcept override;

    version_type get_base_version() const noexcept { return m_base_version; }
    uint64_t get_size() const noexcept { return m_size; }

protected:
    Group* m_group = nullptr;
    version_type m_base_version = 0;
    uint64_t m_size = 0;
    std::unique_ptr<BinaryColumn> m_changesets;

    void initialize(Group& group) noexcept;
    /// Stores one changeset for the transaction that began at `orig_version`
    /// and answers the new version; `observer` sees it copied into the
    /// history's chunks (see BinaryColumn::add).
    version_type add_changeset(const char* data, size_t size, version_type orig_version, bool history_updated,
                               ChunkCopyObserver* observer = nullptr);

private:
    void update_from_ref(NodeRef ref, version_type version);
};

/// The replication of a local file: a trivial replication that stores each
/// transaction log as the file's next changeset.
class InOmbixHistoryImpl : public TrivialReplication, public InOmbixHistory {
public:
    using version_type = Replication::version_type;

    explicit InOmbixHistoryImpl(const std::string& database_path);

    void initialize(SharedGroup& shared_group) override;
    void open_history_at(version_type) override {}
    void close_history() override {}
    HistoryType get_history_type() const noexcept override { return hist_InOmbix; }
    int get_history_schema_version() const noexcept override { return 0; }
    bool is_upgradable_history_schema(int) const noexcept override { return false; }
    void upgrade_history_schema(int) override {}
    _impl::History* get_history() override { return this; }
    BinaryData get_uncommitted_changes() const noexcept override { return TrivialReplication::get_uncommitted_changes(); }

protected:
    version_type prepare_changeset(const char* data, size_t size, version_type orig_version) override;
    void finalize_changeset() noexcept override {}
};

std::unique_ptr<Replication> make_in_ombix_history(const std::string& database_path);

} // namespace ombix

#endif
