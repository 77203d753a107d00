// Preloaded into a signed client by the surface tests: code of the client's own
// user that sends the service request after request and never reads a reply.
// Prints "sending blocked" once the service takes no more requests (it is
// stuck sending), then "closed" once it has ended the connection (or "open"
// after five minutes), and ends the process. Only system calls.
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

namespace {

// commit:waitingFor:withReply: with the token "x" and the pid 1: answered at
// once with "unknown update".
std::string commitFrame() {
    const std::string selector = "commit:waitingFor:withReply:";
    std::string frame;
    frame += '\x01';
    frame += static_cast<char>(selector.size());
    frame += selector;
    frame += '\x02';
    frame += std::string("\x01\x01\x00\x00\x00x", 6);
    frame += std::string("\x03\x01\x00\x00\x00", 5);
    return frame;
}

void say(const char* text) { (void)!::write(STDOUT_FILENO, text, std::strlen(text)); }

__attribute__((constructor)) void sendWithoutReading() {
    const char name[] = "com.kivo.desktop.updater";
    struct sockaddr_un address {};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path + 1, name, sizeof name - 1);
    const auto length = static_cast<socklen_t>(offsetof(struct sockaddr_un, sun_path) + sizeof name);
    const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (fd < 0 || ::connect(fd, reinterpret_cast<const struct sockaddr*>(&address), length) != 0) {
        say("no connection\n");
        ::_exit(1);
    }
    const std::string frame = commitFrame();
    // Until the service stops taking requests for 5 s: it is stuck sending a
    // reply that does not fit beside the unread ones.
    bool stuck = false;
    for (int sent = 0; sent < 1000000 && !stuck;) {
        if (::send(fd, frame.data(), frame.size(), MSG_DONTWAIT | MSG_NOSIGNAL) >= 0) {
            ++sent;
            continue;
        }
        struct pollfd writable = {fd, POLLOUT, 0};
        stuck = ::poll(&writable, 1, 5000) == 0;
    }
    say(stuck ? "sending blocked\n" : "never blocked\n");
    struct pollfd p = {fd, POLLRDHUP, 0};
    const bool closed = ::poll(&p, 1, 300 * 1000) > 0 && (p.revents & (POLLRDHUP | POLLHUP)) != 0;
    say(closed ? "closed\n" : "open\n");
    ::_exit(0);
}

}  // namespace
