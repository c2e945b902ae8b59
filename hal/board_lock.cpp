// The board's exclusive lock. flock() rather than a pid file alone: the
// kernel releases it when its holder ends in any way (a crash, _exit on the
// upgrade tool's fatal path, a kill), so a stale file never blocks a board.
// The pid written into the file only serves the refusal message.
#include "hal/board_lock.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "hal/fpga.h"

namespace
{

// Guards held_fd: the descriptor of the lock this process holds, -1 when none.
std::mutex held_lock;
int held_fd = -1;

std::string errno_text(const std::string &path, const char *what, int number)
{
    return "board lock " + path + ": " + what + ": " + strerror(number);
}

// The holder's id as written in the file; 0 when it is not there yet (the
// holder is between its lock and its write) or not a number.
long holder_pid(int fd)
{
    char text[32] = {};
    const ssize_t n = pread(fd, text, sizeof text - 1, 0);
    if (n <= 0)
        return 0;
    char *end = nullptr;
    const long pid = strtol(text, &end, 10);
    return end != text && pid > 0 ? pid : 0;
}

bool write_pid(int fd)
{
    char text[32];
    const int n = snprintf(text, sizeof text, "%ld\n", static_cast<long>(getpid()));
    if (ftruncate(fd, 0) != 0)
        return false;
    return pwrite(fd, text, static_cast<size_t>(n), 0) == n;
}

} // namespace

std::string board_lock_path()
{
    return fpga_device_path() + ".lock";
}

bool board_lock_acquire(std::string &error)
{
    return board_lock_acquire_at(board_lock_path(), error);
}

bool board_lock_acquire_at(const std::string &path, std::string &error)
{
    std::lock_guard<std::mutex> guard(held_lock);
    if (held_fd >= 0)
        return true;
    // O_NOFOLLOW and the regular-file check: the file is truncated and
    // written by a program that runs as root, so a link planted at its path
    // must not lead it to another file.
    const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) {
        error = errno_text(path, "cannot open", errno);
        return false;
    }
    struct stat st {
    };
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        error = "board lock " + path + ": not a regular file";
        close(fd);
        return false;
    }
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int lock_errno = errno;
        if (lock_errno == EWOULDBLOCK) {
            const long pid = holder_pid(fd);
            error = pid > 0 ? "board in use by process " + std::to_string(pid)
                            : std::string("board in use by another process");
        } else {
            error = errno_text(path, "cannot lock", lock_errno);
        }
        close(fd);
        return false;
    }
    if (!write_pid(fd)) {
        error = errno_text(path, "cannot write the process id", errno);
        close(fd);
        return false;
    }
    held_fd = fd;
    return true;
}

void board_lock_release()
{
    std::lock_guard<std::mutex> guard(held_lock);
    if (held_fd < 0)
        return;
    close(held_fd);
    held_fd = -1;
}
