#ifndef OMBIX_TEST_SUPPORT_CHILD_PROCESS_HPP
#define OMBIX_TEST_SUPPORT_CHILD_PROCESS_HPP

// A peer program run by a test: its standard input is a pipe the test writes,
// its standard output and error one pipe the test reads with a time-out. The
// destructor kills it (SIGKILL) and reaps it, so no peer outlives its test.

#include <chrono>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

namespace ombix {
namespace test {

class ChildProcess {
public:
    /// Runs argv[0] (searched in PATH) in `dir` when it is not empty, with
    /// this process's environment, the "NAME=value" entries of `added` in place
    /// of their names' values.
    explicit ChildProcess(const std::vector<std::string>& argv, const std::string& dir = "",
                          const std::vector<std::string>& added = {})
    {
        int in[2], out[2];
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0)
            throw std::runtime_error("pipe() failed");
        std::vector<char*> args;
        for (const std::string& arg : argv)
            args.push_back(const_cast<char*>(arg.c_str()));
        args.push_back(nullptr);
        // Built before the fork: a child of a process with threads allocates
        // nothing before its exec.
        std::vector<char*> env;
        for (char** e = environ; *e; ++e) {
            const std::string_view entry(*e);
            const std::string_view name = entry.substr(0, entry.find('=') + 1);
            bool replaced = false;
            for (const std::string& given : added)
                replaced = replaced || given.compare(0, name.size(), name) == 0;
            if (!replaced)
                env.push_back(*e);
        }
        for (const std::string& entry : added)
            env.push_back(const_cast<char*>(entry.c_str()));
        env.push_back(nullptr);
        m_pid = ::fork();
        if (m_pid == -1)
            throw std::runtime_error("fork() failed");
        if (m_pid == 0) {
            ::dup2(in[0], 0);
            ::dup2(out[1], 1);
            ::dup2(out[1], 2);
            if (!dir.empty() && ::chdir(dir.c_str()) != 0)
                ::_exit(126);
            ::execvpe(args[0], args.data(), env.data());
            ::_exit(127);
        }
        ::close(in[0]);
        ::close(out[1]);
        m_stdin = in[1];
        m_stdout = out[0];
    }
    ~ChildProcess()
    {
        kill(SIGKILL);
        wait();
        close_stdin();
        ::close(m_stdout);
    }
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    /// Reads output until it holds `marker`; what came so far when the
    /// program ends or `timeout_ms` passes first (the caller checks).
    std::string read_until(const std::string& marker, int timeout_ms = 10000)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        while (m_output.find(marker) == std::string::npos) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            pollfd p{m_stdout, POLLIN, 0};
            if (left.count() <= 0 || ::poll(&p, 1, int(left.count())) <= 0)
                break;
            char buffer[4096];
            const ssize_t n = ::read(m_stdout, buffer, sizeof buffer);
            if (n <= 0)
                break;
            m_output.append(buffer, size_t(n));
        }
        return m_output;
    }
    void write_stdin(const std::string& text)
    {
        if (::write(m_stdin, text.data(), text.size()) != ssize_t(text.size()))
            throw std::runtime_error("write to a child failed");
    }
    void close_stdin()
    {
        if (m_stdin != -1)
            ::close(m_stdin);
        m_stdin = -1;
    }
    void kill(int signal)
    {
        if (m_pid > 0)
            ::kill(m_pid, signal);
    }
    /// The exit status (as waitpid reports it), or -1 once reaped.
    int wait()
    {
        if (m_pid <= 0)
            return -1;
        int status = 0;
        ::waitpid(m_pid, &status, 0);
        m_pid = 0;
        return status;
    }

private:
    pid_t m_pid = 0;
    int m_stdin = -1;
    int m_stdout = -1;
    std::string m_output;
};

/// Runs a command line with /bin/sh and returns its exit status.
inline int run_shell(const std::string& command)
{
    const int status = std::system(command.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

} // namespace test
} // namespace ombix

#endif
