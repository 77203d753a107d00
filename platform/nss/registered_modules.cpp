#include "platform/nss/registered_modules.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <p11-kit/p11-kit.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

#include "platform/base/unique_fd.h"

namespace kivo::nss {

namespace {

using Clock = std::chrono::steady_clock;

// The lister's answer is a few names and paths; anything longer is refused.
constexpr size_t kListLimit = 256 * 1024;
constexpr CK_ULONG kSlotLimit = 1024;

// Library descriptions (CK_INFO, blank-padded) of modules that hold only trust anchors.
constexpr const char* kTrustLibraries[] = {"PKCS#11 Kit Trust Module", "NSS Builtin Object Cryptoki Module"};

// A child process started by fork, killed and reaped when its owner goes. Its
// answer comes through a pipe, not its exit status, which is lost when the
// program was started with SIGCHLD ignored.
class Child {
public:
    // The pidfd names this very process even after it was reaped unseen.
    explicit Child(pid_t pid) : pid_(pid), pidfd_(static_cast<int>(syscall(SYS_pidfd_open, pid, 0))) {}
    Child(Child&& other) noexcept : pid_(std::exchange(other.pid_, -1)), pidfd_(std::move(other.pidfd_)) {}
    Child& operator=(Child&&) = delete;
    Child(const Child&) = delete;
    ~Child() {
        if (pid_ <= 0) return;
        if (pidfd_) {
            syscall(SYS_pidfd_send_signal, pidfd_.get(), SIGKILL, nullptr, 0);
        } else {
            kill(pid_, SIGKILL);
        }
        while (waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
        }
    }

private:
    pid_t pid_;
    UniqueFd pidfd_;
};

struct Started {
    Child child;
    UniqueFd answer;  // the read end of the child's pipe
};

int remainingMs(Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

// The child's side: no core file for a module that crashes it, and nothing of
// what a module or p11-kit says reaches this program's standard streams.
void enterChild() {
    const rlimit noCore{0, 0};
    setrlimit(RLIMIT_CORE, &noCore);
    const int null = open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null >= 0) {
        dup2(null, 0);
        dup2(null, 1);
        dup2(null, 2);
    }
}

// Runs body in a forked child; body writes its answer to the descriptor it
// gets, whose pipe's read end is returned beside the child.
template <typename Body>
std::optional<Started> startChild(Body body) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
    UniqueFd readEnd(fds[0]), writeEnd(fds[1]);
    const pid_t pid = fork();
    if (pid < 0) return std::nullopt;
    if (pid == 0) {
        readEnd.release();
        enterChild();
        body(writeEnd.get());
        _exit(0);
    }
    writeEnd.reset();
    return Started{Child(pid), std::move(readEnd)};
}

bool writeAll(int fd, const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

std::string takeP11KitString(char* text) {
    std::string result = text ? text : "";
    free(text);
    return result;
}

// In the lister child: p11-kit's modules for this program (its enable-in and
// disable-in rules applied, libraries it cannot load skipped), each as name
// and library path, NUL-terminated, without trust-policy modules; then a line
// feed that marks the list complete.
void listModules(int out) {
    CK_FUNCTION_LIST** modules = p11_kit_modules_load(nullptr, P11_KIT_MODULE_UNMANAGED);
    if (!modules) return;
    std::string records;
    for (CK_FUNCTION_LIST** module = modules; *module; ++module) {
        const std::string trust = takeP11KitString(p11_kit_config_option(*module, "trust-policy"));
        if (trust == "yes" || trust == "true") continue;
        const std::string name = takeP11KitString(p11_kit_module_get_name(*module));
        const std::string library = takeP11KitString(p11_kit_module_get_filename(*module));
        records += name + '\0' + library + '\0';
    }
    p11_kit_modules_release(modules);
    (void)writeAll(out, records + '\n');
}

bool blankPaddedEquals(const CK_UTF8CHAR* field, size_t size, const char* text) {
    const size_t length = strlen(text);
    if (length > size || memcmp(field, text, length) != 0) return false;
    for (size_t i = length; i < size; ++i) {
        if (field[i] != ' ') return false;
    }
    return true;
}

// In a probe child: what NSS does when it loads a module, so that a module
// that fails, hangs or crashes there does it here. True when it starts
// cleanly and may hold keys.
bool moduleStarts(const std::string& library) {
    void* handle = dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) return false;
    auto getFunctionList = reinterpret_cast<CK_C_GetFunctionList>(dlsym(handle, "C_GetFunctionList"));
    CK_FUNCTION_LIST* functions = nullptr;
    if (!getFunctionList || getFunctionList(&functions) != CKR_OK || !functions) return false;
    CK_C_INITIALIZE_ARGS arguments{};
    arguments.flags = CKF_OS_LOCKING_OK;
    if (functions->C_Initialize(&arguments) != CKR_OK) return false;
    CK_INFO info{};
    if (functions->C_GetInfo(&info) != CKR_OK) return false;
    for (const char* trust : kTrustLibraries) {
        if (blankPaddedEquals(info.libraryDescription, sizeof info.libraryDescription, trust)) return false;
    }
    CK_ULONG count = 0;
    if (functions->C_GetSlotList(CK_FALSE, nullptr, &count) != CKR_OK || count > kSlotLimit) return false;
    std::vector<CK_SLOT_ID> slots(count);
    if (count > 0 && functions->C_GetSlotList(CK_FALSE, slots.data(), &count) != CKR_OK) return false;
    for (CK_ULONG i = 0; i < count && i < slots.size(); ++i) {
        CK_SLOT_INFO slot{};
        if (functions->C_GetSlotInfo(slots[i], &slot) != CKR_OK) continue;
        CK_TOKEN_INFO token{};
        if (slot.flags & CKF_TOKEN_PRESENT) (void)functions->C_GetTokenInfo(slots[i], &token);
    }
    functions->C_Finalize(nullptr);
    return true;
}

// The lister's records, read until it ends or the deadline passes.
std::optional<std::vector<RegisteredModule>> registeredModules(Clock::time_point deadline) {
    std::optional<Started> started = startChild(listModules);
    if (!started) return std::nullopt;
    const UniqueFd& output = started->answer;
    std::string records;
    for (;;) {
        pollfd ready{output.get(), POLLIN, 0};
        const int polled = poll(&ready, 1, remainingMs(deadline));
        if (polled < 0 && errno == EINTR) continue;
        if (polled <= 0) return std::nullopt;
        char buffer[4096];
        const ssize_t n = read(output.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::nullopt;
        if (n == 0) break;
        records.append(buffer, static_cast<size_t>(n));
        if (records.size() > kListLimit) return std::nullopt;
    }
    return decodeRegisteredModules(std::move(records));
}

}  // namespace

std::optional<std::vector<RegisteredModule>> decodeRegisteredModules(std::string records) {
    if (records.empty() || records.back() != '\n') return std::nullopt;
    records.pop_back();
    std::vector<std::string> fields;
    for (size_t at = 0; at < records.size();) {
        const size_t end = records.find('\0', at);
        if (end == std::string::npos || end == at) return std::nullopt;
        fields.push_back(records.substr(at, end - at));
        at = end + 1;
    }
    if (fields.size() % 2 != 0) return std::nullopt;
    std::vector<RegisteredModule> modules;
    for (size_t i = 0; i < fields.size(); i += 2) {
        if (fields[i + 1].front() != '/') return std::nullopt;
        modules.push_back({fields[i], fields[i + 1]});
    }
    return modules;
}

std::vector<RegisteredModule> startableRegisteredModules(std::chrono::milliseconds limit) {
    const Clock::time_point deadline = Clock::now() + limit;
    std::optional<std::vector<RegisteredModule>> registered = registeredModules(deadline);
    if (!registered || registered->empty()) return {};

    // One probe per module, all at once; each answers one byte when its
    // module started, and its pipe closes when it ends either way.
    std::vector<std::optional<Started>> probes;
    for (const RegisteredModule& module : *registered) {
        probes.push_back(startChild([&module](int out) {
            if (moduleStarts(module.library)) (void)writeAll(out, "1");
        }));
    }
    std::vector<bool> startable(probes.size(), false);
    for (;;) {
        std::vector<pollfd> fds;
        std::vector<size_t> index;
        for (size_t i = 0; i < probes.size(); ++i) {
            if (!probes[i]) continue;
            fds.push_back({probes[i]->answer.get(), POLLIN, 0});
            index.push_back(i);
        }
        if (fds.empty()) break;
        const int polled = poll(fds.data(), fds.size(), remainingMs(deadline));
        if (polled < 0 && errno == EINTR) continue;
        if (polled <= 0) break;  // the rest are killed with their Child
        for (size_t k = 0; k < fds.size(); ++k) {
            if (!(fds[k].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            std::optional<Started>& probe = probes[index[k]];
            char answer = 0;
            const ssize_t n = read(probe->answer.get(), &answer, 1);
            if (n < 0 && errno == EINTR) continue;
            if (n == 1 && answer == '1') startable[index[k]] = true;
            probe.reset();
        }
    }
    probes.clear();

    std::vector<RegisteredModule> result;
    for (size_t i = 0; i < registered->size(); ++i) {
        if (startable[i]) result.push_back(std::move((*registered)[i]));
    }
    return result;
}

}  // namespace kivo::nss
