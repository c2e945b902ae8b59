// The GPIO value files of the emulated board: the daemon writes the LEDs
// and the fan power switches there; the control socket reads them and sets
// the key inputs the daemon polls.
#include <fstream>
#include <sstream>

#include "sim/hw.h"

namespace
{

std::string value_path(const sim_hw &hw, int gpio)
{
    return hw.gpio_root + "/gpio" + std::to_string(gpio) + "/value";
}

} // namespace

std::string gpio_value(const sim_hw &hw, int gpio)
{
    if (hw.gpio_root.empty())
        return "";
    std::ifstream in(value_path(hw, gpio));
    std::string text;
    if (!in || !std::getline(in, text))
        return "";
    return text;
}

bool gpio_set_input(const sim_hw &hw, int gpio, int value)
{
    if (hw.gpio_root.empty())
        return false;
    std::ofstream out(value_path(hw, gpio), std::ios::trunc);
    out << (value ? "1\n" : "0\n");
    out.close();
    return static_cast<bool>(out);
}
