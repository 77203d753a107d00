// Reading back what the GTK windows of a program under test say: the program
// runs with the GTK module gtk_window_text.cpp, which logs each shown window's
// title, labels and list rows to a file.
#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace kivo::test {

class WindowTextLog {
public:
    explicit WindowTextLog(std::filesystem::path file) : file_(std::move(file)) {}

    // GTK_MODULES and KIVO_WINDOW_TEXT_LOG for the program.
    std::map<std::string, std::string> environment() const;

    // The logged lines so far ("window: ...", "label: ...", "row: ...").
    std::vector<std::string> lines() const;

    // The lines logged for the windows with this title, in order.
    std::vector<std::string> window(const std::string& title) const;

private:
    std::filesystem::path file_;
};

}  // namespace kivo::test
