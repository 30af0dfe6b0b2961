/*
 * Sets up the state that one client's connections and sessions share. The constructor takes over
 * the configuration, refuses a largest message size of 0 and then seeds the random engine, from
 * which the reconnect and ping delays are drawn. Without a configured clock, now() falls back to
 * steady_now().
 */
#include "sync/client/client_impl_base.hpp"

#include "core/util/net/seed_entropy.hpp"

#include <chrono>
#include <stdexcept>
#include <vector>

namespace ombix {
namespace sync {

namespace {

// The engine's whole state from the system's random device, with the clock,
// the process and a process-wide counter mixed in, so that engines seeded in
// the same instant still differ.
void seed(std::mt19937_64& random)
{
    std::random_device device("/dev/urandom");
    // The state of std::mt19937 is 624 words of 32 bits, as many bits as the 312 words of 64 bits
    // in std::mt19937_64, so the device covers the whole state. The three extra slots take the
    // clock, process and counter.
    std::vector<uint32_t> values(std::mt19937::state_size + 3);
    for (size_t i = 0; i < std::mt19937::state_size; ++i)
        values[i] = device();
    uint32_t clock, pid, counter;
    util::get_extra_seed_entropy(clock, pid, counter);
    values[std::mt19937::state_size] = clock;
    values[std::mt19937::state_size + 1] = pid;
    values[std::mt19937::state_size + 2] = counter;
    std::seed_seq sequence(values.begin(), values.end());
    random.seed(sequence);
}

} // namespace

// The logger is held by reference, so one given in the configuration must outlive the client.
ClientImplBase::ClientImplBase(Config config)
    : m_logger(config.logger ? *config.logger : util::default_logger())
    , m_reconnect_mode(config.reconnect_mode)
    , m_connect_timeout(config.connect_timeout)
    , m_tls_handshake_timeout(config.tls_handshake_timeout)
    , m_connection_linger_time(config.connection_linger_time)
    , m_one_connection_per_session(config.one_connection_per_session)
    , m_ping_keepalive_period(config.ping_keepalive_period)
    , m_pong_keepalive_timeout(config.pong_keepalive_timeout)
    , m_dry_run(config.dry_run)
    , m_tcp_no_delay(config.tcp_no_delay)
    , m_standard_ports(config.standard_ports)
    , m_disable_upload_compaction(config.disable_upload_compaction)
    , m_roundtrip_time_handler(std::move(config.roundtrip_time_handler))
    , m_clock(std::move(config.clock))
    , m_codec(m_logger, config.max_message_size)
{
    if (config.max_message_size == 0)
        throw std::invalid_argument("The largest message size of a sync client must be above 0");
    seed(m_random);
    if (m_reconnect_mode != Client::ReconnectMode::normal)
        m_logger.warn("Testing feature 'nonnormal reconnect mode' enabled. Never do this in production.");
    if (m_dry_run)
        m_logger.warn("Testing feature 'dry run' enabled. Never do this in production.");
}

ClientImplBase::~ClientImplBase() = default;

// Only differences between two readings mean anything; changes to the wall clock do not move it.
int64_t ClientImplBase::steady_now() noexcept
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

} // namespace sync
} // namespace ombix
