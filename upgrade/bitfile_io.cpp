// Reading an image once, whole, before any chain thread starts, and
// writing its backup copy once while doing so.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/log.h"
#include "upgrade/upgrade.h"

namespace
{

// A file descriptor closed on every way out.
struct fd_holder {
    int fd = -1;
    ~fd_holder()
    {
        if (fd >= 0)
            close(fd);
    }
};

// An image must leave room in its flash region (0x10000 pages from its
// header page) for the header page and every content frame.
constexpr uint64_t REGION_PAGES = 0x10000;
// The largest image that fits: its frames (size / 256 + 1) and the header
// page within the region. Reading stops one byte past it, so a file that
// never ends (or a huge sparse one) costs no more memory than this.
constexpr size_t IMAGE_MAX_BYTES = (REGION_PAGES - 2) * PAGE_BYTES + PAGE_BYTES - 1;
static_assert(IMAGE_MAX_BYTES / PAGE_BYTES + 1 + 1 == REGION_PAGES);

int refuse(const std::string &path, const char *why)
{
    applog(LOG_LEVEL_ERR, "open %s failed, %s", path.c_str(), why);
    return -1;
}

// Reads to the end of the file or to `limit` bytes, whichever comes first.
bool read_whole(int fd, size_t limit, std::vector<uint8_t> *out)
{
    std::vector<uint8_t> chunk(65536);
    while (out->size() < limit) {
        const size_t want = std::min(chunk.size(), limit - out->size());
        ssize_t k = read(fd, chunk.data(), want);
        if (k < 0 && errno == EINTR)
            continue;
        if (k < 0)
            return false;
        if (k == 0)
            return true;
        out->insert(out->end(), chunk.begin(), chunk.begin() + k);
    }
    return true;
}

bool write_whole(int fd, const std::vector<uint8_t> &bytes)
{
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t k = write(fd, bytes.data() + done, bytes.size() - done);
        if (k < 0 && errno == EINTR)
            continue;
        if (k <= 0)
            return false;
        done += static_cast<size_t>(k);
    }
    return true;
}

} // namespace

int upgrade_read_bitfile(const std::string &path, const std::string &backup, bool opt_backup,
                         int start_page, bitfile_info *info)
{
    info->path = path;
    info->backup_path = backup;
    info->start_page = start_page;
    fd_holder file;
    // O_NONBLOCK: opening a FIFO without a writer would wait for one; the
    // type check below refuses it. A regular file ignores the flag.
    file.fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (file.fd < 0)
        return refuse(path, strerror(errno));
    struct stat st {
    };
    if (fstat(file.fd, &st) != 0)
        return refuse(path, strerror(errno));
    // A directory opens for reading but has no bytes to give.
    if (S_ISDIR(st.st_mode))
        return refuse(path, strerror(EISDIR));
    // A device or a FIFO may never end (/dev/zero, a writer that goes on),
    // or never start (a FIFO nobody writes): images are regular files.
    if (!S_ISREG(st.st_mode))
        return refuse(path, "not a regular file");
    fd_holder copy;
    if (opt_backup) {
        copy.fd = open(backup.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        if (copy.fd < 0)
            return refuse(backup, strerror(errno));
    }
    info->content.clear();
    if (!read_whole(file.fd, IMAGE_MAX_BYTES + 1, &info->content))
        return refuse(path, strerror(errno));
    if (info->content.empty())
        return refuse(path, "empty image");
    if (info->content.size() > IMAGE_MAX_BYTES) {
        info->content = {};
        return refuse(path, "image larger than its flash region");
    }
    if (opt_backup && !write_whole(copy.fd, info->content))
        return refuse(backup, strerror(errno));
    info->total_pages = bitfile_total_pages(info->content.size());
    return 0;
}
