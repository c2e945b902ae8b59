// Reading an image: the largest image its flash region holds is taken, one
// byte more is refused without reading further, and what is not a regular
// file is refused at once (a FIFO nobody writes must not hang the tool).
#include <gtest/gtest.h>

#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "upgrade/upgrade.h"

namespace
{

// 0x10000 pages less the header page and the frame after the last whole page.
constexpr off_t LARGEST_IMAGE = (0x10000 - 2) * 256 + 255;

struct temp_dir {
    std::string path;
    temp_dir()
    {
        char name[] = "/tmp/bitfile_read_testXXXXXX";
        path = mkdtemp(name) ? name : "";
    }
    ~temp_dir()
    {
        if (!path.empty())
            std::system(("rm -rf '" + path + "'").c_str());
    }
};

TEST(BitfileRead, SizeBoundAndFileType)
{
    temp_dir dir;
    const std::string fits = dir.path + "/fits.bin", over = dir.path + "/over.bin";
    const std::string fifo = dir.path + "/fifo";
    // Sparse files: the size is what counts, not the blocks behind it.
    const std::pair<std::string, off_t> files[] = {{fits, LARGEST_IMAGE},
                                                   {over, LARGEST_IMAGE + 4096}};
    for (const auto &[path, size] : files) {
        const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(ftruncate(fd, size), 0);
        close(fd);
    }
    ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
    struct row {
        std::string path;
        int result;
        size_t bytes_kept;
    };
    const row rows[] = {
        {fits, 0, static_cast<size_t>(LARGEST_IMAGE)},
        {over, -1, 0},
        {fifo, -1, 0},        // no writer: refused, not waited for
        {"/dev/zero", -1, 0}, // never ends
        {"/dev/null", -1, 0},
    };
    for (const row &r : rows) {
        bitfile_info info;
        EXPECT_EQ(upgrade_read_bitfile(r.path, r.path + ".bak", false, 0, &info), r.result)
            << r.path;
        EXPECT_EQ(info.content.size(), r.bytes_kept) << r.path;
    }
}

} // namespace
