#ifndef OMBIX_TEST_SUPPORT_SHELL_BUNDLE_UTIL_HPP
#define OMBIX_TEST_SUPPORT_SHELL_BUNDLE_UTIL_HPP

// Bundles run by the shell program in a directory of their own, and the sync
// test server's program on the loopback interface for them to talk to.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>

namespace ombix {
namespace test {

/// A fresh directory, removed with everything in it by the destructor.
struct ShellTempDir {
    std::filesystem::path path =
        std::filesystem::temp_directory_path() /
        ("ombix_shell_sync_" + std::to_string(::getpid()) + "_" +
         std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
    ShellTempDir()
    {
        std::filesystem::create_directories(path);
    }
    ~ShellTempDir()
    {
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    }
};

inline std::string read_text_file(const std::filesystem::path& path)
{
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

struct BundleRun {
    int status;
    std::string out;
    std::string err;
};

/// Runs `shell` on `bundle` in `dir` (the shell's documents directory too),
/// ended after `seconds` at most (status 124 then).
inline BundleRun run_bundle(const std::string& shell, const std::filesystem::path& dir, const std::string& bundle,
                            int seconds = 60)
{
    std::ofstream(dir / "main.jsbundle") << bundle;
    const std::filesystem::path out = dir / "stdout.txt";
    const std::filesystem::path err = dir / "stderr.txt";
    const std::string command = "cd '" + dir.string() + "' && timeout " + std::to_string(seconds) + " " + shell +
                                " '" + dir.string() + "' >'" + out.string() + "' 2>'" + err.string() + "'";
    const int raw = std::system(command.c_str());
    return {WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, read_text_file(out), read_text_file(err)};
}

/// The sync test server's program `server` on 127.0.0.1, on a port the kernel
/// picks, accepting the tokens of the file `tokens`; stopped with the object.
class TestServerProcess {
public:
    TestServerProcess(const std::string& server, const std::filesystem::path& tokens)
    {
        int out[2];
        if (::pipe(out) != 0)
            throw std::runtime_error("pipe failed");
        m_pid = ::fork();
        if (m_pid == 0) {
            ::dup2(out[1], STDOUT_FILENO);
            ::close(out[0]);
            ::close(out[1]);
            ::execl(server.c_str(), server.c_str(), "--address", "127.0.0.1", "--port", "0", "--tokens",
                    tokens.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(out[1]);
        FILE* from_server = ::fdopen(out[0], "r");
        unsigned port = 0;
        if (std::fscanf(from_server, "listening on port %u", &port) == 1)
            m_port = port;
        std::fclose(from_server);
    }
    ~TestServerProcess()
    {
        if (m_pid > 0)
            stop(SIGTERM);
    }
    TestServerProcess(const TestServerProcess&) = delete;
    TestServerProcess& operator=(const TestServerProcess&) = delete;

    /// 0 when the server did not start.
    unsigned port() const
    {
        return m_port;
    }

    /// The server's process, for readings from /proc.
    pid_t pid() const
    {
        return m_pid;
    }

    /// Ends the server as a crash would, without a word to its clients.
    void kill()
    {
        stop(SIGKILL);
    }

private:
    void stop(int signal)
    {
        ::kill(m_pid, signal);
        int status;
        ::waitpid(m_pid, &status, 0);
        m_pid = -1;
    }

    pid_t m_pid = -1;
    unsigned m_port = 0;
};

} // namespace test
} // namespace ombix

#endif
