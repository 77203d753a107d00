/*
 * Runs a signer program as a child process and talks to it in text lines over two pipes, while the
 * data to sign and the signatures pass through files in the work directory. start forks the child
 * and collects its certificates until "READY"; a request then writes the data file, sends one
 * command line, waits for "SIGNED" and reads the result file. Requests share the same "active"
 * file names and one input buffer, so they must run one after another. Closing the child's input
 * is what tells it to end.
 */
#include "tools/pdf-harness/session.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "platform/base/text.h"

namespace kivo::pdfharness {

namespace {

constexpr std::size_t kMaxLine = 1 << 20;       // a "CERT" line of a very large certificate fits
constexpr std::size_t kMaxResult = 16 << 20;    // .cms and .sig files

// write may take fewer bytes than offered, so the view shrinks by what was accepted until nothing
// is left. Empty input succeeds without a call.
Result<void> writeAll(int fd, std::string_view bytes, const std::string& what) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return errnoError("can't write", what, errno);
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return success();
}

Result<void> writeFile(const std::string& path, std::string_view bytes) {
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!fd) return errnoError("can't create", path, errno);
    if (auto written = writeAll(fd.get(), bytes, path); !written) return written.error();
    // Closed by hand because some file systems report a failed write only at close; release keeps
    // the destructor from closing the descriptor again.
    if (::close(fd.release()) != 0) return errnoError("can't write", path, errno);
    return success();
}

Result<std::string> readFile(const std::string& path) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!fd) return errnoError("can't open", path, errno);
    std::string out;
    char buffer[65536];
    while (true) {
        const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return errnoError("can't read", path, errno);
        if (n == 0) return out;
        out.append(buffer, static_cast<std::size_t>(n));
        // Checked after the append, so a file of exactly 16 MiB passes and memory use exceeds the
        // cap by one buffer at most.
        if (out.size() > kMaxResult) return Error{path + " is larger than any signature"};
    }
}

// Takes the encoding of waitForExit, where 128 and above means a signal: 137 reads "was killed by
// signal 9", 2 reads "ended with status 2 (declined or cancelled)".
std::string statusText(int status) {
    if (status >= 128) return "was killed by signal " + std::to_string(status - 128);
    std::string text = "ended with status " + std::to_string(status);
    switch (status) {
        case 1: return text + " (failure)";
        case 2: return text + " (declined or cancelled)";
        case 3: return text + " (no usable identity)";
        case 4: return text + " (the identity is not available)";
        default: return text;
    }
}

}  // namespace

Result<SignerSession> SignerSession::start(const std::string& program, const std::string& workdir,
                                           const std::string& documentName, long long count,
                                           const std::string& fingerprint) {
    int in[2], out[2];
    // Close-on-exec keeps the spare pipe ends out of the signer. If it inherited the write end of
    // its own input, it would not see the end of input when the session closes its side.
    if (::pipe2(in, O_CLOEXEC) != 0) return errnoError("can't make a pipe", errno);
    UniqueFd inRead(in[0]), inWrite(in[1]);
    if (::pipe2(out, O_CLOEXEC) != 0) return errnoError("can't make a pipe", errno);
    UniqueFd outRead(out[0]), outWrite(out[1]);
    // Standard error goes to an anonymous file, read once the session has
    // ended: it can't fill up and stall the session meanwhile.
    UniqueFd errors(::memfd_create("kivo-signer-stderr", MFD_CLOEXEC));
    if (!errors) return errnoError("can't make a file for standard error", errno);

    std::vector<std::string> args = {program, workdir, documentName, std::to_string(count), "session"};
    if (!fingerprint.empty()) args.push_back(fingerprint);
    std::vector<char*> argv;
    // These pointers lead into the strings of args, which must not change from here on. The array
    // is built before fork, so the child has nothing to allocate.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    const pid_t pid = ::fork();
    if (pid < 0) return errnoError("can't start", program, errno);
    if (pid == 0) {
        if (::dup2(inRead.get(), 0) < 0 || ::dup2(outWrite.get(), 1) < 0 || ::dup2(errors.get(), 2) < 0) _exit(127);
        ::execve(argv[0], argv.data(), ::environ);
        // Reached when execve fails. The parent then sees the output end before "READY" and
        // reports status 127.
        _exit(127);
    }
    SignerSession session;
    session.workdir_ = workdir;
    session.pid_ = pid;
    session.input_ = std::move(inWrite);
    session.output_ = std::move(outRead);
    session.errors_ = std::move(errors);
    inRead.reset();
    // While the parent held this write end, readLine would wait forever after the child's death
    // instead of seeing the end of output.
    outWrite.reset();

    while (true) {
        auto line = session.readLine();
        if (!line) return session.ended("before announcing its chain");
        if (*line == "READY") break;
        if (line->rfind("CERT ", 0) != 0) return Error{"the session wrote an unknown line: " + *line};
        auto der = base64Decode(std::string_view(*line).substr(5));
        if (!der || der->empty()) return Error{"the session wrote a \"CERT\" line that is not Base64"};
        session.chain_.push_back(std::move(*der));
    }
    if (session.chain_.empty()) return Error{"the session announced no certificate"};
    return session;
}

// Setting the source's pid_ to -1 hands over the child: the moved-from object's destructor returns
// at once instead of stopping a process the new object owns.
SignerSession::SignerSession(SignerSession&& other) noexcept
    : workdir_(std::move(other.workdir_)),
      pid_(std::exchange(other.pid_, -1)),
      status_(other.status_),
      input_(std::move(other.input_)),
      output_(std::move(other.output_)),
      errors_(std::move(other.errors_)),
      buffered_(std::move(other.buffered_)),
      chain_(std::move(other.chain_)) {}

SignerSession::~SignerSession() {
    if (pid_ < 0) return;
    // The end of input makes a session end; a session still waiting on its
    // dialog doesn't read, so give it a moment and then stop it.
    input_.reset();
    // Fifty polls 100 ms apart give the child about five seconds; a successful waitpid also reaps
    // it, so nothing is left to kill.
    for (int i = 0; i < 50; ++i) {
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == pid_) return;
        ::usleep(100000);
    }
    ::kill(pid_, SIGKILL);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
}

// One read may bring several lines, and the rest stays in buffered_ for the next call: "CERT
// AA\nREADY\n" serves two calls with one read. Text without a final newline is not returned as a
// line when the output ends.
Result<std::string> SignerSession::readLine() {
    while (true) {
        const auto end = buffered_.find('\n');
        if (end != std::string::npos) {
            std::string line = buffered_.substr(0, end);
            buffered_.erase(0, end + 1);
            return line;
        }
        // Tested when no complete line is buffered, so it bounds an unfinished line, not the total
        // of waiting lines.
        if (buffered_.size() > kMaxLine) return Error{"the session wrote an overlong line"};
        char buffer[65536];
        const ssize_t n = ::read(output_.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return errnoError("can't read the session's output", errno);
        if (n == 0) return Error{"the session's output ended"};
        buffered_.append(buffer, static_cast<std::size_t>(n));
    }
}

// The first successful wait reaps the child and clears pid_; later calls return the remembered
// status, as the number may by then belong to another process. Exit status 3 gives 3, SIGKILL
// gives 128 + 9 = 137.
int SignerSession::waitForExit() {
    if (pid_ < 0) return status_;
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    pid_ = -1;
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return status_;
}

Error SignerSession::ended(std::string_view while_) {
    // Must come before the wait: a child still reading requests would not end, and both sides
    // would wait for each other.
    input_.reset();
    const int status = waitForExit();
    std::string text = "kivo-pdf-signer " + statusText(status) + " " + std::string(while_);
    std::string err;
    char buffer[4096];
    ssize_t n;
    off_t at = 0;
    // The child's standard error shares this descriptor's file offset, which stands after its last
    // write. pread with its own offset starts at the beginning regardless. Reading stops once 64
    // KiB are gathered.
    while ((n = ::pread(errors_.get(), buffer, sizeof buffer, at)) > 0 && err.size() < 65536) {
        err.append(buffer, static_cast<std::size_t>(n));
        at += n;
    }
    if (!err.empty()) text += "; its message: " + err;
    return Error{text};
}

Result<std::string> SignerSession::request(std::string_view data, std::string_view line, const char* resultName) {
    if (pid_ < 0) return Error{"the session has ended"};
    const std::string base = workdir_ + "/active";
    // The data must be complete before the command line goes out, since the child may open the
    // file as soon as it reads the line.
    if (auto written = writeFile(base + ".data", data); !written) return written.error();
    if (auto sent = writeAll(input_.get(), line, "the session's input"); !sent) {
        return ended("before its request could be sent");
    }
    auto answer = readLine();
    if (!answer) return ended("instead of answering a request");
    if (*answer != "SIGNED") return Error{"the session answered with an unknown line: " + *answer};
    return readFile(base + resultName);
}

Result<std::string> SignerSession::signContent(std::string_view data) { return request(data, "SIGN\n", ".cms"); }

Result<std::string> SignerSession::signAttributes(std::string_view signedAttrs) {
    return request(signedAttrs, "SIGNATTRS\n", ".sig");
}

Result<void> SignerSession::finish() {
    input_.reset();
    // Nothing may follow the last "SIGNED".
    char extra;
    ssize_t n;
    while ((n = ::read(output_.get(), &extra, 1)) < 0 && errno == EINTR) {
    }
    // buffered_ holds surplus output that arrived together with the last answer; the read above
    // finds what came later.
    if (n > 0 || !buffered_.empty()) return Error{"the session wrote more after its last answer"};
    const int status = waitForExit();
    char byte;
    // Output on standard error fails the session even with status 0. ended can wait again because
    // waitForExit remembers the status.
    if (status != 0 || ::pread(errors_.get(), &byte, 1, 0) > 0) return ended("after its last answer");
    return success();
}

}  // namespace kivo::pdfharness
