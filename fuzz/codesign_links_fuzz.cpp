// Fuzzes link resolution inside a bundle. The input is lines "path" (a file or
// directory) or "path\ttarget" (a link); every link is resolved, which must
// end (loops and long chains included), and a verdict must not depend on the
// order in which links are resolved.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/codesign/internal.h"

namespace {

struct Entry {
    std::string path;
    std::optional<std::string> target;
};

std::vector<Entry> entries(std::string_view input) {
    std::vector<Entry> out;
    while (!input.empty() && out.size() < 2000) {
        size_t end = input.find('\n');
        std::string_view line = input.substr(0, end);
        input.remove_prefix(end == std::string_view::npos ? input.size() : end + 1);
        size_t tab = line.find('\t');
        Entry e{std::string(line.substr(0, tab)), std::nullopt};
        if (tab != std::string_view::npos) e.target = std::string(line.substr(tab + 1));
        out.push_back(std::move(e));
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace kivo::codesign::detail;
    auto list = entries(std::string_view(reinterpret_cast<const char*>(data), size));
    LinkTree forward, backward;
    for (const auto& e : list) {
        forward.add(e.path, e.target ? std::optional<std::string_view>(*e.target) : std::nullopt);
        backward.add(e.path, e.target ? std::optional<std::string_view>(*e.target) : std::nullopt);
    }
    std::vector<LinkResolution> verdicts;
    for (const auto& e : list) verdicts.push_back(forward.resolve(e.path));
    for (size_t i = list.size(); i-- > 0;) {
        if (backward.resolve(list[i].path) != verdicts[i]) __builtin_trap();
    }
    return 0;
}
