#ifndef OMBIX_SYNC_CLIENT_HISTORY_HPP
#define OMBIX_SYNC_CLIENT_HISTORY_HPP

// The history of a synchronised file, kept inside the file: the replication
// of the file's SharedGroup, which records every local write as instructions
// (InstructionReplication) and stores, at each commit, one entry holding the
// commit's changeset, its transaction log and where it came from. Each
// SharedGroup of the file has its own history object; they share the file's
// history through its transactions.

#include "core/group/group.hpp"
#include "core/util/buffer.hpp"
#include "core/util/chunked_binary.hpp"
#include "sync/history_entry.hpp"
#include "sync/instruction_replication.hpp"

#include <cstdint>
#include <memory>
#include <string>

namespace ombix {
namespace sync {

/// Turns received changesets into the application's own form ("cooked"
/// changesets), kept in the history until the application has read them.
class ChangesetCooker {
public:
    /// True when a cooked changeset was written to `out`. `group` is in the
    /// state before `changeset` is applied.
    virtual bool cook_changeset(const Group& group, const char* changeset, size_t size,
                                util::StringBuffer& out) = 0;
    virtual ~ChangesetCooker() = default;
};

class ClientHistory : public InstructionReplication {
public:
    struct Config {
        /// The owner is the sync client, whose SharedGroup is the file's sync agent.
        bool owner_is_sync_agent = false;
        std::shared_ptr<ChangesetCooker> changeset_cooker;
    };

protected:
    using InstructionReplication::InstructionReplication;
};

/// A history for the file at `database_path`, to be given to the file's
/// SharedGroup. The file's history is created by its first commit.
std::unique_ptr<ClientHistory> create_client_history(const std::string& database_path,
                                                     const ClientHistory::Config& config = {});

} // namespace sync
} // namespace ombix

#endif
