#include "bench/install/bench_bundle.h"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <random>
#include <stdexcept>

namespace kivo::bench {

namespace fs = std::filesystem;

void require(bool ok, const std::string& what) {
    if (!ok) throw std::runtime_error(what + " failed" + (errno ? std::string(": ") + std::strerror(errno) : ""));
}

void shell(const std::string& command) { require(std::system(command.c_str()) == 0, command); }

fs::path makeSignedBundle(const fs::path& dir, const test::BundleOptions& options, int files, std::size_t bytes,
                          std::uint64_t seed, const std::optional<fs::path>& mainProgram) {
    fs::create_directories(dir);
    const fs::path app = test::makeHostBundle(dir, options);
    if (mainProgram) {
        const fs::path main = app / "Contents/MacOS" / options.executableName.value_or("kivo-updater");
        fs::copy_file(*mainProgram, main, fs::copy_options::overwrite_existing);
        fs::permissions(main, fs::perms(0755));
    }
    std::mt19937_64 random(seed);
    std::string data(bytes, '\0');
    for (int i = 0; i < files; ++i) {
        const fs::path folder = app / "Contents/Resources" / ("set-" + std::to_string(i / 500));
        if (i % 500 == 0) fs::create_directories(folder);
        for (std::size_t j = 0; j + 8 <= bytes; j += 8) {
            const std::uint64_t v = random();
            std::memcpy(&data[j], &v, 8);
        }
        test::writeFile(folder / ("file-" + std::to_string(i) + ".bin"), data);
    }
    const fs::path pki = KIVO_CODESIGN_PKI_DIR;
    const auto signedApp = test::runProgram({KIVO_CODESIGN_TOOL, "sign", "--key", (pki / "team.key").string(), "--cert",
                                             (pki / "team.pem").string(), "--chain", (pki / "chain.pem").string(),
                                             "--deep", "--identifier", "com.kivo.desktop", app.string()},
                                            {.timeout = std::chrono::minutes(10)});
    require(signedApp.exitStatus == 0, "signing: " + signedApp.err);
    return app;
}

}  // namespace kivo::bench
