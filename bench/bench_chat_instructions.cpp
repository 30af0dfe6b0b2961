// The chat app's send, receive and edit (see bench_chat) repeated, for
// counting their instructions on all threads from the tap to the listener
// having heard it:
//   valgrind --tool=callgrind bench_chat_instructions
// writes one profile per action (callgrind.out.<pid>.<n>, named for the
// action), each the total over the iterations run; the setup and the import
// are left out. Natively the wall time per action is reported as well.
#include "bench/chat_app.hpp"
#include "bench/sqlite_harness.hpp"
#include "core/group/group_shared.hpp"
#include "core/group/in_ombix_history.hpp"
#include "object-store/src/impl/ombix_coordinator.hpp"
#include "object-store/src/results.hpp"

#include <benchmark/benchmark.h>
#include <valgrind/callgrind.h>

#include <random>

using namespace ombix;

namespace {

enum Action { send, receive, edit };
const char* const actions[] = {"send", "receive", "edit"};

void BM_chat_instructions(benchmark::State& state)
{
    const Action action = Action(state.range(0));
    bench::TempDir dir;
    const std::string path = dir.path() + "/chat.ombix";
    std::mt19937_64 rng(5);
    {
        bench::OmbixChat chat(path);
        chat.import();
        Results listed = Results(chat.ombix, Query(*chat.convs)).sort({{"lastActivity", false}});
        size_t deliveries = 0;
        CallbackToken token =
            listed.add_notification_callback([&](const CollectionChangeSet&, std::exception_ptr) { ++deliveries; });
        chat.ombix->refresh();
        std::unique_ptr<Replication> history = make_in_ombix_history(path);
        SharedGroup writer(*history);
        auto act = [&] {
            const size_t c = size_t(rng() % bench::conversations);
            const size_t before = deliveries;
            switch (action) {
                case send:
                    chat.ombix->begin_transaction();
                    chat.write_message(chat.ombix->read_group(), c);
                    chat.ombix->commit_transaction();
                    break;
                case receive:
                    chat.write_message(writer.begin_write(), c);
                    writer.commit();
                    break;
                case edit:
                    chat.ombix->begin_transaction();
                    chat.msgs->set_string(chat.m_text, size_t(rng() % bench::messages), "edited");
                    chat.ombix->commit_transaction();
                    break;
            }
            while (deliveries == before)
                chat.ombix->refresh();
        };
        // The first actions warm the caches and the notifier up.
        for (int i = 0; i < 3; ++i)
            act();
        CALLGRIND_ZERO_STATS;
        for (auto _ : state)
            act();
        CALLGRIND_DUMP_STATS_AT(actions[action]);
    }
    _impl::OmbixCoordinator::clear_all_caches();
    state.SetLabel(actions[action]);
}
BENCHMARK(BM_chat_instructions)->DenseRange(send, edit)->Unit(benchmark::kMillisecond)->Iterations(100);

} // namespace

BENCHMARK_MAIN();
