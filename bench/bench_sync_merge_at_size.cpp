// Two chat clients that wrote while the server was away: one appended N
// messages to a conversation in one transaction, the other a few messages
// (three transactions of ten) or N of its own, to the same conversation. The
// server then comes back: the first to connect uploads, then the other, whose
// upload the server merges with the first's changes; the second also
// downloads the first's changes and merges them with its own, which the
// server had not seen when it took them. Measured, in milliseconds beside the
// local write of the N messages: until the second's upload is acknowledged
// (the second client's merge and the server's, about half each in a profile,
// as the client downloads while it uploads), then the rest of the second's
// download, then the rest of the first's. Arguments: N, the other's size (0:
// a few), which connects first (0: the few, 1: the large). Against a few
// changes the time follows N. Against N changes on the same list each side
// still meets every pair of the two sides' appends (each shifts the other's
// index), so the time grows with N squared; what it should not do is meet
// every other instruction naming the conversation as well.

#include "sync/client/client.hpp"
#include "sync/client/session.hpp"
#include "sync/test_server/test_server.hpp"

#include "core/group/group_shared.hpp"
#include "core/table/link_view.hpp"
#include "core/util/file.hpp"
#include "sync/client_history.hpp"
#include "sync/object.hpp"
#include "test/support/fork_test_util.hpp"
#include "bench/sync_bench_support.hpp"

#include <benchmark/benchmark.h>

#include <chrono>
#include <string>

using namespace ombix;
using namespace ombix::sync;
using Clock = std::chrono::steady_clock;

namespace {

const std::string token = "bench-token";
constexpr std::chrono::seconds limit{300};

// A chat file: conversations (keyed by a string) listing their messages,
// each message linking back to its conversation.
struct ChatFile {
    std::unique_ptr<ClientHistory> history;
    std::unique_ptr<SharedGroup> sg;
    explicit ChatFile(const std::string& path)
        : history(create_client_history(path))
        , sg(std::make_unique<SharedGroup>(*history))
    {
    }
    /// Appends `count` messages to "general" in one transaction.
    uint64_t send(const std::string& prefix, size_t first, size_t count)
    {
        Group& g = sg->begin_write();
        TableRef msgs = g.has_table("class_Message") ? g.get_table_by_name("class_Message")
                                                     : create_table(g, "class_Message");
        TableRef convs = create_table_with_primary_key(g, "class_Conversation", type_String, "id");
        if (msgs->get_column_index("uid") == Table::npos) {
            msgs->add_column(type_String, "uid");
            msgs->add_column_link(type_Link, "conversation", *convs, link_Weak);
            convs->add_column_link(type_LinkList, "messages", *msgs, link_Weak);
        }
        TableInfoCache cache(g);
        const size_t c = create_object_with_primary_key(cache, *convs, StringData("general"));
        LinkViewRef list = convs->get_linklist(convs->get_column_index("messages"), c);
        const size_t uid = msgs->get_column_index("uid"), link = msgs->get_column_index("conversation");
        for (size_t i = first; i < first + count; ++i) {
            const size_t m = create_object(cache, *msgs);
            msgs->set_string(uid, m, prefix + std::to_string(i));
            msgs->set_link(link, m, c);
            list->insert(list->size(), m);
        }
        return sg->commit();
    }
    size_t message_count()
    {
        const Group& g = sg->begin_read();
        ConstTableRef msgs = g.get_table_by_name("class_Message");
        const size_t n = msgs ? msgs->size() : 0;
        sg->end_read();
        return n;
    }
};

double ms_since(Clock::time_point& start)
{
    const Clock::time_point now = Clock::now();
    const double ms = std::chrono::duration<double, std::milli>(now - start).count();
    start = now;
    return ms;
}

void chat_writes_meet(benchmark::State& state)
{
    const size_t large = size_t(state.range(0));
    const size_t other = size_t(state.range(1));
    const bool large_first = state.range(2) != 0;
    for (auto _ : state) {
        const std::string dir = test::make_temp_dir("ombix_bench_merge_");
        TestServer::Config server_config;
        server_config.settings.tokens = {token};
        TestServer server(server_config);
        bench::RunningClient client;
        bool done = true;
        {
            ChatFile big(dir + "/big.ombix"), small(dir + "/small.ombix");
            Clock::time_point t = Clock::now();
            big.send("big", 0, large);
            const double write_ms = ms_since(t);
            if (other == 0) {
                for (size_t i = 0; i < 3; ++i)
                    small.send("small", i * 10, 10);
            }
            else {
                small.send("small", 0, other);
            }
            Session big_session(client.client, dir + "/big.ombix");
            Session small_session(client.client, dir + "/small.ombix");
            Session& first = large_first ? big_session : small_session;
            Session& second = large_first ? small_session : big_session;
            const Clock::time_point deadline = Clock::now() + limit;
            first.bind("127.0.0.1", "/chat", token, server.port(), Protocol::plain);
            done = bench::wait_until(first, true, false, deadline);
            t = Clock::now();
            second.bind("127.0.0.1", "/chat", token, server.port(), Protocol::plain);
            done = done && bench::wait_until(second, true, false, deadline);
            const double upload_ms = ms_since(t);
            done = done && bench::wait_until(second, false, true, deadline);
            const double merging_download_ms = ms_since(t);
            done = done && bench::wait_until(first, false, true, deadline);
            const double other_download_ms = ms_since(t);
            const size_t total = large + (other == 0 ? 30 : other);
            done = done && big.message_count() == total && small.message_count() == total;
            state.counters["write_ms"] = write_ms;
            state.counters["second_upload_ms"] = upload_ms;
            state.counters["second_download_ms"] = merging_download_ms;
            state.counters["first_download_ms"] = other_download_ms;
            state.counters["converged"] = done ? 1 : 0;
            state.SetIterationTime((upload_ms + merging_download_ms + other_download_ms) / 1000);
        }
        util::remove_dir_recursive(dir);
        if (!done) {
            state.SkipWithError("the clients did not converge");
            break;
        }
    }
}

void sizes(benchmark::internal::Benchmark* b)
{
    for (int64_t first : {0, 1})
        for (int64_t n : {2500, 5000, 10000, 20000}) {
            b->Args({n, 0, first});
            b->Args({n, n, first});
        }
    b->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
}

} // namespace

BENCHMARK(chat_writes_meet)->Apply(sizes);

BENCHMARK_MAIN();
