#include "object-store/src/sync/metadata_key.hpp"

#include "core/util/format.hpp"
#include "object-store/src/sync/sync_file.hpp"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace ombix {
namespace keychain {

namespace {

constexpr size_t key_size = 64;
// The account the key is kept under: the file's name in the store.
const char* const account = "metadata";

class Fd {
public:
    explicit Fd(int fd) noexcept
        : m_fd(fd)
    {
    }
    ~Fd() { if (m_fd >= 0) ::close(m_fd); }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const noexcept { return m_fd; }

private:
    int m_fd;
};

// Only the effective user may own and reach what holds the key.
void check_private(const struct stat& st, mode_t type)
{
    if ((st.st_mode & S_IFMT) != type || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0)
        throw KeychainAccessException(EPERM);
}

void check_directory(const std::string& directory)
{
    struct stat st;
    if (::lstat(directory.c_str(), &st) != 0)
        throw KeychainAccessException(errno);
    if (S_ISLNK(st.st_mode))
        throw KeychainAccessException(ELOOP);
    check_private(st, S_IFDIR);
}

// Reads the key, or nothing when there is no key file.
bool find_key(const std::string& path, std::vector<char>& key)
{
    Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (fd.get() < 0) {
        if (errno == ENOENT)
            return false;
        throw KeychainAccessException(errno);
    }
    struct stat st;
    if (::fstat(fd.get(), &st) != 0)
        throw KeychainAccessException(errno);
    check_private(st, S_IFREG);
    if (st.st_size != off_t(key_size))
        throw std::runtime_error("Password stored in keychain was not expected size.");
    key.resize(key_size);
    size_t done = 0;
    while (done < key_size) {
        const ssize_t n = ::read(fd.get(), key.data() + done, key_size - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            const int err = n < 0 ? errno : EIO;
            OPENSSL_cleanse(key.data(), key.size());
            throw KeychainAccessException(err);
        }
        done += size_t(n);
    }
    return true;
}

// Writes the key to a private temporary file and links it into place, so a
// reader never sees part of a key and a key stored meanwhile by another
// process is kept (false) rather than overwritten.
bool store_key(const std::string& directory, const std::string& path, const std::vector<char>& key)
{
    std::string temp = util::append_path_component(directory, "metadata-XXXXXX", util::PathKind::File);
    Fd fd(::mkstemp(temp.data())); // 0600
    if (fd.get() < 0)
        throw KeychainAccessException(errno);
    int err = 0;
    size_t done = 0;
    while (err == 0 && done < key.size()) {
        const ssize_t n = ::write(fd.get(), key.data() + done, key.size() - done);
        if (n < 0 && errno != EINTR)
            err = errno;
        else if (n > 0)
            done += size_t(n);
    }
    if (err == 0 && ::fsync(fd.get()) != 0)
        err = errno;
    bool linked = false;
    if (err == 0) {
        if (::link(temp.c_str(), path.c_str()) == 0)
            linked = true;
        else if (errno != EEXIST)
            err = errno;
    }
    ::unlink(temp.c_str());
    if (err != 0)
        throw KeychainAccessException(err);
    return linked;
}

} // namespace

KeychainAccessException::KeychainAccessException(int status)
    : std::runtime_error(util::format("Keychain returned unexpected status code: %1", {status}))
{
}

std::vector<char> get_metadata_key(const std::string& directory)
{
    check_directory(directory);
    const std::string path = util::append_path_component(directory, account, util::PathKind::File);
    std::vector<char> key;
    if (find_key(path, key))
        return key;
    key.resize(key_size);
    if (RAND_bytes(reinterpret_cast<unsigned char*>(key.data()), int(key_size)) != 1)
        throw std::runtime_error("The random generator could not make a metadata key.");
    if (store_key(directory, path, key))
        return key;
    // Another process stored its key first: use that one.
    OPENSSL_cleanse(key.data(), key.size());
    if (!find_key(path, key))
        throw KeychainAccessException(ENOENT);
    return key;
}

} // namespace keychain
} // namespace ombix
