// Prints the validation throughput of a generated bundle of about 300 MB in
// 10,000 files beside sha256sum over the same files in one process, and the
// time of a second requirement check on the same code object.
//   codesign_bench [directory]   (default: a new directory under $TMPDIR or /tmp)
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "platform/codesign/codesign.h"
#include "platform/codesign/sign.h"

extern char** environ;

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kFiles = 10000;
constexpr uint64_t kTotalBytes = 300ull << 20;

double seconds(Clock::time_point since) { return std::chrono::duration<double>(Clock::now() - since).count(); }

void writeFile(const fs::path& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Sizes vary (1 KiB .. ~60 KiB) and add up to kTotalBytes.
std::vector<fs::path> makeBundle(const fs::path& bundle) {
    fs::create_directories(bundle / "Contents/MacOS");
    writeFile(bundle / "Contents/Info.plist",
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
              "<key>CFBundleIdentifier</key><string>com.kivo.desktop</string>"
              "<key>CFBundleExecutable</key><string>kivo-updater</string>"
              "<key>CFBundleShortVersionString</key><string>2.0</string></dict></plist>\n");
    fs::copy_file("/bin/true", bundle / "Contents/MacOS/kivo-updater");
    std::mt19937_64 random(42);
    std::vector<uint64_t> sizes(kFiles);
    uint64_t sum = 0;
    for (auto& s : sizes) sum += s = 1024 + random() % (60 * 1024);
    std::string chunk(128 * 1024, '\0');
    for (auto& c : chunk) c = static_cast<char>(random());
    std::vector<fs::path> files;
    for (int i = 0; i < kFiles; ++i) {
        uint64_t size = sizes[static_cast<size_t>(i)] * kTotalBytes / sum;
        fs::path dir = bundle / "Contents/Resources" / ("group" + std::to_string(i / 100));
        fs::create_directories(dir);
        fs::path file = dir / ("asset" + std::to_string(i) + ".bin");
        std::string bytes = chunk.substr(static_cast<size_t>(i % 1024), static_cast<size_t>(size));
        bytes[0] = static_cast<char>(i);
        writeFile(file, bytes);
        files.push_back(file);
    }
    return files;
}

int runQuiet(std::vector<std::string> argv) {
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid;
    int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return -1;
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

int main(int argc, char** argv) {
    fs::path base = argc > 1 ? fs::path(argv[1]) : fs::temp_directory_path() / ("kivo-codesign-bench-" + std::to_string(getpid()));
    fs::create_directories(base);
    fs::path bundle = base / "Kivo.app";
    std::printf("generating %d files, %llu MB in %s\n", kFiles, static_cast<unsigned long long>(kTotalBytes >> 20),
                bundle.c_str());
    auto files = makeBundle(bundle);
    uint64_t bytes = 0;
    for (const auto& f : files) bytes += fs::file_size(f);

    fs::path pki = KIVO_CODESIGN_PKI_DIR;
    auto identity = kivo::codesign::loadSigningIdentity(pki / "team.key", pki / "team.pem", pki / "chain.pem");
    if (!identity) {
        std::fprintf(stderr, "%s\n", identity.error().message.c_str());
        return 1;
    }
    auto start = Clock::now();
    auto signedOk = kivo::codesign::signCode(bundle, *identity, {});
    if (!signedOk) {
        std::fprintf(stderr, "%s\n", signedOk.error().message.c_str());
        return 1;
    }
    std::printf("signing (one thread):            %.2f s\n", seconds(start));

    auto requirement = kivo::codesign::compileRequirement(
        "anchor apple generic and identifier \"com.kivo.desktop\" and certificate leaf[subject.OU] = \"" KIVO_TEAM "\"");
    const double mb = static_cast<double>(bytes) / 1e6;
    for (int round = 0; round < 3; ++round) {
        start = Clock::now();
        auto code = kivo::codesign::staticCodeFromPath(bundle);
        if (!code) return 1;
        auto result = kivo::codesign::checkValidity(*code, 0x19, &*requirement);
        double first = seconds(start);
        if (!result.ok()) {
            std::fprintf(stderr, "validation failed: %s\n", result.description.c_str());
            return 1;
        }
        auto designated = kivo::codesign::designatedRequirement(*code);
        start = Clock::now();
        auto again = kivo::codesign::checkValidity(*code, 0x19, &*designated);
        double second = seconds(start);
        std::printf("validation %d (%u threads, warm cache): %.3f s  %.0f MB/s  %.0f files/s;  second requirement check: %.1f us%s\n",
                    round + 1, std::thread::hardware_concurrency(), first, mb / first, kFiles / first, second * 1e6,
                    again.ok() ? "" : " (FAILED)");
    }

    std::vector<std::string> command{"sha256sum"};
    for (const auto& f : files) command.push_back(f.string());
    start = Clock::now();
    int rc = runQuiet(command);
    double sum = seconds(start);
    std::printf("sha256sum, one process:          %.3f s  %.0f MB/s  %.0f files/s%s\n", sum, mb / sum, kFiles / sum,
                rc == 0 ? "" : " (FAILED)");

    if (argc <= 1) fs::remove_all(base);
    return 0;
}
