// kivo-pdf-harness: plays the host application's part in signing PDFs, for the
// tests and the demonstration. Not part of either shipped program.
//
//   kivo-pdf-harness make <out.pdf> [<line>...]
//   kivo-pdf-harness session <kivo-pdf-signer> <workdir> <name> [--fingerprint <fp>]
//                    (--sign | --signattrs) <in.pdf> <final.pdf> ...
//   kivo-pdf-harness direct <kivo-pdf-signer> --key <key.pem> --chain <chain.pem>
//                    (--sign | --signattrs) <in.pdf> <final.pdf> ...
//   kivo-pdf-harness extract <signed.pdf> <index> <out.cms> <out.data>
//
// "session" signs each document through one signing session (N = the number of
// documents); "direct" makes the same signatures with OpenSSL from key files.
// Either way a "--sign" document gets the session's detached CMS
// (adbe.pkcs7.detached) and a "--signattrs" document gets signed attributes
// built here around a bare signature (ETSI.CAdES.detached), and each result is
// published with `kivo-pdf-signer publish`. "extract" writes one embedded
// signature and the bytes it covers, for other verifiers.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "tools/pdf-harness/cms.h"
#include "tools/pdf-harness/pdf.h"
#include "tools/pdf-harness/session.h"

namespace {

using namespace kivo;
using namespace kivo::pdfharness;
namespace fs = std::filesystem;

// The limit is 256 MiB: 256 << 20 is 268435456, which fits an int before it widens to size_t.
constexpr std::size_t kMaxDocument = 256 << 20;

// One document to sign. parseJobs fills this by position, so the order of the fields matters.
struct Job {
    bool attributes = false;  // "SIGNATTRS" rather than "SIGN"
    std::string input;
    std::string output;
};

// What makes the signatures: a session, or OpenSSL with key files.
struct Signer {
    // signOne passes the first certificate to signedAttributes through at(0), so a "--signattrs"
    // job needs a chain that isn't empty.
    std::vector<std::string> chain;
    // Takes the covered bytes of the PDF and returns a finished CMS, ready to embed.
    std::function<Result<std::string>(std::string_view)> content;
    // Takes encoded signed attributes and returns a bare signature, which signOne still has to
    // wrap in a CMS.
    std::function<Result<std::string>(std::string_view)> attributes;
};

// Reads in 64 KiB steps and stops soon after the limit is passed, so a huge or endless input costs
// at most the limit plus one buffer. The size test after the loop turns that early stop into an
// error instead of a truncated document.
Result<std::string> readWhole(const std::string& path) {
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return errnoError("can't open", path, errno);
    std::string out;
    char buffer[65536];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0 && out.size() <= kMaxDocument) out.append(buffer, n);
    // The stream's error flag has to be read before fclose, which ends the stream's life.
    const bool failed = std::ferror(f);
    std::fclose(f);
    if (failed) return Error{"can't read " + path};
    if (out.size() > kMaxDocument) return Error{path + " is too large"};
    return out;
}

// Creates the file and fails if the name is taken, even by a symbolic link, because of O_EXCL.
// O_CLOEXEC keeps the descriptor out of programs started later, such as the publishing one.
Result<void> writeNew(const std::string& path, const std::string& bytes) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) return errnoError("can't create", path, errno);
    std::string_view rest = bytes;
    while (!rest.empty()) {
        // write may take fewer bytes than it was offered, so the loop drops what was written and
        // offers the rest again.
        const ssize_t n = ::write(fd, rest.data(), rest.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // errno is saved first because close may overwrite it.
            const int err = errno;
            ::close(fd);
            return errnoError("can't write", path, err);
        }
        rest.remove_prefix(static_cast<std::size_t>(n));
    }
    // fsync comes before close so that the data is on disk before signOne gives the file its final
    // name. The result of close counts too, since some file systems report a late write error
    // there.
    if (::fsync(fd) != 0 || ::close(fd) != 0) return errnoError("can't write", path, errno);
    return success();
}

// `kivo-pdf-signer publish <tmp> <final>`: never replaces an existing file.
Result<void> publish(const std::string& signer, const std::string& temporary, const std::string& final) {
    // argv[0] doubles as the path to run. posix_spawn doesn't search PATH, so a program in the
    // current directory works by its plain name.
    const char* argv[] = {signer.c_str(), "publish", temporary.c_str(), final.c_str(), nullptr};
    pid_t pid;
    // posix_spawn returns the error number itself rather than setting errno.
    if (const int err = ::posix_spawn(&pid, argv[0], nullptr, nullptr, const_cast<char**>(argv), ::environ)) {
        return errnoError("can't start", signer, err);
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return errnoError("can't wait for", signer, errno);
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return success();
    // Status 17 is how the publishing program says that the final name is taken, which gets its
    // own message.
    if (WIFEXITED(status) && WEXITSTATUS(status) == 17) return Error{final + " exists already; left as it was"};
    // A death by signal is shown the way shells do it, as 128 plus the signal number: SIGKILL, 9,
    // gives 137.
    return Error{"kivo-pdf-signer publish failed with status " +
                 std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status))};
}

// Takes one document from input to published output: prepare the field, have the signer make a CMS
// over the covered bytes, embed it, write a temporary file and publish that. A failure at any step
// ends the job before the final name is touched.
Result<void> signOne(const Job& job, Signer& signer, const std::string& signerProgram) {
    auto original = readWhole(job.input);
    if (!original) return original.error();
    FieldOptions options;
    options.subFilter = job.attributes ? SubFilter::cadesDetached : SubFilter::pkcs7Detached;
    auto prepared = prepareSignature(std::move(*original), options);
    if (!prepared) return Error{job.input + ": " + prepared.error().message};
    // The covered bytes and the field name are copied out now, because prepared is moved into
    // embedSignature below.
    const std::string covered = prepared->signedBytes();
    const std::string fieldName = prepared->fieldName;

    std::string cms;
    if (job.attributes) {
        // The signature is made over these exact attribute bytes, so the same attrs must go to
        // both the signer and assembleSignedData. Encoding them a second time could give other
        // bytes and a signature that doesn't verify.
        auto attrs = signedAttributes(sha256(covered), signer.chain.at(0));
        if (!attrs) return attrs.error();
        auto signature = signer.attributes(*attrs);
        if (!signature) return signature.error();
        auto assembled = assembleSignedData(*attrs, *signature, signer.chain);
        if (!assembled) return assembled.error();
        cms = std::move(*assembled);
    } else {
        auto made = signer.content(covered);
        if (!made) return made.error();
        cms = std::move(*made);
    }
    auto signedDocument = embedSignature(std::move(*prepared), cms);
    if (!signedDocument) return signedDocument.error();

    // Written beside its final name, so that publishing is one rename.
    const fs::path final(job.output);
    // With process number 4242, "out/a.pdf" is first written as "out/.a.pdf-4242.tmp". A bare
    // "a.pdf" has an empty parent path, so "." stands in for it.
    const std::string temporary =
        (final.parent_path().empty() ? fs::path(".") : final.parent_path()) / ("." + final.filename().string() + "-" + std::to_string(::getpid()) + ".tmp");
    if (auto written = writeNew(temporary, *signedDocument); !written) return written.error();
    if (auto published = publish(signerProgram, temporary, job.output); !published) {
        ::unlink(temporary.c_str());
        return published.error();
    }
    std::printf("signed %s (%s, %s)\n", job.output.c_str(), fieldName.c_str(),
                job.attributes ? "SIGNATTRS, ETSI.CAdES.detached" : "SIGN, adbe.pkcs7.detached");
    // Flushed so that a caller reading through a pipe sees the line as soon as the document is
    // done.
    std::fflush(stdout);
    return success();
}

// Reads "(--sign | --signattrs) <in> <out>" groups from args[i...].
std::optional<std::vector<Job>> parseJobs(const std::vector<std::string>& args, std::size_t i) {
    std::vector<Job> jobs;
    for (; i < args.size(); i += 3) {
        // An incomplete group is refused here: with five arguments and i at 3, i + 2 is 5, past
        // the last index, so the whole command line is rejected.
        if (i + 2 >= args.size() || (args[i] != "--sign" && args[i] != "--signattrs")) return std::nullopt;
        jobs.push_back({args[i] == "--signattrs", args[i + 1], args[i + 2]});
    }
    if (jobs.empty()) return std::nullopt;
    return jobs;
}

// Returns exit status 2 for a bad command line, while fail returns 1 for work that went wrong.
int usage() {
    std::fprintf(stderr,
                 "usage: kivo-pdf-harness make <out.pdf> [<line>...]\n"
                 "       kivo-pdf-harness session <kivo-pdf-signer> <workdir> <name> [--fingerprint <fp>]\n"
                 "                        (--sign | --signattrs) <in.pdf> <final.pdf> ...\n"
                 "       kivo-pdf-harness direct <kivo-pdf-signer> --key <key.pem> --chain <chain.pem>\n"
                 "                        (--sign | --signattrs) <in.pdf> <final.pdf> ...\n"
                 "       kivo-pdf-harness extract <signed.pdf> <index> <out.cms> <out.data>\n");
    return 2;
}

int fail(const Error& error) {
    std::fprintf(stderr, "kivo-pdf-harness: %s\n", error.message.c_str());
    return 1;
}

// Stops at the first failure. Documents published before it stay in place.
int runJobs(const std::vector<Job>& jobs, Signer& signer, const std::string& signerProgram) {
    for (const auto& job : jobs) {
        if (auto done = signOne(job, signer, signerProgram); !done) return fail(done.error());
    }
    return 0;
}

int makeCommand(const std::vector<std::string>& args) {
    if (args.size() < 2) return usage();
    std::vector<std::string> lines(args.begin() + 2, args.end());
    if (lines.empty()) lines = {"A drawing to sign."};
    if (auto written = writeNew(args[1], makeDocument(lines)); !written) return fail(written.error());
    return 0;
}

int sessionCommand(const std::vector<std::string>& args) {
    if (args.size() < 4) return usage();
    std::size_t i = 4;
    std::string fingerprint;
    // A "--fingerprint" with no value after it falls through to parseJobs, which refuses it.
    if (i + 1 < args.size() && args[i] == "--fingerprint") {
        fingerprint = args[i + 1];
        i += 2;
    }
    const auto jobs = parseJobs(args, i);
    if (!jobs) return usage();
    // The number of documents is fixed when the session starts, so the jobs must be parsed first.
    auto session = SignerSession::start(args[1], args[2], args[3], static_cast<long long>(jobs->size()), fingerprint);
    if (!session) return fail(session.error());
    // The lambdas hold session by reference, so signer must not outlive it.
    Signer signer{session->chain(),
                  [&](std::string_view data) { return session->signContent(data); },
                  [&](std::string_view data) { return session->signAttributes(data); }};
    // A failed job returns here, so finish is called only once the jobs have succeeded.
    if (const int status = runJobs(*jobs, signer, args[1])) return status;
    if (auto finished = session->finish(); !finished) return fail(finished.error());
    return 0;
}

int directCommand(const std::vector<std::string>& args) {
    // The options are accepted in this fixed order only. args[1] isn't used for signing here, just
    // for publishing.
    if (args.size() < 6 || args[2] != "--key" || args[4] != "--chain") return usage();
    const auto jobs = parseJobs(args, 6);
    if (!jobs) return usage();
    const std::string keyPath = args[3];
    auto chain = readCertificates(args[5]);
    if (!chain) return fail(chain.error());
    Signer signer{*chain,
                  [&](std::string_view data) { return detachedCmsWithKeyFile(data, keyPath, *chain); },
                  [&](std::string_view data) { return signWithKeyFile(data, keyPath); }};
    return runJobs(*jobs, signer, args[1]);
}

int extractCommand(const std::vector<std::string>& args) {
    if (args.size() != 5) return usage();
    auto document = readWhole(args[1]);
    if (!document) return fail(document.error());
    auto signatures = readSignatures(*document);
    if (!signatures) return fail(signatures.error());
    char* end = nullptr;
    const unsigned long index = std::strtoul(args[2].c_str(), &end, 10);
    // strtoul reads an empty text as 0, hence the separate test for it. "-1" wraps to the largest
    // unsigned long and so fails the range test. Indexes count from 0.
    if (args[2].empty() || *end || index >= signatures->size()) {
        return fail(Error{args[1] + " has no signature number " + args[2]});
    }
    const auto& s = (*signatures)[index];
    if (auto w = writeNew(args[3], s.cms); !w) return fail(w.error());
    if (auto w = writeNew(args[4], s.signedBytes); !w) return fail(w.error());
    std::printf("%s %s [%lld %lld %lld %lld]\n", s.fieldName.c_str(), s.subFilter.c_str(), s.byteRange[0],
                s.byteRange[1], s.byteRange[2], s.byteRange[3]);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    ::signal(SIGPIPE, SIG_IGN);  // a session that ends early shows as EPIPE, not death
    // Dropping the program name puts the command at args[0], so the commands find their operands
    // from args[1] on.
    const std::vector<std::string> args(argv + 1, argv + argc);
    if (args.empty()) return usage();
    if (args[0] == "make") return makeCommand(args);
    if (args[0] == "session") return sessionCommand(args);
    if (args[0] == "direct") return directCommand(args);
    if (args[0] == "extract") return extractCommand(args);
    return usage();
}
