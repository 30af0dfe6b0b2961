#include "js/value/js_file_operations.hpp"

#include <filesystem>
#include <stdexcept>
#include <system_error>
#include <utility>
#include <vector>

namespace fs = std::filesystem;

namespace ombix {
namespace js {

namespace {

std::string& documents_setting()
{
    static std::string path;
    return path;
}

std::string& resource_setting()
{
    static std::string path;
    return path;
}

bool is_database_file_name(const std::string& name)
{
    static const char* const suffixes[] = {".ombix", ".ombix.lock", ".ombix.management"};
    for (const char* suffix : suffixes) {
        const std::string s = suffix;
        if (name.size() >= s.size() && name.compare(name.size() - s.size(), s.size(), s) == 0)
            return true;
    }
    return false;
}

// Every entry below `directory`, as paths relative to it, in the iterator's
// order, collected before anything is changed: removing or copying entries
// while a recursive iteration is under way invalidates it. Directories are not
// followed through symbolic links.
std::vector<fs::path> entries_below(const fs::path& directory)
{
    std::vector<fs::path> entries;
    std::error_code ec;
    // An unreadable directory is passed over rather than ending the walk.
    fs::recursive_directory_iterator it(directory, fs::directory_options::skip_permission_denied, ec), end;
    for (; !ec && it != end; it.increment(ec))
        entries.push_back(it->path().lexically_relative(directory));
    return entries;
}

} // namespace

std::string documents_directory_path()
{
    const std::string& set = documents_setting();
    if (!set.empty())
        return set;
    std::error_code ec;
    const fs::path current = fs::current_path(ec);
    if (ec)
        throw std::runtime_error("Cannot read the current directory: " + ec.message());
    return current.string();
}

void set_documents_directory_path(std::string path)
{
    // Kept without a trailing slash, so that paths joined with "/" stay clean.
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    documents_setting() = std::move(path);
}

std::string bundle_resource_directory_path()
{
    return resource_setting();
}

void set_bundle_resource_directory_path(std::string path)
{
    resource_setting() = std::move(path);
}

void create_parent_directories(const std::string& path)
{
    const fs::path file = path;
    // Made for such a path, the folder would be the one it names, and the
    // open that follows refuses a folder.
    if (!file.has_filename() || file.filename() == "." || file.filename() == "..")
        return;
    const fs::path parent = file.parent_path();
    std::error_code ec;
    if (parent.empty() || fs::exists(parent, ec))
        return;
    fs::create_directories(parent, ec);
    if (ec)
        throw std::runtime_error("Cannot create directory '" + parent.string() + "': " + ec.message());
}

void copy_database_files_from_bundles()
{
    const std::string resources = bundle_resource_directory_path();
    if (resources.empty())
        return;
    const fs::path documents = documents_directory_path();
    for (const fs::path& relative : entries_below(resources)) {
        if (relative.string().find(".ombix") == std::string::npos)
            continue;
        const fs::path destination = documents / relative;
        std::error_code ec;
        if (fs::exists(fs::symlink_status(destination, ec)))
            continue;
        // A directory is copied with its contents; entries below it that were
        // taken as well are found existing and skipped.
        fs::copy(fs::path(resources) / relative, destination, fs::copy_options::recursive, ec);
        if (ec)
            throw std::runtime_error("Failed to copy file at path " + relative.string() + " to path " +
                                     destination.string());
    }
}

void remove_database_files_in_directory(const std::string& directory)
{
    const fs::path root = directory;
    for (const fs::path& relative : entries_below(root)) {
        if (!is_database_file_name(relative.filename().string()))
            continue;
        const fs::path full = root / relative;
        std::error_code ec;
        // An entry inside a management directory removed before it is gone already.
        if (!fs::exists(fs::symlink_status(full, ec)))
            continue;
        fs::remove_all(full, ec);
        if (ec)
            throw std::runtime_error("Failed to delete file at path " + relative.string());
    }
}

} // namespace js
} // namespace ombix
