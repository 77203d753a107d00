// Benchmark of a whole install of a large update (about 300 MB in 10,000 files):
// each phase as the programs run it (unpack, stage, validate, swap), beside the
// floor that ordinary tools make on the same data, and the window during which
// the installed path holds no application. Prints figures; asserts nothing.
//
//   install_bench [files] [bytes-per-file]      (root; defaults 10000 30000)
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

#include "platform/archive/unzip.h"
#include "platform/base/unique_fd.h"
#include "platform/fsops/fsops.h"
#include "tests/support/test_support.h"
#include "updater/constants.h"
#include "updater/service/seal.h"
#include "updater/service/validate.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using kivo::test::runProgram;

namespace {

double seconds(Clock::time_point since) { return std::chrono::duration<double>(Clock::now() - since).count(); }

// Throws, so that the work directory is removed on the way out.
void require(bool ok, const std::string& what) {
    if (!ok) throw std::runtime_error(what + " failed");
}

void shell(const std::string& command) { require(std::system(command.c_str()) == 0, command); }

double timeShell(const std::string& command) {
    const auto start = Clock::now();
    shell(command);
    return seconds(start);
}

// A signed Kivo.app of `version` with files x bytes of incompressible resources.
fs::path makeBundle(const fs::path& dir, const std::string& version, int files, size_t bytes) {
    fs::create_directories(dir);
    kivo::test::BundleOptions options;
    options.version = version;
    const fs::path app = kivo::test::makeHostBundle(dir, options);
    std::mt19937_64 random(42);
    std::string data(bytes, '\0');
    for (int i = 0; i < files; ++i) {
        const fs::path folder = app / "Contents/Resources" / ("set-" + std::to_string(i / 500));
        if (i % 500 == 0) fs::create_directories(folder);
        for (size_t j = 0; j + 8 <= bytes; j += 8) {
            const uint64_t v = random();
            std::memcpy(&data[j], &v, 8);
        }
        kivo::test::writeFile(folder / ("file-" + std::to_string(i) + ".bin"), data);
    }
    const fs::path pki = KIVO_CODESIGN_PKI_DIR;
    const auto signedApp = runProgram({KIVO_CODESIGN_TOOL, "sign", "--key", (pki / "team.key").string(), "--cert",
                                       (pki / "team.pem").string(), "--chain", (pki / "chain.pem").string(), "--deep",
                                       "--identifier", "com.kivo.desktop", app.string()},
                                      {.timeout = std::chrono::minutes(10)});
    require(signedApp.exitStatus == 0, "signing: " + signedApp.err);
    return app;
}

}  // namespace

int benchmark(int argc, char** argv) {
    const int files = argc > 1 ? std::atoi(argv[1]) : 10000;
    const size_t bytes = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 30000;
    require(geteuid() == 0, "running as root");
    kivo::updater::initConstants();
    kivo::test::TempDir work("kivo-install-bench-");
    const fs::path root = work.path();

    std::printf("generating a signed update of %d files x %zu bytes (%.0f MB)...\n", files, bytes,
                files * static_cast<double>(bytes) / 1e6);
    const fs::path installed = makeBundle(root / "Applications", "1.0", 1, 1000);
    const fs::path update = makeBundle(root / "source", "2.0", files, bytes);
    const fs::path zip = root / "update.zip";
    shell("cd '" + (root / "source").string() + "' && zip -qr0 '" + zip.string() + "' Kivo.app");
    shell("sync; echo 3 > /proc/sys/vm/drop_caches 2>/dev/null || true");

    // The phases as the client and the service run them.
    const auto total = Clock::now();
    auto start = Clock::now();
    require(kivo::archive::unpackZip(zip, root / "unpacked").ok(), "unpack");
    const double unpack = seconds(start);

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
    const double stage = seconds(start);

    start = Clock::now();
    const auto valid = kivo::updater::validate(kivo::updater::BundleRef(staging.get(), "Kivo.app"),
                                               kivo::updater::BundleRef(installed));
    require(valid.ok(), "validate: " + (valid.ok() ? std::string() : valid.error().message));
    const double validate = seconds(start);

    // The swap, watched by a thread that looks at the installed path all along.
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
    const double swap = seconds(start);
    watching = false;
    watcher.join();
    const double all = seconds(total);

    std::printf("\nphase        seconds\n");
    std::printf("unpack       %7.3f\nstage        %7.3f\nvalidate     %7.3f\nswap         %7.3f\ntotal        %7.3f\n",
                unpack, stage, validate, swap, all);
    std::printf("installed path without an application: %ld of %ld looks during the swap\n", missing.load(),
                looks.load());

    // The floor: ordinary tools on the same data in one run.
    shell("sync; echo 3 > /proc/sys/vm/drop_caches 2>/dev/null || true");
    const fs::path floor = root / "floor";
    fs::create_directories(floor);
    const double unzip = timeShell("unzip -q '" + zip.string() + "' -d '" + (floor / "unzipped").string() + "'");
    const double copy = timeShell("cp -a '" + (floor / "unzipped/Kivo.app").string() + "' '" + (floor / "copy").string() + "'");
    const double hash = timeShell("find '" + (floor / "copy").string() +
                                  "' -type f -print0 | xargs -0 -n 100000 sha256sum >/dev/null");
    const double floorTotal = unzip + copy + hash;
    std::printf("\nfloor        seconds\nunzip -q     %7.3f\ncp -a        %7.3f\nsha256sum    %7.3f\ntotal        %7.3f\n",
                unzip, copy, hash, floorTotal);
    std::printf("\ninstall / floor: %.2f\n", all / floorTotal);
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
