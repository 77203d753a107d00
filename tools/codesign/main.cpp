// kivo-codesign: signs, verifies and displays code signatures of executables
// and bundles.
//
//   kivo-codesign sign --key K --cert C [--chain P] [--identifier ID]
//                      [--requirement TEXT] [--signing-time SECONDS] [--deep] PATH
//   kivo-codesign verify [--requirement TEXT] [--strict] [--nested] PATH
//   kivo-codesign display PATH
#include <charconv>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "platform/base/text.h"
#include "platform/codesign/codesign.h"
#include "platform/codesign/sign.h"

namespace {

using namespace kivo::codesign;

// Dispatches on the first argument to a subcommand that signs, verifies or displays the signature
// of one path. Each subcommand parses the remaining words against its own lists of options, prints
// the usage when they are malformed, and leaves the real work to the codesign library. The exit
// status carries the outcome: 0 for success, 1 when the operation or the verification fails, 2
// when the command line or a requirement text given to verify is unusable. The verdict of verify
// goes to stdout, while errors of sign and display go to stderr.
constexpr char kUsage[] =
    "usage: kivo-codesign sign --key K --cert C [--chain P] [--identifier ID] [--requirement TEXT]\n"
    "                          [--signing-time SECONDS] [--deep] PATH\n"
    "       kivo-codesign verify [--requirement TEXT] [--strict] [--nested] PATH\n"
    "       kivo-codesign display PATH\n";

// When ok is false the other members may be only partly filled, so callers check it before they
// use anything else.
struct Arguments {
    std::vector<std::pair<std::string, std::string>> values;
    std::vector<std::string> switches;
    std::string path;
    bool ok = true;

    // The first occurrence of an option wins. A missing option and one given an empty value both
    // come back as an empty string, so callers can't tell them apart.
    std::string value(const std::string& name) const {
        for (const auto& [n, v] : values) {
            if (n == name) return v;
        }
        return {};
    }
    bool has(const std::string& name) const {
        for (const auto& s : switches) {
            if (s == name) return true;
        }
        return false;
    }
};

// Options with a value, switches, then exactly one path.
Arguments parse(int argc, char** argv, const std::vector<std::string>& valued, const std::vector<std::string>& flags) {
    Arguments a;
    // argv[0] is the program and argv[1] the subcommand, so options start at 2.
    for (int i = 2; i < argc; ++i) {
        std::string word = argv[i];
        bool known = false;
        for (const auto& v : valued) {
            if (word == v) {
                if (i + 1 >= argc) {
                    a.ok = false;
                    return a;
                }
                // The next word is taken as the value whatever it looks like: "--cert --deep"
                // stores "--deep" as the value and doesn't set the switch.
                a.values.emplace_back(word, argv[++i]);
                known = true;
            }
        }
        for (const auto& f : flags) {
            if (word == f) a.switches.push_back(word), known = true;
        }
        if (known) continue;
        // An unlisted word starting with "--" and a second path are both refused. A word with a
        // single dash, such as "-x", counts as a path.
        if (word.rfind("--", 0) == 0 || !a.path.empty()) {
            a.ok = false;
            return a;
        }
        a.path = word;
    }
    // An empty path argument leaves path empty, so it fails here just like a missing one.
    a.ok = a.ok && !a.path.empty();
    return a;
}

int usage() {
    std::fputs(kUsage, stderr);
    return 2;
}

int sign(int argc, char** argv) {
    auto a = parse(argc, argv, {"--key", "--cert", "--chain", "--identifier", "--requirement", "--signing-time"}, {"--deep"});
    if (!a.ok || a.value("--key").empty() || a.value("--cert").empty()) return usage();
    // Stays unset when the option is missing or empty, which keeps that case apart from an
    // explicit 0.
    std::optional<int64_t> signingTime;
    if (std::string text = a.value("--signing-time"); !text.empty()) {
        // Seconds since the epoch, as recorded in the code directory.
        int64_t value = 0;
        auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
        // from_chars stops at the first character it can't use, so "12x" leaves end short of the
        // text's end, and a number too large for int64_t sets ec. Zero is accepted.
        if (ec != std::errc() || end != text.data() + text.size() || value < 0) return usage();
        signingTime = value;
    }
    auto identity = loadSigningIdentity(a.value("--key"), a.value("--cert"), a.value("--chain"));
    if (!identity) {
        std::fprintf(stderr, "kivo-codesign: %s\n", identity.error().message.c_str());
        return 1;
    }
    SignOptions options;
    options.identifier = a.value("--identifier");
    options.requirement = a.value("--requirement");
    options.deep = a.has("--deep");
    options.signingTime = signingTime;
    auto result = signCode(a.path, *identity, options);
    if (!result) {
        std::fprintf(stderr, "kivo-codesign: %s\n", result.error().message.c_str());
        return 1;
    }
    return 0;
}

int verify(int argc, char** argv) {
    auto a = parse(argc, argv, {"--requirement"}, {"--strict", "--nested"});
    if (!a.ok) return usage();
    std::optional<Requirement> requirement;
    // The parser takes no other valued option for this subcommand, so every entry is a requirement
    // text. One that doesn't compile ends the run with 2 before the path is read, which tells a
    // bad argument from a failed verification.
    for (const auto& [name, text] : a.values) {
        auto compiled = compileRequirement(text);
        if (!compiled) {
            std::fprintf(stderr, "kivo-codesign: %s\n", compiled.error().message.c_str());
            return 2;
        }
        requirement = compiled.value();
    }
    CodeError error;
    auto code = staticCodeFromPath(a.path, &error);
    if (!code) {
        std::printf("%s: %s (status %d)\n", kivo::escapedText(a.path).c_str(), error.description.c_str(), error.status);
        return 1;
    }
    uint32_t flags = kCheckAllArchitectures | (a.has("--strict") ? kStrictValidate : 0) |
                     (a.has("--nested") ? kCheckNestedCode : 0);
    auto result = checkValidity(*code, flags, requirement ? &*requirement : nullptr);
    if (!result.ok()) {
        std::printf("%s: %s (status %d)\n", kivo::escapedText(a.path).c_str(), result.description.c_str(), result.status);
        return 1;
    }
    std::printf("%s: valid\n", kivo::escapedText(a.path).c_str());
    return 0;
}

// Seconds since the epoch and the UTC date: "1767225600 (2026-01-01T00:00:00Z)".
std::string timeText(int64_t seconds) {
    const std::string date = kivo::utcTimeText(seconds);
    return std::to_string(seconds) + (date.empty() ? "" : " (" + date + ")");
}

int display(int argc, char** argv) {
    auto a = parse(argc, argv, {}, {});
    if (!a.ok) return usage();
    CodeError error;
    auto code = staticCodeFromPath(a.path, &error);
    if (!code) {
        std::fprintf(stderr, "kivo-codesign: %s (status %d)\n", error.description.c_str(), error.status);
        return 1;
    }
    // Reading refused a stored requirement that does not compile.
    auto dr = designatedRequirement(*code);
    if (!dr) {
        std::fprintf(stderr, "kivo-codesign: %s\n", dr.error().message.c_str());
        return 1;
    }
    std::printf("identifier=%s\n", code->identifier().c_str());
    std::printf("team=%s\n", code->teamIdentifier().c_str());
    std::printf("cdhash=%s\n", hexText(code->cdhash()).c_str());
    std::printf("signing-time=%s\n", timeText(code->signingTime()).c_str());
    std::printf("designated-requirement=%s\n", kivo::escapedText(dr->text()).c_str());
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return usage();
    std::string command = argv[1];
    int status;
    if (command == "sign") {
        status = sign(argc, argv);
    } else if (command == "verify") {
        status = verify(argc, argv);
    } else if (command == "display") {
        status = display(argc, argv);
    } else {
        return usage();
    }
    // Output is buffered, so a full disk or a closed pipe may show up only at this flush.
    // Returning 1 keeps a caller from taking lost output for success.
    if (std::fflush(stdout) != 0) return 1;
    return status;
}
