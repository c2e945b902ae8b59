// The board's exclusive lock: a second holder is refused with the first
// one's process id, the lock file never leads elsewhere, and the lock comes
// free when its holder lets go.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <sys/file.h>
#include <unistd.h>

#include "hal/board_lock.h"

namespace
{

// The tests that touch files work in a temporary directory of their own, which the destructor
// removes with all that was put in it. A competing process is played from inside this one: flock
// belongs to the open file and not to the process, so a second open of the same path conflicts
// just as a stranger's would. A lock that was taken stays held after the acquiring call returns,
// so each test that gets it ends with board_lock_release.
struct temp_dir {
    std::string path;
    temp_dir()
    {
        // mkdtemp writes the chosen name over the X's, so this has to be a writable array and not
        // a string literal.
        char name[] = "/tmp/board_lock_testXXXXXX";
        path = mkdtemp(name) ? name : "";
    }
    ~temp_dir()
    {
        // An empty path means no directory was made, and then there is nothing to remove.
        if (!path.empty())
            std::system(("rm -rf '" + path + "'").c_str());
    }
};

std::string contents(const std::string &path)
{
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Another process's hold on the lock: its own open file, locked, with the
// text it wrote (an empty text: it has not written its id yet).
struct other_holder {
    int fd = -1;
    other_holder(const std::string &path, const std::string &text)
    {
        // O_TRUNC drops the text of the row before, so the file holds just what this holder
        // writes.
        fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        EXPECT_GE(fd, 0);
        // LOCK_NB makes a conflict fail at once; without it the test would hang.
        EXPECT_EQ(flock(fd, LOCK_EX | LOCK_NB), 0);
        EXPECT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    }
    ~other_holder()
    {
        // Closing the only descriptor of this open file gives up its lock.
        if (fd >= 0)
            close(fd);
    }
};

TEST(BoardLock, PathIsTheDevicePathPlusLock)
{
    const char *was = getenv("TALVERN_FPGA_DEVICE");
    // Copied because the pointer from getenv may not survive the setenv and unsetenv below.
    const std::string saved = was ? was : "";
    setenv("TALVERN_FPGA_DEVICE", "/tmp/board/fpga.sock", 1);
    EXPECT_EQ(board_lock_path(), "/tmp/board/fpga.sock.lock");
    unsetenv("TALVERN_FPGA_DEVICE");
    EXPECT_EQ(board_lock_path(), "/dev/axi_fpga_dev.lock");
    // A variable that was unset before stays unset, rather than coming back as an empty string.
    if (was)
        setenv("TALVERN_FPGA_DEVICE", saved.c_str(), 1);
}

TEST(BoardLock, RefusedWhileAnotherHoldsItThenTaken)
{
    temp_dir dir;
    const std::string path = dir.path + "/fpga.sock.lock";
    struct row {
        std::string written;
        std::string message;
    };
    // Only text that reads as a process id is named in the message; an empty file and other text
    // give the general wording.
    const row rows[] = {
        {"1234\n", "board in use by process 1234"},
        {"", "board in use by another process"},
        {"garbage", "board in use by another process"},
    };
    for (const row &r : rows) {
        // Destroyed at the end of each pass, so the lock is free again for the next row and for
        // the attempt after the loop.
        other_holder other(path, r.written);
        std::string why;
        EXPECT_FALSE(board_lock_acquire_at(path, why)) << r.written;
        EXPECT_EQ(why, r.message);
        EXPECT_EQ(contents(path), r.written) << "the refused one must not touch the file";
    }
    std::string why;
    ASSERT_TRUE(board_lock_acquire_at(path, why)) << why;
    // The last row left "garbage" in the file, so this also checks that the old text is gone.
    EXPECT_EQ(contents(path), std::to_string(getpid()) + "\n");
    // Held now: another open file cannot lock it.
    const int probe = open(path.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(probe, 0);
    EXPECT_NE(flock(probe, LOCK_EX | LOCK_NB), 0);
    board_lock_release();
    EXPECT_EQ(flock(probe, LOCK_EX | LOCK_NB), 0);
    close(probe);
}

TEST(BoardLock, FileIsCreatedReadableByAll)
{
    temp_dir dir;
    const std::string path = dir.path + "/axi.lock";
    // A fixed umask makes the mode predictable; under 077, for example, the group and others would
    // lose their read bits.
    const mode_t old = umask(022);
    std::string why;
    ASSERT_TRUE(board_lock_acquire_at(path, why)) << why;
    umask(old);
    struct stat st {
    };
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    // The mask strips the file type and leaves the permission bits.
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    board_lock_release();
}

TEST(BoardLock, WhatIsNotAPlainFileIsRefused)
{
    temp_dir dir;
    // Had the link been followed, the process id would land in this file; its text is checked
    // again at the end.
    const std::string victim = dir.path + "/victim";
    std::ofstream(victim) << "keep me";
    ASSERT_EQ(symlink(victim.c_str(), (dir.path + "/link.lock").c_str()), 0);
    ASSERT_EQ(mkdir((dir.path + "/dir.lock").c_str(), 0755), 0);
    struct row {
        std::string path;
        std::string begins;
    };
    const row rows[] = {
        {dir.path + "/link.lock", "board lock " + dir.path + "/link.lock: cannot open: "},
        {dir.path + "/dir.lock", "board lock " + dir.path + "/dir.lock: cannot open: "},
        {dir.path + "/missing/x.lock", "board lock " + dir.path + "/missing/x.lock: cannot open: "},
    };
    for (const row &r : rows) {
        std::string why;
        EXPECT_FALSE(board_lock_acquire_at(r.path, why)) << r.path;
        // The message ends in the system's error text, so only its beginning is compared; rfind
        // with position 0 finds a match at the very start or none.
        EXPECT_EQ(why.rfind(r.begins, 0), 0u) << why;
    }
    EXPECT_EQ(contents(victim), "keep me");
}

} // namespace
