#include "tests/session/session_support.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <stdexcept>

extern char** environ;

namespace kivo::test {

namespace fs = std::filesystem;

namespace {

constexpr const char* kOpenssl = "/usr/bin/openssl";

ProcessResult openssl(const std::vector<std::string>& arguments) {
    std::vector<std::string> argv{kOpenssl};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    return runProgram(argv);
}

std::string lengthOctet(std::size_t n) { return std::string(1, static_cast<char>(n)); }

std::size_t count(const std::string& text, const std::string& word) {
    std::size_t n = 0;
    for (std::size_t at = text.find(word); at != std::string::npos; at = text.find(word, at + 1)) ++n;
    return n;
}

}  // namespace

std::string signedAttributes(const std::string& digest) {
    if (digest.size() != 32) throw std::invalid_argument("a SHA-256 digest has 32 bytes");
    const std::string contentType("\x30\x18\x06\x09\x2A\x86\x48\x86\xF7\x0D\x01\x09\x03\x31\x0B\x06\x09\x2A\x86\x48"
                                  "\x86\xF7\x0D\x01\x07\x01",
                                  26);
    const std::string messageDigest =
        std::string("\x30\x2F\x06\x09\x2A\x86\x48\x86\xF7\x0D\x01\x09\x04\x31\x22\x04\x20", 17) + digest;
    const std::string content = contentType + messageDigest;
    return "\x31" + lengthOctet(content.size()) + content;
}

void expectDetachedSignature(const SignerPki& pki, const fs::path& cms, const fs::path& content,
                             const fs::path& leafCertificate) {
    const ProcessResult verified =
        openssl({"cms", "-verify", "-binary", "-inform", "DER", "-in", cms, "-content", content, "-CAfile",
                 pki["root"].certificate, "-out", "/dev/null"});
    EXPECT_EQ(verified.exitStatus, 0) << verified.err;

    const ProcessResult parsed = openssl({"asn1parse", "-inform", "DER", "-in", cms});
    EXPECT_EQ(parsed.exitStatus, 0) << parsed.err;
    EXPECT_EQ(parsed.out.find("l=inf"), std::string::npos) << "indefinite length in the result";

    const ProcessResult printed = openssl({"cms", "-cmsout", "-print", "-noout", "-inform", "DER", "-in", cms});
    EXPECT_EQ(printed.exitStatus, 0) << printed.err;
    for (const char* attribute : {"contentType", "messageDigest", "signingTime"})
        EXPECT_NE(printed.out.find(attribute), std::string::npos) << attribute;
    EXPECT_NE(printed.out.find("eContent: <ABSENT>"), std::string::npos);
    EXPECT_NE(printed.out.find("digestAlgorithms:\n        algorithm: sha256"), std::string::npos);

    const ProcessResult certificates = openssl({"pkcs7", "-inform", "DER", "-in", cms, "-print_certs"});
    EXPECT_EQ(count(certificates.out, "subject="), 2u) << certificates.out;
    EXPECT_NE(certificates.out.find("Intermediate"), std::string::npos);
    EXPECT_EQ(certificates.out.find("subject=O = Kivo Test, CN = Kivo Test Root"), std::string::npos);
    const std::string leafPem = openssl({"x509", "-in", leafCertificate}).out;
    EXPECT_NE(certificates.out.find(leafPem), std::string::npos) << "the signer's certificate is missing";
}

bool verifyBareSignature(const fs::path& certificatePem, const fs::path& data, const fs::path& signature) {
    const fs::path publicKey = signature.string() + ".pub.pem";
    const ProcessResult extracted = openssl({"x509", "-in", certificatePem, "-pubkey", "-noout", "-out", publicKey});
    if (extracted.exitStatus != 0) return false;
    const ProcessResult verified =
        openssl({"dgst", "-sha256", "-verify", publicKey, "-signature", signature, data});
    fs::remove(publicKey);
    return verified.exitStatus == 0 && verified.out.find("Verified OK") != std::string::npos;
}

Xvfb::Xvfb() {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe for Xvfb");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Xvfb writes the display number it picked to descriptor 3.
    posix_spawn_file_actions_adddup2(&actions, fds[1], 3);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    const char* argv[] = {"Xvfb", "-displayfd", "3", "-nolisten", "tcp", "-screen", "0", "1024x768x24", nullptr};
    const int spawned = posix_spawn(&pid_, "/usr/bin/Xvfb", &actions, nullptr, const_cast<char**>(argv), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    if (spawned != 0) {
        close(fds[0]);
        throw std::runtime_error("cannot start Xvfb");
    }
    std::string number;
    for (;;) {
        pollfd p{fds[0], POLLIN, 0};
        if (poll(&p, 1, 20000) <= 0) break;
        char c;
        if (read(fds[0], &c, 1) != 1 || c == '\n') break;
        number.push_back(c);
    }
    close(fds[0]);
    if (number.empty()) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        throw std::runtime_error("Xvfb did not report its display");
    }
    display_ = ":" + number;
}

Xvfb::~Xvfb() {
    if (pid_ > 0) {
        kill(pid_, SIGTERM);
        waitpid(pid_, nullptr, 0);
    }
}

bool Xvfb::answer(const std::string& title, const std::string& key, const std::string& text) const {
    RunOptions options;
    options.env = {{"DISPLAY", display_}};
    options.timeout = std::chrono::milliseconds(30000);
    const auto run = [&](const std::vector<std::string>& argv) {
        const ProcessResult result = runProgram(argv, options);
        if (result.exitStatus != 0 || result.timedOut)
            fprintf(stderr, "xdotool: status %d%s: %s%s\n", result.exitStatus, result.timedOut ? " (timed out)" : "",
                    result.out.c_str(), result.err.c_str());
        return result.exitStatus == 0 && !result.timedOut;
    };
    if (!run({"/usr/bin/xdotool", "search", "--sync", "--onlyvisible", "--name", "^" + title + "$", "windowfocus",
              "--sync"}))
        return false;
    // Keys go to the focused window through XTEST, one key per character; a
    // window that closes on the key must not turn into an error.
    std::vector<std::string> keys{"/usr/bin/xdotool", "key"};
    for (char c : text) keys.push_back(std::string(1, c));
    keys.push_back(key);
    return run(keys);
}

std::map<std::string, std::string> interfaceEnvironment(const SignerPki& pki, const std::string& display,
                                                        const fs::path& runtimeDirectory) {
    fs::create_directories(runtimeDirectory);
    fs::permissions(runtimeDirectory, fs::perms::owner_all, fs::perm_options::replace);
    auto env = pki.environment();
    env["DISPLAY"] = display;
    env["NO_AT_BRIDGE"] = "1";
    env["GSETTINGS_BACKEND"] = "memory";
    env["XDG_RUNTIME_DIR"] = runtimeDirectory.string();
    // GTK, fontconfig and friends keep their caches until exit on purpose; in a
    // sanitizer build, leaks of ours are still reported.
    const fs::path suppressions = runtimeDirectory.parent_path() / "lsan-gui.supp";
    std::string text;
    for (const char* library : {"libfontconfig", "libgtk-3", "libgdk-3", "libglib-2.0", "libgobject-2.0", "libgio-2.0",
                                "libpango", "libcairo", "libharfbuzz", "libX11", "libatk", "libepoxy", "libgdk_pixbuf"})
        text += std::string("leak:") + library + "\n";
    writeFile(suppressions, text);
    env["LSAN_OPTIONS"] = "suppressions=" + suppressions.string() + ":print_suppressions=0";
    return env;
}

}  // namespace kivo::test
