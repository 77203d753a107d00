#include "updater/service/daemon.h"

#include <unistd.h>

#include <memory>

#include "platform/transport/main_queue.h"
#include "updater/constants.h"
#include "updater/host_app.h"
#include "updater/service/leftovers.h"
#include "updater/service/updater.h"
#include "updater/service/updating.h"

namespace kivo::updater {

bool ListenerDelegate::shouldAcceptNewConnection(transport::Connection& connection) {
    connection.setCodeSigningRequirement(constants().teamRequirement);
    connection.setExportedInterface(updatingInterface());
    connection.setExportedObject(std::make_shared<Updater>());
    connection.resume();
    return true;
}

void runDaemon() {
    // Both live until the process ends, which happens by _exit.
    static ListenerDelegate delegate;
    auto listener = transport::Listener::forService(constants().label);
    if (!listener) ::_exit(1);
    // Holding the service's name, no other instance is at work beside the
    // application: what a killed run left there can go before any request.
    if (const auto installed = enclosingApp()) removeLeftovers(*installed);
    static std::unique_ptr<transport::Listener> serving = std::move(listener.value());
    serving->setDelegate(&delegate);
    if (!serving->resume()) ::_exit(1);
    transport::dispatchMain();
}

}  // namespace kivo::updater
