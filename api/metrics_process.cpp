// The process's own figures under the usual process_* names: memory from
// /proc/self/statm, CPU time from getrusage, descriptors from /proc/self/fd
// and the descriptor limit, threads and start time from /proc/self/stat.
#include "api/metrics_snapshot.h"

#include <filesystem>
#include <fstream>
#include <sstream>
#include <sys/resource.h>
#include <unistd.h>

namespace
{

// The fields of /proc/self/stat after the command name (which may hold
// spaces and parentheses, so the split starts after its last ')'); the
// first of them is the state, field 3.
std::vector<std::string> stat_fields()
{
    std::ifstream in("/proc/self/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    size_t close = text.rfind(')');
    std::vector<std::string> fields;
    if (close == std::string::npos)
        return fields;
    std::istringstream rest(text.substr(close + 1));
    for (std::string f; rest >> f;)
        fields.push_back(f);
    return fields;
}

// The boot time (seconds since the epoch) from /proc/stat; 0 when unknown.
double boot_time()
{
    std::ifstream in("/proc/stat");
    for (std::string line; std::getline(in, line);)
        if (line.rfind("btime ", 0) == 0)
            return std::strtod(line.c_str() + 6, nullptr);
    return 0;
}

} // namespace

metrics_process metrics_read_process()
{
    metrics_process p;
    const double page = static_cast<double>(sysconf(_SC_PAGESIZE));
    const double ticks = static_cast<double>(sysconf(_SC_CLK_TCK));

    std::ifstream statm("/proc/self/statm");
    double size_pages = 0, resident_pages = 0;
    if (!(statm >> size_pages >> resident_pages) || page <= 0)
        return p;
    p.virtual_bytes = size_pages * page;
    p.resident_bytes = resident_pages * page;

    rusage usage{};
    if (getrusage(RUSAGE_SELF, &usage) != 0)
        return p;
    p.cpu_seconds = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                    static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;

    std::error_code ec;
    double fds = 0;
    for (auto it = std::filesystem::directory_iterator("/proc/self/fd", ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
        fds++;
    if (ec)
        return p;
    p.open_fds = fds > 0 ? fds - 1 : 0; // the listing's own descriptor is no part of the process

    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return p;
    p.max_fds = static_cast<double>(limit.rlim_cur);

    // Fields 20 (threads) and 22 (start time in clock ticks after boot).
    std::vector<std::string> f = stat_fields();
    if (f.size() < 20 || ticks <= 0)
        return p;
    p.threads = std::strtod(f[17].c_str(), nullptr);
    p.start_time_seconds = boot_time() + std::strtod(f[19].c_str(), nullptr) / ticks;
    p.valid = true;
    return p;
}
