// A flood of idle connections to the service, for the admission tests: keeps
// kFloodConnections connections open without ever sending and opens a new one
// as soon as the service closes one. Only system calls, so that a child forked
// from a program with threads may run it.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstddef>
#include <cstring>

namespace kivo::test {

inline constexpr std::size_t kFloodConnections = 200;
inline constexpr const char* kFloodServiceName = "com.kivo.desktop.updater";

// made (if given) counts every connection made.
[[noreturn]] inline void floodConnections(std::atomic<long>* made) {
    struct sockaddr_un address {};
    address.sun_family = AF_UNIX;
    const std::size_t nameLength = std::strlen(kFloodServiceName);
    std::memcpy(address.sun_path + 1, kFloodServiceName, nameLength);
    const auto length = static_cast<socklen_t>(offsetof(struct sockaddr_un, sun_path) + 1 + nameLength);
    std::array<struct pollfd, kFloodConnections> open{};
    for (auto& p : open) p = {-1, POLLIN, 0};
    for (;;) {
        for (auto& p : open) {
            if (p.fd >= 0) continue;
            const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
            if (fd < 0) break;
            if (::connect(fd, reinterpret_cast<const struct sockaddr*>(&address), length) != 0) {
                ::close(fd);
                break;
            }
            p.fd = fd;
            if (made) made->fetch_add(1);
        }
        if (::poll(open.data(), open.size(), 10) < 0) continue;
        for (auto& p : open) {
            if (p.fd >= 0 && p.revents != 0) {
                ::close(p.fd);
                p.fd = -1;
            }
        }
        ::usleep(2000);
    }
}

}  // namespace kivo::test
