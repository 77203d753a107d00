// Figures of the signing session: "SIGN" throughput on a 1 GiB file beside
// one core's SHA-256 (the faster of `openssl speed -evp sha256` and NSS's own
// SHA-256 in process, both over 1 MiB pieces) and `openssl dgst -sha256` of
// the same file (in CPU time: reading from the page cache and hashing, as SIGN
// does), with its peak memory beside the 64 MiB budget; "SIGNATTRS"
// over one session of 10,000 requests: the session's CPU time per request
// (its start left out) beside the raw signature of the same key in process,
// the difference and the ratio, the same by wall time, and the peak memory of
// each session. Needs Xvfb and xdotool (the confirmation is answered
// by a key press). Usage: session_bench [size-MiB] [requests]
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <future>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <cryptohi.h>
#include <pk11pub.h>
#include <secoid.h>

#include "pdf-signer/identities.h"
#include "pdf-signer/signing.h"
#include "platform/nss/nss_session.h"
#include "tests/session/session_support.h"
#include "tests/support/signer_pki.h"
#include "tests/support/test_support.h"
#include "tests/support/xvfb.h"

extern char** environ;

namespace fs = std::filesystem;
using namespace kivo::test;
using Clock = std::chrono::steady_clock;

namespace {

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// A session process with pipes on both ends, read and written line by line.
class SessionProcess {
public:
    SessionProcess(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env) {
        int in[2], out[2];
        if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        std::vector<std::string> envText;
        for (char** e = environ; *e; ++e) {
            const std::string entry(*e);
            if (!env.count(entry.substr(0, entry.find('=')))) envText.push_back(entry);
        }
        for (const auto& [k, v] : env) envText.push_back(k + "=" + v);
        std::vector<char*> envp, args;
        for (auto& e : envText) envp.push_back(e.data());
        envp.push_back(nullptr);
        std::vector<std::string> argvCopy = argv;
        for (auto& a : argvCopy) args.push_back(a.data());
        args.push_back(nullptr);
        if (posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), envp.data()) != 0)
            throw std::runtime_error("spawn");
        posix_spawn_file_actions_destroy(&actions);
        close(in[0]);
        close(out[1]);
        input_ = fdopen(in[1], "w");
        output_ = fdopen(out[0], "r");
    }
    ~SessionProcess() {
        if (input_) fclose(input_);
        if (output_) fclose(output_);
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }

    // "VmHWM", "RssAnon", "RssFile" of /proc/<pid>/status in MiB.
    double memory(const std::string& field) const {
        const std::string status = readFile("/proc/" + std::to_string(pid_) + "/status");
        const auto at = status.find(field + ":");
        if (at == std::string::npos) return -1;
        return std::stod(status.substr(at + field.size() + 1)) / 1024.0;
    }

    // User and system CPU time of the process so far, in seconds.
    double cpuSeconds() const {
        const std::string stat = readFile("/proc/" + std::to_string(pid_) + "/stat");
        // Fields after the command name in parentheses: state is field 3,
        // utime and stime are fields 14 and 15.
        std::istringstream fields(stat.substr(stat.rfind(')') + 2));
        std::string field;
        double ticks = 0;
        for (int n = 3; n <= 15 && fields >> field; ++n)
            if (n >= 14) ticks += std::stod(field);
        return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
    }

    std::string readLine() {
        char* line = nullptr;
        size_t capacity = 0;
        const ssize_t n = getline(&line, &capacity, output_);
        std::string text = n > 0 ? std::string(line, static_cast<size_t>(n)) : std::string();
        free(line);
        return text;
    }
    void send(const char* line) {
        fputs(line, input_);
        fflush(input_);
    }
    struct Ended {
        int status;
        long peakKiB;
        double cpuSeconds;
    };
    // Exit status, peak resident memory and CPU time.
    Ended wait() {
        fclose(input_);
        input_ = nullptr;
        int status = 0;
        rusage usage{};
        wait4(pid_, &status, 0, &usage);
        pid_ = -1;
        const double cpu = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
        return {WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status), usage.ru_maxrss, cpu};
    }

private:
    pid_t pid_ = -1;
    FILE* input_ = nullptr;
    FILE* output_ = nullptr;
};

// Starts a session for the identity and waits for READY, confirming the alert.
std::unique_ptr<SessionProcess> startSession(const SignerPki& pki, const Xvfb& xvfb, const fs::path& work,
                                             long long count, const std::string& fingerprint) {
    auto env = interfaceEnvironment(pki.environment(), xvfb.display(), pki.directory() / "runtime");
    auto process = std::make_unique<SessionProcess>(
        std::vector<std::string>{signerProgram(), work, "Bench.kivo", std::to_string(count), "session", fingerprint},
        env);
    auto confirmed = std::async(std::launch::async, [&] { return xvfb.answer("^Sign$", {}, "Return"); });
    for (std::string line = process->readLine(); line != "READY\n"; line = process->readLine())
        if (line.empty()) throw std::runtime_error("the session ended before READY");
    if (!confirmed.get()) throw std::runtime_error("no confirmation window");
    return process;
}

// One core's SHA-256 in MiB/s as `openssl speed -evp sha256 -bytes 1048576`
// measures it ("sha256 <n>k", thousands of bytes per second).
double opensslSha256Rate() {
    const ProcessResult speed =
        runProgram({"/usr/bin/openssl", "speed", "-evp", "sha256", "-bytes", "1048576", "-seconds", "3"});
    for (const std::string& line : lines(speed.out)) {
        if (!line.starts_with("sha256")) continue;
        const auto at = line.find_last_of(' ');
        return std::stod(line.substr(at + 1)) * 1000.0 / (1024.0 * 1024.0);
    }
    throw std::runtime_error("openssl speed gave no sha256 figure");
}

double cpuOf(const rusage& usage) {
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

double processCpuSeconds() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// NSS's SHA-256 in MiB/s of CPU time over sizeMiB pieces of 1 MiB, in this
// process (CPU time, as openssl speed counts: the machine may be shared).
double nssSha256Rate(const SignerPki& pki, long long sizeMiB) {
    pki.activate();
    auto keyStore = kivo::nss::Session::open();
    if (!keyStore) throw std::runtime_error(keyStore.error().message);
    std::vector<unsigned char> block(1 << 20);
    for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<unsigned char>(i * 131 + 7);
    PK11Context* context = PK11_CreateDigestContext(SEC_OID_SHA256);
    if (!context || PK11_DigestBegin(context) != SECSuccess) throw std::runtime_error("no SHA-256 context");
    const double start = processCpuSeconds();
    for (long long i = 0; i < sizeMiB; ++i)
        if (PK11_DigestOp(context, block.data(), static_cast<unsigned>(block.size())) != SECSuccess)
            throw std::runtime_error("SHA-256 failed");
    unsigned char digest[32];
    unsigned length = 0;
    PK11_DigestFinal(context, digest, &length, sizeof digest);
    const double rate = static_cast<double>(sizeMiB) / (processCpuSeconds() - start);
    PK11_DestroyContext(context, PR_TRUE);
    return rate;
}

struct Spent {
    double cpu = 0;   // seconds
    double wall = 0;  // seconds
    void add(double cpuSeconds, Clock::duration wallTime) {
        cpu += cpuSeconds;
        wall += seconds(wallTime);
    }
};

// The same identity's key in this process: its raw signature (message-form
// ECDSA and DER encoding, key looked up once) and the session's signing
// function without the process and its pipes.
class InProcessSigner {
public:
    InProcessSigner(const SignerPki& pki, const fs::path& work, const std::string& certificateDer,
                    const std::string& data)
        : data_(data), dataPath_((work / "active.data").string()), resultPath_((work / "active.sig").string()) {
        pki.activate();
        auto keyStore = kivo::nss::Session::open();
        if (!keyStore) throw std::runtime_error(keyStore.error().message);
        keyStore_ = std::move(*keyStore);
        {
            kivo::nss::ListingScope listing;
            identities_ = kivo::signer::signingIdentities();
        }
        for (auto& identity : identities_)
            if (kivo::signer::certificateData(identity) == certificateDer) identity_ = &identity;
        if (!identity_) throw std::runtime_error("no identity");
        key_ = PK11_FindPrivateKeyFromCert(identity_->slot.get(), identity_->certificate.get(), nullptr);
        if (!key_) throw std::runtime_error("no key");
        raw_.resize(static_cast<size_t>(PK11_SignatureLen(key_)));
    }
    ~InProcessSigner() {
        cache_ = {};
        if (key_) SECKEY_DestroyPrivateKey(key_);
        identities_.clear();
    }

    void raw(int count, Spent& spent) {
        SECItem in{siBuffer, reinterpret_cast<unsigned char*>(const_cast<char*>(data_.data())),
                   static_cast<unsigned>(data_.size())};
        const auto start = Clock::now();
        const double cpu = processCpuSeconds();
        for (int i = 0; i < count; ++i) {
            SECItem out{siBuffer, raw_.data(), static_cast<unsigned>(raw_.size())};
            SECItem der{siBuffer, nullptr, 0};
            if (PK11_SignWithMechanism(key_, CKM_ECDSA_SHA256, nullptr, &out, &in) != SECSuccess ||
                DSAU_EncodeDerSigWithLen(&der, &out, out.len) != SECSuccess)
                throw std::runtime_error("raw signing failed");
            SECITEM_FreeItem(&der, PR_FALSE);
        }
        spent.add(processCpuSeconds() - cpu, Clock::now() - start);
    }

    void function(int count, Spent& spent) {
        const auto start = Clock::now();
        const double cpu = processCpuSeconds();
        for (int i = 0; i < count; ++i)
            if (kivo::signer::signAttributes(*keyStore_, *identity_, cache_, dataPath_, resultPath_) != 0)
                throw std::runtime_error("signAttributes failed");
        spent.add(processCpuSeconds() - cpu, Clock::now() - start);
    }

private:
    std::string data_;
    std::string dataPath_;
    std::string resultPath_;
    std::unique_ptr<kivo::nss::Session> keyStore_;
    std::vector<kivo::signer::Identity> identities_;
    const kivo::signer::Identity* identity_ = nullptr;
    SECKEYPrivateKey* key_ = nullptr;
    std::vector<unsigned char> raw_;
    kivo::signer::SigningKey cache_;
};

}  // namespace

int main(int argc, char** argv) {
    const long long sizeMiB = argc > 1 ? std::stoll(argv[1]) : 1024;
    const int requests = argc > 2 ? std::stoi(argv[2]) : 10000;
    try {
        SignerPki pki;
        pki.issueStandardChain();
        pki.importCertificate("root", "C,C,C");
        pki.importCertificate("intermediate");
        pki.importIdentity("leaf-ec");
        const std::string fingerprint = sha256Hex(pki["leaf-ec"].derBytes);
        const fs::path work = pki.directory() / "work";
        fs::create_directories(work);
        Xvfb xvfb;

        // SIGN over a large file.
        {
            const fs::path data = work / "active.data";
            {
                FILE* f = fopen(data.c_str(), "w");
                std::vector<char> block(1 << 20);
                for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 131 + 7);
                for (long long i = 0; i < sizeMiB; ++i) fwrite(block.data(), 1, block.size(), f);
                fclose(f);
            }
            // Both read the file from the page cache: warm it once.
            runProgram({"/usr/bin/openssl", "dgst", "-sha256", data.string()});
            rusage childrenBefore{};
            getrusage(RUSAGE_CHILDREN, &childrenBefore);
            auto start = Clock::now();
            const ProcessResult dgst = runProgram({"/usr/bin/openssl", "dgst", "-sha256", data.string()});
            const double opensslSeconds = seconds(Clock::now() - start);
            rusage childrenAfter{};
            getrusage(RUSAGE_CHILDREN, &childrenAfter);
            const double opensslCpu = cpuOf(childrenAfter) - cpuOf(childrenBefore);
            if (dgst.exitStatus != 0) throw std::runtime_error("openssl dgst failed");

            // Two requests: the SIGN measured, then a small one so that the
            // session is still alive when its peak memory is read.
            auto session = startSession(pki, xvfb, work, 2, fingerprint);
            const double before = session->memory("VmHWM");
            const double cpuBefore = session->cpuSeconds();
            start = Clock::now();
            session->send("SIGN\n");
            if (session->readLine() != "SIGNED\n") throw std::runtime_error("SIGN failed");
            const double signSeconds = seconds(Clock::now() - start);
            const double signCpu = session->cpuSeconds() - cpuBefore;
            const double peak = session->memory("VmHWM");
            const double anon = session->memory("RssAnon");
            const double file = session->memory("RssFile");
            writeFile(data, signedAttributes(std::string(32, '\x42')));
            session->send("SIGNATTRS\n");
            if (session->readLine() != "SIGNED\n") throw std::runtime_error("SIGNATTRS failed");
            const auto ended = session->wait();
            const double mib = static_cast<double>(sizeMiB);
            const double opensslRate = opensslSha256Rate();
            const double nssRate = nssSha256Rate(pki, sizeMiB);
            const double floorRate = std::max(opensslRate, nssRate);
            const double signRate = mib / signSeconds;
            const double signCpuRate = mib / signCpu;
            printf("SIGN %lld MiB: %.2f s wall (%.0f MiB/s), %.2f s CPU in the session (%.0f MiB/s); floor (one core's "
                   "SHA-256 in CPU time, the faster of openssl speed %.0f MiB/s and NSS %.0f MiB/s): %.0f MiB/s; "
                   "ratio %.2f by CPU time, %.2f by wall time (goal >= 0.90)\n",
                   sizeMiB, signSeconds, signRate, signCpu, signCpuRate, opensslRate, nssRate, floorRate,
                   signCpuRate / floorRate, signRate / floorRate);
            printf("SIGN %lld MiB beside `openssl dgst -sha256` of the same file (read from the page cache and "
                   "hashed, as SIGN does): %.2f s CPU (%.0f MiB/s), %.2f s wall; ratio %.2f by CPU time\n",
                   sizeMiB, opensslCpu, mib / opensslCpu, opensslSeconds, signCpuRate / (mib / opensslCpu));
            printf("SIGN %lld MiB memory: session peak RSS %.1f MiB (budget 64 MiB, ratio %.2f), %.1f MiB before the "
                   "request, so %.1f MiB more for it; after it anonymous %.1f MiB, file-backed (libraries) %.1f MiB; "
                   "session CPU in all %.2f s (exit %d)\n",
                   sizeMiB, peak, peak / 64.0, before, peak - before, anon, file, ended.cpuSeconds, ended.status);
            fs::remove(data);
        }

        // SIGNATTRS, one request after the other as the caller sends them
        // (requests 0 leaves it out).
        if (requests > 0) {
            const std::string attributes = signedAttributes(std::string(32, '\x42'));
            writeFile(work / "active.data", attributes);
            auto session = startSession(pki, xvfb, work, requests + 1, fingerprint);
            InProcessSigner inProcess(pki, work, pki["leaf-ec"].derBytes, attributes);
            // Blocks of the session's requests, the raw signature and the
            // function take turns, so that all three see the same load on a
            // shared machine. The session's CPU time is counted over its
            // requests alone: its start (GTK, the key store, the confirmation)
            // is not a per-request cost.
            constexpr int kBlock = 250;
            Spent sessionSpent, rawSpent, functionSpent;
            double earlyAnon = -1;
            for (int done = 0; done < requests;) {
                const int count = std::min(kBlock, requests - done);
                const double cpuBefore = session->cpuSeconds();
                const auto start = Clock::now();
                for (int i = 0; i < count; ++i) {
                    session->send("SIGNATTRS\n");
                    if (session->readLine() != "SIGNED\n") throw std::runtime_error("SIGNATTRS failed");
                }
                sessionSpent.add(session->cpuSeconds() - cpuBefore, Clock::now() - start);
                done += count;
                if (earlyAnon < 0 && done >= requests / 10) earlyAnon = session->memory("RssAnon");
                inProcess.raw(count, rawSpent);
                inProcess.function(count, functionSpent);
            }
            const double peakKiB = session->memory("VmHWM") * 1024.0;
            const double lateAnon = session->memory("RssAnon");
            session->send("SIGNATTRS\n");
            session->readLine();
            const auto [status, ignoredPeak, cpu] = session->wait();
            (void)ignoredPeak;
            const double sessionCpuMicros = sessionSpent.cpu / requests * 1e6;
            const double sessionWallMicros = sessionSpent.wall / requests * 1e6;
            const double rawCpuMicros = rawSpent.cpu / requests * 1e6;
            const double rawWallMicros = rawSpent.wall / requests * 1e6;
            const double functionCpuMicros = functionSpent.cpu / requests * 1e6;
            const double functionWallMicros = functionSpent.wall / requests * 1e6;
            printf("SIGNATTRS %d requests, CPU per request: session %.1f us, raw signature of the same key in process "
                   "(PK11_SignWithMechanism and DER) %.1f us (floor); beyond it %.1f us (goal <= 50 us), ratio %.2f; "
                   "signAttributes() in process %.1f us, beyond the floor %.1f us\n",
                   requests, sessionCpuMicros, rawCpuMicros, sessionCpuMicros - rawCpuMicros,
                   sessionCpuMicros / rawCpuMicros, functionCpuMicros, functionCpuMicros - rawCpuMicros);
            printf("SIGNATTRS %d requests, wall time per request: session %.1f us (the caller's round trip over "
                   "pipes included), raw signature %.1f us; beyond it %.1f us, ratio %.2f; signAttributes() %.1f us\n",
                   requests, sessionWallMicros, rawWallMicros, sessionWallMicros - rawWallMicros,
                   sessionWallMicros / rawWallMicros, functionWallMicros);
            printf("SIGNATTRS session: CPU in all %.2f s (start and confirmation included), peak RSS %.1f MiB, "
                   "anonymous memory %.1f MiB after %d requests and %.1f MiB after %d (exit %d)\n",
                   cpu, peakKiB / 1024.0, earlyAnon, requests / 10, lateAnon, requests, status);
        }
    } catch (const std::exception& e) {
        fprintf(stderr, "session_bench: %s\n", e.what());
        return 1;
    }
    return 0;
}
