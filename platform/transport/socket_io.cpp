/*
 * Exchanges packets over a socket descriptor that the caller keeps owning, and returns with a
 * received packet the sender's pidfd and credentials when the kernel attached them. A receiver
 * turns that attachment on with passSenderIdentity, can wait with waitReadable, and then calls
 * receivePacket, which hands the pidfd over in the packet or closes what came with a refused one.
 * The functions share no state, and the blocking calls are retried inside them when a signal
 * interrupts them.
 */
#include "platform/transport/socket_io.h"

#include <poll.h>
#include <sys/un.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>

namespace kivo::transport {

namespace {

// Skips entries of -1, which is how receivePacket marks a pidfd that its UniqueFd already owns;
// closing that one here too would close it twice.
void closePassedDescriptors(struct msghdr& message) {
    for (struct cmsghdr* c = CMSG_FIRSTHDR(&message); c; c = CMSG_NXTHDR(&message, c)) {
        if (c->cmsg_level != SOL_SOCKET || (c->cmsg_type != SCM_RIGHTS && c->cmsg_type != kScmPidfd)) continue;
        // cmsg_len includes the header, so it is taken off first: 8 passed descriptors leave 32
        // bytes, which makes a count of 8.
        const std::size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        for (std::size_t i = 0; i < count; ++i) {
            int fd = -1;
            std::memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof fd);
            if (fd >= 0) ::close(fd);
        }
    }
}

}  // namespace

Received receivePacket(int fd, std::size_t maxBytes) {
    Received result;
    // The extra byte lets a packet of maxBytes + 1 show itself by its length, while one of exactly
    // maxBytes still passes.
    std::vector<std::byte> buffer(maxBytes + 1);
    // Room for a pidfd, credentials and a few stray descriptors, which are refused.
    alignas(struct cmsghdr) char control[CMSG_SPACE(sizeof(int)) + CMSG_SPACE(sizeof(struct ucred)) +
                                         CMSG_SPACE(8 * sizeof(int))];
    for (;;) {
        // Built afresh on each try, because recvmsg writes the control length and flags back into
        // the message.
        struct iovec iov = {buffer.data(), buffer.size()};
        struct msghdr message {};
        message.msg_iov = &iov;
        message.msg_iovlen = 1;
        message.msg_control = control;
        message.msg_controllen = sizeof control;
        const ssize_t n = ::recvmsg(fd, &message, MSG_CMSG_CLOEXEC);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            result.status = ReceiveStatus::closed;
            result.error = errno;
            return result;
        }
        // Zero bytes without control data mean the peer has closed. An empty packet that carries
        // credentials goes on and is returned as a packet.
        if (n == 0 && message.msg_controllen == 0) {
            result.status = ReceiveStatus::closed;
            return result;
        }
        bool bad = (message.msg_flags & (MSG_TRUNC | MSG_CTRUNC)) != 0 || static_cast<std::size_t>(n) > maxBytes;
        for (struct cmsghdr* c = CMSG_FIRSTHDR(&message); c && !bad; c = CMSG_NXTHDR(&message, c)) {
            if (c->cmsg_level != SOL_SOCKET) {
                bad = true;
            } else if (c->cmsg_type == kScmPidfd && c->cmsg_len == CMSG_LEN(sizeof(int)) && !result.packet.senderPidfd) {
                int pidfd = -1;
                std::memcpy(&pidfd, CMSG_DATA(c), sizeof pidfd);
                result.packet.senderPidfd.reset(pidfd);
                // Mark it consumed so that the cleanup below leaves it alone.
                const int none = -1;
                std::memcpy(CMSG_DATA(c), &none, sizeof none);
            } else if (c->cmsg_type == SCM_CREDENTIALS && c->cmsg_len == CMSG_LEN(sizeof(struct ucred)) &&
                       !result.packet.credentials) {
                struct ucred credentials {};
                std::memcpy(&credentials, CMSG_DATA(c), sizeof credentials);
                result.packet.credentials = credentials;
            } else {
                bad = true;
            }
        }
        if (bad) {
            // The loop above stops at the first bad entry, so descriptors in later entries are
            // still open and are closed here.
            closePassedDescriptors(message);
            result.packet = Packet{};
            result.status = ReceiveStatus::malformed;
            return result;
        }
        buffer.resize(static_cast<std::size_t>(n));
        result.packet.bytes = std::move(buffer);
        result.status = ReceiveStatus::packet;
        return result;
    }
}

bool waitReadable(int fd, std::chrono::steady_clock::time_point deadline) {
    for (;;) {
        // A packet already waiting counts even when the deadline has passed.
        const auto left = std::max<long long>(
            0, std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count());
        struct pollfd p = {fd, POLLIN, 0};
        // The wait is rounded up to whole milliseconds, so 0.3 ms left sleeps for 1 ms instead of
        // spinning at 0. The cap of one hour keeps the value within int; a later deadline just
        // takes more rounds.
        const int ready = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 60 * 60 * 1000)));
        if (ready > 0) return true;
        // An error other than an interruption is for the receive to report.
        if (ready < 0 && errno != EINTR) return true;
        if (ready == 0 && left == 0) return false;
    }
}

Result<void> sendPacket(int fd, std::span<const std::byte> bytes) {
    for (;;) {
        const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return errnoError("send", errno);
        if (static_cast<std::size_t>(n) != bytes.size()) return errnoError("send", EMSGSIZE);
        return success();
    }
}

Result<void> passSenderIdentity(int fd) {
    const int on = 1;
    if (::setsockopt(fd, SOL_SOCKET, SO_PASSCRED, &on, sizeof on) != 0) return errnoError("setsockopt SO_PASSCRED", errno);
    if (::setsockopt(fd, SOL_SOCKET, kSoPassPidfd, &on, sizeof on) != 0) return errnoError("setsockopt SO_PASSPIDFD", errno);
    return success();
}

Result<AbstractAddress> abstractAddress(const std::string& name) {
    AbstractAddress address;
    auto* un = reinterpret_cast<struct sockaddr_un*>(&address.storage);
    // One byte of sun_path goes to the leading NUL, so with its 108 bytes on Linux a name can have
    // 107.
    if (name.empty() || name.size() + 1 > sizeof un->sun_path) return Error{"bad service name: " + name};
    un->sun_family = AF_UNIX;
    un->sun_path[0] = '\0';
    std::memcpy(un->sun_path + 1, name.data(), name.size());
    // Bytes up to the length belong to an abstract name, so trailing zeros must not be counted:
    // "kivo" gives 2 + 1 + 4 = 7.
    address.length = static_cast<socklen_t>(offsetof(struct sockaddr_un, sun_path) + 1 + name.size());
    return address;
}

}  // namespace kivo::transport
