// A private X server for tests that show GTK windows, and answering those
// windows with xdotool.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <map>
#include <string>

namespace kivo::test {

// An Xvfb server on a free display number, stopped when destroyed.
class Xvfb {
public:
    Xvfb();
    ~Xvfb();
    Xvfb(const Xvfb&) = delete;
    Xvfb& operator=(const Xvfb&) = delete;
    const std::string& display() const { return display_; }

    // Waits (up to 30 s) for a visible window whose title matches the regular
    // expression, focuses it, types text into it when given (one key per
    // character: letters and digits), then presses key.
    bool answer(const std::string& titlePattern, const std::string& text = {},
                const std::string& key = "Return") const;

private:
    pid_t pid_ = -1;
    std::string display_;
};

// The environment of a program that shows GTK windows on display: base plus
// the display, no accessibility bus, in-memory settings, a private runtime
// directory, and leak suppressions for the toolkit's deliberate exit-time caches.
std::map<std::string, std::string> interfaceEnvironment(std::map<std::string, std::string> base,
                                                        const std::string& display,
                                                        const std::filesystem::path& runtimeDirectory);

}  // namespace kivo::test
