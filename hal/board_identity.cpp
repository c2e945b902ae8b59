// The board's network identity: the hardware address of eth0, which also
// makes the board's UUID.
#include <cstring>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "hal/hal_print.h"
#include "hal/platform.h"

namespace {

constexpr size_t MAC_BYTES = 6;
constexpr size_t UUID_BYTES = 16;
constexpr const char *BOARD_INTERFACE = "eth0";

} // namespace

int get_eth_mac(const char *interface, uint8_t *mac)
{
    if (!interface || !mac)
        return -1;
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0) {
        hal_print_at(__func__, __LINE__, "%s\n", "error sock");
        return -1;
    }
    struct ifreq request {};
    // Interface names longer than the kernel's limit are cut, never overrun.
    std::strncpy(request.ifr_name, interface, IFNAMSIZ - 1);
    int rc = ioctl(fd, SIOCGIFHWADDR, &request);
    close(fd);
    if (rc < 0) {
        hal_print_at(__func__, __LINE__, "%s\n", "error ioctl");
        return -2;
    }
    std::memcpy(mac, request.ifr_hwaddr.sa_data, MAC_BYTES);
    return 0;
}

int get_mac(uint8_t *mac)
{
    if (!mac)
        return -1;
    return get_eth_mac(BOARD_INTERFACE, mac);
}

int get_uuid(uint8_t *uuid)
{
    if (!uuid)
        return -1;
    std::memset(uuid, 0, UUID_BYTES);
    return get_eth_mac(BOARD_INTERFACE, uuid);
}
