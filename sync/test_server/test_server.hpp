#ifndef OMBIX_SYNC_TEST_SERVER_TEST_SERVER_HPP
#define OMBIX_SYNC_TEST_SERVER_TEST_SERVER_HPP

// A sync server for tests and for trying the client by hand: one process, one
// thread running a poll loop over a listening socket and its connections,
// plain or TLS, everything kept in memory.
//
// It accepts the WebSocket upgrade only on "/ombix-sync/<percent-encoded
// path>" with the protocol's subprotocol and an authorization header that
// carries a listed token (401 otherwise); answers BIND with IDENT when the
// client asks for a file identity; merges the changesets of each UPLOAD into
// the path's history as a sync server does (see server_history.hpp: each is
// transformed against the others' changesets its uploader had not seen and
// gets a new server version); sends every bound session DOWNLOADs of the
// others' changesets, with the progress and versions that make the client's
// own merge exact, several per message within max_download_body_size;
// answers MARK once the session's downloads are sent, UNBIND with UNBOUND,
// and PING with PONG. Any number of clients of a path converge, and one that
// binds late downloads the whole history. A session-level ERROR refuses an
// UPLOAD with wrong versions, a changeset that does not parse or cannot be
// merged, or one too large ever to be sent back in a DOWNLOAD.
//
// Everything is kept in memory: histories, identities and copies are gone
// when the server stops, and nothing survives a restart (a client of the
// earlier server then fails its IDENT). It does not check permissions,
// compact its histories, or offer ALLOC.
//
// Partial sync, enough to test it: a path containing "/__partial/" is a
// partial view of its reference path, the text before that. After an upload
// to a partial path, or to the reference path of one that has had uploads,
// the server keeps a copy of each of the two paths in a database file of its
// own (a temporary directory, removed when the server goes), into which it
// merges the path's changesets as a client would. It then answers the
// partial path's query registrations (its "__ResultSets" rows) from the copy
// of the reference path, as server_partial_sync.hpp says: matching objects
// and the rows' status or error text are written into the partial copy, and
// that write reaches the path's clients as a changeset of the server's. It
// does not: forward a partial path's own changes to its reference path,
// remove objects that stop matching, copy links, lists or subtables, check
// permissions, or keep anything across restarts. Paths without partial views
// have no copy.
//
// Faults are injected by settings, which a test may change at any time.
//
// Thread safety: every member function may be called from any thread; the
// logger is called from the server's thread.

#include "core/util/logger.hpp"
#include "sync/test_server/server_history.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace ombix {
namespace sync {

/// One injected fault: what the server does instead of its usual answer
/// when a client's message of the trigger's kind arrives.
struct TestServerFault {
    enum class Kind {
        /// ERROR for the connection (session 0), then the server closes it.
        connection_error,
        /// ERROR for the message's session; the session then waits for UNBIND.
        session_error,
        /// A head the client must refuse as bad syntax.
        malformed_head,
        /// A DOWNLOAD whose changeset runs past the end of its body.
        wrong_size,
        /// After the usual answer, a DOWNLOAD whose download server version
        /// is above its latest server version.
        bad_progress,
        /// The connection is neither read nor written any more; it stays open
        /// until the client closes it or the server stops.
        stall,
        /// The connection is closed at once.
        drop,
    };
    enum class Trigger { handshake, bind, ident, upload, mark, unbind, ping };

    Kind kind;
    Trigger trigger;
    /// A ProtocolError value, or any other for an unknown code (errors only).
    int error_code = 0;
    bool try_again = false;
    std::string message = "Injected fault";
    /// Fires this many times (settings() shows what is left); negative: always.
    int times = 1;
};

struct TestServerSettings {
    /// The signed user tokens that are let in: the authorization header of
    /// the upgrade and every BIND and REFRESH must carry one of them (none
    /// listed: nobody is let in).
    std::vector<std::string> tokens;
    /// The header of the upgrade request that carries the token.
    std::string authorization_header_name = "Authorization";
    /// When not 0, every upgrade request is answered with this status.
    int handshake_status = 0;
    /// The first fault whose trigger matches fires.
    std::vector<TestServerFault> faults;
    /// The largest DOWNLOAD message a client takes (the client's default
    /// limit of a received message). An upload holding a changeset that
    /// could not be sent back in a DOWNLOAD of this size on its own is
    /// refused.
    size_t max_download_message_size = 16 * 1024 * 1024;
    /// Where DOWNLOADs are split, well below that: a DOWNLOAD holds as many
    /// changesets as keep its body within this, or one larger changeset
    /// alone.
    size_t max_download_body_size = 1024 * 1024;
    /// What a path's history keeps between a file's uploads (the others'
    /// changesets it had not seen, parsed and indexed for its next merge) is
    /// dropped when the file's session ends, and bounded by this many bytes
    /// (roughly counted: their stored form and a fixed amount for each), the
    /// least recently used going first.
    size_t kept_merge_bytes = ServerHistory::default_kept_bytes_limit;
};

class TestServer {
public:
    struct Config {
        /// A loopback address by default; port 0 takes one of the kernel's choice.
        std::string address = "127.0.0.1";
        uint16_t port = 0;
        /// Both given: TLS with this certificate chain and key (PEM files).
        std::optional<std::string> certificate_file;
        std::optional<std::string> private_key_file;
        TestServerSettings settings;
        /// Nothing is logged without one. Tokens are never logged.
        util::Logger* logger = nullptr;
    };

    /// Listens and starts the server's thread. Throws std::system_error when
    /// it cannot listen, std::runtime_error when the TLS files cannot be used.
    explicit TestServer(Config);
    /// Stops.
    ~TestServer();
    TestServer(const TestServer&) = delete;
    TestServer& operator=(const TestServer&) = delete;

    uint16_t port() const noexcept
    {
        return m_port;
    }
    TestServerSettings settings() const;
    /// Applies to what happens next; connections stay as they are.
    void set_settings(TestServerSettings);
    /// Closes every connection and ends the thread; idempotent.
    void stop() noexcept;

    /// A copy of the path's history in server order, each changeset as
    /// merged; empty for an unknown path.
    std::vector<ServerChangeset> history(const std::string& server_path) const;
    /// The connections open now.
    size_t num_connections() const;
    /// What the histories keep between uploads (see kept_merge_bytes).
    size_t kept_merge_bytes() const;

private:
    class Impl;
    std::unique_ptr<Impl> m_impl;
    uint16_t m_port = 0;
    std::thread m_thread;
};

} // namespace sync
} // namespace ombix

#endif
