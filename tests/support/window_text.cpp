/*
 * Supplies the environment that makes a GTK program log its windows, and reads that log back by
 * title.
 */
#include "tests/support/window_text.h"

#include "tests/support/test_support.h"

namespace kivo::test {

std::map<std::string, std::string> WindowTextLog::environment() const {
    return {{"GTK_MODULES", KIVO_GTK_WINDOW_TEXT_MODULE}, {"KIVO_WINDOW_TEXT_LOG", file_.string()}};
}

std::vector<std::string> WindowTextLog::lines() const {
    if (!std::filesystem::exists(file_)) return {};
    return test::lines(readFile(file_));
}

std::vector<std::string> WindowTextLog::window(const std::string& title) const {
    std::vector<std::string> found;
    bool inside = false;
    for (const std::string& line : lines()) {
        // Labels and rows belong to the last window line before them, so each such line switches
        // the selection on or off.
        if (line.starts_with("window: ")) inside = line == "window: " + title;
        if (inside) found.push_back(line);
    }
    return found;
}

}  // namespace kivo::test
