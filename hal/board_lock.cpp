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

// The descriptor that holds the lock, open while it is held. Taken and
// given up only by the start-up and end of the one thread that runs them.
int lock_fd = -1;

// The pid text the holder wrote, without its line end.
std::string holder_of(int fd)
{
    std::string text(32, '\0');
    ssize_t n = pread(fd, text.data(), text.size(), 0);
    text.resize(n > 0 ? static_cast<size_t>(n) : 0);
    size_t end = text.find_first_of("\n\r \t");
    if (end != std::string::npos)
        text.resize(end);
    return text;
}

} // namespace

std::string board_lock_path()
{
    return fpga_device_path() + ".lock";
}

int board_lock_acquire(std::string *why)
{
    return board_lock_acquire_at(board_lock_path(), why);
}

int board_lock_acquire_at(const std::string &path, std::string *why)
{
    if (lock_fd >= 0)
        return 0;
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
        *why = "cannot open the board lock " + path + ": " + strerror(errno);
        return 1;
    }
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        int e = errno;
        if (e == EWOULDBLOCK) {
            std::string holder = holder_of(fd);
            *why = holder.empty() ? "board in use by another process"
                                  : "board in use by process " + holder;
        } else {
            *why = "cannot lock the board lock " + path + ": " + strerror(e);
        }
        close(fd);
        return 1;
    }
    std::string pid = std::to_string(getpid()) + "\n";
    if (ftruncate(fd, 0) != 0 ||
        pwrite(fd, pid.data(), pid.size(), 0) != static_cast<ssize_t>(pid.size())) {
        *why = "cannot write the board lock " + path + ": " + strerror(errno);
        close(fd);
        return 1;
    }
    lock_fd = fd;
    return 0;
}

void board_lock_release()
{
    if (lock_fd < 0)
        return;
    close(lock_fd); // closing the only descriptor gives the flock up
    lock_fd = -1;
}
