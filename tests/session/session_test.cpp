// The "session" command as a real process: its windows on a private X server,
// answered with xdotool; its requests and results through real files.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <future>
#include <optional>
#include <thread>
#include <string>
#include <vector>

#include "platform/base/text.h"
#include "tests/session/session_support.h"
#include "tests/support/signer_pki.h"
#include "tests/support/test_support.h"
#include "tests/support/token_reader.h"
#include "tests/support/window_text.h"
#include "tests/support/xvfb.h"

namespace kivo::test {
namespace {

namespace fs = std::filesystem;

// Expected messages are compared with the whole of standard error, so these texts also assert that
// no newline follows them.
constexpr const char* kUnavailable =
    "The selected digital ID is not available. Connect its signing token or choose another digital ID.";
// The number is the position of the failing request in the session, so this text fits tests whose
// first request fails.
constexpr const char* kFileFailed = "Could not apply signature 1: The file could not be read or written.";
constexpr const char* kNoIdentity =
    "No current signing identity is available. Install your digital ID in Keychain or connect your signing "
    "token.";

// Fixture for one session scenario: a PKI of its own, a work directory inside it and, once a
// window is needed, an X server. A test fills the key store first, then writes active.data, then
// calls run() or runHeadless(), each of which starts a fresh process and waits for its end. Files
// in the work directory stay between runs of one test, so a later run can meet an earlier run's
// results.
class Session : public ::testing::Test {
protected:
    void SetUp() override {
        work = pki.directory() / "work";
        fs::create_directories(work);
    }

    // The standard chain with the EC leaf in the soft token.
    void softIdentity() {
        // Issuing comes first because the imports refer to certificates by name. "C,C,C" marks the
        // root as a trusted CA in NSS; the intermediate gets no such flags and is trusted through
        // the root.
        pki.issueStandardChain();
        pki.importCertificate("root", "C,C,C");
        pki.importCertificate("intermediate");
        pki.importIdentity("leaf-ec");
    }

    // Builds the argument list in the order the program expects. An empty fingerprint is left out
    // entirely, which makes the session show its chooser instead of the confirmation. Some tests
    // replace element 0 (the program) or element 1 (the work directory) afterwards.
    std::vector<std::string> command(const std::string& count, const std::string& fingerprint = {}) const {
        // A document name that would break a format string or markup if used as one.
        std::vector<std::string> argv{signerProgram(), work, "Drawing %s%n <b>&amp; \xff.kivo", count, "session"};
        if (!fingerprint.empty()) argv.push_back(fingerprint);
        return argv;
    }

    // Runs the session; while it runs, each window in answers gets its key.
    // closing: shell redirections that close standard descriptors first (">&-").
    ProcessResult run(const std::vector<std::string>& argv, const std::string& input,
                      const std::vector<std::pair<std::string, std::string>>& answers, const std::string& pin = {},
                      const std::string& closing = {}, const std::optional<fs::path>& cwd = std::nullopt) {
        // Started on first use and kept for later runs of the same test, so headless tests don't
        // pay for an X server.
        if (!xvfb) xvfb = std::make_unique<Xvfb>();
        RunOptions options;
        options.input = input;
        options.cwd = cwd;
        options.env = interfaceEnvironment(pki.environment(), xvfb->display(), pki.directory() / "runtime");
        // insert() leaves existing keys alone: a variable already set by the interface environment
        // wins over one in extraEnvironment.
        options.env.insert(extraEnvironment.begin(), extraEnvironment.end());
        // This limit is what turns an unexpected window, which nobody answers, into a test failure
        // instead of a hang.
        options.timeout = std::chrono::milliseconds(60000);
        std::vector<std::string> command = argv;
        if (!closing.empty()) {
            // The shell receives the program as $0 and its arguments as "$@", so spaces, % and
            // markup in the document name pass through unchanged. With ">&-" the script reads:
            // exec "$0" "$@" >&-. exec replaces the shell, so the exit status is the program's own
            // and its command line can still be found in /proc.
            command = {"/bin/sh", "-c", "exec \"$0\" \"$@\" " + closing};
            command.insert(command.end(), argv.begin(), argv.end());
        }
        // runProgram blocks until the process ends, so it runs on another thread while this one
        // answers the windows. The lambda refers to locals of this function, which is sound
        // because get() is called before they go out of scope.
        auto session = std::async(std::launch::async, [&] { return runProgram(command, options); });
        // Answers are given in list order, so they must follow the order in which the windows
        // appear. The anchors keep "Sign" from matching "Unlock Signing Token". The PIN is typed
        // into the token window alone; other windows get just their key.
        for (const auto& [title, key] : answers)
            EXPECT_TRUE(xvfb->answer("^" + title + "$", title == "Unlock Signing Token" ? pin : std::string(), key))
                << "no window titled " << title;
        ProcessResult result = session.get();
        EXPECT_FALSE(result.timedOut);
        return result;
    }

    // Runs without a display: for the paths that must not need one.
    ProcessResult runHeadless(const std::vector<std::string>& argv, const std::string& input = {}) const {
        // Both display variables are set to empty, so neither X11 nor Wayland can be reached.
        // Unlike run(), this doesn't apply extraEnvironment.
        RunOptions options;
        options.input = input;
        options.env = pki.environment();
        options.env["DISPLAY"] = "";
        options.env["WAYLAND_DISPLAY"] = "";
        return runProgram(argv, options);
    }

    // The running session process of this test, found by its work directory.
    std::optional<pid_t> sessionProcess() const {
        // Scans /proc on each call and returns nothing both before the session starts and after it
        // ends; callers that poll must tell the two apart themselves.
        for (const auto& entry : fs::directory_iterator("/proc")) {
            const std::string name = entry.path().filename();
            // Process directories have purely numeric names; entries such as "self" or "meminfo"
            // are skipped.
            if (name.find_first_not_of("0123456789") != std::string::npos) continue;
            std::string cmdline;
            try {
                cmdline = readFile(entry.path() / "cmdline");
            } catch (const std::exception&) {
                // A process can end between the listing and the read, which is no reason to stop
                // the scan.
                continue;
            }
            const std::vector<std::string> words = splitNul(cmdline);
            // The work directory distinguishes this test's session from others running at the same
            // time. While a run goes through /bin/sh, word 0 is the shell, so there is no match
            // until exec has replaced it.
            if (words.size() >= 2 && words[0] == signerProgram().string() && words[1] == work.string())
                return static_cast<pid_t>(std::stol(name));
        }
        return std::nullopt;
    }

    // Splits the form /proc uses for command lines, in which each argument ends with a NUL.
    // "a\0b\0" gives {"a", "b"} without an empty last word, while "a\0\0b" keeps the empty word in
    // the middle. Text without a final NUL still yields its last word.
    static std::vector<std::string> splitNul(const std::string& text) {
        std::vector<std::string> words;
        for (std::size_t at = 0; at < text.size();) {
            const std::size_t end = text.find('\0', at);
            words.push_back(text.substr(at, end - at));
            if (end == std::string::npos) break;
            at = end + 1;
        }
        return words;
    }

    // Expected output up to the point where requests are served: one CERT line for each name in
    // the given order, signer first, then READY. Tests append one SIGNED line for each request
    // that succeeds.
    std::string chainLines(const std::vector<std::string>& names) const {
        std::string text;
        for (const auto& name : names) text += "CERT " + base64Encode(pki[name].derBytes) + "\n";
        return text + "READY\n";
    }

    // The texts of the rows of a logged chooser ("row: " lines).
    static std::vector<std::string> rows(const std::vector<std::string>& window) {
        std::vector<std::string> found;
        for (const auto& line : window)
            if (line.starts_with("row: ")) found.push_back(line.substr(5));
        return found;
    }

    SignerPki pki;
    // Null until run() first needs a display.
    std::unique_ptr<Xvfb> xvfb;
    fs::path work;
    std::map<std::string, std::string> extraEnvironment;  // added to every run
};

// Both answer the same "Sign" window: Return accepts it, Escape declines it.
const std::pair<std::string, std::string> kConfirm{"Sign", "Return"};
const std::pair<std::string, std::string> kDeclineAlert{"Sign", "Escape"};

// The same bytes are signed in two ways. SIGN treats them as content and leaves a CMS in
// active.cms; SIGNATTRS signs them as ready-made attributes and leaves a bare signature in
// active.sig. One confirmation covers both requests.
TEST_F(Session, ConfirmedSessionSignsMixedRequests) {
    softIdentity();
    const std::string attributes = signedAttributes(std::string(32, '\x11'));
    writeFile(work / "active.data", attributes);
    const auto result = run(command("2", sha256Hex(pki["leaf-ec"].derBytes)), "SIGN\nSIGNATTRS\n", {kConfirm});
    EXPECT_EQ(result.exitStatus, 0) << result.err;
    EXPECT_EQ(result.out, chainLines({"leaf-ec", "intermediate"}) + "SIGNED\nSIGNED\n");
    EXPECT_EQ(result.err, "");
    expectDetachedSignature(pki, work / "active.cms", work / "active.data", pki["leaf-ec"].certificate);
    EXPECT_TRUE(verifyBareSignature(pki["leaf-ec"].certificate, work / "active.data", work / "active.sig"));
}

// Without a fingerprint the chooser is the one window answered here: picking an identity also
// confirms the signing, and no "Sign" window follows.
TEST_F(Session, ChooserPicksAnIdentity) {
    softIdentity();
    writeFile(work / "active.data", "content");
    // "3 words" counts three.
    const auto result = run(command("3 words"), "SIGN\nSIGN\nSIGN\n", {{"Choose a Digital ID", "Return"}});
    EXPECT_EQ(result.exitStatus, 0) << result.err;
    EXPECT_EQ(result.out, chainLines({"leaf-ec", "intermediate"}) + "SIGNED\nSIGNED\nSIGNED\n");
    EXPECT_EQ(result.err, "");
}

// Declining either window gives status 2 and no output at all. Even the CERT lines are missing,
// because they are printed after the user has agreed.
TEST_F(Session, DecliningEndsQuietly) {
    softIdentity();
    writeFile(work / "active.data", "content");
    const auto alert = run(command("1", sha256Hex(pki["leaf-ec"].derBytes)), "SIGN\n", {kDeclineAlert});
    EXPECT_EQ(alert.exitStatus, 2);
    EXPECT_EQ(alert.out, "");
    EXPECT_EQ(alert.err, "");
    const auto chooser = run(command("1"), "SIGN\n", {{"Choose a Digital ID", "Escape"}});
    EXPECT_EQ(chooser.exitStatus, 2);
    EXPECT_EQ(chooser.out, "");
    EXPECT_EQ(chooser.err, "");
    EXPECT_FALSE(fs::exists(work / "active.cms"));
}

TEST_F(Session, TokenPinPromptedAndCancelled) {
    pki.issueStandardChain();
    pki.importCertificate("root", "C,C,C");
    pki.importCertificate("intermediate");
    pki.importIdentityToToken("leaf-rsa");
    writeFile(work / "active.data", "content");
    const std::string fingerprint = sha256Hex(pki["leaf-rsa"].derBytes);

    // The PIN is asked for when the first signature is made, not when the identity is confirmed.
    // So the cancelled run has already printed its chain and READY, yet ends with the same status
    // 2 as a declined window.
    const auto cancelled =
        run(command("1", fingerprint), "SIGN\n", {kConfirm, {"Unlock Signing Token", "Escape"}});
    EXPECT_EQ(cancelled.exitStatus, 2);
    EXPECT_EQ(cancelled.out, chainLines({"leaf-rsa", "intermediate"}));
    EXPECT_EQ(cancelled.err, "");
    EXPECT_FALSE(fs::exists(work / "active.cms"));

    // A new process has to unlock the token again; nothing carries over from the cancelled run.
    const auto unlocked = run(command("1", fingerprint), "SIGN\n", {kConfirm, {"Unlock Signing Token", "Return"}},
                              SignerPki::tokenPin);
    EXPECT_EQ(unlocked.exitStatus, 0) << unlocked.err;
    EXPECT_EQ(unlocked.out, chainLines({"leaf-rsa", "intermediate"}) + "SIGNED\n");
    expectDetachedSignature(pki, work / "active.cms", work / "active.data", pki["leaf-rsa"].certificate);
}

// Each case must be settled without a display. The last run, with a valid identity and count,
// shows that the same environment does fail once a window is needed, which gives the earlier
// results their meaning.
TEST_F(Session, IdentityChecksComeBeforeAnyWindow) {
    softIdentity();
    const std::string fingerprint = sha256Hex(pki["leaf-ec"].derBytes);
    std::string upper = fingerprint;
    // toupper is undefined for negative values other than EOF, hence the cast to unsigned char.
    for (char& c : upper) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    struct Case {
        const char* name;
        std::vector<std::string> argv;
        int status;
        std::string err;
    };
    // An identity that can't be matched gives status 4 with a message; a bad count gives status 1
    // in silence. Fingerprints are compared in lower case, so the right digest in capitals counts
    // as unknown.
    const std::vector<Case> cases = {
        {"unknown fingerprint", command("1", std::string(64, '0')), 4, kUnavailable},
        {"uppercase fingerprint", command("1", upper), 4, kUnavailable},
        {"count 0", command("0"), 1, ""},
        {"negative count", command("-2"), 1, ""},
        {"count not a number", command("two"), 1, ""},
    };
    for (const auto& c : cases) {
        const auto result = runHeadless(c.argv, "SIGN\n");
        EXPECT_EQ(result.exitStatus, c.status) << c.name;
        EXPECT_EQ(result.out, "") << c.name;
        EXPECT_EQ(result.err, c.err) << c.name;
    }
    // A window would be needed: one line on standard error, status 1.
    const auto noDisplay = runHeadless(command("1", fingerprint), "SIGN\n");
    EXPECT_EQ(noDisplay.exitStatus, 1);
    EXPECT_EQ(noDisplay.out, "");
    // The number of lines is checked, not their wording.
    EXPECT_EQ(lines(noDisplay.err).size(), 1u);
    EXPECT_TRUE(noDisplay.err.ends_with("\n"));
}

TEST_F(Session, NoIdentity) {
    // The leaf is issued but not imported, so its fingerprint belongs to a real certificate that
    // the key store doesn't hold.
    pki.issueStandardChain();
    pki.importCertificate("root", "C,C,C");
    for (const auto& fingerprint : {std::string(), sha256Hex(pki["leaf-ec"].derBytes)}) {
        const auto result = runHeadless(command("1", fingerprint));
        // Without a fingerprint an empty choice is status 3; a named identity that can't be found
        // is status 4, even though no identity exists at all.
        EXPECT_EQ(result.exitStatus, fingerprint.empty() ? 3 : 4);
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(result.err, fingerprint.empty() ? kNoIdentity : kUnavailable);
    }
}

// GTK and the libraries behind it are loaded (from the dialogs module beside
// the program) only once a window is needed: loading them costs the commands
// that never show one more than their own work. The loader's log names each
// library it loads.
TEST_F(Session, GtkIsLoadedOnlyWhenAWindowIsNeeded) {
    softIdentity();
    writeFile(work / "active.data", "content");
    const std::string fingerprint = sha256Hex(pki["leaf-ec"].derBytes);
    struct Case {
        const char* name;
        std::vector<std::string> argv;
        std::string input;
    };
    // These commands needn't succeed, and their statuses aren't checked: publish, for one, is
    // given a source that doesn't exist. What counts is which libraries they load before they end.
    const std::vector<Case> cases = {
        {"verify", {signerProgram(), "verify"}, "{}"},
        {"list", {signerProgram(), "list"}, ""},
        {"publish", {signerProgram(), "publish", (work / "none").string(), (work / "other").string()}, ""},
        {"session, unknown identity", command("1", std::string(64, '0')), "SIGN\n"},
    };
    for (const auto& c : cases) {
        RunOptions options;
        options.input = c.input;
        options.env = pki.environment();
        options.env["LD_DEBUG"] = "files";
        const ProcessResult result = runProgram(c.argv, options);
        // Finding NSS proves that the loader wrote its log; without that, the missing GTK entry
        // below would prove nothing.
        EXPECT_NE(result.err.find("file=libnss3.so"), std::string::npos) << c.name << ": no loader log";
        EXPECT_EQ(result.err.find("libgtk-3"), std::string::npos) << c.name;
    }
    // LD_DEBUG makes the loader write to standard error, so err can't be compared exactly in this
    // run.
    extraEnvironment["LD_DEBUG"] = "files";
    const auto declined = run(command("1", fingerprint), "SIGN\n", {kDeclineAlert});
    EXPECT_EQ(declined.exitStatus, 2);
    // The counterpart of the cases above: a session that does show a window has GTK in its log, so
    // the name searched for is the right one.
    EXPECT_NE(declined.err.find("libgtk-3"), std::string::npos);
    // The first window on a fresh display: GDK would probe OpenGL here.
    EXPECT_EQ(declined.err.find("_dri.so"), std::string::npos);
    // Mesa's software renderer depends on LLVM, so this is a second sign that no OpenGL driver was
    // loaded.
    EXPECT_EQ(declined.err.find("libLLVM"), std::string::npos);
}

// A program without its dialogs module beside it can't show a window: the
// session ends as it does without a display.
TEST_F(Session, WithoutItsDialogsModuleTheSessionShowsNothing) {
    softIdentity();
    writeFile(work / "active.data", "content");
    // Copying just the executable into a directory of its own leaves its module behind.
    const fs::path alone = pki.directory() / "alone" / "kivo-pdf-signer";
    fs::create_directories(alone.parent_path());
    fs::copy_file(signerProgram(), alone);
    std::vector<std::string> argv = command("1", sha256Hex(pki["leaf-ec"].derBytes));
    argv[0] = alone.string();
    // No answers: a window would wait until the run times out.
    const auto result = run(argv, "SIGN\n", {});
    EXPECT_EQ(result.exitStatus, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(lines(result.err).size(), 1u);
    EXPECT_FALSE(fs::exists(work / "active.cms"));
}

TEST_F(Session, BadRequestLinesEndTheSession) {
    softIdentity();
    writeFile(work / "active.data", "content");
    const std::string fingerprint = sha256Hex(pki["leaf-ec"].derBytes);
    // In order: a carriage return before the newline, lower case, a missing newline, an overlong
    // line, and no input at all. None is trimmed or forgiven.
    for (const char* input : {"SIGN\r\n", "sign\n", "SIGN", "SIGNATTRSXXXXXXXXXX\n", ""}) {
        const auto result = run(command("1", fingerprint), input, {kConfirm});
        EXPECT_EQ(result.exitStatus, 1) << input;
        // The identity is confirmed and its chain printed before the first request is read, so bad
        // input still leaves these lines on standard output.
        EXPECT_EQ(result.out, chainLines({"leaf-ec", "intermediate"})) << input;
        EXPECT_EQ(result.err, "") << input;
    }
    // Input ends before the N-th request: what was acknowledged stands.
    const auto shortInput = run(command("2", fingerprint), "SIGN\n", {kConfirm});
    EXPECT_EQ(shortInput.exitStatus, 1);
    EXPECT_EQ(shortInput.out, chainLines({"leaf-ec", "intermediate"}) + "SIGNED\n");
    EXPECT_TRUE(fs::exists(work / "active.cms"));
}

TEST_F(Session, FailingThirdRequest) {
    softIdentity();
    writeFile(work / "active.data", "not signed attributes");
    // SIGN accepts any bytes, so the first two requests succeed on data that SIGNATTRS must
    // reject. The message counts requests of both kinds: it names signature 3, although this is
    // the first SIGNATTRS.
    const auto result =
        run(command("3", sha256Hex(pki["leaf-ec"].derBytes)), "SIGN\nSIGN\nSIGNATTRS\n", {kConfirm});
    EXPECT_EQ(result.exitStatus, 1);
    EXPECT_EQ(result.out, chainLines({"leaf-ec", "intermediate"}) + "SIGNED\nSIGNED\n");
    EXPECT_EQ(result.err, "Could not apply signature 3: One or more parameters passed to a function were not valid.");
    EXPECT_FALSE(fs::exists(work / "active.sig"));
}

// The session talks to its caller through both descriptors, so with either one closed it gives up
// before asking the user anything, with status 1 and no message.
TEST_F(Session, ClosedStandardInputOrOutputEndsBeforeAnyWindow) {
    softIdentity();
    writeFile(work / "active.data", "content");
    const std::string fingerprint = sha256Hex(pki["leaf-ec"].derBytes);
    // No answers: a window would wait until the run times out.
    for (const char* closing : {">&-", "<&-", "<&- >&-"}) {
        const auto result = run(command("1", fingerprint), "SIGN\n", {}, {}, closing);
        EXPECT_EQ(result.exitStatus, 1) << closing;
        EXPECT_EQ(result.out, "") << closing;
        EXPECT_EQ(result.err, "") << closing;
    }
    EXPECT_FALSE(fs::exists(work / "active.cms"));
}

TEST_F(Session, ClosedStandardErrorIsNeverReusedByTheSession) {
    softIdentity();
    // Invalid attributes make the request fail, so the session has an error message to write while
    // descriptor 2 is closed. If that number had been given to another file, the message would end
    // up there.
    writeFile(work / "active.data", "not signed attributes");
    // Descriptor 2, sampled for as long as the session runs: once the program
    // has started (the loader uses it briefly while it is closed) it names
    // /dev/null, never the X connection or the key store opened later.
    auto errorTargets = std::async(std::launch::async, [this] {
        // Records changes of target, not each sample: a thousand readings of /dev/null in a row
        // leave one entry.
        std::vector<std::string> seen;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        bool started = false;
        while (std::chrono::steady_clock::now() < deadline) {
            const auto pid = sessionProcess();
            // No process before the first sighting means it hasn't started yet; afterwards it
            // means the session has ended.
            if (!pid && started) break;
            if (pid) {
                started = true;
                std::error_code error;
                const fs::path target = fs::read_symlink("/proc/" + std::to_string(*pid) + "/fd/2", error);
                // Reading the link fails while the descriptor is closed or the process is ending;
                // such samples are dropped.
                if (!error && (seen.empty() || seen.back() != target.string())) seen.push_back(target.string());
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return seen;
    });
    // The sampler is already running at this point, so it can catch the session from its start.
    const auto result = run(command("1", sha256Hex(pki["leaf-ec"].derBytes)), "SIGNATTRS\n", {kConfirm}, {}, "2>&-");
    const std::vector<std::string> seen = errorTargets.get();
    // Without at least one sample the loop below would pass without checking anything.
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back(), "/dev/null");
    for (const auto& target : seen) {
        // /proc shows a socket as "socket:[inode]", which is how the X connection would appear.
        EXPECT_FALSE(target.starts_with("socket:")) << target;
        EXPECT_EQ(target.find(".pki"), std::string::npos) << target;
    }
    EXPECT_EQ(result.exitStatus, 1);
    EXPECT_EQ(result.out, chainLines({"leaf-ec", "intermediate"}));
}

TEST_F(Session, DataFileThatIsAFifoFailsTheRequest) {
    softIdentity();
    // Nothing ever writes to this FIFO, so a plain blocking open for reading would wait forever.
    // The session has to refuse the file with an ordinary read error instead.
    ASSERT_EQ(mkfifo((work / "active.data").c_str(), 0600), 0);
    for (const char* request : {"SIGN\n", "SIGNATTRS\n"}) {
        const auto result = run(command("1", sha256Hex(pki["leaf-ec"].derBytes)), request, {kConfirm});
        EXPECT_FALSE(result.timedOut) << request;
        EXPECT_EQ(result.exitStatus, 1) << request;
        EXPECT_EQ(result.out, chainLines({"leaf-ec", "intermediate"})) << request;
        EXPECT_EQ(result.err, kFileFailed) << request;
    }
}

TEST_F(Session, WorkDirectoryIsJoinedAsAPath) {
    softIdentity();
    writeFile(work / "active.data", "content");
    struct Case {
        const char* name;
        // Gluing strings together would turn an empty directory into "/active.data", at the root;
        // joined as a path it is the relative "active.data".
        std::string directory;
        std::optional<fs::path> cwd;
    };
    // An empty work directory names the current one, never the root.
    const std::vector<Case> cases = {
        {"empty", "", work},
        {"trailing slash", work.string() + "/", std::nullopt},
        {"trailing slashes", work.string() + "//", std::nullopt},
    };
    for (const auto& c : cases) {
        // Removes the previous case's result, so that each case has to produce its own.
        fs::remove(work / "active.cms");
        std::vector<std::string> argv = command("1", sha256Hex(pki["leaf-ec"].derBytes));
        // sessionProcess() compares this word exactly and wouldn't find these runs.
        argv[1] = c.directory;
        const auto result = run(argv, "SIGN\n", {kConfirm}, {}, {}, c.cwd);
        EXPECT_EQ(result.exitStatus, 0) << c.name << ": " << result.err;
        EXPECT_TRUE(fs::exists(work / "active.cms")) << c.name;
    }
    EXPECT_FALSE(fs::exists("/active.cms"));
}

TEST_F(Session, DataFileCutShortDuringALargeSign) {
    softIdentity();
    // 1 GiB without using memory: a sparse file reads as zeros.
    constexpr std::uintmax_t kSize = std::uintmax_t{1} << 30;
    // resize_file needs an existing file, so an empty one is created first.
    writeFile(work / "active.data", "");
    fs::resize_file(work / "active.data", kSize);
    // Links and maps in /proc show resolved paths, so the comparison below needs the canonical
    // name.
    const fs::path data = fs::canonical(work / "active.data");

    // Cut the file to a few bytes once the session is reading or has mapped it.
    auto cut = std::async(std::launch::async, [&] {
        // Polls until the session is seen using the file. If that isn't seen, the loop runs to its
        // deadline and returns false.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (std::chrono::steady_clock::now() < deadline) {
            if (const auto pid = sessionProcess()) {
                const fs::path proc = "/proc/" + std::to_string(*pid);
                bool underWay = false;
                std::error_code error;
                // The session opens and closes descriptors, and may end, during this walk. The
                // error_code overloads turn that into the end of the loop instead of an exception.
                for (fs::directory_iterator fds(proc / "fd", error), end; !error && fds != end; fds.increment(error)) {
                    std::error_code linkError;
                    if (fs::read_symlink(fds->path(), linkError) != data) continue;
                    try {
                        const std::string info = readFile(proc / "fdinfo" / fds->path().filename());
                        // The line has the form "pos:", a tab and the offset; +4 skips the label
                        // and stoull skips the tab. An offset above 0 means that reading has
                        // begun, whereas 0 may just mean the file was opened.
                        underWay = std::stoull(info.substr(info.find("pos:") + 4)) > 0;
                    } catch (const std::exception&) {
                    }
                }
                try {
                    // A mapped file is read without moving the descriptor's offset, so its path in
                    // maps is the other sign of use.
                    underWay = underWay || readFile(proc / "maps").find(data.string()) != std::string::npos;
                } catch (const std::exception&) {
                }
                if (underWay) {
                    // Touching a mapped page beyond the new end of a file raises SIGBUS, and a
                    // plain read comes up short. The test covers either way of reading.
                    fs::resize_file(data, 16);
                    return true;
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return false;
    });
    const auto result = run(command("1", sha256Hex(pki["leaf-ec"].derBytes)), "SIGN\n", {kConfirm});
    // If the file wasn't cut, the result says nothing about truncation, so the test stops here.
    ASSERT_TRUE(cut.get()) << "the SIGN was never seen under way";
    // Never a crash: a failed request with its status, or (when the cut came
    // after the last read) a signature.
    ASSERT_LT(result.exitStatus, 128) << "ended by signal " << result.exitStatus - 128;
    // Both endings are allowed because the cut races with the reading, but each must be
    // consistent: either an error and no result file, or a complete success.
    if (result.exitStatus == 1) {
        EXPECT_EQ(result.err, kFileFailed);
        EXPECT_EQ(result.out, chainLines({"leaf-ec", "intermediate"}));
        EXPECT_FALSE(fs::exists(work / "active.cms"));
    } else {
        EXPECT_EQ(result.exitStatus, 0) << result.err;
        EXPECT_EQ(result.out, chainLines({"leaf-ec", "intermediate"}) + "SIGNED\n");
    }
}

// The document name as the windows show it: invalid UTF-8 replaced.
const std::string kShownDocument = "Drawing %s%n <b>&amp; \xEF\xBF\xBD.kivo";
// Down moves to the next row and leaves the chooser open, so the same title is answered again,
// with Return.
const std::pair<std::string, std::string> kChooseNext{"Choose a Digital ID", "Down"};
const std::pair<std::string, std::string> kChoose{"Choose a Digital ID", "Return"};

TEST_F(Session, ChoosingTheSecondIdentitySignsWithIt) {
    pki.issueStandardChain();
    pki.importCertificate("root", "C,C,C");
    pki.importCertificate("intermediate");
    pki.importIdentity("leaf-ec");
    // The order in which the key store lists the two identities isn't assumed. The test reads the
    // chooser's logged rows to learn which one came second, then expects that one to sign.
    pki.importIdentity("leaf-rsa");
    const WindowTextLog texts(pki.directory() / "windows.log");
    extraEnvironment = texts.environment();
    writeFile(work / "active.data", "content");

    const auto result = run(command("1"), "SIGN\n", {kChooseNext, kChoose});
    EXPECT_EQ(result.exitStatus, 0) << result.err;
    const std::vector<std::string> chooser = texts.window("Choose a Digital ID");
    EXPECT_NE(std::find(chooser.begin(), chooser.end(), "label: Apply 1 digital signature(s) to " + kShownDocument + "."),
              chooser.end());
    const std::vector<std::string> listed = rows(chooser);
    ASSERT_EQ(listed.size(), 2u);
    // A row holds tab-separated columns, beginning with the signer's name and its issuer.
    const std::string second = listed[1].starts_with("Kivo EC Signer\t") ? "leaf-ec" : "leaf-rsa";
    EXPECT_TRUE(listed[1].starts_with(second == "leaf-ec" ? "Kivo EC Signer\tKivo Test Intermediate\t"
                                                           : "Kivo RSA Signer\tKivo Test Intermediate\t"))
        << listed[1];
    // Two different names rule out one identity having been listed twice, which would make the
    // choice of the second row meaningless.
    EXPECT_NE(listed[0].substr(0, listed[0].find('\t')), listed[1].substr(0, listed[1].find('\t')));
    EXPECT_EQ(result.out, chainLines({second, "intermediate"}) + "SIGNED\n");
    expectDetachedSignature(pki, work / "active.cms", work / "active.data", pki[second].certificate);
}

TEST_F(Session, WindowsNameTheIdentityAndItsToken) {
    // One certificate in the soft token and on a card: two identities.
    pki.issueStandardChain();
    pki.importCertificate("root", "C,C,C");
    pki.importCertificate("intermediate");
    pki.importIdentity("leaf-ec");
    pki.importIdentityToToken("leaf-ec");
    const TokenReader reader(pki);
    const WindowTextLog texts(pki.directory() / "windows.log");
    extraEnvironment = texts.environment();
    // Adds the reader's variables to those of the text log; run() then passes both sets to the
    // session.
    for (const auto& [key, value] : reader.environment()) extraEnvironment[key] = value;
    writeFile(work / "active.data", "content");

    // The fingerprint names both; the first in key-store order, the soft
    // token's, is confirmed and signs without a PIN.
    const auto confirmed = run(command("2", sha256Hex(pki["leaf-ec"].derBytes)), "SIGN\nSIGN\n", {kConfirm});
    EXPECT_EQ(confirmed.exitStatus, 0) << confirmed.err;
    // The whole log of the window is compared, so an extra label or a different order fails too.
    // The document name must appear literally, with its %s and <b> neither formatted nor read as
    // markup.
    EXPECT_EQ(texts.window("Sign"), (std::vector<std::string>{"window: Sign", "label: Sign with Kivo EC Signer?",
                                                              "label: Apply 2 digital signature(s) to " +
                                                                  kShownDocument + ".",
                                                              "label: Sign", "label: Cancel"}));
    EXPECT_TRUE(texts.window("Unlock Signing Token").empty());
    // The card made no signature, although it holds a key for the same certificate.
    EXPECT_EQ(reader.signatures(), 0);

    // Choosing the card's identity (listed second, named by its token) asks
    // the card's PIN, and the card signs.
    const auto chosen = run(command("1"), "SIGN\n", {kChooseNext, kChoose, {"Unlock Signing Token", "Return"}},
                            SignerPki::tokenPin);
    EXPECT_EQ(chosen.exitStatus, 0) << chosen.err;
    const std::vector<std::string> listed = rows(texts.window("Choose a Digital ID"));
    ASSERT_EQ(listed.size(), 2u);
    // The last column names the token and is what tells these two rows apart: NSS calls its own
    // database token "NSS Certificate DB".
    EXPECT_TRUE(listed[0].ends_with("\tNSS Certificate DB")) << listed[0];
    EXPECT_TRUE(listed[1].ends_with(std::string("\t") + SignerPki::tokenLabel)) << listed[1];
    const std::vector<std::string> prompt = texts.window("Unlock Signing Token");
    EXPECT_NE(std::find(prompt.begin(), prompt.end(),
                        "label: Enter the PIN of the signing token \u201ckivo-token\u201d."),
              prompt.end());
    // The reader's count runs on across both sessions: 0 after the first and 1 now, so the chosen
    // card made this signature.
    EXPECT_EQ(reader.signatures(), 1);
    expectDetachedSignature(pki, work / "active.cms", work / "active.data", pki["leaf-ec"].certificate);
}

}  // namespace
}  // namespace kivo::test
