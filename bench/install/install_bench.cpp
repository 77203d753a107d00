// Benchmark of a whole install of a large update (300 MB, split into 1,000,
// 10,000 and 100,000 files): each phase as the programs run it (unpack, stage,
// validate, swap), beside the floor that ordinary tools make on the same data,
// the ratio for each size, and the cost per file of each phase (the slope over
// the sizes: the bytes stay the same). Also the window during which the
// installed path holds no application. Prints figures; asserts nothing.
//
//   install_bench [files ...]      (root; default 1000 10000 100000; 300 MB each)
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <cstring>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench/install/bench_bundle.h"
#include "platform/archive/unzip.h"
#include "platform/base/unique_fd.h"
#include "platform/fsops/fsops.h"
#include "tests/support/test_support.h"
#include "updater/constants.h"
#include "updater/service/seal.h"
#include "updater/service/validate.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

using kivo::bench::require;
using kivo::bench::shell;

double seconds(Clock::time_point since) { return std::chrono::duration<double>(Clock::now() - since).count(); }

double timeShell(const std::string& command) {
    const auto start = Clock::now();
    shell(command);
    return seconds(start);
}

// A signed Kivo.app of `version` with files x bytes of incompressible resources.
fs::path makeBundle(const fs::path& dir, const std::string& version, int files, size_t bytes) {
    kivo::test::BundleOptions options;
    options.version = version;
    return kivo::bench::makeSignedBundle(dir, options, files, bytes, 42);
}

// One size of the series: the install's phases and the floor, in seconds.
struct Run {
    int files = 0;
    double unpack = 0, stage = 0, validate = 0, swap = 0, total = 0;
    double unzip = 0, copy = 0, hash = 0, floor = 0;
    long looks = 0, missing = 0;
};

Run measure(int files, size_t bytes) {
    Run run;
    run.files = files;
    kivo::test::TempDir work("kivo-install-bench-");
    const fs::path root = work.path();

    std::printf("generating a signed update of %d files x %zu bytes (%.0f MB)...\n", files, bytes,
                files * static_cast<double>(bytes) / 1e6);
    std::fflush(stdout);
    const fs::path installed = makeBundle(root / "Applications", "1.0", 1, 1000);
    makeBundle(root / "source", "2.0", files, bytes);
    const fs::path zip = root / "update.zip";
    shell("cd '" + (root / "source").string() + "' && zip -qr0 '" + zip.string() + "' Kivo.app");
    shell("sync; echo 3 > /proc/sys/vm/drop_caches 2>/dev/null || true");

    // The phases as the client and the service run them.
    const auto total = Clock::now();
    auto start = Clock::now();
    require(kivo::archive::unpackZip(zip, root / "unpacked").ok(), "unpack");
    run.unpack = seconds(start);

    kivo::UniqueFd parent(open((root / "Applications").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    require(mkdirat(parent.get(), ".kivo-update-bench", 0700) == 0, "staging directory");
    kivo::UniqueFd staging(openat(parent.get(), ".kivo-update-bench", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    start = Clock::now();
    // As prepare does: the update's seal is read first, and the copy takes only what it seals.
    kivo::UniqueFd unpacked(open((root / "unpacked").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    kivo::UniqueFd source(openat(unpacked.get(), "Kivo.app", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    const auto seal = kivo::updater::readSeal(unpacked.get(), "Kivo.app", source.get());
    require(seal.ok(), "seal: " + (seal.ok() ? std::string() : seal.error().message));
    require(kivo::fsops::copyTree(source.get(), (root / "unpacked/Kivo.app").string(), seal.value().plan,
                                  {0, 0, {}}, staging.get(), "Kivo.app")
                .ok(),
            "stage");
    run.stage = seconds(start);

    start = Clock::now();
    const auto valid = kivo::updater::validate(kivo::updater::BundleRef(staging.get(), "Kivo.app"),
                                               kivo::updater::BundleRef(installed));
    require(valid.ok(), "validate: " + (valid.ok() ? std::string() : valid.error().message));
    run.validate = seconds(start);

    // The rest of the service's work on the staged copy: ownership, attribute
    // and sync (prepare does them after validation, before the wait), the
    // exchange (commit) and the removal of the old copy (after the reply),
    // watched by a thread that looks at the installed path all along.
    std::atomic<bool> watching{true};
    std::atomic<long> looks{0}, missing{0};
    std::thread watcher([&] {
        struct stat st {};
        while (watching) {
            ++looks;
            if (stat((installed / "Contents/Info.plist").c_str(), &st) != 0) ++missing;
        }
    });
    start = Clock::now();
    require(kivo::fsops::chownTree(staging.get(), "Kivo.app", 0, 0).ok(), "chown");
    kivo::fsops::removeXattrTree(staging.get(), "Kivo.app", kivo::fsops::kOriginAttribute);
    syncfs(staging.get());
    const auto exchanged = kivo::fsops::exchange(staging.get(), "Kivo.app", parent.get(), "Kivo.app");
    require(exchanged.ok() && exchanged.value(), "exchange");
    fsync(parent.get());
    require(kivo::fsops::removeTree(parent.get(), ".kivo-update-bench").ok(), "removing the old copy");
    run.swap = seconds(start);
    watching = false;
    watcher.join();
    run.total = seconds(total);
    run.looks = looks;
    run.missing = missing;

    // The floor: ordinary tools on the same data in the same run.
    shell("sync; echo 3 > /proc/sys/vm/drop_caches 2>/dev/null || true");
    const fs::path floor = root / "floor";
    fs::create_directories(floor);
    run.unzip = timeShell("unzip -q '" + zip.string() + "' -d '" + (floor / "unzipped").string() + "'");
    run.copy = timeShell("cp -a '" + (floor / "unzipped/Kivo.app").string() + "' '" + (floor / "copy").string() + "'");
    run.hash = timeShell("find '" + (floor / "copy").string() +
                         "' -type f -print0 | xargs -0 -n 100000 sha256sum >/dev/null");
    run.floor = run.unzip + run.copy + run.hash;
    std::printf("  unpack %.2f  stage %.2f  validate %.2f  swap %.2f  total %.2f s | unzip %.2f  cp %.2f  sha256sum %.2f"
                "  floor %.2f s | ratio %.2f\n",
                run.unpack, run.stage, run.validate, run.swap, run.total, run.unzip, run.copy, run.hash, run.floor,
                run.total / run.floor);
    std::fflush(stdout);
    return run;
}

// The least-squares slope of seconds over files, in microseconds per file.
double microsecondsPerFile(const std::vector<Run>& runs, double Run::*phase) {
    double n = 0, sx = 0, sy = 0, sxx = 0, sxy = 0;
    for (const auto& r : runs) {
        const double x = r.files, y = r.*phase;
        n += 1, sx += x, sy += y, sxx += x * x, sxy += x * y;
    }
    const double d = n * sxx - sx * sx;
    return d > 0 ? (n * sxy - sx * sy) / d * 1e6 : 0;
}

}  // namespace

int benchmark(int argc, char** argv) {
    require(geteuid() == 0, "running as root");
    kivo::updater::initConstants();
    constexpr double kTotalBytes = 300e6;
    std::vector<int> sizes;
    for (int i = 1; i < argc; ++i) sizes.push_back(std::atoi(argv[i]));
    if (sizes.empty()) sizes = {1000, 10000, 100000};

    std::vector<Run> runs;
    for (const int files : sizes) {
        require(files > 0, "a positive number of files");
        runs.push_back(measure(files, static_cast<size_t>(kTotalBytes / files)));
    }

    std::printf("\n| Files x bytes | unpack | stage | validate | swap | total | floor | ratio |\n");
    std::printf("|---|---|---|---|---|---|---|---|\n");
    for (const auto& r : runs) {
        std::printf("| %d x %.0f | %.2f | %.2f | %.2f | %.2f | %.2f s | %.2f s | %.2f |\n", r.files, kTotalBytes / r.files,
                    r.unpack, r.stage, r.validate, r.swap, r.total, r.floor, r.total / r.floor);
    }
    std::printf("\nfloor: unzip -q, cp -a, sha256sum of the copy, in the same run\n");
    for (const auto& r : runs) {
        std::printf("  %d files: unzip %.2f, cp %.2f, sha256sum %.2f s; installed path without an application: %ld of %ld looks\n",
                    r.files, r.unzip, r.copy, r.hash, r.missing, r.looks);
    }
    if (runs.size() >= 2) {
        std::printf("\ncost per file (us, slope over the sizes)\n");
        std::printf("  unpack %.1f  stage %.1f  validate %.1f  swap %.1f  total %.1f\n",
                    microsecondsPerFile(runs, &Run::unpack), microsecondsPerFile(runs, &Run::stage),
                    microsecondsPerFile(runs, &Run::validate), microsecondsPerFile(runs, &Run::swap),
                    microsecondsPerFile(runs, &Run::total));
        std::printf("  floor: unzip %.1f  cp %.1f  sha256sum %.1f  total %.1f\n", microsecondsPerFile(runs, &Run::unzip),
                    microsecondsPerFile(runs, &Run::copy), microsecondsPerFile(runs, &Run::hash),
                    microsecondsPerFile(runs, &Run::floor));
    }
    return 0;
}

int main(int argc, char** argv) {
    try {
        return benchmark(argc, argv);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "install_bench: %s\n", e.what());
        return 1;
    }
}
