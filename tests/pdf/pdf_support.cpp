#include "tests/pdf/pdf_support.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <system_error>

namespace kivo::test {

namespace fs = std::filesystem;

namespace {

constexpr const char* kPdfsig = "/usr/bin/pdfsig";
constexpr const char* kCertutil = "/usr/bin/certutil";
constexpr const char* kOpenssl = "/usr/bin/openssl";
constexpr const char* kXvfb = "/usr/bin/Xvfb";
constexpr const char* kXdotool = "/usr/bin/xdotool";

std::string trim(const std::string& text) {
    const auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string::npos) return {};
    return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
}

}  // namespace

fs::path harnessProgram() { return KIVO_PDF_HARNESS_PROGRAM; }

ProcessResult runHarness(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
                         std::chrono::milliseconds timeout) {
    std::vector<std::string> argv = {harnessProgram().string()};
    argv.insert(argv.end(), args.begin(), args.end());
    RunOptions options;
    options.env = env;
    options.timeout = timeout;
    return runProgram(argv, options);
}

fs::path makeTrustDatabase(const SignerPki& pki, const fs::path& directory) {
    fs::create_directories(directory);
    const std::string db = "sql:" + directory.string();
    for (const auto& argv : std::vector<std::vector<std::string>>{
             {kCertutil, "-N", "-d", db, "--empty-password"},
             {kCertutil, "-A", "-d", db, "-n", "kivo-test-root", "-t", "C,C,C", "-i", pki["root"].certificate}}) {
        const ProcessResult r = runProgram(argv);
        if (r.exitStatus != 0) throw std::runtime_error("certutil failed: " + r.err + r.out);
    }
    return directory;
}

PdfsigReport runPdfsig(const fs::path& trustDatabase, const fs::path& pdf) {
    PdfsigReport report;
    // No -no-ocsp: it marks every certificate as of unknown issue.
    const ProcessResult r = runProgram({kPdfsig, "-nssdir", "sql:" + trustDatabase.string(), pdf.string()});
    report.exitStatus = r.exitStatus;
    report.output = r.out + r.err;
    for (const std::string& raw : lines(r.out)) {
        const std::string line = trim(raw);
        if (line.rfind("Signature #", 0) == 0) {
            report.signatures.emplace_back();
            continue;
        }
        if (report.signatures.empty() || line.rfind("- ", 0) != 0) continue;
        PdfsigSignature& s = report.signatures.back();
        const std::string item = line.substr(2);
        const auto colon = item.find(": ");
        const std::string key = colon == std::string::npos ? item : item.substr(0, colon);
        const std::string value = colon == std::string::npos ? std::string() : item.substr(colon + 2);
        if (key == "Signature Field Name") s.fieldName = value;
        if (key == "Signature Type") s.type = value;
        if (key == "Signature Validation") s.validation = value;
        if (key == "Certificate Validation") s.certificate = value;
        if (key == "Total document signed") s.totalDocumentSigned = true;
    }
    return report;
}

std::string opensslVerifyFailure(const SignerPki& pki, const fs::path& pdf, int index, const fs::path& scratch) {
    const fs::path cms = scratch / ("signature-" + std::to_string(index) + ".cms");
    const fs::path data = scratch / ("signed-" + std::to_string(index) + ".data");
    fs::remove(cms);
    fs::remove(data);
    const ProcessResult extracted = runHarness({"extract", pdf.string(), std::to_string(index), cms, data});
    if (extracted.exitStatus != 0) return "extract failed: " + extracted.err;
    const ProcessResult r = runProgram({kOpenssl, "cms", "-verify", "-binary", "-inform", "DER", "-in", cms, "-content",
                                        data, "-CAfile", pki["root"].certificate, "-out", "/dev/null"});
    return r.exitStatus == 0 ? std::string() : "openssl cms -verify: " + r.err + r.out;
}

void tamperWithText(const fs::path& pdf) {
    std::string bytes = readFile(pdf);
    const auto at = bytes.find(") Tj");
    if (at == std::string::npos || at == 0) throw std::runtime_error("no text to change in " + pdf.string());
    char& c = bytes[at - 1];
    c = c == 'x' ? 'y' : 'x';
    writeFile(pdf, bytes);
}

Xvfb::Xvfb() {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category(), "pipe2");
    pid_ = fork();
    if (pid_ < 0) throw std::system_error(errno, std::generic_category(), "fork");
    if (pid_ == 0) {
        // The display number comes back on descriptor 3 once the server listens.
        const int null = open("/dev/null", O_RDWR);
        if (dup2(fds[1], 3) < 0 || null < 0 || dup2(null, 0) < 0 || dup2(null, 1) < 0 || dup2(null, 2) < 0) _exit(127);
        setpgid(0, 0);
        execl(kXvfb, kXvfb, "-displayfd", "3", "-nolisten", "tcp", "-screen", "0", "1024x768x24", "-noreset",
              static_cast<char*>(nullptr));
        _exit(127);
    }
    close(fds[1]);
    std::string number;
    pollfd p{fds[0], POLLIN, 0};
    while (number.find('\n') == std::string::npos && poll(&p, 1, 30000) > 0) {
        char buffer[16];
        const ssize_t n = read(fds[0], buffer, sizeof buffer);
        if (n <= 0) break;
        number.append(buffer, static_cast<size_t>(n));
    }
    close(fds[0]);
    number = trim(number);
    if (number.empty()) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        throw std::runtime_error("Xvfb did not start");
    }
    display_ = ":" + number;
}

Xvfb::~Xvfb() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    int status = 0;
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
}

bool Xvfb::answer(const std::string& titlePattern, const std::string& text, const std::string& key) const {
    RunOptions options;
    options.env = {{"DISPLAY", display_}};
    options.timeout = std::chrono::milliseconds(30000);
    const ProcessResult found =
        runProgram({kXdotool, "search", "--sync", "--onlyvisible", "--name", titlePattern}, options);
    const auto windows = lines(found.out);
    if (found.exitStatus != 0 || windows.empty()) return false;
    const std::string& window = windows.front();
    // Without a window manager only a focused window gets the keys.
    if (!text.empty()) {
        const ProcessResult typed =
            runProgram({kXdotool, "windowfocus", "--sync", window, "type", "--delay", "20", text}, options);
        if (typed.exitStatus != 0) return false;
    }
    return runProgram({kXdotool, "windowfocus", "--sync", window, "key", key}, options).exitStatus == 0;
}

std::map<std::string, std::string> interfaceEnvironment(const SignerPki& pki, const Xvfb& x,
                                                        const fs::path& runtimeDirectory) {
    fs::create_directories(runtimeDirectory);
    fs::permissions(runtimeDirectory, fs::perms::owner_all, fs::perm_options::replace);
    auto env = pki.environment();
    env["DISPLAY"] = x.display();
    env["NO_AT_BRIDGE"] = "1";
    env["GSETTINGS_BACKEND"] = "memory";
    env["XDG_RUNTIME_DIR"] = runtimeDirectory.string();
    // GTK, fontconfig and their kin keep caches until exit on purpose; in a
    // sanitizer build the leaks of our own code are still reported.
    const fs::path suppressions = runtimeDirectory.parent_path() / "lsan-interface.supp";
    std::string text;
    for (const char* library : {"libfontconfig", "libgtk-3", "libgdk-3", "libglib-2.0", "libgobject-2.0", "libgio-2.0",
                                "libpango", "libcairo", "libharfbuzz", "libX11", "libatk", "libepoxy", "libgdk_pixbuf"}) {
        text += std::string("leak:") + library + "\n";
    }
    writeFile(suppressions, text);
    env["LSAN_OPTIONS"] = "suppressions=" + suppressions.string() + ":print_suppressions=0";
    return env;
}

}  // namespace kivo::test
