// The daemon's version texts: the program version, the banner's build text and
// the compile-time and miner-type strings the API reports.
#include "core/version.h"

#include <array>
#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

#include "core/log.h"
#include "core/settings.h"

#ifndef TALVERN_REVISION
// Builds the version strings and keeps three of them in globals that other code reads. Compile
// time and miner type come either from the version file's first two lines or from built-in
// constants; the miner version comes from a hardware word. The globals are written without a lock,
// so they should be set before other threads read them.
#define TALVERN_REVISION "unknown"
#endif

// Each is reported through a 256-byte field; longer texts are cut there.
static constexpr size_t VERSION_TEXT_MAX = 255;

std::string g_miner_compiletime;
std::string g_miner_type;
std::string g_miner_version;

const char *build_revision() { return TALVERN_REVISION; }

std::string build_text()
{
    return std::string(PROGRAM_VERSION) + "_release_clean_(no_" + build_revision() + "_" +
           BUILD_DATE + " " + BUILD_TIME;
}

namespace {

std::string without_cr(std::string s)
{
    // Drops one carriage return, so a file with CRLF line ends gives the same text as one with LF.
    if (!s.empty() && s.back() == '\r')
        s.pop_back();
    return s.substr(0, VERSION_TEXT_MAX);
}

} // namespace

void read_version_file()
{
    int fd = open(opt_version_path, O_RDONLY);
    if (fd < 0) {
        applog(LOG_LEVEL_ERR, "Open miner version file %s error", opt_version_path);
    } else {
        std::array<char, 256> buf{};
        // Reading at most 255 bytes into the zeroed 256 leaves a terminator for the string built
        // below; anything later in the file is ignored.
        ssize_t n = read(fd, buf.data(), 255);
        close(fd);
        if (n <= 0) {
            applog(LOG_LEVEL_ERR, "Read miner version file %s error %d", opt_version_path,
                   static_cast<int>(n));
        } else {
            std::string text(buf.data());
            size_t nl = text.find('\n');
            if (nl == std::string::npos) {
                g_miner_compiletime = without_cr(text);
            } else {
                g_miner_compiletime = without_cr(text.substr(0, nl));
                size_t nl2 = text.find('\n', nl + 1);
                // The type runs up to the second line feed, or to the end if there is none. For
                // "A\nBC\n", nl is 1 and nl2 is 4, so 2 characters are taken from index 2.
                g_miner_type = without_cr(text.substr(
                    nl + 1, nl2 == std::string::npos ? std::string::npos : nl2 - nl - 1));
            }
        }
    }
    // Logged after a failed read too, showing whatever the globals held before.
    applog(LOG_LEVEL_ERR, "Miner compile time: %s type: %s", g_miner_compiletime.c_str(),
           g_miner_type.c_str());
}

// Any algo other than ALGO_GRIN29 leaves g_miner_type as it was.
void make_fake_version(int algo)
{
    g_miner_compiletime = std::string(BUILD_DATE) + " " + BUILD_TIME;
    if (algo == ALGO_GRIN29)
        g_miner_type = "GRIN29";
}

void set_miner_version(unsigned hardware_version)
{
    char buf[64];
    // The major number is bits 0-7 and the minor bits 16-23; the other bits are ignored.
    // 0x00020001 gives "1.2-1.0.0".
    snprintf(buf, sizeof buf, "%d.%d-%s", hardware_version & 0xFF, (hardware_version >> 16) & 0xFF,
             PROGRAM_VERSION);
    g_miner_version = buf;
}
