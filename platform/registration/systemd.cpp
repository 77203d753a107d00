// The daemon service over systemd, through sd-bus.
#include <systemd/sd-bus.h>
#include <sys/stat.h>
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <vector>

#include "platform/codesign/codesign.h"
#include "platform/registration/registration.h"
#include "platform/registration/units.h"

namespace kivo::registration {

namespace fs = std::filesystem;

namespace {

constexpr const char* privateAddress = "unix:path=/run/systemd/private";
// The well-known address, not $DBUS_SYSTEM_BUS_ADDRESS: nothing here is configured
// from the environment.
constexpr const char* systemBusAddress = "unix:path=/run/dbus/system_bus_socket";
constexpr const char* destination = "org.freedesktop.systemd1";
constexpr const char* managerPath = "/org/freedesktop/systemd1";
constexpr const char* managerInterface = "org.freedesktop.systemd1.Manager";
constexpr const char* fileNotFound = "org.freedesktop.DBus.Error.FileNotFound";
constexpr const char* noSuchUnit = "org.freedesktop.systemd1.NoSuchUnit";
constexpr uint64_t jobTimeoutMicroseconds = 60'000'000;

struct BusUnref {
    void operator()(sd_bus* bus) const { sd_bus_flush_close_unref(bus); }
};
using Bus = std::unique_ptr<sd_bus, BusUnref>;

struct MessageUnref {
    void operator()(sd_bus_message* message) const { sd_bus_message_unref(message); }
};
using Message = std::unique_ptr<sd_bus_message, MessageUnref>;

struct SlotUnref {
    void operator()(sd_bus_slot* slot) const { sd_bus_slot_unref(slot); }
};
using Slot = std::unique_ptr<sd_bus_slot, SlotUnref>;

class BusError {
public:
    BusError() = default;
    BusError(const BusError&) = delete;
    BusError& operator=(const BusError&) = delete;
    ~BusError() { sd_bus_error_free(&error_); }
    sd_bus_error* get() { return &error_; }
    bool is(const char* name) const { return sd_bus_error_has_name(&error_, name); }

    // "<what>: <message> (D-Bus <name>)", or the errno text when the failure
    // never reached the bus.
    Error toError(std::string_view what, int r) const {
        if (sd_bus_error_is_set(&error_)) {
            return Error{std::string(what) + ": " + (error_.message ? error_.message : "") + " (D-Bus " +
                         error_.name + ")"};
        }
        return errnoError(what, -r);
    }

private:
    sd_bus_error error_{};  // SD_BUS_ERROR_NULL, without its C compound literal
};

// A connection to systemd. On the system bus systemd sends its signals only to
// subscribers, and refuses a second Subscribe from the same connection
// (org.freedesktop.systemd1.AlreadySubscribed): it is sent once.
struct Connection {
    Bus bus;
    bool subscribed = false;
    sd_bus* get() const { return bus.get(); }
};

Result<Connection> connectSystemd(Approval approval) {
    sd_bus* raw = nullptr;
    int r = sd_bus_new(&raw);
    if (r < 0) return errnoError("sd_bus_new", -r);
    Bus bus(raw);
    const bool root = geteuid() == 0;
    const char* address = root ? privateAddress : systemBusAddress;
    r = sd_bus_set_address(bus.get(), address);
    if (r >= 0 && !root) r = sd_bus_set_bus_client(bus.get(), 1);
    if (r >= 0 && approval == Approval::interactive) r = sd_bus_set_allow_interactive_authorization(bus.get(), 1);
    if (r >= 0) r = sd_bus_start(bus.get());
    if (r < 0) return errnoError(std::string("connect to systemd at ") + address, -r);
    return Connection{std::move(bus)};
}

// A unit file's state, or the bus error that asking for it gave.
struct FileState {
    std::string state;
    std::string errorName;
    std::optional<Error> error;
};

FileState unitFileState(sd_bus* bus, const std::string& unit) {
    BusError error;
    sd_bus_message* raw = nullptr;
    int r = sd_bus_call_method(bus, destination, managerPath, managerInterface, "GetUnitFileState", error.get(), &raw,
                               "s", unit.c_str());
    Message reply(raw);
    FileState result;
    if (r < 0) {
        if (sd_bus_error_is_set(error.get())) result.errorName = error.get()->name;
        result.error = error.toError(unit, r);
        return result;
    }
    const char* state = nullptr;
    r = sd_bus_message_read(reply.get(), "s", &state);
    if (r < 0 || !state) {
        result.error = errnoError("read the state of " + unit, r < 0 ? -r : EBADMSG);
        return result;
    }
    result.state = state;
    return result;
}

Result<void> callManager(sd_bus* bus, const char* method, std::string_view what, const char* types, auto... args) {
    BusError error;
    sd_bus_message* raw = nullptr;
    const int r = sd_bus_call_method(bus, destination, managerPath, managerInterface, method, error.get(), &raw, types,
                                     args...);
    Message reply(raw);
    if (r < 0) return error.toError(what, r);
    return success();
}

// Calls a method taking a list of unit names (EnableUnitFiles, DisableUnitFiles).
Result<void> callWithUnits(sd_bus* bus, const char* method, const std::vector<std::string>& units, bool withForce,
                           std::string_view what) {
    sd_bus_message* raw = nullptr;
    int r = sd_bus_message_new_method_call(bus, &raw, destination, managerPath, managerInterface, method);
    if (r < 0) return errnoError(what, -r);
    Message call(raw);
    r = sd_bus_message_open_container(call.get(), 'a', "s");
    for (const auto& unit : units) {
        if (r >= 0) r = sd_bus_message_append(call.get(), "s", unit.c_str());
    }
    if (r >= 0) r = sd_bus_message_close_container(call.get());
    if (r >= 0) r = withForce ? sd_bus_message_append(call.get(), "bb", 0, 0) : sd_bus_message_append(call.get(), "b", 0);
    if (r < 0) return errnoError(what, -r);
    BusError error;
    sd_bus_message* replyRaw = nullptr;
    r = sd_bus_call(bus, call.get(), 0, error.get(), &replyRaw);
    Message reply(replyRaw);
    if (r < 0) return error.toError(what, r);
    return success();
}

struct JobWatch {
    std::string path;        // the job we wait for, once known
    std::vector<std::pair<std::string, std::string>> removed;  // (job, result) seen so far
};

int onJobRemoved(sd_bus_message* message, void* userdata, sd_bus_error*) {
    auto* watch = static_cast<JobWatch*>(userdata);
    uint32_t id = 0;
    const char* job = nullptr;
    const char* unit = nullptr;
    const char* result = nullptr;
    if (sd_bus_message_read(message, "uoss", &id, &job, &unit, &result) >= 0 && job && result) {
        watch->removed.emplace_back(job, result);
    }
    return 0;
}

uint64_t nowMicroseconds() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1'000'000 + static_cast<uint64_t>(ts.tv_nsec) / 1000;
}

// StartUnit or StopUnit, then waits until systemd has finished the job. A unit
// that is not loaded counts as stopped.
Result<void> runJob(Connection& connection, const char* method, const std::string& unit) {
    sd_bus* bus = connection.get();
    const std::string what = std::string(method == std::string_view("StartUnit") ? "start " : "stop ") + unit;
    JobWatch watch;
    sd_bus_slot* slotRaw = nullptr;
    int r = sd_bus_match_signal(bus, &slotRaw, destination, managerPath, managerInterface, "JobRemoved", onJobRemoved,
                                &watch);
    if (r < 0) return errnoError(what, -r);
    Slot slot(slotRaw);
    // The private socket gets the signals regardless.
    if (sd_bus_is_bus_client(bus) > 0 && !connection.subscribed) {
        if (auto subscribed = callManager(bus, "Subscribe", what, ""); !subscribed) return subscribed;
        connection.subscribed = true;
    }

    BusError error;
    sd_bus_message* raw = nullptr;
    r = sd_bus_call_method(bus, destination, managerPath, managerInterface, method, error.get(), &raw, "ss",
                           unit.c_str(), "replace");
    Message reply(raw);
    if (r < 0) {
        if (method == std::string_view("StopUnit") && error.is(noSuchUnit)) return success();
        return error.toError(what, r);
    }
    const char* job = nullptr;
    r = sd_bus_message_read(reply.get(), "o", &job);
    if (r < 0 || !job) return errnoError(what, r < 0 ? -r : EBADMSG);
    watch.path = job;

    const uint64_t deadline = nowMicroseconds() + jobTimeoutMicroseconds;
    for (;;) {
        for (const auto& [path, result] : watch.removed) {
            if (path != watch.path) continue;
            if (result == "done") return success();
            return Error{what + ": the job ended with the result \"" + result + "\""};
        }
        r = sd_bus_process(bus, nullptr);
        if (r < 0) return errnoError(what, -r);
        if (r > 0) continue;
        const uint64_t now = nowMicroseconds();
        if (now >= deadline) return errnoError(what, ETIMEDOUT);
        r = sd_bus_wait(bus, deadline - now);
        if (r < 0) return errnoError(what, -r);
    }
}

// The object path of a unit, loading it if systemd has not yet.
Result<std::string> unitObject(sd_bus* bus, const std::string& unit) {
    BusError error;
    sd_bus_message* raw = nullptr;
    int r = sd_bus_call_method(bus, destination, managerPath, managerInterface, "LoadUnit", error.get(), &raw, "s",
                               unit.c_str());
    Message reply(raw);
    if (r < 0) return error.toError("load " + unit, r);
    const char* path = nullptr;
    r = sd_bus_message_read(reply.get(), "o", &path);
    if (r < 0 || !path) return errnoError("load " + unit, r < 0 ? -r : EBADMSG);
    return std::string(path);
}

Result<std::string> activeState(sd_bus* bus, const std::string& unit) {
    auto object = unitObject(bus, unit);
    if (!object) return object.error();
    BusError error;
    char* state = nullptr;
    const int r = sd_bus_get_property_string(bus, destination, object->c_str(), "org.freedesktop.systemd1.Unit",
                                             "ActiveState", error.get(), &state);
    if (r < 0) return error.toError("read the state of " + unit, r);
    std::string text = state ? state : "";
    std::free(state);
    return text;
}

// One command line of a service's ExecStart=, as systemd has loaded it.
struct Command {
    std::string path;
    std::vector<std::string> argv;
    bool operator==(const Command&) const = default;
};

// The service's ExecStart= commands as systemd would run them, read from
// systemd rather than from the file, which may have been changed since.
Result<std::vector<Command>> execStartCommands(sd_bus* bus, const std::string& service) {
    auto object = unitObject(bus, service);
    if (!object) return object.error();
    const std::string what = "read the program of " + service;
    BusError error;
    sd_bus_message* raw = nullptr;
    int r = sd_bus_get_property(bus, destination, object->c_str(), "org.freedesktop.systemd1.Service", "ExecStart",
                                error.get(), &raw, "a(sasbttttuii)");
    Message reply(raw);
    if (r < 0) return error.toError(what, r);
    std::vector<Command> commands;
    r = sd_bus_message_enter_container(reply.get(), 'a', "(sasbttttuii)");
    while (r >= 0 && (r = sd_bus_message_enter_container(reply.get(), 'r', "sasbttttuii")) > 0) {
        const char* path = nullptr;
        char** argv = nullptr;
        r = sd_bus_message_read(reply.get(), "s", &path);
        if (r >= 0) r = sd_bus_message_read_strv(reply.get(), &argv);
        Command command{path ? path : "", {}};
        for (char** arg = argv; arg && *arg; ++arg) {
            command.argv.emplace_back(*arg);
            std::free(*arg);
        }
        std::free(argv);
        if (r >= 0) r = sd_bus_message_skip(reply.get(), "bttttuii");
        if (r >= 0) r = sd_bus_message_exit_container(reply.get());
        commands.push_back(std::move(command));
    }
    if (r >= 0) r = sd_bus_message_exit_container(reply.get());
    if (r < 0) return errnoError(what, -r);
    return commands;
}

bool plistPresent(const fs::path& bundle, const std::string& label) {
    struct stat st {};
    const fs::path path = bundle / launchDaemonsDir / (label + ".plist");
    return fstatat(AT_FDCWD, path.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode);
}

bool validLabel(const std::string& label) {
    if (label.empty() || label.size() > 200) return false;
    for (const char c : label) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                        c == '-' || c == '_';
        if (!ok) return false;
    }
    return true;
}

class SystemdDaemonService final : public DaemonService {
public:
    SystemdDaemonService(fs::path bundle, std::string label, std::string requirement)
        : bundle_(std::move(bundle)), label_(std::move(label)), requirement_(std::move(requirement)),
          socket_(socketUnitName(label_)), service_(serviceUnitName(label_)) {}

    Status status() const override {
        if (!plistPresent(bundle_, label_)) return Status::notFound;
        auto bus = connectSystemd(Approval::noPrompt);
        if (!bus) return Status::unknown;
        return installed(bus->get()).status;
    }

    Result<void> checkBundle() const override {
        auto checked = checkedExecStart();
        if (!checked) return checked.error();
        return success();
    }

    Result<void> registerDaemon(Approval approval) override {
        auto execStart = checkedExecStart();
        if (!execStart) return execStart.error();

        auto bus = connectSystemd(approval);
        if (!bus) return bus.error();
        // Root (re)writes the units; anyone else can only enable units an
        // administrator installed for this bundle, and gets the unit
        // directory's own refusal otherwise.
        const Installed before = installed(bus->get());
        if (geteuid() == 0 || before.status == Status::notRegistered) {
            if (auto written = writeUnitFile(service_, serviceUnitText(*execStart)); !written) return written;
            if (auto written = writeUnitFile(socket_, socketUnitText(label_)); !written) return written;
            if (auto reloaded = callManager(bus->get(), "Reload", "reload systemd", ""); !reloaded) return reloaded;
            // A service still running another bundle's program would go on
            // answering on the socket: stopped, the next connection starts ours.
            if (!before.otherProgram.empty()) {
                if (auto stopped = runJob(*bus, "StopUnit", service_); !stopped) return stopped;
            }
        }
        if (auto enabled = callWithUnits(bus->get(), "EnableUnitFiles", {socket_}, true, "enable " + socket_);
            !enabled) {
            return enabled;
        }
        return runJob(*bus, "StartUnit", socket_);
    }

    Result<void> unregisterDaemon(const AsAdministrator& asAdministrator) override {
        const bool root = geteuid() == 0;
        auto bus = connectSystemd(root ? Approval::noPrompt : Approval::interactive);
        if (!bus) return bus.error();
        const FileState socketState = unitFileState(bus->get(), socket_);
        const FileState serviceState = unitFileState(bus->get(), service_);
        if (socketState.errorName == fileNotFound && serviceState.errorName == fileNotFound) {
            return *socketState.error;
        }
        // Another bundle's registration is that bundle's to remove.
        if (serviceState.error == std::nullopt) {
            auto other = otherProgram(bus->get());
            if (!other) return other.error();
            if (!other->empty()) {
                return Error{"not unregistering: " + service_ + " runs " + *other + ", not " +
                             (realBundle() / daemonExecutable).string()};
            }
        }
        if (root) {
            if (auto stopped = stopAndDisable(*bus, socketState); !stopped) return stopped;
            if (auto removed = removeUnitFile(socket_); !removed) return removed;
            if (auto removed = removeUnitFile(service_); !removed) return removed;
            // A failed service would otherwise linger in systemd's list after its file is gone.
            (void)callManager(bus->get(), "ResetFailedUnit", "reset " + service_, "s", service_.c_str());
            return callManager(bus->get(), "Reload", "reload systemd", "");
        }

        // Not root: systemd stops and disables with polkit's consent; only root
        // can remove the files. A refusal at either step puts back what was undone.
        const bool wasEnabled = socketState.state == "enabled";
        const auto socketActive = activeState(bus->get(), socket_);
        const bool wasActive = socketActive && *socketActive == "active";
        Result<void> done = stopAndDisable(*bus, socketState);
        if (done) done = asAdministrator();
        if (done) return success();
        std::string message = done.error().message;
        if (wasEnabled) {
            if (auto enabled = callWithUnits(bus->get(), "EnableUnitFiles", {socket_}, true, "enable " + socket_);
                !enabled) {
                message += "; then " + enabled.error().message;
            }
        }
        if (wasActive) {
            if (auto started = runJob(*bus, "StartUnit", socket_); !started) {
                message += "; then " + started.error().message;
            }
        }
        return Error{message};
    }

private:
    // The ExecStart= value for the bundle, once the bundle passed every check.
    Result<std::string> checkedExecStart() const {
        if (!validLabel(label_)) return Error{"refusing to register: \"" + label_ + "\" is not a unit name"};
        auto resolved = resolvedBundle();
        if (!resolved) return resolved.error();
        const fs::path& bundle = *resolved;
        const fs::path executable = bundle / daemonExecutable;
        auto execStart = execStartValue(executable);
        if (!execStart) return execStart;
        // Nothing of the bundle is read before no one but root can change the path.
        if (auto owned = checkOwnedByRoot(executable); !owned) return owned.error();
        if (auto checked = checkDaemonPlist(bundle, label_); !checked) return checked.error();
        // systemd runs what the unit names as root without looking at it: only
        // the maker's signed code may be named.
        if (auto signedCode = checkSignature(bundle); !signedCode) return signedCode.error();
        return execStart;
    }

    Result<void> checkSignature(const fs::path& bundle) const {
        auto requirement = codesign::compileRequirement(requirement_);
        if (!requirement) return Error{"refusing to register: bad requirement: " + requirement.error().message};
        codesign::CodeError readError;
        auto code = codesign::staticCodeFromPath(bundle, &readError);
        if (!code) {
            return Error{"refusing to register: can't read the signature of " + bundle.filename().string() + ": " +
                         code.error().message};
        }
        const auto checked = codesign::checkValidity(
            code.value(), codesign::kCheckAllArchitectures | codesign::kCheckNestedCode | codesign::kStrictValidate,
            &requirement.value());
        if (!checked.ok()) {
            return Error{"refusing to register: not signed by Kivo: " +
                         (checked.description.empty() ? "status " + std::to_string(checked.status) : checked.description)};
        }
        return success();
    }

    // The bundle's path without links, as the unit names it.
    Result<fs::path> resolvedBundle() const {
        char* resolved = realpath(bundle_.c_str(), nullptr);
        if (!resolved) return errnoError("resolve", bundle_.string(), errno);
        fs::path bundle(resolved);
        std::free(resolved);
        return bundle;
    }

    fs::path realBundle() const {
        auto resolved = resolvedBundle();
        return resolved ? *resolved : bundle_;
    }

    // Empty when the service unit, as systemd has loaded it, runs this
    // bundle's daemon and nothing else; otherwise the program it runs instead.
    Result<std::string> otherProgram(sd_bus* bus) const {
        auto commands = execStartCommands(bus, service_);
        if (!commands) return commands.error();
        const std::string program = (realBundle() / daemonExecutable).string();
        if (*commands == std::vector<Command>{{program, {program, "daemon"}}}) return std::string();
        if (commands->empty()) return std::string("no program");
        return commands->front().path;
    }

    // The registration found under the label, judged for this bundle.
    struct Installed {
        Status status = Status::unknown;
        std::string otherProgram;  // units installed for another bundle: what they run
    };

    // From the two unit files' states and the service's program (the bundle's
    // list present).
    Installed installed(sd_bus* bus) const {
        const FileState socketState = unitFileState(bus, socket_);
        const FileState serviceState = unitFileState(bus, service_);
        if (socketState.errorName == fileNotFound && serviceState.errorName == fileNotFound) {
            return {Status::notRegistered, {}};
        }
        if (socketState.error || serviceState.error) return {};
        if (serviceState.state == "masked" || serviceState.state == "masked-runtime" || serviceState.state == "bad") {
            return {};
        }
        auto other = otherProgram(bus);
        if (!other) return {};
        if (!other->empty()) return {Status::notRegistered, *other};
        if (socketState.state == "enabled") return {Status::enabled, {}};
        if (socketState.state == "disabled") return {Status::requiresApproval, {}};
        return {};
    }

    // Stops the socket and the service, waiting for the jobs, and disables the
    // socket if its file is there.
    Result<void> stopAndDisable(Connection& bus, const FileState& socketState) const {
        if (auto stopped = runJob(bus, "StopUnit", socket_); !stopped) return stopped;
        if (auto stopped = runJob(bus, "StopUnit", service_); !stopped) return stopped;
        if (socketState.error) return success();
        return callWithUnits(bus.get(), "DisableUnitFiles", {socket_}, false, "disable " + socket_);
    }

    fs::path bundle_;
    std::string label_;
    std::string requirement_;  // what the bundle's code must satisfy
    std::string socket_;
    std::string service_;
};

}  // namespace

std::unique_ptr<DaemonService> systemdDaemonService(fs::path bundle, std::string label, std::string requirement) {
    return std::make_unique<SystemdDaemonService>(std::move(bundle), std::move(label), std::move(requirement));
}

}  // namespace kivo::registration
