#ifndef OMBIX_NOINST_HISTORY_TRANSACTION_SCOPE_HPP
#define OMBIX_NOINST_HISTORY_TRANSACTION_SCOPE_HPP

// The transactions the client history's operations run on their SharedGroup:
// whatever leaves the scope early, an exception included, ends the read or
// rolls the write back, so the session is ready again.

#include "core/group/group_shared.hpp"

namespace ombix {
namespace sync {

class HistoryReadScope {
public:
    explicit HistoryReadScope(SharedGroup& sg)
        : m_sg(sg)
        , m_group(sg.begin_read())
    {
    }
    ~HistoryReadScope()
    {
        try {
            m_sg.end_read();
        }
        catch (...) {
            // Only a session left writing throws, which this scope never does.
        }
    }
    HistoryReadScope(const HistoryReadScope&) = delete;
    HistoryReadScope& operator=(const HistoryReadScope&) = delete;

    const Group& group() const noexcept { return m_group; }

private:
    SharedGroup& m_sg;
    const Group& m_group;
};

class HistoryWriteScope {
public:
    explicit HistoryWriteScope(SharedGroup& sg)
        : m_sg(sg)
        , m_group(sg.begin_write())
    {
    }
    ~HistoryWriteScope()
    {
        if (m_sg.get_transact_stage() != transact_Writing)
            return;
        try {
            m_sg.rollback();
        }
        catch (...) {
            // A rollback of a writing session does not throw.
        }
    }
    HistoryWriteScope(const HistoryWriteScope&) = delete;
    HistoryWriteScope& operator=(const HistoryWriteScope&) = delete;

    Group& group() noexcept { return m_group; }
    SharedGroup::version_type commit() { return m_sg.commit(); }

private:
    SharedGroup& m_sg;
    Group& m_group;
};

} // namespace sync
} // namespace ombix

#endif
