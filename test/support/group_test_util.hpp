#ifndef OMBIX_TEST_GROUP_TEST_UTIL_HPP
#define OMBIX_TEST_GROUP_TEST_UTIL_HPP

#include "core/group/group.hpp"
#include "core/util/file.hpp"

#include <stdexcept>
#include <string>

#include <stdlib.h>

namespace ombix::test {

/// A writable group over a new file in a directory of its own, removed afterwards.
class TempGroup {
public:
    TempGroup()
        : m_dir(make_dir())
        , m_group(m_dir + "/g.ombix", nullptr, Group::mode_ReadWrite)
    {
    }
    ~TempGroup() { util::remove_dir_recursive(m_dir); }
    Group& operator*() noexcept { return m_group; }
    Group* operator->() noexcept { return &m_group; }

private:
    std::string m_dir;
    Group m_group;

    static std::string make_dir()
    {
        char tmpl[] = "/tmp/ombix_group_XXXXXX";
        if (!::mkdtemp(tmpl))
            throw std::runtime_error("mkdtemp");
        return tmpl;
    }
};

} // namespace ombix::test

#endif
