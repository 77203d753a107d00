/*
 * Connects to a service's abstract socket and makes blocking calls, one request packet answered by
 * one reply packet. A call encodes the request, sends it, waits, checks who sent the reply and
 * only then decodes it. Every failure on the way goes through fail(), which closes the socket for
 * good, so a new connection needs a new object.
 */
#include "platform/transport/client.h"

#include <sys/socket.h>

#include <cerrno>

#include "platform/codesign/codesign.h"
#include "platform/transport/peer.h"
#include "platform/transport/socket_io.h"

namespace kivo::transport {

// Keeps the first error for later calls but hands the current one to the handler. The handler runs
// last, when the socket is already closed.
void ClientConnection::fail(const Error& error) {
    if (!failed_) failed_ = error;
    fd_.reset();
    if (errorHandler_) errorHandler_(error);
}

void ClientConnection::resume() {
    if (fd_ || failed_) return;
    auto address = abstractAddress(name_);
    if (!address) return fail(address.error());
    UniqueFd fd(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
    if (!fd) return fail(errnoError("socket", errno));
    // Set before connecting, so that replies can carry the credentials and pidfd that
    // checkReplySender demands.
    if (auto passing = passSenderIdentity(fd.get()); !passing) return fail(passing.error());
    while (::connect(fd.get(), address->get(), address->length) != 0) {
        if (errno == EINTR) continue;
        return fail(errnoError("connect to", "@" + name_, errno));
    }
    fd_ = std::move(fd);
}

// Closes without running the error handler; an earlier failure stays the recorded one.
void ClientConnection::invalidate() {
    fd_.reset();
    if (!failed_) failed_ = Error{"the connection to @" + name_ + " was invalidated"};
}

// Judges the sender of this packet, not the connection, so it has to run again for each reply.
Result<void> ClientConnection::checkReplySender(const Packet& packet) const {
    if (!packet.credentials) return Error{"a reply from @" + name_ + " came without credentials"};
    if (packet.credentials->uid != 0) {
        return Error{"the service @" + name_ + " does not run as root (uid " + std::to_string(packet.credentials->uid) + ")"};
    }
    if (!packet.senderPidfd) return Error{"a reply from @" + name_ + " came without its sender"};
    auto sender = identifySender(packet.senderPidfd.get());
    if (sender) {
        if (auto checked = codesign::checkExecutableFd(sender->executable.get(), requirement_); !checked) {
            return Error{"the service @" + name_ + " does not satisfy the code requirement: " + checked.error().message};
        }
    }
    // A root process's executable is not ours to read: uid 0 is then the proof.
    return success();
}

// Frames carry no call number, so a reply is matched to its request by order alone. Arguments that
// can't be encoded also end the connection, though nothing was sent. The reply function must not
// be empty.
bool ClientConnection::call(const Method& method, const std::vector<Value>& arguments,
                            const std::function<void(const std::vector<Value>&)>& reply) {
    if (!fd_) {
        // Repeats the original failure, so the handler runs again on each call after it.
        fail(failed_.value_or(Error{"the connection to @" + name_ + " is not open"}));
        return false;
    }
    auto frame = encodeRequest(method, arguments);
    if (!frame) {
        fail(frame.error());
        return false;
    }
    if (auto sent = sendPacket(fd_.get(), frame.value()); !sent) {
        fail(Error{"connection to @" + name_ + " interrupted: " + sent.error().message});
        return false;
    }
    auto received = receivePacket(fd_.get(), kMaxFrameBytes);
    if (received.status == ReceiveStatus::closed) {
        // An error of 0 means the service closed the connection in an orderly way.
        fail(received.error ? errnoError("connection to @" + name_ + " interrupted", received.error)
                            : Error{"connection to @" + name_ + " interrupted: the service closed it without a reply"});
        return false;
    }
    if (received.status == ReceiveStatus::malformed) {
        fail(Error{"malformed reply from @" + name_});
        return false;
    }
    if (auto checked = checkReplySender(received.packet); !checked) {
        fail(checked.error());
        return false;
    }
    auto values = decodeReply(received.packet.bytes, method);
    if (!values) {
        fail(Error{"bad reply from @" + name_ + ": " + values.error().message});
        return false;
    }
    reply(values.value());
    return true;
}

}  // namespace kivo::transport
