// Prints the validation throughput of a generated bundle of about 300 MB in
// 10,000 files beside sha256sum over the same files in one process, the time
// of a second requirement check on the same code object, and the time to
// refuse a peer signed under a foreign root that claims 10 GiB of code (first
// and later messages through the transport's check cache).
//   codesign_bench [directory [--peer-only]]   (default: a new directory under $TMPDIR or /tmp)
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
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
#include "platform/codesign/internal.h"
#include "platform/codesign/sign.h"
#include "platform/transport/peer.h"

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

// Bytes this process has read so far (rchar of /proc/self/io).
uint64_t bytesRead() {
    std::ifstream io("/proc/self/io");
    std::string key;
    uint64_t value = 0;
    while (io >> key >> value) {
        if (key == "rchar:") return value;
    }
    return 0;
}

// A sparse file of 10 GiB of code followed by a signature of the foreign leaf
// (its own self-signed root embedded, our team's OU) that claims all of it.
bool makeForeignPeer(const fs::path& path) {
    constexpr uint64_t kClaimed = 10ull << 30;
    fs::path pki = KIVO_CODESIGN_PKI_DIR;
    auto identity = kivo::codesign::loadSigningIdentity(pki / "foreign.key", pki / "foreign.pem", pki / "foreign-chain.pem");
    if (!identity) {
        std::fprintf(stderr, "%s\n", identity.error().message.c_str());
        return false;
    }
    kivo::codesign::detail::CodeDirectory cd;
    cd.codeLimit = kClaimed;
    cd.signingTime = static_cast<int64_t>(::time(nullptr)) - 60;
    cd.identifier = "kivo-updater";
    cd.team = KIVO_TEAM;
    auto signature = kivo::codesign::signatureFor(kivo::codesign::detail::encodeCodeDirectory(cd), *identity);
    if (!signature) {
        std::fprintf(stderr, "%s\n", signature.error().message.c_str());
        return false;
    }
    kivo::UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0755));
    return fd && ftruncate(fd.get(), static_cast<off_t>(kClaimed)) == 0 &&
           pwrite(fd.get(), signature->data(), signature->size(), static_cast<off_t>(kClaimed)) ==
               static_cast<ssize_t>(signature->size());
}

// The refusal of a foreign-root peer: the first message (no cache entry) and
// later ones through CheckCache, each beside a floor measured here.
void foreignPeerRefusal(const fs::path& base) {
    fs::path peer = base / "foreign-peer";
    if (!makeForeignPeer(peer)) return;
    const std::string requirement =
        "identifier \"kivo-updater\" and anchor apple generic and certificate leaf[subject.OU] = \"" KIVO_TEAM "\"";
    kivo::UniqueFd fd(::open(peer.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return;

    // Floors: reading the signature alone (first message); one fstat (later ones).
    auto start = Clock::now();
    auto read = kivo::codesign::staticCodeFromFd(fd.get());
    double readFloor = seconds(start);
    if (!read) {
        std::fprintf(stderr, "the foreign peer's signature does not read: %s\n", read.error().message.c_str());
        return;
    }
    struct stat st;
    start = Clock::now();
    for (int i = 0; i < 1000; ++i) fstat(fd.get(), &st);
    double statFloor = seconds(start) / 1000;

    kivo::transport::CheckCache cache;
    uint64_t before = bytesRead();
    start = Clock::now();
    auto first = cache.check(fd.get(), requirement);
    double firstTime = seconds(start);
    uint64_t firstBytes = bytesRead() - before;
    std::printf("foreign-root peer claiming 10 GiB, first message:  %.3f ms  (read %llu bytes; floor, reading the "
                "signature: %.3f ms; ratio %.1f)%s\n",
                firstTime * 1e3, static_cast<unsigned long long>(firstBytes), readFloor * 1e3, firstTime / readFloor,
                first ? "  (ACCEPTED!)" : "");
    if (!first) std::printf("  refused: %s\n", first.error().message.c_str());

    // Later messages: as many as fit in five seconds, at least two, at most 1000.
    int count = 0;
    before = bytesRead();
    start = Clock::now();
    while (count < 1000 && (count < 2 || seconds(start) < 5)) {
        (void)cache.check(fd.get(), requirement);
        ++count;
    }
    double later = seconds(start) / count;
    uint64_t laterBytes = (bytesRead() - before) / static_cast<uint64_t>(count);
    std::printf("foreign-root peer claiming 10 GiB, later messages: %.3f ms each over %d  (read %llu bytes each; "
                "floor, one fstat: %.4f ms; ratio %.0f)\n",
                later * 1e3, count, static_cast<unsigned long long>(laterBytes), statFloor * 1e3, later / statFloor);
    fs::remove(peer);
}

}  // namespace

int main(int argc, char** argv) {
    fs::path base = argc > 1 ? fs::path(argv[1]) : fs::temp_directory_path() / ("kivo-codesign-bench-" + std::to_string(getpid()));
    fs::create_directories(base);
    foreignPeerRefusal(base);
    if (argc > 2 && std::string(argv[2]) == "--peer-only") {
        if (argc <= 1) fs::remove_all(base);
        return 0;
    }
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
