// The LCD device as a plain file: the daemon writes its 64-byte screen
// (four lines of 16 characters) whole, so the screen is the last whole 64
// bytes of the file.
#include <cerrno>
#include <cstring>
#include <fstream>

#include "sim/hw.h"

bool lcd_create(const sim_hw &hw, std::string *error)
{
    if (hw.lcd_path.empty())
        return true;
    std::ofstream out(hw.lcd_path, std::ios::trunc | std::ios::binary);
    out << std::string(SIM_LCD_BYTES, ' ');
    out.close();
    if (!out) {
        *error = "cannot write " + hw.lcd_path + ": " + strerror(errno);
        return false;
    }
    return true;
}

std::string lcd_screen(const sim_hw &hw)
{
    std::ifstream in(hw.lcd_path, std::ios::binary | std::ios::ate);
    if (!in)
        return "";
    const std::streamoff size = in.tellg();
    if (size < static_cast<std::streamoff>(SIM_LCD_BYTES))
        return "";
    in.seekg((size / SIM_LCD_BYTES - 1) * SIM_LCD_BYTES);
    std::string screen(SIM_LCD_BYTES, ' ');
    in.read(screen.data(), SIM_LCD_BYTES);
    return in ? screen : "";
}
