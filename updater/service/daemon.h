// The background update service (kivo-updater daemon).
#pragma once

#include "platform/transport/listener.h"

namespace kivo::updater {

// Admits every connection with the maker's requirement on its peer, the
// Updating interface and a fresh Updater.
class ListenerDelegate final : public transport::ListenerDelegate {
public:
    bool shouldAcceptNewConnection(transport::Connection& connection) override;
};

// Listens on "@" + label (socket activation or its own socket) and serves the
// main queue; never returns.
[[noreturn]] void runDaemon();

}  // namespace kivo::updater
