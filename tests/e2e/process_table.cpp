// process_table: see process_table.h.
#include "process_table.h"

#if !defined(_WIN32)
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

std::vector<ProcessEntry> processTable() {
    std::vector<ProcessEntry> out;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
        const std::string name = entry.path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) {
            continue;
        }
        std::ifstream stat(entry.path() / "stat");
        std::string text;
        std::getline(stat, text);
        // The command name in brackets may hold anything: the fields follow its last ')'.
        const size_t close = text.rfind(')');
        if (close == std::string::npos || close + 2 > text.size()) {
            continue;
        }
        std::istringstream rest(text.substr(close + 2));
        ProcessEntry process;
        rest >> process.state >> process.parent >> process.group;
        if (!rest) {
            continue; // it ended while it was read
        }
        process.pid = pid_t(std::stol(name));
        out.push_back(process);
    }
    return out;
}
#endif
