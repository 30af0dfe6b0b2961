#ifndef OMBIX_TEST_SUPPORT_WORKING_FOLDER_HPP
#define OMBIX_TEST_SUPPORT_WORKING_FOLDER_HPP

// For tests of what a call does to the working folder: entering a folder for a
// scope, and what a folder holds, to compare before and after the call.

#include <map>
#include <stdexcept>
#include <string>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace ombix::test {

/// The working folder is `dir` until the end of the scope, then the one it was.
class InWorkingFolder {
public:
    explicit InWorkingFolder(const std::string& dir)
        : m_previous(::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC))
    {
        if (m_previous < 0 || ::chdir(dir.c_str()) != 0)
            throw std::runtime_error("cannot enter " + dir);
    }
    ~InWorkingFolder()
    {
        (void)!::fchdir(m_previous);
        ::close(m_previous);
    }
    InWorkingFolder(const InWorkingFolder&) = delete;
    InWorkingFolder& operator=(const InWorkingFolder&) = delete;

private:
    int m_previous;
};

/// Every name under `dir` (those in its folders as "folder/name"), not following
/// links: a file's to its bytes (to "<N bytes>" past 64, which a failure shows
/// more plainly), a folder's to "<folder>", any other's to "<other>".
inline std::map<std::string, std::string> folder_contents(const std::string& dir, const std::string& prefix = "")
{
    std::map<std::string, std::string> contents;
    DIR* d = ::opendir(dir.c_str());
    if (!d)
        throw std::runtime_error("cannot read " + dir);
    while (dirent* entry = ::readdir(d)) {
        const std::string name = entry->d_name;
        if (name == "." || name == "..")
            continue;
        const std::string path = dir + "/" + name;
        struct stat st;
        if (::lstat(path.c_str(), &st) != 0)
            continue;
        if (S_ISDIR(st.st_mode)) {
            contents[prefix + name] = "<folder>";
            for (auto& inner : folder_contents(path, prefix + name + "/"))
                contents.insert(std::move(inner));
        }
        else if (S_ISREG(st.st_mode)) {
            std::string bytes;
            const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
            char buf[4096];
            ssize_t n;
            while (fd >= 0 && (n = ::read(fd, buf, sizeof buf)) > 0)
                bytes.append(buf, size_t(n));
            if (fd >= 0)
                ::close(fd);
            contents[prefix + name] = bytes.size() > 64 ? "<" + std::to_string(bytes.size()) + " bytes>" : bytes;
        }
        else {
            contents[prefix + name] = "<other>";
        }
    }
    ::closedir(d);
    return contents;
}

} // namespace ombix::test

#endif // OMBIX_TEST_SUPPORT_WORKING_FOLDER_HPP
