#include "core/util/resolved_path.hpp"

#include "core/util/file.hpp"

#include <cerrno>
#include <climits>
#include <memory>
#include <vector>

#include <unistd.h>

namespace ombix {
namespace util {

namespace {

// The kernel's own limit on the links one lookup follows.
constexpr int max_links_followed = 40;

// Puts the names of `path` in front of those still to be resolved, which are
// taken from the back: its last name goes in first.
void push_names(const std::string& path, std::vector<std::string>& pending)
{
    size_t end = path.size();
    while (end > 0) {
        const size_t slash = path.rfind('/', end - 1);
        const size_t begin = slash == std::string::npos ? 0 : slash + 1;
        if (end > begin)
            pending.emplace_back(path, begin, end - begin);
        end = slash == std::string::npos ? 0 : slash;
    }
}

std::string working_dir(const std::string& path)
{
    std::unique_ptr<char, void (*)(void*)> dir(::getcwd(nullptr, 0), std::free);
    if (!dir)
        throw File::AccessError(detail::errno_text("getcwd() failed: ", errno), path);
    return dir.get();
}

} // unnamed namespace

std::string resolved_path(const std::string& path)
{
    if (path.empty())
        return path;
    std::vector<std::string> pending;
    push_names(path, pending);
    if (path[0] != '/')
        push_names(working_dir(path), pending);
    std::string resolved; // empty for the root
    int links = 0;
    char target[PATH_MAX];
    while (!pending.empty()) {
        const std::string name = std::move(pending.back());
        pending.pop_back();
        if (name == ".")
            continue;
        if (name == "..") {
            // What is resolved so far has no link left in it: its parent is
            // the folder it is in.
            if (!resolved.empty())
                resolved.resize(resolved.rfind('/'));
            continue;
        }
        const size_t parent_size = resolved.size();
        resolved += '/';
        resolved += name;
        // A link's target need not exist: reading the link does not look for it.
        const ssize_t size = ::readlink(resolved.c_str(), target, sizeof target);
        if (size < 0)
            continue; // not a link, or not there: kept as written
        if (++links > max_links_followed)
            throw File::AccessError(detail::errno_text(("readlink(\"" + path + "\") failed: ").c_str(), ELOOP), path);
        resolved.resize(parent_size);
        if (target[0] == '/')
            resolved.clear();
        push_names(std::string(target, size_t(size)), pending);
    }
    return resolved.empty() ? std::string("/") : resolved;
}

} // namespace util
} // namespace ombix
