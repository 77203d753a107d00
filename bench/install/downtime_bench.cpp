// How long the user is without the application during an update: from the
// application's exit (its pidfd readable) to the exchange of the bundles, to
// the commit's reply reaching the install command, and to the new version's
// start. The real service runs as root from the installed signed bundle, the
// real install command as another user, on a loop-mounted ext4 image and on
// tmpfs, for a large update and a small one. Beside each figure: the floor,
// one renameat2(RENAME_EXCHANGE) of two directories on the same file system,
// measured in the same run, and the ratio. Prints figures; asserts nothing.
//
//   downtime_bench [--updater PROGRAM] [--runs N] [--reap-after MS] [files bytes-per-file]
//   (root; defaults: the built kivo-updater, 3 runs, the application's parent
//   reaps it at once, 10000 files x 30000 bytes)
//
// The reply is seen where the install command acts on it: its first open of
// the new bundle's Contents/Info.plist after the exchange (it looks for running
// copies before it starts the new version).
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <grp.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/install/bench_bundle.h"
#include "platform/base/unique_fd.h"
#include "tests/support/test_support.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using kivo::UniqueFd;

namespace {

using kivo::bench::require;
using kivo::bench::shell;

constexpr uid_t kUser = 65534;  // runs the application and the install command
constexpr uid_t kOwner = 4321;  // owns the installed application
constexpr gid_t kOwnerGroup = 4322;

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// A signed Kivo.app of `version`: the stand-in host application as its main
// executable `Kivo`, the given updater, and files x bytes of incompressible resources.
fs::path makeBundle(const fs::path& dir, const std::string& version, const fs::path& updater, int files, size_t bytes) {
    kivo::test::BundleOptions options;
    options.version = version;
    options.executableName = "Kivo";
    options.updaterExecutable = updater;
    return kivo::bench::makeSignedBundle(dir, options, files, bytes, std::hash<std::string>{}(version),
                                         fs::path(KIVO_DEMO_HOST_PROGRAM));
}

void chownTree(const fs::path& root, uid_t uid, gid_t gid) {
    require(::lchown(root.c_str(), uid, gid) == 0, "lchown " + root.string());
    if (!fs::is_directory(fs::symlink_status(root))) return;
    for (const auto& e : fs::recursive_directory_iterator(root)) {
        require(::lchown(e.path().c_str(), uid, gid) == 0, "lchown " + e.path().string());
    }
}

// A mount that is detached when it goes.
struct Mount {
    fs::path at;
    ~Mount() { ::umount2(at.c_str(), MNT_DETACH); }
};

// fork + exec as uid (or root), with env, standard output to out.
pid_t spawn(const std::vector<std::string>& argv, std::optional<uid_t> uid, const std::vector<std::string>& env,
            int out = -1) {
    std::vector<std::string> args = argv, envCopy = env;
    std::vector<char*> a, e;
    for (auto& s : args) a.push_back(s.data());
    a.push_back(nullptr);
    for (auto& s : envCopy) e.push_back(s.data());
    e.push_back(nullptr);
    const pid_t pid = ::fork();
    require(pid >= 0, "fork");
    if (pid == 0) {
        const int null = ::open("/dev/null", O_RDWR);
        ::dup2(null, 0);
        ::dup2(out >= 0 ? out : null, 1);
        ::dup2(null, 2);
        if (uid && (::setgroups(0, nullptr) != 0 || ::setresgid(*uid, *uid, *uid) != 0 ||
                    ::setresuid(*uid, *uid, *uid) != 0)) {
            ::_exit(126);
        }
        ::execve(a[0], a.data(), e.data());
        ::_exit(127);
    }
    return pid;
}

bool daemonListening() {
    return kivo::test::readFile("/proc/net/unix").find("@com.kivo.desktop.updater") != std::string::npos;
}

// The pid recorded for a start of `version` in the host application's record file.
std::optional<pid_t> recordedStart(const fs::path& record, const std::string& version) {
    std::error_code ec;
    if (!fs::exists(record, ec)) return std::nullopt;
    for (const auto& line : kivo::test::lines(kivo::test::readFile(record))) {
        const auto space = line.find(' ');
        if (space != std::string::npos && line.substr(space + 1) == version) return std::stoi(line.substr(0, space));
    }
    return std::nullopt;
}

void reapChildren() {
    while (::waitpid(-1, nullptr, WNOHANG) > 0) {
    }
}

struct Times {
    double exchange = 0, reply = 0, start = 0;
};

// One update as a user runs it: the application runs, the install command
// prepares, the application quits, the service swaps, the install command
// starts the new version.
Times runUpdate(const fs::path& root, const fs::path& oldApp, const fs::path& zipSource,
                std::chrono::milliseconds reapAfter) {
    const fs::path applications = root / "Applications", user = root / "user", tmp = user / "tmp";
    const fs::path record = user / "starts.log", zip = user / "update.zip";
    const fs::path installed = applications / "Kivo.app";
    fs::create_directories(applications);
    fs::create_directories(tmp);
    fs::permissions(root, fs::perms(0755));
    shell("cp -a '" + oldApp.string() + "' '" + installed.string() + "'");
    chownTree(installed, kOwner, kOwnerGroup);
    fs::copy_file(zipSource, zip);
    chownTree(user, kUser, kUser);
    fs::permissions(user, fs::perms(0700));
    // The host's and the scene's dirty data stay out of the figures.
    ::sync();

    const std::string updater = (installed / "Contents/MacOS/kivo-updater").string();
    const pid_t daemon = spawn({updater, "daemon"}, std::nullopt, {"PATH=/usr/sbin:/usr/bin:/sbin:/bin"});
    for (int i = 0; !daemonListening(); ++i) {
        require(i < 3000 && ::waitpid(daemon, nullptr, WNOHANG) == 0, "starting the service");
        ::usleep(10000);
    }
    const std::vector<std::string> env{"KIVO_DEMO_RECORD=" + record.string(), "TMPDIR=" + tmp.string(),
                                       "PATH=/usr/bin:/bin"};
    const pid_t app = spawn({(installed / "Contents/MacOS/Kivo").string()}, kUser, env);
    for (int i = 0; !recordedStart(record, "1.0"); ++i) {
        require(i < 3000, "starting the application");
        ::usleep(10000);
    }
    UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, app, 0)));
    require(pidfd.valid(), "pidfd_open");
    UniqueFd inotify(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
    require(inotify.valid(), "inotify_init1");
    const int moves = ::inotify_add_watch(inotify.get(), applications.c_str(), IN_MOVED_TO);
    const int starts = ::inotify_add_watch(inotify.get(), user.c_str(), IN_MODIFY);
    require(moves >= 0 && starts >= 0, "inotify_add_watch");
    int opens = -1;

    int out[2];
    require(::pipe2(out, O_CLOEXEC) == 0, "pipe");
    const pid_t install = spawn({updater, "install", "--zip", zip.string(), "--pid", std::to_string(app)}, kUser, env,
                                out[1]);
    ::close(out[1]);
    UniqueFd installOut(out[0]);

    std::string output;
    std::optional<Clock::time_point> ready, exited, exchanged, replied, started;
    bool reaped = false;
    const auto deadline = Clock::now() + std::chrono::minutes(10);
    while (!started || installOut.valid()) {
        require(Clock::now() < deadline, "the update in time");
        struct pollfd p[3] = {{pidfd.get(), POLLIN, 0}, {inotify.get(), POLLIN, 0}, {installOut.get(), POLLIN, 0}};
        const int n = ::poll(p, 3, ready && !reaped ? 1 : 1000);
        const auto now = Clock::now();
        require(n >= 0 || errno == EINTR, "poll");
        if (pidfd.valid() && (p[0].revents & POLLIN)) {
            exited = now;
            pidfd.reset();
        }
        // Its parent (this program, standing in for the session) reaps it.
        if (exited && !reaped && now - *exited >= reapAfter) {
            ::waitpid(app, nullptr, 0);
            reaped = true;
        }
        if (p[1].revents & POLLIN) {
            alignas(struct inotify_event) char buffer[4096];
            const ssize_t length = ::read(inotify.get(), buffer, sizeof buffer);
            for (ssize_t at = 0; at < length;) {
                const auto* event = reinterpret_cast<const struct inotify_event*>(buffer + at);
                const std::string name = event->len ? event->name : "";
                if (event->wd == moves && name == "Kivo.app" && exited && !exchanged) exchanged = now;
                if (event->wd == opens && name == "Info.plist" && exchanged && !replied) replied = now;
                if (event->wd == starts && name == "starts.log" && !started && recordedStart(record, "2.0")) {
                    started = now;
                }
                at += static_cast<ssize_t>(sizeof(struct inotify_event) + event->len);
            }
        }
        if (p[2].revents & (POLLIN | POLLHUP)) {
            char buffer[4096];
            const ssize_t length = ::read(installOut.get(), buffer, sizeof buffer);
            if (length <= 0) {
                installOut.reset();
            } else {
                output.append(buffer, static_cast<size_t>(length));
                require(output.find("\"ok\":false") == std::string::npos, "the install: " + output);
            }
        }
        if (!ready && output.find("\"ready\"") != std::string::npos) {
            ready = now;
            // The staged copy, whose Contents the install command opens once it has the reply.
            for (const auto& e : fs::directory_iterator(applications)) {
                if (e.path().filename().string().rfind(".kivo-update-", 0) == 0) {
                    opens = ::inotify_add_watch(inotify.get(), (e.path() / "Kivo.app/Contents").c_str(), IN_OPEN);
                }
            }
            require(opens >= 0, "watching the staged copy");
        }
        // The commit has reached the service and waits: the application quits.
        if (ready && !exited && now - *ready > std::chrono::milliseconds(300)) ::kill(app, SIGTERM);
    }
    int status = 0;
    ::waitpid(install, &status, 0);
    require(WIFEXITED(status) && WEXITSTATUS(status) == 0, "the install command: " + output);
    require(exchanged && replied, "seeing the exchange and the reply");
    // The daemon ends after its commit; the new version is stopped.
    for (int i = 0; ::waitpid(daemon, &status, WNOHANG) == 0; ++i) {
        require(i < 6000, "the service's exit");
        ::usleep(10000);
    }
    if (const auto newApp = recordedStart(record, "2.0")) ::kill(*newApp, SIGTERM);
    for (int i = 0; i < 500 && ::waitpid(-1, nullptr, WNOHANG) >= 0; ++i) ::usleep(10000);
    reapChildren();
    fs::remove_all(applications);
    fs::remove_all(user);
    return {ms(*exchanged - *exited), ms(*replied - *exited), ms(*started - *exited)};
}

// The floor: the median of single renameat2(RENAME_EXCHANGE) calls of two directories.
double exchangeFloor(const fs::path& root) {
    const fs::path a = root / "floor-a", b = root / "floor-b";
    fs::create_directories(a / "Contents");
    fs::create_directories(b / "Contents");
    std::vector<double> times;
    for (int i = 0; i < 21; ++i) {
        const auto start = Clock::now();
        require(::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) == 0, "renameat2");
        times.push_back(ms(Clock::now() - start));
    }
    fs::remove_all(a);
    fs::remove_all(b);
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

int benchmark(int argc, char** argv) {
    fs::path updater = kivo::test::updaterProgram();
    int runs = 3;
    std::chrono::milliseconds reapAfter{0};
    std::vector<std::string> rest;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--updater" && i + 1 < argc) {
            updater = argv[++i];
        } else if (arg == "--reap-after" && i + 1 < argc) {
            reapAfter = std::chrono::milliseconds(std::atoi(argv[++i]));
        } else if (arg == "--runs" && i + 1 < argc) {
            runs = std::max(1, std::atoi(argv[++i]));
        } else {
            rest.push_back(arg);
        }
    }
    const int files = rest.size() > 0 ? std::atoi(rest[0].c_str()) : 10000;
    const size_t bytes = rest.size() > 1 ? std::strtoul(rest[1].c_str(), nullptr, 10) : 30000;
    require(::geteuid() == 0, "running as root");
    // Our own abstract socket name and mounts; an orphaned new version comes to us.
    require(::unshare(CLONE_NEWNS | CLONE_NEWNET) == 0, "unshare");
    require(::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0, "making mounts private");
    require(::prctl(PR_SET_CHILD_SUBREAPER, 1) == 0, "subreaper");
    kivo::test::TempDir work("kivo-downtime-bench-");
    fs::permissions(work.path(), fs::perms(0755));

    struct Size {
        std::string name;
        fs::path oldApp, zip;
    };
    std::vector<Size> sizes;
    for (const auto& [name, n, b] : {std::tuple{std::string("large"), files, bytes}, std::tuple{std::string("small"), 1, size_t{1000}}}) {
        std::printf("generating the %s bundles: %d files x %zu bytes (%.0f MB)...\n", name.c_str(), n, b,
                    n * static_cast<double>(b) / 1e6);
        std::fflush(stdout);
        const fs::path dir = work.path() / "build" / name;
        const fs::path oldApp = makeBundle(dir / "old", "1.0", updater, n, b);
        makeBundle(dir / "new", "2.0", updater, n, b);
        shell("cd '" + (dir / "new").string() + "' && zip -qr0 ../update.zip Kivo.app");
        fs::remove_all(dir / "new");
        sizes.push_back({name, oldApp, dir / "update.zip"});
    }

    std::printf("\n%-6s %-6s %-15s %10s %10s %8s\n", "fs", "update", "from exit to", "ms", "floor ms", "ratio");
    for (const std::string fsName : {"ext4", "tmpfs"}) {
        const fs::path mountPoint = work.path() / fsName;
        fs::create_directories(mountPoint);
        if (fsName == "ext4") {
            const fs::path image = work.path() / "ext4.img";
            shell("truncate -s 4G '" + image.string() + "' && mkfs.ext4 -q -F '" + image.string() + "'");
            shell("mount -o loop '" + image.string() + "' '" + mountPoint.string() + "'");
        } else {
            require(::mount("tmpfs", mountPoint.c_str(), "tmpfs", 0, "size=4g,mode=0755") == 0, "mount tmpfs");
        }
        const Mount mounted{mountPoint};
        for (const auto& size : sizes) {
            std::vector<double> exchange, reply, start, floor;
            for (int run = 0; run < runs; ++run) {
                const Times t = runUpdate(mountPoint / "run", size.oldApp, size.zip, reapAfter);
                exchange.push_back(t.exchange);
                reply.push_back(t.reply);
                start.push_back(t.start);
                floor.push_back(exchangeFloor(mountPoint));
                std::printf("  run %d (%s, %s): exchange %.1f ms, reply %.1f ms, new version %.1f ms, floor %.3f ms\n",
                            run + 1, fsName.c_str(), size.name.c_str(), t.exchange, t.reply, t.start, floor.back());
                std::fflush(stdout);
            }
            const double f = median(floor);
            for (const auto& [label, values] : {std::pair{"exchange", exchange}, std::pair{"reply", reply},
                                                std::pair{"new version", start}}) {
                const double m = median(values);
                std::printf("%-6s %-6s %-15s %10.1f %10.3f %8.0f\n", fsName.c_str(), size.name.c_str(), label, m, f,
                            m / f);
            }
            std::fflush(stdout);
        }
        fs::remove_all(mountPoint / "run");
    }
    std::printf("(medians of %d runs; ms from the application's exit, its pidfd readable; reaped %lld ms after it)\n",
                runs, static_cast<long long>(reapAfter.count()));
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        return benchmark(argc, argv);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "downtime_bench: %s\n", e.what());
        return 1;
    }
}
