// The chip address plan: addresses spread evenly over the 8-bit range.
#include "backend/chip_cmd.h"

// Entry i is i x (256 / count). A chain of no chips gets no addresses and
// an interval of 0 instead of a division by zero.
int makeup_chip_addr(uint8_t *addresses, int count)
{
    if (count <= 0)
        return 0;
    const int interval = 256 / count;
    for (int i = 0; i < count; ++i)
        addresses[i] = static_cast<uint8_t>(i * interval);
    return interval;
}

int makeup_chip_addr_beam(uint8_t *addresses, int count)
{
    return makeup_chip_addr(addresses, count);
}

int makeup_chip_addr_vbk(uint8_t *addresses, int count)
{
    return makeup_chip_addr(addresses, count);
}

int makeup_chip_addr_ae(uint8_t *addresses, int count)
{
    return makeup_chip_addr(addresses, count);
}
