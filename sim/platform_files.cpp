// The files the emulated board offers besides the register bus: the board
// description hal_conf.json and a sysfs-like GPIO tree.
#include "sim/platform_files.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <jansson.h>
#include <memory>
#include <sys/stat.h>

#include "common/general/json_ref.h"

namespace
{

// Creates a single level, so the parent must already exist. EEXIST counts as success, which lets a
// second run reuse the same directory.
bool make_dir(const std::string &path, std::string *error)
{
    if (mkdir(path.c_str(), 0755) == 0 || errno == EEXIST)
        return true;
    *error = "cannot create " + path + ": " + strerror(errno);
    return false;
}

bool write_file(const std::string &path, const std::string &content, std::string *error)
{
    // A failed open sets the stream's fail state and turns the later write into a no-op, so the
    // one check at the end covers open, write and close.
    std::ofstream out(path, std::ios::trunc);
    out << content;
    // Closing before the check flushes the buffer; an error that shows up only at the flush, such
    // as a full disk, would otherwise go unreported.
    out.close();
    if (!out) {
        *error = "cannot write " + path + ": " + strerror(errno);
        return false;
    }
    return true;
}

// One chain entry per plugged slot (its link is the slot's), two fans, the
// LEDs and keys.
bool write_hal_conf(const sim_options &options, std::string *error)
{
    json_ref conf(json_object());
    // A raw reference until json_object_set_new takes it over below; from then on conf frees it
    // along with the rest.
    json_t *chains = json_array();
    for (int slot : options.slots)
        json_array_append_new(chains, json_pack("{s:i,s:i,s:i,s:i}", "id", slot, "uart", slot,
                                                "plug", slot, "reset", slot));
    json_t *fans = json_array();
    for (int fan = 0; fan < SIM_FANS; ++fan)
        json_array_append_new(
            fans, json_pack("{s:i,s:i,s:i}", "id", fan, "name", fan, "max", SIM_FAN_MAX_SPEED));
    json_object_set_new(conf.get(), "chain", chains);
    json_object_set_new(conf.get(), "fan", fans);
    json_object_set_new(conf.get(), "red", json_integer(SIM_GPIO_RED));
    json_object_set_new(conf.get(), "green", json_integer(SIM_GPIO_GREEN));
    json_object_set_new(conf.get(), "reset", json_integer(SIM_GPIO_KEY_RESET));
    json_object_set_new(conf.get(), "ipreport", json_integer(SIM_GPIO_KEY_IPREPORT));
    std::string path = options.dir + "/hal_conf.json";
    if (json_dump_file(conf.get(), path.c_str(), JSON_INDENT(2) | JSON_PRESERVE_ORDER) != 0) {
        *error = "cannot write " + path;
        return false;
    }
    return true;
}

// export and unexport files, and for every GPIO a gpioN directory with its
// value and direction, as sysfs shows exported GPIOs.
bool write_gpio_tree(const sim_options &options, std::string *error)
{
    // options.dir itself is not created here. The checks short-circuit, so the directory comes
    // before its files and *error keeps the first failure.
    std::string root = options.dir + "/gpio";
    if (!make_dir(root, error) || !write_file(root + "/export", "", error) ||
        !write_file(root + "/unexport", "", error))
        return false;
    struct gpio {
        int number;
        const char *direction;
    };
    const gpio gpios[] = {{SIM_GPIO_RED, "out"},          {SIM_GPIO_GREEN, "out"},
                          {SIM_GPIO_KEY_RESET, "in"},     {SIM_GPIO_KEY_IPREPORT, "in"},
                          {SIM_GPIO_FAN_POWER[0], "out"}, {SIM_GPIO_FAN_POWER[1], "out"}};
    for (const gpio &g : gpios) {
        std::string dir = root + "/gpio" + std::to_string(g.number);
        // Existing files are truncated, so each run puts every value back to 0. GPIO 943, for
        // example, gets gpio943/value with 0 and gpio943/direction with out.
        if (!make_dir(dir, error) || !write_file(dir + "/value", "0\n", error) ||
            !write_file(dir + "/direction", std::string(g.direction) + "\n", error))
            return false;
    }
    return true;
}

// A value the shell takes literally: unchanged when it holds only safe
// characters, else in single quotes.
std::string shell_quote(const std::string &value)
{
    // An empty value is not plain: as a bare word it would vanish, so it comes out as ''.
    bool plain = !value.empty() &&
                 value.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                         "0123456789_./-+,:@%") == std::string::npos;
    if (plain)
        return value;
    std::string quoted = "'";
    // Nothing can be escaped inside single quotes, so a quote closes the string, adds an escaped
    // quote and reopens it: it's becomes 'it'\''s'.
    for (char c : value)
        quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

} // namespace

bool sim_write_platform_files(const sim_options &options, std::string *error)
{
    // When the GPIO tree fails, the hal_conf.json already written stays behind.
    return write_hal_conf(options, error) && write_gpio_tree(options, error);
}

// Builds text only and checks no path. A relative dir stays relative, so it resolves against the
// client's working directory.
std::string sim_environment_lines(const std::string &dir)
{
    // HAL_CONFIG_PATH gets the directory, not the file in it. With dir /tmp/a b its line reads
    // export HAL_CONFIG_PATH='/tmp/a b'.
    return "export TALVERN_FPGA_DEVICE=" + shell_quote(dir + "/fpga.sock") + "\n" +
           "export HAL_CONFIG_PATH=" + shell_quote(dir) + "\n" +
           "export TALVERN_GPIO_ROOT=" + shell_quote(dir + "/gpio") + "\n" +
           "export TALVERN_LCD_PATH=" + shell_quote(dir + "/lcd") + "\n";
}
