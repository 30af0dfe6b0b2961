// What an open and a close of a database cost, as a program that opens its file
// for each piece of work pays it:
// - the first session of a file (no other session has it open): it initialises
//   the shared record and makes the management files;
// - a joiner: another session keeps the file open throughout;
// - the object store's handle, opened and closed while no other handle of the
//   file is open;
// - the same beside handles of 1 and 1,000 other files the process holds;
// - the object store's handle asked for again on the thread that holds it, by
//   the path that opened it and through a link to the file: each look finds
//   the file the path leads to now.
// The path has a few folders above the file, as an application's data folder
// does. Compare builds in one run (instructions with callgrind's
// --toggle-collect on one benchmark, CPU time in interleaved rounds): most of
// the cost is system calls, which an instruction count does not show.
#include "core/group/group.hpp"
#include "core/group/group_shared.hpp"
#include "core/util/disable_sync_to_disk.hpp"
#include "core/util/file.hpp"
#include "object-store/src/impl/ombix_coordinator.hpp"
#include "object-store/src/object_store.hpp"
#include "object-store/src/shared_ombix.hpp"

#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include <stdlib.h>
#include <unistd.h>

using namespace ombix;

namespace {

class Folder {
public:
    Folder()
    {
        char dir_template[] = "/tmp/ombix_bench_open_XXXXXX";
        m_root = ::mkdtemp(dir_template);
        const std::string dir = m_root + "/app/data";
        util::make_dir(m_root + "/app");
        util::make_dir(dir);
        m_path = dir + "/db.ombix";
    }
    ~Folder()
    {
        util::remove_dir_recursive(m_root);
    }
    const std::string& path() const noexcept
    {
        return m_path;
    }

private:
    std::string m_root, m_path;
};

void make_file(const std::string& path)
{
    SharedGroup sg(path);
    sg.begin_write().get_or_add_table("t");
    sg.commit();
}

void BM_first_session_open_close(benchmark::State& state)
{
    disable_sync_to_disk();
    Folder folder;
    make_file(folder.path());
    for (auto _ : state) {
        SharedGroup sg(folder.path());
        benchmark::DoNotOptimize(sg.is_attached());
    }
}

void BM_joiner_open_close(benchmark::State& state)
{
    disable_sync_to_disk();
    Folder folder;
    make_file(folder.path());
    SharedGroup held(folder.path());
    for (auto _ : state) {
        SharedGroup sg(folder.path());
        benchmark::DoNotOptimize(sg.is_attached());
    }
}

void BM_handle_open_close(benchmark::State& state)
{
    disable_sync_to_disk();
    Folder folder;
    Ombix::Config config;
    config.path = folder.path();
    config.schema = Schema{ObjectSchema("Item", {{"value", PropertyType::Int}})};
    config.schema_version = 1;
    config.cache = false;
    Ombix::get_shared_ombix(config)->close();
    for (auto _ : state) {
        SharedOmbix handle = Ombix::get_shared_ombix(config);
        handle->close();
    }
    _impl::OmbixCoordinator::clear_all_caches();
}

// A handle of a file opened and closed while the process holds handles of
// `state.range(0)` other files: what the registry of files costs as it grows
// (a server holding its tenants' files).
void BM_handle_open_close_beside_held_files(benchmark::State& state)
{
    disable_sync_to_disk();
    Folder folder;
    Ombix::Config config;
    config.schema = Schema{ObjectSchema("Item", {{"value", PropertyType::Int}})};
    config.schema_version = 1;
    config.cache = false;
    // No listener thread for each held file.
    config.automatic_change_notifications = false;
    std::vector<SharedOmbix> held;
    try {
        for (int64_t i = 0; i < state.range(0); ++i) {
            config.path = folder.path() + "." + std::to_string(i);
            held.push_back(Ombix::get_shared_ombix(config));
        }
    }
    catch (const std::exception& e) {
        state.SkipWithError(e.what());
        return;
    }
    config.path = folder.path();
    Ombix::get_shared_ombix(config)->close();
    for (auto _ : state) {
        SharedOmbix handle = Ombix::get_shared_ombix(config);
        handle->close();
    }
    for (const SharedOmbix& handle : held)
        handle->close();
    _impl::OmbixCoordinator::clear_all_caches();
}

void cached_handle_open(benchmark::State& state, bool through_link)
{
    disable_sync_to_disk();
    Folder folder;
    Ombix::Config config;
    config.path = folder.path();
    config.schema = Schema{ObjectSchema("Item", {{"value", PropertyType::Int}})};
    config.schema_version = 1;
    const SharedOmbix held = Ombix::get_shared_ombix(config);
    if (through_link) {
        config.path = folder.path() + ".link";
        if (::symlink(folder.path().c_str(), config.path.c_str()) != 0) {
            state.SkipWithError("symlink() failed");
            return;
        }
    }
    for (auto _ : state) {
        SharedOmbix handle = Ombix::get_shared_ombix(config);
        benchmark::DoNotOptimize(handle.get());
    }
    held->close();
    _impl::OmbixCoordinator::clear_all_caches();
}

void BM_cached_handle_open(benchmark::State& state)
{
    cached_handle_open(state, false);
}

void BM_cached_handle_open_through_link(benchmark::State& state)
{
    cached_handle_open(state, true);
}

} // namespace

BENCHMARK(BM_first_session_open_close)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_joiner_open_close)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_handle_open_close)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_handle_open_close_beside_held_files)->Arg(1)->Arg(1000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_cached_handle_open)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_cached_handle_open_through_link)->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
