// Runs build/talvern-sim as a child process on a scratch directory, as an
// operator would, and talks to its control socket.
#pragma once

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <poll.h>
#include <spawn.h>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char **environ;

inline std::string talvern_sim_path()
{
    if (const char *dir = getenv("TALVERN_BUILD_DIR"); dir && *dir)
        return std::string(dir) + "/talvern-sim";
    // The test programs live in <build>/tests.
    return (std::filesystem::read_symlink("/proc/self/exe").parent_path().parent_path() /
            "talvern-sim")
        .string();
}

struct sim_child {
    pid_t pid = -1;
    std::filesystem::path dir;
    std::string output; // what it printed up to "ready"

    sim_child() = default;
    sim_child(const sim_child &) = delete;
    sim_child &operator=(const sim_child &) = delete;
    ~sim_child() { stop(); }

    std::string bus_path() const { return (dir / "fpga.sock").string(); }
    std::string control_path() const { return (dir / "control.sock").string(); }

    // Starts it with --dir on a fresh directory and the extra arguments;
    // false (with the reason in output) unless it said "ready".
    bool start(const std::vector<std::string> &extra)
    {
        char templ[] = "/tmp/talvern-hal-XXXXXX";
        if (!mkdtemp(templ))
            return false;
        dir = templ;
        // A cross build runs its emulator under the same user-mode emulator
        // as the tests (TALVERN_RUNNER, words separated by spaces).
        std::vector<std::string> args;
        if (const char *runner = getenv("TALVERN_RUNNER")) {
            std::istringstream words(runner);
            for (std::string w; words >> w;)
                args.push_back(w);
        }
        args.insert(args.end(), {talvern_sim_path(), "--dir", dir.string()});
        args.insert(args.end(), extra.begin(), extra.end());
        std::vector<char *> argv;
        for (std::string &a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);

        int out[2];
        if (pipe(out) != 0)
            return false;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        posix_spawn_file_actions_addclose(&actions, out[0]);
        int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        close(out[1]);
        if (rc != 0) {
            pid = -1;
            close(out[0]);
            output = "cannot start " + args[0] + ": " + strerror(rc);
            return false;
        }
        // A generous bound: only a broken emulator takes this long.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        char buf[512];
        while (output.find("ready\n") == std::string::npos &&
               std::chrono::steady_clock::now() < deadline) {
            pollfd p = {out[0], POLLIN, 0};
            if (poll(&p, 1, 100) <= 0)
                continue;
            ssize_t k = read(out[0], buf, sizeof buf);
            if (k <= 0)
                break;
            output.append(buf, static_cast<size_t>(k));
        }
        close(out[0]);
        return output.find("ready\n") != std::string::npos;
    }

    // Ends it with SIGTERM; its exit status (-1 when it did not exit normally).
    int stop()
    {
        int status = -1;
        if (pid > 0) {
            kill(pid, SIGTERM);
            int ws = 0;
            if (waitpid(pid, &ws, 0) == pid && WIFEXITED(ws))
                status = WEXITSTATUS(ws);
            pid = -1;
        }
        if (!dir.empty()) {
            std::error_code ec;
            std::filesystem::remove_all(dir, ec);
            dir.clear();
        }
        return status;
    }

    // One control command; its reply line without the line feed ("" when the
    // socket failed).
    std::string control(const std::string &line) const
    {
        int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::string path = control_path();
        memcpy(addr.sun_path, path.c_str(), path.size() + 1);
        std::string reply;
        if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0) {
            std::string request = line + "\n";
            if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
                static_cast<ssize_t>(request.size())) {
                char c;
                while (recv(fd, &c, 1, 0) == 1 && c != '\n')
                    reply.push_back(c);
            }
        }
        if (fd >= 0)
            close(fd);
        return reply;
    }
};
