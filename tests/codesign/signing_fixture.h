// Signing test bundles and executables with the build's test PKI and the real
// kivo-codesign tool.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/test_support.h"

namespace kivo::test {

namespace fs = std::filesystem;

// A signer of the generated PKI: "team", "other", "expired" or "foreign".
struct Signer {
    std::string name = "team";
};

inline fs::path pkiFile(const std::string& name) { return fs::path(KIVO_CODESIGN_PKI_DIR) / name; }

inline std::vector<std::string> signArguments(const Signer& signer) {
    std::string chain = signer.name == "foreign" ? "foreign-chain.pem" : "chain.pem";
    return {KIVO_CODESIGN_TOOL, "sign", "--key", pkiFile(signer.name + ".key").string(),
            "--cert", pkiFile(signer.name + ".pem").string(), "--chain", pkiFile(chain).string()};
}

// Runs kivo-codesign sign on path; extra arguments go before the path.
inline void sign(const fs::path& path, const Signer& signer = {}, const std::vector<std::string>& extra = {}) {
    auto argv = signArguments(signer);
    argv.insert(argv.end(), extra.begin(), extra.end());
    argv.push_back(path.string());
    auto result = runProgram(argv);
    ASSERT_EQ(result.exitStatus, 0) << result.err;
}

inline void copyExecutable(const fs::path& from, const fs::path& to) {
    fs::create_directories(to.parent_path());
    fs::copy_file(from, to, fs::copy_options::overwrite_existing);
    fs::permissions(to, fs::perms(0755));
}

struct TestBundleOptions {
    std::string name = "Kivo.app";
    std::string version = "1.0";
    bool helper = true;  // Contents/Helpers/kivo-helper, a nested signed executable
    bool plugin = true;  // Contents/PlugIns/Plugin.bundle, a nested signed bundle
};

// A host-application bundle with resources, a link inside it, a nested helper
// executable and a nested plug-in bundle; unsigned.
inline fs::path makeTestBundle(const fs::path& dir, const TestBundleOptions& options = {}) {
    BundleOptions host;
    host.name = options.name;
    host.version = options.version;
    // A small main executable keeps the tests quick; the built programs are
    // checked on their own.
    host.updaterExecutable = "/bin/true";
    fs::path bundle = makeHostBundle(dir, host);
    fs::create_directories(bundle / "Contents/Resources/en.lproj");
    writeFile(bundle / "Contents/Resources/data.txt", "sealed resource\n");
    writeFile(bundle / "Contents/Resources/en.lproj/strings.txt", "hello\n");
    fs::create_symlink("data.txt", bundle / "Contents/Resources/alias.txt");
    if (options.helper) copyExecutable("/bin/true", bundle / "Contents/Helpers/kivo-helper");
    if (options.plugin) {
        fs::path plugin = bundle / "Contents/PlugIns/Plugin.bundle";
        fs::create_directories(plugin / "Contents/MacOS");
        writePlist(plugin / "Contents/Info.plist",
                   {{"CFBundleIdentifier", "com.kivo.desktop.plugin"}, {"CFBundleExecutable", "plugin"}});
        copyExecutable("/bin/true", plugin / "Contents/MacOS/plugin");
    }
    return bundle;
}

// makeTestBundle, then signed with --deep by signer.
inline fs::path makeSignedBundle(const fs::path& dir, const TestBundleOptions& options = {}, const Signer& signer = {},
                                 const std::vector<std::string>& extra = {}) {
    fs::path bundle = makeTestBundle(dir, options);
    std::vector<std::string> arguments{"--deep"};
    arguments.insert(arguments.end(), extra.begin(), extra.end());
    sign(bundle, signer, arguments);
    return bundle;
}

}  // namespace kivo::test
