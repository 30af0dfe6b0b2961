#include "core/util/interprocess_mutex.hpp"

#include "core/util/process_id.hpp"

#include <map>

namespace ombix {
namespace util {

namespace {

struct DeviceInodeLess {
    bool operator()(const File::DeviceInode& a, const File::DeviceInode& b) const noexcept
    {
        return a.device < b.device || (a.device == b.device && a.inode < b.inode);
    }
};

struct Registry {
    Mutex m_mutex;
    std::map<File::DeviceInode, std::weak_ptr<InterprocessMutex::LockInfo>, DeviceInodeLess> m_map;
};

// A forked child starts a registry of its own: the parent's lock objects share
// their open files with the parent, so their flocks would exclude nothing
// between the two processes, and their local mutexes, like the registry's,
// may be held by threads the child does not have. Never destroyed: mutex
// objects in static storage may be released after the registry would
// otherwise be gone.
Registry& registry()
{
    return PerProcess<Registry>::get();
}

} // unnamed namespace

void InterprocessMutex::attach_shared_part(void*, const std::string& prefix, const std::string& name,
                                           File::CreateMode create)
{
    release_lock_info();
    std::string filename = prefix + "." + name + ".mx";

    Registry& reg = registry();
    LockGuard lg(reg.m_mutex);
    File::DeviceInode id;
    if (File::device_and_inode_of_path(filename, id)) {
        auto it = reg.m_map.find(id);
        if (it != reg.m_map.end()) {
            if (std::shared_ptr<LockInfo> info = it->second.lock()) {
                m_lock_info = std::move(info);
                m_file_id = id;
                m_filename = std::move(filename);
                m_registered = true;
                return;
            }
        }
    }
    auto info = std::make_shared<LockInfo>();
    // Truncation only clears bytes nobody reads: the file's content is unused.
    info->m_file.open_path(filename, File::access_ReadWrite, create, File::flag_Trunc | File::flag_ForkPrivate);
    id = info->m_file.device_and_inode();
    reg.m_map[id] = info; // replaces an expired entry
    m_lock_info = std::move(info);
    m_file_id = id;
    m_filename = std::move(filename);
    m_registered = true;
}

void InterprocessMutex::release_lock_info() noexcept
{
    if (!m_registered) {
        m_lock_info.reset();
        return;
    }
    Registry& reg = registry();
    LockGuard lg(reg.m_mutex);
    m_lock_info.reset();
    auto it = reg.m_map.find(m_file_id);
    if (it != reg.m_map.end() && it->second.expired())
        reg.m_map.erase(it);
    m_registered = false;
    m_filename.clear();
}

void InterprocessMutex::abandon() noexcept
{
    if (m_lock_info)
        keep_for_life(std::move(m_lock_info));
    m_registered = false;
    m_filename.clear();
}

} // namespace util
} // namespace ombix
