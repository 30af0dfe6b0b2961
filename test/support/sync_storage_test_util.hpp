#ifndef OMBIX_TEST_SYNC_STORAGE_TEST_UTIL_HPP
#define OMBIX_TEST_SYNC_STORAGE_TEST_UTIL_HPP

#include "core/util/file.hpp"
#include "object-store/src/impl/ombix_coordinator.hpp"
#include "object-store/src/sync/sync_manager.hpp"
#include "object-store/src/sync/sync_session.hpp"
#include "test/support/fork_test_util.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <memory>
#include <string>

namespace ombix::test {

/// A directory of its own, removed with everything in it afterwards.
class TempDir {
public:
    TempDir()
        : m_path(make_temp_dir("ombix_sync_"))
    {
    }
    ~TempDir() { util::remove_dir_recursive(m_path); }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const noexcept { return m_path; }
    std::string operator/(const std::string& name) const { return m_path + "/" + name; }

private:
    std::string m_path;
};

inline void write_file(const std::string& path, const std::string& contents)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << contents;
}

inline std::string read_file(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

/// Waits for the background jobs of the file at `path` (a partially
/// synchronised file's subscription writes) to end: each tells the file's sync
/// session of its commit, so they must be done before the manager is reset.
inline void drain_background_jobs(const std::string& path)
{
    if (auto coordinator = _impl::OmbixCoordinator::get_existing_coordinator(path)) {
        std::promise<void> drained;
        coordinator->work_queue().push([&] { drained.set_value(); });
        drained.get_future().wait();
    }
}

/// Waits (bounded) for an upload progress callback for the work outstanding
/// now to report it all transferred: the server holds every commit the file
/// had when this was called.
inline bool wait_for_outstanding_uploads(SyncSession& session, std::chrono::seconds limit = std::chrono::seconds(20))
{
    auto done = std::make_shared<std::promise<void>>();
    auto called = std::make_shared<std::atomic<bool>>(false);
    std::future<void> uploaded = done->get_future();
    session.add_progress_notification(
        [done, called](uint64_t transferred, uint64_t transferable) {
            if (transferred >= transferable && !called->exchange(true))
                done->set_value();
        },
        ProgressDirection::Upload, false);
    return uploaded.wait_for(limit) == std::future_status::ready;
}

/// A temporary base directory for the process-wide sync manager, which is
/// reset before and after each test.
class SyncManagerTest : public ::testing::Test {
protected:
    SyncManagerTest() { SyncManager::shared().reset(); }
    ~SyncManagerTest() override { SyncManager::shared().reset(); }

    SyncManager& manager() { return SyncManager::shared(); }
    /// Plain metadata unless told otherwise: the tests read it back.
    void configure(SyncManager::MetadataMode mode = SyncManager::MetadataMode::Plain,
                   util::Optional<std::vector<char>> key = util::none, bool reset_on_error = false)
    {
        manager().configure_storage(m_dir.path(), mode, std::move(key), reset_on_error);
    }
    /// Forgets users and metadata as a new process start would, then configures again.
    void restart(SyncManager::MetadataMode mode = SyncManager::MetadataMode::Plain,
                 util::Optional<std::vector<char>> key = util::none, bool reset_on_error = false)
    {
        manager().reset();
        configure(mode, std::move(key), reset_on_error);
    }

    TempDir m_dir;
};

} // namespace ombix::test

#endif
