#ifndef OMBIX_TEST_PATH_SHAPES_HPP
#define OMBIX_TEST_PATH_SHAPES_HPP

// The paths by which programs come to one database file: its own, symbolic
// links to it (a relative and an absolute target, a chain), a link to its
// folder, dots on the way, and a path relative to the working folder. Every
// link is made before the file exists, as an installer makes an app's data
// path.

#include <stdexcept>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

namespace ombix::test {

struct PathShapes {
    /// Makes the links in `dir`, to "<dir>/db.ombix", which it leaves unmade.
    explicit PathShapes(const std::string& dir)
        : file(dir + "/db.ombix")
        , file_link(dir + "/link.ombix")
        , absolute_link(dir + "/absolute_link.ombix")
        , chain(dir + "/chain.ombix")
        , folder_link(dir + "/folder_link/db.ombix")
        , dotted(dir + "/sub/.//../db.ombix")
        , relative(relative_to_working_folder(file))
    {
        if (::symlink("db.ombix", file_link.c_str()) != 0 || ::symlink(file.c_str(), absolute_link.c_str()) != 0 ||
            ::symlink("link.ombix", chain.c_str()) != 0 || ::symlink(".", (dir + "/folder_link").c_str()) != 0 ||
            ::mkdir((dir + "/sub").c_str(), 0700) != 0)
            throw std::runtime_error("making the links failed");
    }

    /// Two paths to the file, the first opened first (it makes the file).
    struct Pair {
        const char* what;
        std::string PathShapes::*first;
        std::string PathShapes::*second;
    };
    static std::vector<Pair> pairs()
    {
        return {
            {"its own path twice", &PathShapes::file, &PathShapes::file},
            {"a link made before the file, then its own path", &PathShapes::file_link, &PathShapes::file},
            {"its own path, then a link", &PathShapes::file, &PathShapes::file_link},
            {"an absolute link, then a relative one", &PathShapes::absolute_link, &PathShapes::file_link},
            {"a chain of links, then its own path", &PathShapes::chain, &PathShapes::file},
            {"a link to its folder, then a chain", &PathShapes::folder_link, &PathShapes::chain},
            {"dots, then a link to its folder", &PathShapes::dotted, &PathShapes::folder_link},
            {"relative to the working folder, then a link", &PathShapes::relative, &PathShapes::file_link},
        };
    }

    /// Calls `body(paths, pair)` for each pair, in a new folder below
    /// `parent` each.
    template <class F>
    static void for_each_pair(const std::string& parent, F body)
    {
        int n = 0;
        for (const Pair& pair : pairs()) {
            const std::string dir = parent + "/pair" + std::to_string(n++);
            if (::mkdir(dir.c_str(), 0700) != 0)
                throw std::runtime_error("mkdir " + dir);
            body(PathShapes(dir), pair);
        }
    }

    std::string file, file_link, absolute_link, chain, folder_link, dotted, relative;

private:
    static std::string relative_to_working_folder(const std::string& absolute)
    {
        char cwd[4096];
        if (!::getcwd(cwd, sizeof cwd))
            throw std::runtime_error("getcwd");
        std::string up;
        for (const char* c = cwd; *c; ++c) {
            if (*c == '/' && c[1] != '\0')
                up += "../";
        }
        return (up.empty() ? std::string("./") : up) + absolute.substr(1);
    }
};

} // namespace ombix::test

#endif // OMBIX_TEST_PATH_SHAPES_HPP
