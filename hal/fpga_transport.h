// The two ways of reaching the register window, chosen by fpga_init from
// what the device path is. Word offsets only; the maps are applied above.
#pragma once

#include <cstddef>
#include <cstdint>

struct fpga_transport {
    // 0, -1 (cannot open or connect), -2 (cannot map); prints its failure
    // message. *address is the mapped window (null for the bus).
    int (*open)(const char *path, void **address);
    void (*close)();
    int (*read)(uint32_t word, uint32_t *out);
    // The same word read n times in a row (a FIFO's data register).
    int (*read_repeat)(uint32_t word, uint32_t *out, size_t n);
    int (*write)(uint32_t word, uint32_t value);
    // values[0..n) written to the same word in turn (a FIFO's data register).
    int (*write_repeat)(uint32_t word, const uint32_t *values, size_t n);
};

extern const fpga_transport fpga_transport_mmap;
extern const fpga_transport fpga_transport_bus;
