// The Updating interface of the background service, as both sides see it.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "platform/transport/client.h"
#include "platform/transport/frames.h"

namespace kivo::updater {

inline constexpr const char* kPrepareSelector = "prepare:withReply:";
inline constexpr const char* kCommitSelector = "commit:waitingFor:withReply:";

// prepare:withReply:(path) -> (token or null, error or null)
// commit:waitingFor:withReply:(token, pid) -> (error or null)
const transport::Interface& updatingInterface();

enum UpdatingMethod : std::size_t { prepareMethod = 0, commitMethod = 1 };

// The client's synchronous proxy: each call blocks until the reply has run or
// the connection has failed (then the connection's error handler has run and
// the call returns false).
class UpdatingProxy {
public:
    explicit UpdatingProxy(transport::ClientConnection& connection) : connection_(connection) {}

    bool prepare(const std::string& path,
                 const std::function<void(std::optional<std::string> token, std::optional<std::string> error)>& reply);
    bool commit(const std::string& token, int32_t pid, const std::function<void(std::optional<std::string> error)>& reply);

private:
    transport::ClientConnection& connection_;
};

}  // namespace kivo::updater
