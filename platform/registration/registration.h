// Registration of the background service with the system's service manager:
// register, unregister and the current status.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "platform/base/result.h"

namespace kivo::registration {

// Registration status, numbered as the host application knows it.
// "enabled" and "requiresApproval" speak of this bundle: units that run another
// bundle's program are "notRegistered" for it.
enum class Status : int {
    notRegistered = 0,     // no unit files installed, or units running another bundle
    enabled = 1,           // installed for this bundle and enabled
    requiresApproval = 2,  // installed for this bundle, an administrator still has to enable it
    notFound = 3,          // the bundle has no property list describing the daemon
    unknown = 4,           // anything else, or the service manager unreachable
};

// Whether a caller who is not root may be asked to authenticate (by the
// desktop's polkit agent) while registering.
enum class Approval { noPrompt, interactive };

// Runs the whole unregistration again as root (for a caller who is not root,
// once systemd has stopped and disabled the units with polkit's consent).
using AsAdministrator = std::function<Result<void>()>;

// The daemon that a bundle's Contents/Library/LaunchDaemons/<label>.plist
// describes.
class DaemonService {
public:
    virtual ~DaemonService() = default;

    // Read afresh from the service manager on every call.
    virtual Status status() const = 0;
    // The checks register makes of the bundle before it asks the service
    // manager for anything: the property list, the path, who can change it.
    virtual Result<void> checkBundle() const = 0;
    // Registers this bundle; units that ran another bundle are rewritten for
    // this one (which only root can do).
    virtual Result<void> registerDaemon(Approval approval) = 0;
    // Removes this bundle's registration. Not root: stops and disables over the
    // system bus (polkit decides), then calls asAdministrator for the rest; if
    // either is refused, what was stopped or disabled is enabled and started again.
    virtual Result<void> unregisterDaemon(const AsAdministrator& asAdministrator) = 0;
};

// The systemd implementation: a socket unit listening on the abstract socket
// @<label> and a service unit that runs <bundle>/Contents/MacOS/kivo-updater
// daemon, both generated into /etc/systemd/system. As root it talks to systemd
// over its private socket; otherwise over the system bus, where polkit decides.
// Register refuses a bundle whose code does not satisfy requirement.
std::unique_ptr<DaemonService> systemdDaemonService(std::filesystem::path bundle, std::string label,
                                                    std::string requirement);

}  // namespace kivo::registration
