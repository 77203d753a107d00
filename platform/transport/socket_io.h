// Packets on the service socket, with the kernel's word on who sent each one.
#pragma once

#include <sys/socket.h>
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/base/result.h"
#include "platform/base/unique_fd.h"

namespace kivo::transport {

// Debian 12's headers predate these (x86-64 values).
inline constexpr int kSoPassPidfd = 76;
inline constexpr int kSoPeerPidfd = 77;
inline constexpr int kScmPidfd = 4;

struct Packet {
    std::vector<std::byte> bytes;
    UniqueFd senderPidfd;              // SCM_PIDFD
    std::optional<struct ucred> credentials;  // SCM_CREDENTIALS
};

enum class ReceiveStatus { packet, closed, malformed };

struct Received {
    ReceiveStatus status = ReceiveStatus::closed;
    Packet packet;
    int error = 0;  // errno when closed by a failure
};

// Blocks for the next packet. A packet larger than maxBytes, truncated control
// data, or passed descriptors (closed at once) make it malformed.
Received receivePacket(int fd, std::size_t maxBytes);

// Waits until fd has a packet to receive, or its peer has gone (true), or until
// deadline (false).
bool waitReadable(int fd, std::chrono::steady_clock::time_point deadline);

// Sends one packet without raising SIGPIPE.
Result<void> sendPacket(int fd, std::span<const std::byte> bytes);

// Enables SCM_PIDFD and SCM_CREDENTIALS on every packet the socket receives
// (sockets accepted from a listener inherit it).
Result<void> passSenderIdentity(int fd);

// The address of the abstract name "@" + name, and its exact length.
struct AbstractAddress {
    struct sockaddr_storage storage {};
    socklen_t length = 0;
    const struct sockaddr* get() const { return reinterpret_cast<const struct sockaddr*>(&storage); }
};
Result<AbstractAddress> abstractAddress(const std::string& name);

}  // namespace kivo::transport
