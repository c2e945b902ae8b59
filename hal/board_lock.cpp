// The board lock. flock() on a file beside the FPGA device: the kernel drops
// it when the holder ends, however it ends, so a crashed daemon never leaves
// the board locked. The file holds the holder's pid as text, for the message
// the refused process gives.
#include "hal/board_lock.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include "hal/fpga.h"

namespace {

// The descriptor that holds the lock, open for the life of the process.
int lock_fd = -1;

// The pid text the holder wrote, cut to its first line.
std::string holder_of(int fd)
{
    std::string text(32, '\0');
    ssize_t n = pread(fd, text.data(), text.size(), 0);
    text.resize(n > 0 ? static_cast<size_t>(n) : 0);
    text.erase(text.find_last_not_of("\n\r \t\0", std::string::npos, 5) + 1);
    return text;
}

} // namespace

bool board_lock_acquire(std::string &error)
{
    if (lock_fd >= 0)
        return true;
    const std::string path = fpga_device_path() + ".lock";
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
        error = "cannot open the board lock " + path + ": " + strerror(errno);
        return false;
    }
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        int e = errno;
        if (e == EWOULDBLOCK) {
            std::string holder = holder_of(fd);
            error = holder.empty() ? "board in use by another process"
                                   : "board in use by process " + holder;
        } else {
            error = "cannot lock the board lock " + path + ": " + strerror(e);
        }
        close(fd);
        return false;
    }
    std::string pid = std::to_string(getpid()) + "\n";
    if (ftruncate(fd, 0) != 0 || pwrite(fd, pid.data(), pid.size(), 0) != static_cast<ssize_t>(pid.size())) {
        error = "cannot write the board lock " + path + ": " + strerror(errno);
        close(fd);
        return false;
    }
    lock_fd = fd;
    return true;
}
