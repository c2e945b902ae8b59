// Small helpers of the HAL tests: captured output, control replies as JSON.
#pragma once

#include <algorithm>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <jansson.h>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/general/json_ref.h"

inline json_ref parse_json(const std::string &text)
{
    return json_ref(json_loads(text.c_str(), 0, nullptr));
}

// What fn printed on standard output.
inline std::string captured(const std::function<void()> &fn)
{
    testing::internal::CaptureStdout();
    fn();
    return testing::internal::GetCapturedStdout();
}

// Waits until this process has a thread of each name. A thread takes its
// name (name_thread) right after logging its start line, so once the names
// are there the start lines are out, and no later capture catches them.
// False when one is still missing after `limit`.
inline bool threads_named(const std::vector<std::string> &names,
                          std::chrono::seconds limit = std::chrono::seconds(60))
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        std::vector<std::string> present;
        std::error_code ec;
        for (const auto &task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
            std::ifstream comm(task.path() / "comm");
            std::string name;
            if (std::getline(comm, name))
                present.push_back(name);
        }
        if (std::all_of(names.begin(), names.end(), [&](const std::string &n) {
                return std::find(present.begin(), present.end(), n) != present.end();
            }))
            return true;
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

inline size_t occurrences(const std::string &text, const std::string &needle)
{
    size_t n = 0;
    for (size_t pos = text.find(needle); pos != std::string::npos;
         pos = text.find(needle, pos + needle.size()))
        ++n;
    return n;
}

// Where the HAL line "<func>:<position><message>" ends in text, or npos. The
// position is a source line number, so tests accept any.
inline size_t find_hal_line(const std::string &text, const std::string &func,
                            const std::string &message)
{
    std::string head = func + ":";
    for (size_t pos = text.find(head); pos != std::string::npos; pos = text.find(head, pos + 1)) {
        size_t p = pos + head.size();
        size_t digits = p;
        while (p < text.size() && isdigit(static_cast<unsigned char>(text[p])))
            ++p;
        if (p > digits && text.compare(p, message.size(), message) == 0)
            return p + message.size();
    }
    return std::string::npos;
}

inline bool has_hal_line(const std::string &text, const std::string &func,
                         const std::string &message)
{
    return find_hal_line(text, func, message) != std::string::npos;
}

// text is exactly that one line.
inline bool is_hal_line(const std::string &text, const std::string &func,
                        const std::string &message)
{
    return text.rfind(func + ":", 0) == 0 && find_hal_line(text, func, message) == text.size();
}
