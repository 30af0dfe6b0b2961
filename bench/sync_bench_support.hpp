#ifndef OMBIX_BENCH_SYNC_BENCH_SUPPORT_HPP
#define OMBIX_BENCH_SYNC_BENCH_SUPPORT_HPP

// What the sync benchmarks share: a client file that commits numbered items,
// a sync client running on its own thread, and a wait on a session with a
// deadline, so that a run that does not converge ends instead of hanging.

#include "core/group/group_shared.hpp"
#include "sync/client/client.hpp"
#include "sync/client/session.hpp"
#include "sync/client_history.hpp"
#include "sync/object.hpp"

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>

namespace ombix {
namespace bench {

struct SyncedFile {
    std::unique_ptr<sync::ClientHistory> history;
    std::unique_ptr<SharedGroup> sg;
    explicit SyncedFile(const std::string& path)
        : history(sync::create_client_history(path))
        , sg(std::make_unique<SharedGroup>(*history))
    {
    }
    /// Items `first` to `first + count - 1` (each valued twice its key) in one
    /// transaction; the version committed.
    uint64_t write(int64_t first, int64_t count)
    {
        Group& g = sg->begin_write();
        TableRef items = sync::create_table_with_primary_key(g, "class_Item", type_Int, "id");
        if (items->get_column_index("value") == Table::npos)
            items->add_column(type_Int, "value");
        const size_t value = items->get_column_index("value");
        sync::TableInfoCache cache(g);
        for (int64_t key = first; key < first + count; ++key)
            items->set_int(value, sync::create_object_with_primary_key(cache, *items, key), key * 2);
        return sg->commit();
    }
    size_t item_count()
    {
        const Group& g = sg->begin_read();
        ConstTableRef items = g.get_table_by_name("class_Item");
        const size_t n = items ? items->size() : 0;
        sg->end_read();
        return n;
    }
};

inline sync::Client::Config no_delay_config()
{
    sync::Client::Config config;
    config.tcp_no_delay = true;
    return config;
}

struct RunningClient {
    sync::Client client;
    std::thread thread;
    explicit RunningClient(sync::Client::Config config = no_delay_config())
        : client(std::move(config))
        , thread([this] { client.run(); })
    {
    }
    ~RunningClient()
    {
        client.stop();
        thread.join();
    }
};

/// Whether the wait was answered by `deadline`.
inline bool wait_until(sync::Session& session, bool upload, bool download,
                       std::chrono::steady_clock::time_point deadline)
{
    auto done = std::make_shared<std::promise<void>>();
    auto result = done->get_future();
    session.async_wait_for(upload, download, [done](std::error_code) { done->set_value(); });
    return result.wait_until(deadline) == std::future_status::ready;
}

} // namespace bench
} // namespace ombix

#endif
