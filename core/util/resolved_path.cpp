#include "core/util/resolved_path.hpp"

#include "core/util/file.hpp"

#include <algorithm>
#include <cerrno>
#include <climits>

#include <unistd.h>

namespace ombix {
namespace util {

namespace {

// The kernel's own limit on the links one lookup follows.
constexpr int max_links_followed = 40;

// Empty where the working folder's path is longer than a path may be: no
// file can be opened by the absolute path then, while the kernel still finds
// one by a relative path from the working folder itself.
std::string working_dir(const std::string& path)
{
    char dir[PATH_MAX];
    if (::getcwd(dir, sizeof dir))
        return dir;
    if (errno == ERANGE || errno == ENAMETOOLONG)
        return std::string();
    throw File::AccessError(detail::errno_text("getcwd() failed: ", errno), path);
}

} // unnamed namespace

std::string resolved_path(const std::string& path)
{
    if (path.empty())
        return path;
    // The names still to resolve are those of `*names` from `pos` on: a
    // link's target goes in front of what followed the link, in `rest`.
    std::string rest;
    const std::string* names = &path;
    if (path[0] != '/') {
        rest = working_dir(path);
        if (rest.empty())
            return path;
        rest += '/';
        rest += path;
        names = &rest;
    }
    size_t pos = 0;
    std::string resolved; // empty for the root
    resolved.reserve(names->size());
    int links = 0;
    // Whether the last name so far has a '/' after it: the kernel takes it
    // for a folder then, and so does the result.
    bool folder_only = false;
    char target[PATH_MAX];
    while (pos < names->size()) {
        const size_t end = std::min(names->find('/', pos), names->size());
        const char* const name = names->data() + pos;
        const size_t size = end - pos;
        pos = end + 1;
        if (size == 0 || (size == 1 && name[0] == '.'))
            continue;
        if (size == 2 && name[0] == '.' && name[1] == '.') {
            // What is resolved so far has no link left in it: its parent is
            // the folder it is in.
            if (!resolved.empty())
                resolved.resize(resolved.rfind('/'));
            folder_only = false; // a folder's own path
            continue;
        }
        folder_only = end < names->size();
        const size_t parent_size = resolved.size();
        resolved += '/';
        resolved.append(name, size);
        // A link's target need not exist: reading the link does not look for it.
        const ssize_t target_size = ::readlink(resolved.c_str(), target, sizeof target);
        if (target_size < 0)
            continue; // not a link, or not there: kept as written
        if (++links > max_links_followed)
            throw File::AccessError(detail::errno_text(("readlink(\"" + path + "\") failed: ").c_str(), ELOOP),
                                    path);
        resolved.resize(parent_size);
        if (target[0] == '/')
            resolved.clear();
        std::string followed(target, size_t(target_size));
        if (folder_only) {
            followed += '/';
            followed.append(*names, pos, std::string::npos);
        }
        rest = std::move(followed);
        names = &rest;
        pos = 0;
    }
    if (resolved.empty())
        return "/";
    if (folder_only)
        resolved += '/';
    return resolved;
}

} // namespace util
} // namespace ombix
