// The client side of the transport: a connection to a privileged service by
// name, with synchronous calls.
//
// The service must prove itself on every reply: its sender runs as uid 0, and
// where this process can read the sender's executable (it can't for a root
// process unless it is root itself), that executable satisfies the requirement.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/base/result.h"
#include "platform/base/unique_fd.h"
#include "platform/transport/frames.h"

namespace kivo::transport {

struct Packet;

class ClientConnection {
public:
    using ErrorHandler = std::function<void(const Error&)>;

    // Nothing happens until resume(); failures then reach the error handler.
    ClientConnection(std::string name, std::string requirement)
        : name_(std::move(name)), requirement_(std::move(requirement)) {}
    ClientConnection(const ClientConnection&) = delete;
    ClientConnection& operator=(const ClientConnection&) = delete;

    void setErrorHandler(ErrorHandler handler) { errorHandler_ = std::move(handler); }
    // Connects to "@" + name.
    void resume();
    // Sends the request and blocks until its reply has been handed to reply, or
    // the connection has failed (the error handler has then run and the
    // connection is invalid). Returns whether reply ran.
    bool call(const Method& method, const std::vector<Value>& arguments,
              const std::function<void(const std::vector<Value>&)>& reply);
    // Closes the connection; later calls fail.
    void invalidate();

    // Uses an already connected socket (a test hands one across exec).
    void adopt(UniqueFd fd) { fd_ = std::move(fd); }
    int fd() const { return fd_.get(); }

private:
    void fail(const Error& error);
    Result<void> checkReplySender(const Packet& packet) const;

    std::string name_;
    std::string requirement_;
    ErrorHandler errorHandler_;
    UniqueFd fd_;
    std::optional<Error> failed_;
};

}  // namespace kivo::transport
