#ifndef OMBIX_BENCH_PROCESS_MEMORY_HPP
#define OMBIX_BENCH_PROCESS_MEMORY_HPP

// This process's resident memory as the kernel tells it (Linux).

#include <fstream>
#include <string>

namespace bench {

/// A line of /proc/self/status in MB: "VmHWM:" (the peak RSS) or "VmRSS:".
inline double status_mb(const std::string& key)
{
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind(key, 0) == 0)
            return double(std::stoll(line.substr(key.size()))) / 1024;
    }
    return 0;
}

/// Sets the peak RSS back to the present one, so that "VmHWM:" tells the peak from here on.
inline void reset_peak_memory()
{
    std::ofstream("/proc/self/clear_refs") << "5";
}

} // namespace bench

#endif
