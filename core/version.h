// Version texts of the daemon: the program version, the build text of the
// banner, and the compile-time/type strings the API reports.
#pragma once

#include <string>

inline constexpr const char *PROGRAM_VERSION = "1.0.0";
inline constexpr const char *BUILD_DATE = "Jul 12 2019";
inline constexpr const char *BUILD_TIME = "19:20:25";

extern std::string g_miner_compiletime;
extern std::string g_miner_type;
extern std::string g_miner_version;

// The source revision this program was built from.
const char *build_revision();
// "1.0.0_release_clean_(no_<revision>_Jul 12 2019 19:20:25"
std::string build_text();

void read_version_file();
void make_fake_version(int algo);
// g_miner_version from the hardware version word: "%d.%d-%s".
void set_miner_version(unsigned hardware_version);
