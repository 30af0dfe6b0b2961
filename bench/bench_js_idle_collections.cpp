// What the shell's collections between a script's turns cost, measured on the
// shell's program from outside, so that other builds' shells run the same
// bundles beside this one's in one run: OMBIX_BENCH_SHELLS names them,
// separated by commas (`old=/path/ombix_shell,base=/path/ombix_shell`).
// - turns: a script keeps 2,000,000 plain objects, then wakes TURNS times,
//   150 ms apart, to read 3,000 database objects. The process's CPU time, for
//   40 turns and for one; what the 39 more cost should follow their work, not
//   the heap the script keeps.
// - first_draw: 100,000 messages of a chat imported in one write, then two
//   live queries listened to at once, 20 rounds one after the other: the time
//   from adding the listeners to both first calls, right after the import
//   (the median of the runs) and the mean of the rounds. No collection should
//   delay them.
// - clock: a script keeps 1,000,000 plain objects and wakes every 500 ms for a
//   moment of work that drops nothing. The process's CPU time from 30 s to
//   60 s after its start, read from outside as a system monitor reads it, and
//   its share of a processor: what an app idling with a clock beside a large
//   model costs once past its start.
// - animation: a handle used for a moment and dropped without close() beside
//   300,000 kept objects while a timer runs every 16 ms, so that the loop never
//   finds a quiet pause. The time until the handle was collected, and the CPU
//   time from 10 s to 40 s after the start.
// - reading_clock, reading_animation: beside 1,000,000 kept objects, a timer
//   every 500 ms or 16 ms that reads the database and drops no handle, every
//   shell named at once: the CPU time from 30 s to 60 s, frames and gaps
//   from 10 s on that came over 100 ms late. Full collections that look for
//   dropped handles should cost such an app about what it costs without them.
// - open_close_poll: the same beside a data layer that opens the file for
//   each read and closes it after, every 100 ms. A handle the script closed
//   is none to look for.
// - screens, awaits: a 16 ms animation beside the same, with handles that
//   live a while and are closed: every 3 s a screen opens the file, a 100 ms
//   timer reads it while the screen shows, the next screen closes it; or
//   every 100 ms a task opens the file, awaits 30 ms, reads a count and
//   closes it. A handle the script closed is none to look for, however long
//   it lived.

#include "test/support/shell_bundle_util.hpp"

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

using namespace ombix;

namespace {

const char* const turns_bundle = R"(
const live = [];
for (let i = 0; i < 2000000; ++i) live.push({i, s: 'x' + i, a: [i]});
const db = new Ombix({path: 'gc.ombix', schema: [{name: 'Item', properties: {n: 'int'}}]});
db.write(() => { for (let i = 0; i < 3000; ++i) db.create('Item', {n: i}); });
let turn = 0, sum = 0;
function wake() {
    const items = db.objects('Item');
    for (let i = 0; i < 3000; ++i) sum += items[i].n;
    if (++turn < TURNS) return setTimeout(wake, 150);
    console.log(sum);
    db.close();
}
setTimeout(wake, 150);
)";

const char* const first_draw_bundle = R"(
const Conversation = {name: 'Conversation', primaryKey: 'id',
                      properties: {id: 'int', title: 'string', lastActivity: 'date', messages: 'Message[]'}};
const Message = {name: 'Message', primaryKey: 'id', properties: {id: 'int', text: 'string', sent: 'date', read: 'bool'}};
const db = new Ombix({path: 'chat.ombix', schema: [Conversation, Message]});
const data = [];
for (let i = 0; i < 100000; ++i) data.push([i, 'message ' + i, 1.7e12 + i, i % 25 !== 0]);
db.write(() => {
    const convs = [];
    for (let c = 0; c < 200; ++c)
        convs.push(db.create('Conversation', {id: c, title: 'c' + c, lastActivity: new Date(1.7e12 + c), messages: []}));
    for (const [id, text, sent, read] of data)
        convs[id % 200].messages.push(db.create('Message', {id, text, sent: new Date(sent), read}));
});
// Each round listens anew once the last was heard: the first follows the
// import, the others show the time of a draw to the clock's millisecond.
const rounds = 20;
let round = 0, first = 0, all = 0;
function draw() {
    const start = Date.now();
    let left = 2;
    const a = db.objects('Conversation').sorted('lastActivity', true), b = db.objects('Message').filtered('read == false');
    const done = () => {
        if (--left > 0) return;
        const ms = Date.now() - start;
        if (round === 0) first = ms;
        all += ms;
        a.removeAllListeners();
        b.removeAllListeners();
        if (++round < rounds) return setTimeout(draw, 0);
        console.log(first + ' ' + all / rounds);
        db.close();
    };
    a.addListener(done);
    b.addListener(done);
}
setTimeout(draw, 0);
)";

// Ends RUN_MS after the start.
const char* const clock_bundle = R"(
const live = [];
for (let i = 0; i < 1000000; ++i) live.push({i, s: 'x' + i, a: [i]});
let ticks = 0;
const tick = setInterval(() => { ++ticks; }, 500);
setTimeout(() => { clearInterval(tick); console.log(ticks + live.length); }, RUN_MS);
)";

// Prints the milliseconds from the drop until the handle was collected, or -1.
const char* const animation_bundle = R"(
const live = [];
for (let i = 0; i < 300000; ++i) live.push({i, s: 'x' + i});
const schema = [{name: 'Doc', properties: {n: 'int'}}];
const weak = (function () {
    const db = new Ombix({path: 'doc.ombix', schema});
    db.write(() => db.create('Doc', {n: 1}));
    db.objects('Doc')[0].n;
    return new WeakRef(db);
})();
const dropped = Date.now();
let frames = 0, collected = -1;
const frame = setInterval(() => {
    ++frames;
    if (collected < 0 && frames % 6 === 0 && weak.deref() === undefined)
        collected = Date.now() - dropped;
}, 16);
setTimeout(() => { clearInterval(frame); console.log(collected); }, RUN_MS);
)";

// A status line or a live view beside a large model: 1,000,000 kept objects
// and a timer every PERIOD_MS that reads how many items the database holds (a
// fresh result set each time) and drops no handle: through a handle it keeps,
// or, with SHAPE 'opens', one it opens for the read and closes; with 'screens'
// and 'awaits' the timer reads nothing, and handles that live a while are
// opened and closed beside it. From 10 s on: frames, and how many came over
// 100 ms later than their period (a visible stall).
const char* const reading_timer_bundle = R"(
const live = [];
for (let i = 0; i < 1000000; ++i) live.push({i, s: 'x' + i, a: [i]});
const config = {path: 'view.ombix', schema: [{name: 'Item', properties: {n: 'int'}}]};
let db = new Ombix(config);
db.write(() => { for (let i = 0; i < 100; ++i) db.create('Item', {n: i}); });
if (SHAPE !== 'keeps') { db.close(); db = null; }
const read = () => {
    if (SHAPE === 'keeps') return db.objects('Item').length;
    if (SHAPE !== 'opens') return 0;
    const each = new Ombix(config);
    const n = each.objects('Item').length;
    each.close();
    return n;
};
let screen = null, awaiting = false;
const beside = [];
if (SHAPE === 'screens') {
    beside.push(setInterval(() => {
        if (screen) screen.db.close();
        const each = new Ombix(config);
        screen = {db: each, rows: each.objects('Item').filtered('n >= 0').sorted('n')};
    }, 3000));
    beside.push(setInterval(() => { if (screen) for (let i = 0; i < 10; ++i) sum += screen.rows[i].n; }, 100));
}
if (SHAPE === 'awaits') {
    beside.push(setInterval(async () => {
        if (awaiting) return;
        awaiting = true;
        const each = new Ombix(config);
        await new Promise(resolve => setTimeout(resolve, 30));
        sum += each.objects('Item').length;
        each.close();
        awaiting = false;
    }, 100));
}
const start = Date.now();
let frames = 0, last = 0, stalls = 0, sum = 0;
const frame = setInterval(() => {
    sum += read();
    const now = Date.now();
    if (now - start < 10000)
        return;
    ++frames;
    if (last && now - last > PERIOD_MS + 100)
        ++stalls;
    last = now;
}, PERIOD_MS);
setTimeout(() => {
    clearInterval(frame);
    beside.forEach(clearInterval);
    console.log(frames + ' ' + stalls);
    if (db) db.close();
    if (screen) screen.db.close();
}, RUN_MS);
)";

std::string running_for(const char* bundle, int ms)
{
    return "const RUN_MS = " + std::to_string(ms) + ";\n" + bundle;
}

// User and system CPU seconds of a live process.
double process_cpu_seconds(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    const std::string stat((std::istreambuf_iterator<char>(in)), {});
    // The fields after the program's name, which may hold anything, in parentheses.
    std::istringstream fields(stat.substr(stat.rfind(')') + 1));
    std::string field;
    double ticks = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i) {
        if (i >= 14)
            ticks += std::strtod(field.c_str(), nullptr);
    }
    return ticks / double(sysconf(_SC_CLK_TCK));
}

// Each shell run at once on the bundle, each in a fresh folder: its first
// line of output and its CPU time from `from` to `to` after their start.
std::vector<std::pair<std::string, double>> cpu_between(benchmark::State& state,
                                                        const std::vector<std::string>& shells,
                                                        const std::string& bundle, std::chrono::seconds from,
                                                        std::chrono::seconds to)
{
    std::vector<test::ShellTempDir> dirs(shells.size());
    std::vector<pid_t> pids;
    const auto start = std::chrono::steady_clock::now();
    for (size_t i = 0; i < shells.size(); ++i) {
        const test::ShellTempDir& dir = dirs[i];
        std::ofstream(dir.path / "main.jsbundle") << bundle;
        const std::string out = (dir.path / "out.txt").string();
        const pid_t pid = fork();
        if (pid == 0) {
            const int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (fd < 0 || chdir(dir.path.c_str()) != 0)
                _exit(127);
            dup2(fd, STDOUT_FILENO);
            execl(shells[i].c_str(), shells[i].c_str(), dir.path.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        pids.push_back(pid);
    }
    std::vector<double> before;
    std::this_thread::sleep_until(start + from);
    for (const pid_t pid : pids)
        before.push_back(process_cpu_seconds(pid));
    std::vector<std::pair<std::string, double>> runs;
    std::this_thread::sleep_until(start + to);
    for (size_t i = 0; i < pids.size(); ++i)
        runs.emplace_back("", process_cpu_seconds(pids[i]) - before[i]);
    for (size_t i = 0; i < pids.size(); ++i) {
        int status = 0;
        waitpid(pids[i], &status, 0);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
            state.SkipWithError("the shell failed");
        const std::string text = test::read_text_file((dirs[i].path / "out.txt").string());
        runs[i].first = text.substr(0, text.find('\n'));
    }
    return runs;
}

std::pair<std::string, double> cpu_between(benchmark::State& state, const std::string& shell,
                                           const std::string& bundle, std::chrono::seconds from,
                                           std::chrono::seconds to)
{
    return cpu_between(state, std::vector<std::string>{shell}, bundle, from, to).front();
}

double children_cpu_seconds()
{
    rusage usage{};
    getrusage(RUSAGE_CHILDREN, &usage);
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) * 1e-6;
}

// The bundle's first line of output, and the CPU time its run took.
std::pair<std::string, double> run_timed(benchmark::State& state, const std::string& shell, const std::string& bundle)
{
    test::ShellTempDir dir;
    const double before = children_cpu_seconds();
    const test::BundleRun run = test::run_bundle(shell, dir.path, bundle, 300);
    const double cpu = children_cpu_seconds() - before;
    if (run.status != 0)
        state.SkipWithError(("the shell failed: " + run.err).c_str());
    return {run.out.substr(0, run.out.find('\n')), cpu};
}

void turns(benchmark::State& state, const std::string& shell)
{
    const auto with_turns = [](int count) {
        return "const TURNS = " + std::to_string(count) + ";\n" + turns_bundle;
    };
    double all = 0, one = 0;
    for (auto _ : state) {
        all += run_timed(state, shell, with_turns(40)).second;
        one += run_timed(state, shell, with_turns(1)).second;
    }
    const double runs = double(state.iterations());
    state.counters["cpu_40_turns_s"] = all / runs;
    state.counters["cpu_1_turn_s"] = one / runs;
    state.counters["cpu_39_more_s"] = (all - one) / runs;
}

void first_draw(benchmark::State& state, const std::string& shell)
{
    std::vector<double> firsts;
    double mean = 0;
    for (auto _ : state) {
        const std::string line = run_timed(state, shell, first_draw_bundle).first;
        char* rest = nullptr;
        firsts.push_back(std::strtod(line.c_str(), &rest));
        mean += std::strtod(rest, nullptr);
    }
    std::sort(firsts.begin(), firsts.end());
    state.counters["after_import_ms"] = firsts.empty() ? 0 : firsts[firsts.size() / 2];
    state.counters["mean_draw_ms"] = mean / double(state.iterations());
}

void idle_clock(benchmark::State& state, const std::string& shell)
{
    using std::chrono::seconds;
    double span = 0;
    for (auto _ : state)
        span += cpu_between(state, shell, running_for(clock_bundle, 62000), seconds(30), seconds(60)).second;
    const double runs = double(state.iterations());
    state.counters["cpu_30_to_60_s"] = span / runs;
    state.counters["core_percent"] = span / runs / 30 * 100;
}

void animation(benchmark::State& state, const std::string& shell)
{
    using std::chrono::seconds;
    double span = 0, collected_ms = 0;
    for (auto _ : state) {
        const auto [line, cpu] =
            cpu_between(state, shell, running_for(animation_bundle, 42000), seconds(10), seconds(40));
        collected_ms += std::strtod(line.c_str(), nullptr);
        span += cpu;
    }
    const double runs = double(state.iterations());
    state.counters["collected_after_ms"] = collected_ms / runs;
    state.counters["cpu_10_to_40_s"] = span / runs;
}

// Every shell named at once, so that a busy machine weighs on each alike.
void reading_timer(benchmark::State& state, const std::vector<std::pair<std::string, std::string>>& named,
                   int period_ms, const char* shape)
{
    using std::chrono::seconds;
    std::vector<std::string> shells;
    for (const auto& entry : named)
        shells.push_back(entry.second);
    const std::string bundle = "const PERIOD_MS = " + std::to_string(period_ms) + ", SHAPE = '" + shape + "';\n" +
                               running_for(reading_timer_bundle, 62000);
    for (auto _ : state) {
        const auto runs = cpu_between(state, shells, bundle, seconds(30), seconds(60));
        for (size_t i = 0; i < runs.size(); ++i) {
            char* rest = nullptr;
            const double frames = std::strtod(runs[i].first.c_str(), &rest);
            state.counters[named[i].first + "_cpu_30_to_60_s"] = runs[i].second;
            state.counters[named[i].first + "_frames"] = frames;
            state.counters[named[i].first + "_gaps_over_100ms_late"] = std::strtod(rest, nullptr);
        }
    }
}

// This build's shell, then each other one named.
std::vector<std::pair<std::string, std::string>> shells()
{
    std::vector<std::pair<std::string, std::string>> named{{"this", OMBIX_SHELL_PATH}};
    const char* listed = std::getenv("OMBIX_BENCH_SHELLS");
    std::string rest = listed ? listed : "";
    while (!rest.empty()) {
        const size_t comma = rest.find(',');
        const std::string entry = rest.substr(0, comma);
        rest = comma == std::string::npos ? "" : rest.substr(comma + 1);
        const size_t equals = entry.find('=');
        if (equals != std::string::npos)
            named.emplace_back(entry.substr(0, equals), entry.substr(equals + 1));
    }
    return named;
}

const bool registered = [] {
    const auto named = shells();
    for (const auto& [name, shell] : named)
        benchmark::RegisterBenchmark(("turns/" + name).c_str(), turns, shell)->Iterations(2)->Unit(benchmark::kSecond);
    for (const auto& [name, shell] : named)
        benchmark::RegisterBenchmark(("clock/" + name).c_str(), idle_clock, shell)->Iterations(1)->Unit(benchmark::kSecond);
    for (const auto& [name, shell] : named)
        benchmark::RegisterBenchmark(("animation/" + name).c_str(), animation, shell)
            ->Iterations(1)
            ->Unit(benchmark::kSecond);
    const struct {
        const char* name;
        int period_ms;
        const char* shape;
    } side_by_side[] = {
        {"reading_clock_side_by_side", 500, "keeps"},
        {"reading_animation_side_by_side", 16, "keeps"},
        {"open_close_poll_side_by_side", 100, "opens"},
        {"screens_side_by_side", 16, "screens"},
        {"awaits_side_by_side", 16, "awaits"},
    };
    for (const auto& run : side_by_side)
        benchmark::RegisterBenchmark(run.name, reading_timer, named, run.period_ms, run.shape)
            ->Iterations(1)
            ->Unit(benchmark::kSecond);
    for (const auto& [name, shell] : named)
        benchmark::RegisterBenchmark(("first_draw/" + name).c_str(), first_draw, shell)
            ->Iterations(5)
            ->Unit(benchmark::kSecond);
    return true;
}();

} // namespace

BENCHMARK_MAIN();
