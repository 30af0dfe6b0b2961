#ifndef OMBIX_OBJECT_STORE_SYNC_SYNC_SESSION_HPP
#define OMBIX_OBJECT_STORE_SYNC_SYNC_SESSION_HPP

// What users ask of the session of a synchronised database file. The session
// state machine implements it; a user holds its sessions only weakly.

#include <string>

namespace ombix {

class SyncSession {
public:
    virtual ~SyncSession() = default;

    /// The on-disk path of the session's database, the key users file it under.
    virtual const std::string& path() const noexcept = 0;
    /// Starts the session, or starts it again, now that its user has a token.
    /// Called without the user's mutex held.
    virtual void revive() = 0;
    /// Stops the session because its user logged out; called with the user's
    /// mutex held, so it must not call back into the user.
    virtual void log_out() = 0;
};

} // namespace ombix

#endif
