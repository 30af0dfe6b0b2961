#ifndef OMBIX_TEST_SOCKET_FILE_HPP
#define OMBIX_TEST_SOCKET_FILE_HPP

// A file that is neither regular nor a folder nor a pipe, as a device is,
// made without the privileges a device takes: a socket's name.

#include <cstring>
#include <stdexcept>
#include <string>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace ombix::test {

inline void make_socket_file(const std::string& path)
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof address.sun_path)
        throw std::runtime_error("socket path too long: " + path);
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (fd < 0)
        throw std::runtime_error("socket() failed");
    const int bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    ::close(fd);
    if (bound != 0)
        throw std::runtime_error("bind() failed: " + path);
}

} // namespace ombix::test

#endif // OMBIX_TEST_SOCKET_FILE_HPP
