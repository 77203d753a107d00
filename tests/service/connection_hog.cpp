// Preloaded into a signed client by the admission tests: code of the client's
// own user running inside a process whose executable satisfies the service's
// requirement (which the service cannot tell apart), flooding it with idle
// connections instead of running the client.
#include "tests/service/connection_flood.h"

namespace {

__attribute__((constructor)) void hogConnections() { kivo::test::floodConnections(nullptr); }

}  // namespace
