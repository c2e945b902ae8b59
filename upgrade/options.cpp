// The command line of talvern-upgrade. Long options may also be written
// with a single dash.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <getopt.h>

#include "upgrade/upgrade.h"

namespace
{

constexpr const char *SHORT_OPTIONS = "a:b:c:m:B";
// --help comes last: the two image options are found by their index.
const option LONG_OPTIONS[] = {
    {"bitfile1", required_argument, nullptr, 'a'}, {"bitfile2", required_argument, nullptr, 'b'},
    {"chip_no", required_argument, nullptr, 'c'},  {"mode", required_argument, nullptr, 'm'},
    {"backup", no_argument, nullptr, 'B'},         {"help", no_argument, nullptr, 'h'},
    {nullptr, 0, nullptr, 0},
};

constexpr const char *USAGE_TEXT =
    R"(Usage: talvern-upgrade -a IMAGE1 -b IMAGE2 [-m boot|func] [-c N] [-B]
Flashes firmware into the hash chips of every plugged hash board.

  -a, --bitfile1=PATH   image for the chips at even positions
  -b, --bitfile2=PATH   image for the chips at odd positions
  -m, --mode=MODE       boot (default) or func: which flash region to write
  -c, --chip_no=N       chips per chain, 1 to 9999 (default 4)
  -B, --backup          also write each image to PATH.bak
      --help            display this help text and exit
)";

// The chip count: a whole decimal number. Trailing text makes it invalid;
// the value printed with the refusal is what the leading digits say.
bool chip_count_of(const char *text, long *n)
{
    errno = 0;
    char *end = nullptr;
    *n = strtol(text, &end, 10);
    if (errno == ERANGE)
        *n = *n < 0 ? -1 : UPGRADE_MAX_CHIPS + 1L;
    return errno == 0 && end != text && *end == '\0';
}

} // namespace

int upgrade_parse_options(int argc, char **argv, upgrade_options *out)
{
    optind = 1;
    opterr = 1;
    int option_index = 0;
    for (;;) {
        option_index = 0;
        const int c = getopt_long_only(argc, argv, SHORT_OPTIONS, LONG_OPTIONS, &option_index);
        if (c == -1)
            break;
        switch (c) {
        case 'a':
        case 'b': {
            const int which = c == 'a' ? 0 : 1;
            // The path and its backup name (the path plus ".bak") each had
            // 128 bytes; a longer path is refused rather than cut, which
            // would write the image's backup over another file.
            if (strlen(optarg) > UPGRADE_PATH_MAX) {
                printf("bitfile path too long (%zu characters, at most %zu): %s\n", strlen(optarg),
                       UPGRADE_PATH_MAX, optarg);
                fflush(stdout);
                return 255;
            }
            out->bitfile[which] = optarg;
            out->backup[which] = out->bitfile[which] + ".bak";
            printf("opt %c, optarg = %s bak %s option_index %d %s\n", c, optarg,
                   out->backup[which].c_str(), option_index, LONG_OPTIONS[which].name);
            break;
        }
        case 'c': {
            long n = 0;
            if (!chip_count_of(optarg, &n) || n < 1 || n > UPGRADE_MAX_CHIPS) {
                // The text as given: "4x" must not read as the valid 4.
                printf("input chip_no %s error\n", optarg);
                fflush(stdout);
                return 255;
            }
            out->chip_no = static_cast<int>(n);
            printf("input chip_no %d\n", out->chip_no);
            break;
        }
        case 'm':
            if (strcmp(optarg, "boot") == 0)
                out->mode = upgrade_mode::boot;
            else if (strcmp(optarg, "func") == 0)
                out->mode = upgrade_mode::func;
            else
                printf("unsupport update mode: %s\n", optarg);
            break;
        case 'B':
            out->opt_backup = true;
            break;
        case 'h':
            // Before anything touches the hardware.
            fputs(USAGE_TEXT, stdout);
            fflush(stdout);
            out->help_shown = true;
            return 0;
        default:
            break; // getopt has said what it did not understand
        }
    }
    fflush(stdout);
    return 0;
}
