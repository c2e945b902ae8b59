// The register window as on the controller: the device file mapped shared.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "hal/fpga.h"
#include "hal/fpga_transport.h"
#include "hal/hal_print.h"

namespace
{

int map_fd = -1;
volatile uint32_t *map_base = nullptr;

int mmap_open(const char *path, void **address)
{
    int fd = open(path, O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        hal_print_at("fpga_init", __LINE__, "%s open failed. fd = %d\n", path, fd);
        return -1;
    }
    // A plain file shorter than the window would fault on the first access
    // past its end; such a file counts as a window that cannot be mapped.
    struct stat st;
    bool short_file = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
                      st.st_size < static_cast<off_t>(FPGA_WINDOW_BYTES);
    void *p = short_file
                  ? MAP_FAILED
                  : mmap(nullptr, FPGA_WINDOW_BYTES, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (p == MAP_FAILED) {
        hal_print_at("fpga_init", __LINE__, "mmap axi_fpga_addr failed. axi_fpga_addr = %p\n", p);
        close(fd);
        return -2;
    }
    map_fd = fd;
    map_base = static_cast<volatile uint32_t *>(p);
    *address = p;
    return 0;
}

void mmap_close()
{
    if (munmap(const_cast<uint32_t *>(map_base), FPGA_WINDOW_BYTES) != 0)
        hal_print_at("fpga_uninit", __LINE__, "%s\n", "munmap failed!");
    close(map_fd);
    map_base = nullptr;
    map_fd = -1;
}

int mmap_read(uint32_t word, uint32_t *out)
{
    *out = map_base[word];
    return 0;
}

int mmap_read_repeat(uint32_t word, uint32_t *out, size_t n)
{
    for (size_t i = 0; i < n; ++i)
        out[i] = map_base[word];
    return 0;
}

int mmap_write(uint32_t word, uint32_t value)
{
    map_base[word] = value;
    return 0;
}

int mmap_write_repeat(uint32_t word, const uint32_t *values, size_t n)
{
    for (size_t i = 0; i < n; ++i)
        map_base[word] = values[i];
    return 0;
}

} // namespace

const fpga_transport fpga_transport_mmap = {mmap_open,        mmap_close, mmap_read,
                                            mmap_read_repeat, mmap_write, mmap_write_repeat};
