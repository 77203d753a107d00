// The verify command end to end: a generated PKI whose certificates carry OCSP,
// CRL and issuer addresses on 127.0.0.1 and on host names, real servers
// (openssl ocsp responders, an HTTP file server that also redirects, chunks and
// compresses, openssl s_server over TLS, tinyproxy, a server that accepts and
// never answers, a name server that never answers) in this process's own
// network namespace, a private mount namespace whose hosts file, resolv.conf
// and system CA bundle are the test's, and a temporary HOME whose NSS database
// trusts the root.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <optional>
#include <nlohmann/json.hpp>
#include <thread>

#include "platform/base/text.h"
#include "tests/support/test_support.h"

namespace kivo::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// How one server process is set up before its program is executed. An option left empty keeps what
// the test process has.
struct ServerOptions {
    // Receives both standard output and standard error. The suite's setup also reads the
    // responders' logs to learn when they are ready.
    fs::path log;
    std::optional<fs::path> cwd;
    // Bound over /etc/hosts in the server's own mount namespace: the names it
    // resolves differently from the program under test.
    std::optional<fs::path> hosts;
};

// Starts a server with this process as its parent; it dies with us.
pid_t startServer(const std::vector<std::string>& argv, const ServerOptions& options) {
    const pid_t pid = fork();
    // The parent returns at once, without knowing whether the program could be executed. A failed
    // start shows up later, when waiting for the server times out.
    if (pid != 0) return pid;
    // Set before execv, and it stays in force across it, so a crashed test run leaves no server
    // behind on its port.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    const int fd = open(options.log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int null = open("/dev/null", O_RDONLY);
    dup2(null, 0);
    dup2(fd, 1);
    dup2(fd, 2);
    // Failures in the child end with _exit, so that the copied test process runs no exit handlers
    // and does not flush buffered output a second time. The codes tell the steps apart: 125 for
    // the hosts file, 126 for the directory, 127 for the program.
    if (options.cwd && chdir(options.cwd->c_str()) != 0) _exit(126);
    // The second mount namespace confines this hosts file to the one server. Without the unshare
    // the bind would replace /etc/hosts for the test and the program under test as well.
    if (options.hosts && (unshare(CLONE_NEWNS) != 0 ||
                          mount(options.hosts->c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr) != 0)) {
        _exit(125);
    }
    std::vector<char*> args;
    // execv takes pointers to non-const characters but does not change them. The strings belong to
    // argv, which stays alive in the child.
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    // No search through PATH takes place, so argv[0] has to be a full path. The call returns only
    // when it fails.
    execv(args[0], args.data());
    _exit(127);
}

// For servers that need nothing but a log.
pid_t startServer(const std::vector<std::string>& argv, const fs::path& log) {
    return startServer(argv, ServerOptions{log, {}, {}});
}

// Binds path over target in this process's private mount namespace.
void bindOver(const fs::path& path, const char* target) {
    // A bind mount needs an existing target, so the file to be replaced must already be there on
    // the system.
    ASSERT_EQ(mount(path.c_str(), target, nullptr, MS_BIND, nullptr), 0) << target << ": " << strerror(errno);
}

// Makes a real connection and drops it without sending anything. That is enough to show that
// something listens, but the server sees an empty client.
bool portAccepts(int port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(fd);
    return ok;
}

template <class Ready>
bool waitUntil(Ready ready) {
    // 200 tries with 50 ms between them, about 10 s plus the time the checks take. The check comes
    // before the sleep, so a condition that already holds costs no wait.
    for (int i = 0; i < 200; ++i) {
        if (ready()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

// One environment is built for the whole suite, and its order matters: namespaces first, then the
// mounted files, then the servers that inherit both, then the wait until they answer. Each test
// then runs the real program against it and compares the JSON verdict.
class VerifyTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // Without root none of this can be built. Returning here leaves the members at their
        // initial values, and SetUp skips each test.
        if (geteuid() != 0) return;
        // Our own network namespace: the responders listen on loopback only
        // and on fixed ports without clashing with parallel tests.
        ASSERT_EQ(unshare(CLONE_NEWNET | CLONE_NEWNS), 0) << strerror(errno);
        // A new mount namespace can still pass mounts on to the one it was copied from. Making
        // everything private first keeps the binds over /etc from reaching the rest of the system.
        ASSERT_EQ(mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0) << strerror(errno);
        {
            const int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            ifreq ifr{};
            std::strcpy(ifr.ifr_name, "lo");
            ASSERT_EQ(ioctl(s, SIOCGIFFLAGS, &ifr), 0);
            // Adds the flag to those just read, so the interface keeps its other flags.
            ifr.ifr_flags |= IFF_UP;
            ASSERT_EQ(ioctl(s, SIOCSIFFLAGS, &ifr), 0);
            close(s);
        }
        dir_ = new TempDir("kivo-verify-");
        const fs::path pki = dir_->path() / "pki";
        fs::create_directories(pki);
        // Runs before anything else that needs files: the database, the CA bundle and the servers
        // below all take theirs from this directory.
        ProcessResult made = runProgram({"/bin/bash", KIVO_VERIFY_PKI_SCRIPT, pki.string()});
        ASSERT_EQ(made.exitStatus, 0) << made.err;

        // Must match the HOME that verify sets, since the program is to find its database at
        // .pki/nssdb below it.
        const fs::path db = dir_->path() / "home/.pki/nssdb";
        fs::create_directories(db);
        ProcessResult created = runProgram({"/usr/bin/certutil", "-N", "-d", "sql:" + db.string(), "--empty-password"});
        ASSERT_EQ(created.exitStatus, 0) << created.err;
        // C in each of the three fields marks a CA trusted to issue for TLS, mail and object
        // signing. Just the root is added; intermediates have to come from the request or from a
        // fetch.
        ProcessResult trusted = runProgram({"/usr/bin/certutil", "-A", "-d", "sql:" + db.string(), "-n", "Kivo Test Root",
                                            "-t", "C,C,C", "-i", (pki / "root.pem").string()});
        ASSERT_EQ(trusted.exitStatus, 0) << trusted.err;

        // Names as the program under test sees them; any other name, the
        // proxied one among them, is asked of a name server that never
        // answers. The system's CA bundle trusts the TLS server and sysroot.
        const fs::path etc = dir_->path() / "etc";
        fs::create_directories(etc);
        writeFile(etc / "hosts",
                  "127.0.0.1 localhost ocsp.kivo.test files.kivo.test tls.kivo.test\n");
        // This name is missing from the hosts file above on purpose. The proxy alone can resolve
        // it, so a success with it proves that the request went through the proxy.
        writeFile(etc / "proxy-hosts", "127.0.0.1 localhost proxied.kivo.test\n");
        writeFile(etc / "resolv.conf", "nameserver 127.0.0.1\n");
        // Replaces the whole bundle, so the system store holds these two certificates and none of
        // the machine's own.
        writeFile(etc / "ca-certificates.crt", readFile(pki / "tls.pem") + readFile(pki / "sysroot.pem"));
        // The three binds come before the first server starts, so that the servers inherit them.
        bindOver(etc / "hosts", "/etc/hosts");
        bindOver(etc / "resolv.conf", "/etc/resolv.conf");
        bindOver(etc / "ca-certificates.crt", "/etc/ssl/certs/ca-certificates.crt");
        // Receives every name query and never answers.
        silentNames_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        {
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_port = htons(53);
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            // The socket has to be bound, not merely absent. A query to a closed port is refused
            // at once and the lookup would fail quickly; here it is swallowed and the resolver
            // waits.
            ASSERT_EQ(bind(silentNames_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << strerror(errno);
        }

        // Every server's pid goes into pids_ as soon as it is started, so teardown stops it even
        // if a later setup step fails.
        pids_.push_back(startServer({"/usr/bin/python3", KIVO_VERIFY_FETCH_SERVER, "8000", (pki / "www").string()},
                                    dir_->path() / "http.log"));
        pids_.push_back(startServer({"/usr/bin/openssl", "s_server", "-quiet", "-WWW", "-accept", "127.0.0.1:8443",
                                     "-cert", (pki / "tls.pem").string(), "-key", (pki / "tls.key").string()},
                                    ServerOptions{dir_->path() / "tls.log", pki / "www", {}}));
        writeFile(etc / "tinyproxy.conf",
                  "Port 8888\nListen 127.0.0.1\nUser nobody\nGroup nogroup\nTimeout 30\nMaxClients 20\n");
        // The one server with its own hosts file, which maps the proxied name to loopback.
        pids_.push_back(startServer({"/usr/bin/tinyproxy", "-d", "-c", (etc / "tinyproxy.conf").string()},
                                    ServerOptions{dir_->path() / "proxy.log", {}, etc / "proxy-hosts"}));
        // Each CA has its own responder, the root on 8001 and int on 8002. It answers from that
        // CA's index file and signs with that CA's own key.
        for (const auto& [ca, port] : {std::pair{"root", 8001}, std::pair{"int", 8002}}) {
            const std::string p = (pki / ca).string();
            pids_.push_back(startServer({"/usr/bin/openssl", "ocsp", "-index", p + ".db/index.txt", "-port",
                                         std::to_string(port), "-rsigner", p + ".pem", "-rkey", p + ".key", "-CA",
                                         p + ".pem", "-ndays", "1"},
                                        dir_->path() / (std::string(ca) + "-ocsp.log")));
        }
        // Accepts connections (the kernel completes them) and never answers.
        silent_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(8003);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(bind(silent_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        // Nothing ever calls accept. Up to the backlog, the kernel completes connections by
        // itself, so a client connects and then waits for an answer, which is a different failure
        // from a refused connection.
        ASSERT_EQ(listen(silent_, 64), 0);

        // Probing openssl ocsp with an empty connection would wedge it: wait
        // for its own word instead.
        for (const char* ca : {"root", "int"}) {
            const fs::path log = dir_->path() / (std::string(ca) + "-ocsp.log");
            // The child creates the log, so it may not exist yet at the first look. The error_code
            // form keeps that from throwing, and the file is read only once it is there.
            ASSERT_TRUE(waitUntil([&] {
                std::error_code ec;
                return fs::exists(log, ec) && readFile(log).find("waiting for OCSP client") != std::string::npos;
            })) << ca << " responder did not start";
        }
        // These three servers cope with an empty connection, so probing their ports is enough.
        for (const int port : {8000, 8443, 8888}) {
            ASSERT_TRUE(waitUntil([port] { return portAccepts(port); })) << "server on " << port << " did not start";
        }
        // Set as the very last step. A failed assertion above returns early and leaves it false,
        // and then SetUp fails each test instead of running it against half an environment.
        ready_ = true;
    }

    // Also runs after a skipped or broken setup: the pid list may be empty, the sockets -1 and the
    // directory null, and each step copes with that.
    static void TearDownTestSuite() {
        for (const pid_t pid : pids_) {
            kill(pid, SIGTERM);
            // Reaps the server and waits until it is gone, so nothing writes to the directory any
            // more when it is deleted below.
            waitpid(pid, nullptr, 0);
        }
        pids_.clear();
        if (silent_ >= 0) close(silent_);
        silent_ = -1;
        if (silentNames_ >= 0) close(silentNames_);
        silentNames_ = -1;
        delete dir_;
        dir_ = nullptr;
    }

    void SetUp() override {
        // The skip returns from SetUp, so a run without root is reported as skipped and does not
        // reach the ready_ check.
        if (geteuid() != 0) GTEST_SKIP() << "needs root for a private network namespace";
        ASSERT_TRUE(ready_);
    }

    static std::string der(const std::string& name) { return readFile(dir_->path() / "pki" / (name + ".der")); }

    // Encodes the named certificates in the given order. The order is part of the input, since
    // some cases list the candidates out of chain order.
    static std::string request(const std::vector<std::string>& names) {
        json certificates = json::array();
        for (const auto& n : names) certificates.push_back(base64Encode(der(n)));
        // The doubled braces make an object with one member, not a list of two values.
        return json{{"certificates", certificates}}.dump();
    }

    using Environment = std::map<std::string, std::string>;

    // Runs verify and checks the parts of its contract that hold for every
    // answer. No proxy unless env names one.
    static json verify(const std::string& input, const Environment& env = {}) {
        RunOptions options;
        options.input = input;
        options.env = {{"HOME", (dir_->path() / "home").string()}};
        // Set to empty rather than left alone, so that proxy settings of the machine running the
        // tests cannot change a verdict.
        for (const char* name : {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY", "no_proxy",
                                 "NO_PROXY"}) {
            options.env[name] = "";
        }
        // Comes after the defaults on purpose: a case's own proxy variables must replace the empty
        // ones.
        for (const auto& [name, value] : env) options.env[name] = value;
        // A last resort against a hang, well above the time any answer should take. Reaching it is
        // a failure of its own, checked below.
        options.timeout = std::chrono::seconds(30);
        const ProcessResult r = runProgram({signerProgram().string(), "verify"}, options);
        EXPECT_FALSE(r.timedOut);
        // A refused or untrusted certificate is still an answer: the outcome is in the JSON, and
        // the exit status stays 0.
        EXPECT_EQ(r.exitStatus, 0);
        EXPECT_EQ(r.err, "");
        // The answer is compact: no space anywhere and no line end. The test for empty output
        // guards back(), which needs at least one character; empty output then fails the object
        // check below.
        EXPECT_TRUE(r.out.empty() || (r.out.back() != '\n' && r.out.find(' ') == std::string::npos)) << r.out;
        // With exceptions turned off, broken output gives a discarded value instead of throwing.
        // That is not an object, so the next line reports it together with the raw text.
        const json verdict = json::parse(r.out, nullptr, false);
        EXPECT_TRUE(verdict.is_object()) << r.out;
        return verdict;
    }

    static inline TempDir* dir_ = nullptr;
    static inline std::vector<pid_t> pids_;
    static inline int silent_ = -1;
    static inline int silentNames_ = -1;
    static inline bool ready_ = false;
};

// Builds the expected answer. Without an error the member is left out altogether, and since whole
// objects are compared, an unexpected error member or any other extra one fails the case.
json verdict(const char* trust, const char* revocation, const char* error = nullptr) {
    json v{{"trust", trust}, {"revocation", revocation}};
    if (error) v["error"] = error;
    return v;
}

TEST_F(VerifyTest, VerdictsFollowChainDatesAndRevocation) {
    struct Case {
        const char* name;
        std::vector<std::string> certificates;
        json expected;
    };
    // Trust and revocation are judged apart: a revoked certificate still has trust "trusted", and
    // one whose revocation state cannot be found is "trusted" with "unknown". Where trust fails,
    // or the dates do, revocation stays unknown. The error member is missing only for trusted and
    // good; the other outcomes name their reason.
    const Case cases[] = {
        // Leaves carry the document-signing purpose only: judged without a usage.
        {"three-certificate chain confirmed by OCSP", {"leaf", "int"}, verdict("trusted", "good")},
        {"candidates in any order", {"leaf", "root", "int"}, verdict("trusted", "good")},
        {"two-certificate chain confirmed by the root's responder", {"direct"}, verdict("trusted", "good")},
        {"missing intermediate fetched by its AIA address", {"leaf"}, verdict("trusted", "good")},
        {"confirmed by CRL only", {"crl", "int"}, verdict("trusted", "good")},
        {"revoked by OCSP", {"revoked", "int"}, verdict("trusted", "revoked", "revoked")},
        {"revoked by CRL", {"crlrevoked", "int"}, verdict("trusted", "revoked", "revoked")},
        {"revoked intermediate, found by NSS's own checker", {"underrevoked", "int2"},
         verdict("trusted", "revoked", "revoked")},
        {"responders down", {"down", "int"}, verdict("trusted", "unknown", "revocation-unavailable")},
        {"responder accepts and never answers", {"silent", "int"},
         verdict("trusted", "unknown", "revocation-unavailable")},
        {"trusted self-signed alone is never confirmed", {"root"},
         verdict("trusted", "unknown", "revocation-unavailable")},
        {"anchored by the system store", {"sysleaf", "sysroot"},
         verdict("trusted", "unknown", "revocation-unavailable")},
        {"anchor found in the system store", {"sysleaf"}, verdict("trusted", "unknown", "revocation-unavailable")},
        {"system store's self-signed anchor alone", {"sysroot"},
         verdict("trusted", "unknown", "revocation-unavailable")},
        {"untrusted root", {"stranger", "other"}, verdict("untrusted", "unknown", "untrusted")},
        {"untrusted self-signed alone", {"other"}, verdict("untrusted", "unknown", "untrusted")},
        {"expired", {"expired", "int"}, verdict("unknown", "unknown", "expired")},
        {"not yet valid", {"notyet", "int"}, verdict("unknown", "unknown", "not-yet-valid")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Starts the program anew for each case, so no case can profit from what an earlier one
        // fetched into memory.
        EXPECT_EQ(verify(request(c.certificates)), c.expected);
    }
}

TEST_F(VerifyTest, FetchesTheWaysRealServersAnswer) {
    struct Case {
        const char* name;
        // Where int is given, just the revocation data has to be fetched. Where the leaf stands
        // alone, its issuer must be fetched as well, or the chain cannot be completed.
        std::vector<std::string> certificates;
    };
    // Each leaf's only way to "good" is the fetch its name says.
    const Case cases[] = {
        {"OCSP responder moved (307), issuer moved (302)", {"ocsp_moved"}},
        {"CRL moved from http to https", {"crl_moved", "int"}},
        {"chunked CRL", {"crl_chunked", "int"}},
        {"chunked, gzip-compressed CRL", {"crl_gzip", "int"}},
        {"issuer in a PEM bundle after another certificate", {"issuer_pem"}},
        {"issuer in a PKCS#7 certs-only bundle after the root", {"issuer_p7c"}},
        {"issuer in a PEM PKCS#7 bundle after another certificate", {"issuer_p7c_pem"}},
        {"issuer over https", {"issuer_tls"}},
        {"responder and issuer named through the hosts file", {"named"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // One expected verdict serves all cases, because a failed fetch cannot end in it: without
        // the issuer the chain is untrusted, and without revocation data the state is unknown.
        EXPECT_EQ(verify(request(c.certificates)), verdict("trusted", "good"));
    }
}

TEST_F(VerifyTest, ReachesRespondersThroughTheProxyTheEnvironmentNames) {
    const Environment httpProxy{{"http_proxy", "http://127.0.0.1:8888"}};
    // The variable's name goes by the scheme of the address to be fetched, not by that of the
    // proxy, which is itself spoken to over plain http in both cases.
    const Environment httpsProxy{{"https_proxy", "http://127.0.0.1:8888"}};
    // The same proxy setting plus one exception. The program then tries the name directly, which
    // it cannot resolve, so the result must equal the one without a proxy.
    Environment excepted = httpProxy;
    excepted["no_proxy"] = "proxied.kivo.test";
    struct Case {
        const char* name;
        std::vector<std::string> certificates;
        Environment env;
        json expected;
    };
    // The same certificates appear with and without the proxy, which shows that the proxy makes
    // the difference. Leaving out int shows the issuer fetch failing as untrusted; giving it
    // narrows the failure to the responder.
    const Case cases[] = {
        {"OCSP and issuer through http_proxy", {"proxied"}, httpProxy, verdict("trusted", "good")},
        {"CRL and issuer over https through https_proxy", {"proxied_tls"}, httpsProxy, verdict("trusted", "good")},
        {"no proxy: responder out of reach", {"proxied", "int"}, {},
         verdict("trusted", "unknown", "revocation-unavailable")},
        {"no proxy: issuer out of reach", {"proxied"}, {}, verdict("untrusted", "unknown", "untrusted")},
        {"no_proxy names the responder", {"proxied", "int"}, excepted,
         verdict("trusted", "unknown", "revocation-unavailable")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(verify(request(c.certificates), c.env), c.expected);
    }
}

TEST_F(VerifyTest, NeverAnsweringNameLookupEndsWithinTheBound) {
    // The name of every responder is asked of a server that never answers.
    // The lookup is bounded with the connection (3 s) and a host that timed
    // out is not asked again: well within one exchange's bound (8 s) plus
    // start-up, where a lookup per fetch would take the resolver's 10 s each.
    const auto start = std::chrono::steady_clock::now();
    // The intermediate is supplied, so the chain can be built from the request and the unreachable
    // name costs the revocation answer, not the trust.
    EXPECT_EQ(verify(request({"lookup_silent", "int"})), verdict("trusted", "unknown", "revocation-unavailable"));
    // Measured with the steady clock, so a change of the system time cannot affect it. The figure
    // includes starting the program.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(12));
}

TEST_F(VerifyTest, RejectsEveryUnacceptableRequest) {
    const std::string leaf = base64Encode(der("leaf"));
    // Seventeen copies of a valid certificate, so that the number of elements is the one thing
    // wrong with the request.
    const std::string seventeen = [&] {
        json list = json::array();
        for (int i = 0; i < 17; ++i) list.push_back(leaf);
        return json{{"certificates", list}}.dump();
    }();
    std::string spaced = leaf;
    // Splits otherwise valid Base64. A lenient decoder would skip the space and accept the
    // certificate.
    spaced.insert(40, " ");
    // One bad element spoils the request even after a good one: leaf followed by 5 or null is
    // refused as a whole. In the line break case the doubled backslash puts a JSON escape into the
    // text, so the JSON stays valid and the decoded string holds the line feed.
    const struct {
        const char* name;
        std::string input;
    } cases[] = {
        {"empty", ""},
        {"not JSON", "certificates"},
        {"array at the top", "[\"" + leaf + "\"]"},
        {"string instead of array", "{\"certificates\":\"" + leaf + "\"}"},
        {"no certificates member", "{\"certs\":[\"" + leaf + "\"]}"},
        {"zero elements", "{\"certificates\":[]}"},
        {"17 elements", seventeen},
        {"number element", "{\"certificates\":[\"" + leaf + "\",5]}"},
        {"null element", "{\"certificates\":[\"" + leaf + "\",null]}"},
        {"space inside Base64", "{\"certificates\":[\"" + spaced + "\"]}"},
        {"line break inside Base64", "{\"certificates\":[\"" + leaf.substr(0, 64) + "\\n" + leaf.substr(64) + "\"]}"},
        {"DER plus one byte", "{\"certificates\":[\"" + base64Encode(der("leaf") + std::string(1, '\0')) + "\"]}"},
        {"not a certificate", "{\"certificates\":[\"" + base64Encode("not a certificate") + "\"]}"},
        {"trailing text", "{\"certificates\":[\"" + leaf + "\"]} x"},
        {"repeated certificates member", "{\"certificates\":[\"" + leaf + "\"],\"certificates\":[\"" + leaf + "\"]}"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Every refusal gives the same verdict, whether the JSON, the count or a certificate was
        // wrong.
        EXPECT_EQ(verify(c.input), verdict("unknown", "unknown", "invalid-certificate"));
    }
}

TEST_F(VerifyTest, IgnoresRepeatedMembersItDoesNotRead) {
    const std::string leaf = base64Encode(der("leaf"));
    const std::string in = base64Encode(der("int"));
    // Here a good verdict proves more than acceptance: both certificates of the real top-level
    // member were read, and the empty nested lists did not take their place.
    const struct {
        const char* name;
        std::string input;
    } cases[] = {
        {"repeated top-level member", "{\"note\":1,\"certificates\":[\"" + leaf + "\",\"" + in + "\"],\"note\":\"x\"}"},
        {"repeated nested member", "{\"meta\":{\"a\":1,\"a\":2},\"certificates\":[\"" + leaf + "\",\"" + in + "\"]}"},
        {"repeated nested certificates member",
         "{\"meta\":{\"certificates\":[],\"certificates\":[]},\"certificates\":[\"" + leaf + "\",\"" + in + "\"]}"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(verify(c.input), verdict("trusted", "good"));
    }
}

TEST_F(VerifyTest, ReadsExactlyUpToTheRequestLimit) {
    constexpr std::size_t limit = 1'398'272;
    // A trusted self-signed certificate: answered without the network.
    const std::string head = "{\"certificates\":[\"" + base64Encode(der("root")) + "\"],\"padding\":\"";
    const std::string tail = "\"}";
    // The filler is sized from what surrounds it: if head took 500 bytes and tail its 2, it would
    // be 1,397,770 characters. It sits in a member the program does not read, so size is all that
    // differs from an ordinary request.
    std::string atLimit = head + std::string(limit - head.size() - tail.size(), 'x') + tail;
    ASSERT_EQ(atLimit.size(), limit);
    // A request of exactly the limit gets its normal verdict, the one the root alone gets in the
    // table of verdicts.
    EXPECT_EQ(verify(atLimit), verdict("trusted", "unknown", "revocation-unavailable"));

    // One more filler character and nothing else changed. The JSON and the certificate are still
    // valid, so the refusal below can only come from the length.
    std::string overLimit = head + std::string(limit + 1 - head.size() - tail.size(), 'x') + tail;
    ASSERT_EQ(overLimit.size(), limit + 1);
    EXPECT_EQ(verify(overLimit), verdict("unknown", "unknown", "invalid-certificate"));
}

}  // namespace
}  // namespace kivo::test
