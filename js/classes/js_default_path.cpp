/*
 * Keeps one process-wide path string, filled in from the documents directory when it is read while
 * empty, and resets the databases and then the sync manager for tests.
 */
#include "js/classes/js_default_path.hpp"

#include "js/value/js_file_operations.hpp"
#include "js/sync/js_sync_handlers.hpp"
#include "object-store/src/impl/ombix_coordinator.hpp"

#include <utility>

namespace ombix {
namespace js {

namespace {

std::string& stored_default_path()
{
    static std::string path;
    return path;
}

} // namespace

std::string default_path()
{
    std::string& path = stored_default_path();
    if (path.empty())
        path = documents_directory_path() + "/default.ombix";
    return path;
}

void set_default_path(std::string path)
{
    stored_default_path() = std::move(path);
}

void delete_all_database_files()
{
    // The cached handles go first, so that none still has a file open when it is deleted.
    _impl::OmbixCoordinator::clear_all_caches();
    remove_database_files_in_directory(documents_directory_path());
}

void clear_test_state()
{
    delete_all_database_files();
    reset_sync_manager();
}

} // namespace js
} // namespace ombix
