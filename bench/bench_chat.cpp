// A chat app beside the same app on SQLite: 200 conversations holding lists
// of their 100,000 messages (each message also links to its conversation),
// the conversations screen a list sorted by last activity and listened. Per
// action, the time from the tap to the listener having heard it (ombix: the
// callback of the listened list; SQLite: the screen's query run again):
// send (a message appended and the conversation's lastActivity set in one
// write), receive (the same written by another writer), mark read (a
// conversation's unread messages), edit (one message's text), open a
// conversation through a query of the messages linking to it and through its
// list (every message's text read), first draw (the conversations screen
// built and read; SQLite without an index on last_activity), and the import
// of the 100,000 messages in one write. SQLite runs in WAL mode with
// synchronous=FULL, prepared statements and an index on the messages'
// (conversation_id, sent); both sides sync their commits to disk, unless
// OMBIX_BENCH_NO_SYNC is set in the environment: then neither does (SQLite
// with synchronous=OFF), which leaves the work of each side without the
// device's flushes. The counters give the process's peak RSS, the RSS after the work with the
// database still open (what an import's peak left held) and the file's size:
// run one side at a time (--benchmark_filter='BM_chat/./0/' for ombix,
// 'BM_chat/./1/' for SQLite) for its own peak. They also give the bytes a tap
// passes to the system's writes (a sync then carries the 4 KB blocks they
// touch to the device).
#include "bench/chat_app.hpp"
#include "bench/process_memory.hpp"
#include "bench/sqlite_harness.hpp"
#include "core/group/group_shared.hpp"
#include "core/group/in_ombix_history.hpp"
#include "core/table/link_view.hpp"
#include "core/table/table.hpp"
#include "core/util/disable_sync_to_disk.hpp"
#include "object-store/src/impl/ombix_coordinator.hpp"
#include "object-store/src/results.hpp"

#include <benchmark/benchmark.h>

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>

using namespace ombix;
using bench::conversations;
using bench::messages;
using bench::message_text;
using bench::OmbixChat;
using Clock = std::chrono::steady_clock;

namespace {

const char* const actions[] = {"send", "receive", "mark read", "edit", "open through linking objects",
                               "open through the list", "first draw", "import"};
enum Action { send, receive, mark_read, edit, open_linking, open_list, first_draw, import_all };

// The bytes this process has passed to write calls of any kind, from the
// "wchar:" line of /proc/self/io.
double written_bytes()
{
    std::ifstream io("/proc/self/io");
    const std::string key = "wchar:";
    for (std::string line; std::getline(io, line);) {
        if (line.rfind(key, 0) == 0)
            return double(std::stoll(line.substr(key.size())));
    }
    return 0;
}

// The bytes a run of taps writes, per tap, from its start to `finish`.
class TapWrites {
public:
    TapWrites()
        : m_start(written_bytes())
    {
    }
    void finish(benchmark::State& state) const
    {
        const double taps = double(std::max<benchmark::IterationCount>(state.iterations(), 1));
        state.counters["written_kb"] = (written_bytes() - m_start) / 1024 / taps;
    }

private:
    double m_start;
};

bool without_syncs()
{
    static const bool off = [] {
        if (std::getenv("OMBIX_BENCH_NO_SYNC") == nullptr)
            return false;
        disable_sync_to_disk();
        return true;
    }();
    return off;
}

double file_mb(const std::string& path)
{
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? double(st.st_size) / (1024 * 1024) : 0;
}

// ---- SQLite

struct SqliteChat {
    bench::SqliteDb db;
    int64_t clock = 0;
    explicit SqliteChat(const std::string& path)
        : db(path)
    {
        if (without_syncs())
            db.exec("PRAGMA synchronous=OFF");
        db.exec("CREATE TABLE conversation (id INTEGER PRIMARY KEY, title TEXT, last_activity INTEGER, "
                "unread INTEGER DEFAULT 0)");
        db.exec("CREATE TABLE message (id INTEGER PRIMARY KEY, conversation_id INTEGER REFERENCES "
                "conversation(id), text TEXT, sent INTEGER, read INTEGER DEFAULT 0)");
        db.exec("CREATE INDEX message_by_conversation ON message (conversation_id, sent)");
    }
    void import()
    {
        db.insert_rows("INSERT INTO conversation (id, title, last_activity) VALUES (?, ?, 0)", conversations,
                       [](bench::Statement& s, size_t c) {
                           s.bind(1, int64_t(c)).bind(2, std::string_view("conversation " + std::to_string(c)));
                       });
        // The titles are bound borrowed: each is run before the next is made.
        db.exec("BEGIN");
        {
            bench::Statement insert =
                db.prepare("INSERT INTO message (id, conversation_id, text, sent) VALUES (?, ?, ?, ?)");
            for (size_t m = 0; m < messages; ++m) {
                const std::string text = message_text(m);
                insert.bind(1, int64_t(m)).bind(2, int64_t(m % conversations)).bind(3, text).bind(4, ++clock);
                insert.run();
            }
        }
        db.exec("UPDATE conversation SET last_activity = (SELECT max(sent) FROM message WHERE conversation_id = "
                "conversation.id)");
        db.exec("COMMIT");
    }
};

// The conversations screen of the SQLite app, read again after each write.
int64_t draw_sqlite(bench::Statement& screen)
{
    int64_t sum = 0;
    while (screen.step())
        sum += screen.column_int64(2) + int64_t(screen.column_text(1).size());
    screen.reset();
    return sum;
}

// Arguments: action, side (0 ombix, 1 SQLite).
void BM_chat(benchmark::State& state)
{
    const Action action = Action(state.range(0));
    const bool sqlite = state.range(1) != 0;
    without_syncs();
    bench::TempDir dir;
    const std::string path = dir.path() + (sqlite ? "/chat.sqlite" : "/chat.ombix");
    std::mt19937_64 rng(5);
    std::vector<double> seconds;
    // The RSS while the last database of the run is still open, after its work.
    double held_rss_mb = 0;
    auto timed = [&](auto&& body) {
        const auto start = Clock::now();
        body();
        seconds.push_back(std::chrono::duration<double>(Clock::now() - start).count());
        state.SetIterationTime(seconds.back());
    };

    if (sqlite) {
        if (action == import_all) {
            for (auto _ : state) {
                SqliteChat chat(path + std::to_string(seconds.size()));
                timed([&] { chat.import(); });
                held_rss_mb = bench::status_mb("VmRSS:");
            }
        }
        else {
            SqliteChat chat(path);
            chat.import();
            bench::Statement screen =
                chat.db.prepare("SELECT id, title, last_activity, unread FROM conversation ORDER BY last_activity DESC");
            bench::Statement add = chat.db.prepare(
                "INSERT INTO message (conversation_id, text, sent) VALUES (?, ?, ?)");
            bench::Statement touch =
                chat.db.prepare("UPDATE conversation SET last_activity = ?, unread = unread + 1 WHERE id = ?");
            bench::Statement read_all = chat.db.prepare("UPDATE message SET read = 1 WHERE conversation_id = ? AND read = 0");
            bench::Statement read_conv = chat.db.prepare("UPDATE conversation SET unread = 0 WHERE id = ?");
            bench::Statement set_text = chat.db.prepare("UPDATE message SET text = ? WHERE id = ?");
            bench::Statement open = chat.db.prepare("SELECT text, sent FROM message WHERE conversation_id = ? ORDER BY sent");
            size_t n = 0;
            TapWrites writes;
            for (auto _ : state) {
                const int64_t c = int64_t(rng() % conversations);
                timed([&] {
                    switch (action) {
                        case send:
                        case receive: {
                            const std::string text = message_text(messages + n++);
                            chat.db.exec("BEGIN");
                            add.bind(1, c).bind(2, text).bind(3, ++chat.clock).run();
                            touch.bind(1, chat.clock).bind(2, c).run();
                            chat.db.exec("COMMIT");
                            benchmark::DoNotOptimize(draw_sqlite(screen));
                            break;
                        }
                        case mark_read:
                            chat.db.exec("BEGIN");
                            read_all.bind(1, c).run();
                            read_conv.bind(1, c).run();
                            chat.db.exec("COMMIT");
                            benchmark::DoNotOptimize(draw_sqlite(screen));
                            break;
                        case edit: {
                            const std::string text = "edited " + std::to_string(n++);
                            chat.db.exec("BEGIN");
                            set_text.bind(1, text).bind(2, int64_t(rng() % messages)).run();
                            chat.db.exec("COMMIT");
                            benchmark::DoNotOptimize(draw_sqlite(screen));
                            break;
                        }
                        case open_linking:
                        case open_list: {
                            size_t bytes = 0;
                            open.bind(1, c);
                            while (open.step())
                                bytes += open.column_text(0).size();
                            open.reset();
                            benchmark::DoNotOptimize(bytes);
                            break;
                        }
                        case first_draw:
                            benchmark::DoNotOptimize(draw_sqlite(screen));
                            break;
                        case import_all:
                            break;
                    }
                });
            }
            writes.finish(state);
            held_rss_mb = bench::status_mb("VmRSS:");
        }
    }
    else {
        if (action == import_all) {
            for (auto _ : state) {
                OmbixChat chat(path + std::to_string(seconds.size()));
                timed([&] { chat.import(); });
                held_rss_mb = bench::status_mb("VmRSS:");
            }
        }
        else {
            OmbixChat chat(path);
            chat.import();
            auto screen = [&] {
                return Results(chat.ombix, Query(*chat.convs)).sort({{"lastActivity", false}});
            };
            Results listed = screen();
            size_t deliveries = 0;
            CallbackToken token =
                listed.add_notification_callback([&](const CollectionChangeSet&, std::exception_ptr) { ++deliveries; });
            chat.ombix->refresh();
            std::unique_ptr<Replication> history = make_in_ombix_history(path);
            SharedGroup writer(*history);
            auto heard = [&](size_t before) {
                while (deliveries == before)
                    chat.ombix->refresh();
            };
            TapWrites writes;
            for (auto _ : state) {
                const size_t c = size_t(rng() % conversations);
                timed([&] {
                    const size_t before = deliveries;
                    switch (action) {
                        case send:
                            chat.ombix->begin_transaction();
                            chat.write_message(chat.ombix->read_group(), c);
                            chat.ombix->commit_transaction();
                            heard(before);
                            break;
                        case receive:
                            chat.write_message(writer.begin_write(), c);
                            writer.commit();
                            heard(before);
                            break;
                        case mark_read: {
                            chat.ombix->begin_transaction();
                            LinkViewRef list = chat.convs->get_linklist(chat.c_messages, c);
                            for (size_t i = 0; i < list->size(); ++i) {
                                const size_t m = list->get(i);
                                if (!chat.msgs->get_bool(chat.m_read, m))
                                    chat.msgs->set_bool(chat.m_read, m, true);
                            }
                            chat.convs->set_int(chat.c_unread, c, 0);
                            chat.ombix->commit_transaction();
                            heard(before);
                            break;
                        }
                        case edit:
                            chat.ombix->begin_transaction();
                            chat.msgs->set_string(chat.m_text, size_t(rng() % messages), "edited");
                            chat.ombix->commit_transaction();
                            heard(before);
                            break;
                        case open_linking: {
                            Results opened = Results(chat.ombix, Query(*chat.msgs).links_to(chat.m_conv, RowAccessor(*chat.convs, c)))
                                                 .sort({{"sent", true}});
                            size_t bytes = 0;
                            for (size_t i = 0; i < opened.size(); ++i)
                                bytes += chat.msgs->get_string(chat.m_text, opened.get(i).get_index()).size();
                            benchmark::DoNotOptimize(bytes);
                            break;
                        }
                        case open_list: {
                            LinkViewRef list = chat.convs->get_linklist(chat.c_messages, c);
                            size_t bytes = 0;
                            for (size_t i = 0; i < list->size(); ++i)
                                bytes += chat.msgs->get_string(chat.m_text, list->get(i)).size();
                            benchmark::DoNotOptimize(bytes);
                            break;
                        }
                        case first_draw: {
                            Results drawn = screen();
                            bool delivered = false;
                            CallbackToken first = drawn.add_notification_callback(
                                [&](const CollectionChangeSet&, std::exception_ptr) { delivered = true; });
                            while (!delivered)
                                chat.ombix->refresh();
                            int64_t sum = 0;
                            for (size_t i = 0; i < drawn.size(); ++i) {
                                const size_t row = drawn.get(i).get_index();
                                sum += chat.convs->get_int(chat.c_last, row) +
                                       int64_t(chat.convs->get_string(chat.c_title, row).size());
                            }
                            benchmark::DoNotOptimize(sum);
                            break;
                        }
                        case import_all:
                            break;
                    }
                });
            }
            writes.finish(state);
            held_rss_mb = bench::status_mb("VmRSS:");
        }
        _impl::OmbixCoordinator::clear_all_caches();
    }
    std::sort(seconds.begin(), seconds.end());
    if (!seconds.empty())
        state.counters["median_ms"] = 1000 * seconds[seconds.size() / 2];
    state.counters["peak_rss_mb"] = bench::status_mb("VmHWM:");
    state.counters["rss_mb"] = held_rss_mb;
    state.counters["file_mb"] = file_mb(action == import_all ? path + "0" : path);
    state.SetLabel(std::string(sqlite ? "sqlite, " : "ombix, ") + actions[action]);
}
// A tap's median is taken over enough taps that a slow one (the device
// flushing late) does not decide it; an import is long enough at five.
BENCHMARK(BM_chat)
    ->ArgsProduct({{send, receive, mark_read, edit, open_linking, open_list, first_draw}, {0, 1}})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(25);
BENCHMARK(BM_chat)->Args({import_all, 0})->Args({import_all, 1})->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

} // namespace

BENCHMARK_MAIN();
