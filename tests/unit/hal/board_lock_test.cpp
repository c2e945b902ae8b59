// The board lock: refused with the holder's pid while another open file
// holds it, taken (and this pid written) once it is free.
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <sys/file.h>
#include <unistd.h>

#include "hal/board_lock.h"

namespace
{

TEST(BoardLock, RefusedWhileHeldThenTakenThenGivenUp)
{
    char templ[] = "/tmp/talvern-lock-XXXXXX";
    ASSERT_NE(mkdtemp(templ), nullptr);
    const std::string dir = templ;
    const std::string device = dir + "/fpga.sock";
    const std::string lock = device + ".lock";
    setenv("TALVERN_FPGA_DEVICE", device.c_str(), 1);

    // Another holder: its own open file description, as another process has.
    int other = open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(other, 0);
    ASSERT_EQ(flock(other, LOCK_EX | LOCK_NB), 0);
    ASSERT_EQ(write(other, "4242\n", 5), 5);

    std::string error;
    EXPECT_EQ(board_lock_acquire(&error), 1);
    EXPECT_EQ(error, "board in use by process 4242");

    close(other); // the holder ends
    error.clear();
    EXPECT_EQ(board_lock_acquire(&error), 0) << error;
    std::stringstream text;
    text << std::ifstream(lock).rdbuf();
    EXPECT_EQ(text.str(), std::to_string(getpid()) + "\n");

    // Given up, another holder gets it at once.
    board_lock_release();
    other = open(lock.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(other, 0);
    EXPECT_EQ(flock(other, LOCK_EX | LOCK_NB), 0);
    close(other);

    unsetenv("TALVERN_FPGA_DEVICE");
    std::filesystem::remove_all(dir);
}

} // namespace
