#include "platform/transport/listener.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <systemd/sd-daemon.h>

#include <cerrno>
#include <system_error>

#include "platform/transport/socket_io.h"

namespace kivo::transport {

void Reply::operator()(std::vector<Value> arguments) {
    if (sent_) return;
    sent_ = true;
    const auto frame = encodeReply(method_, std::move(arguments));
    if (!sendPacket(fd_, frame)) failed_ = true;
}

void Connection::serve() {
    for (;;) {
        auto received = receivePacket(fd_.get(), kMaxFrameBytes);
        if (received.status != ReceiveStatus::packet) break;
        if (!resumed_ || requirement_.empty() || !exported_) break;
        // The sender of this very message, whoever connected the socket.
        if (!received.packet.senderPidfd) break;
        auto sender = identifySender(received.packet.senderPidfd.get());
        if (!sender) break;
        if (!cache_.check(sender->executable.get(), requirement_)) break;
        auto call = decodeRequest(received.packet.bytes, interface_);
        if (!call) break;
        auto credentials = fileSystemCredentials(sender->procDir.get());
        if (!credentials) break;
        auto peer = peerCredentials(fd_.get());
        if (!peer) break;
        const Sender who{sender->pid, std::move(credentials.value()), std::move(peer.value())};
        Reply reply(fd_.get(), interface_.methods[call->method]);
        exported_->invoke(*call, who, reply);
        if (!reply.sent() || reply.failed()) break;
    }
    ::shutdown(fd_.get(), SHUT_RDWR);
}

void Connection::shutdown() { ::shutdown(fd_.get(), SHUT_RDWR); }

namespace {

Result<UniqueFd> bindAbstract(const std::string& name) {
    auto address = abstractAddress(name);
    if (!address) return address.error();
    UniqueFd fd(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
    if (!fd) return errnoError("socket", errno);
    if (::bind(fd.get(), address->get(), address->length) != 0) return errnoError("bind", "@" + name, errno);
    if (::listen(fd.get(), SOMAXCONN) != 0) return errnoError("listen", "@" + name, errno);
    return fd;
}

}  // namespace

Result<std::unique_ptr<Listener>> Listener::forService(const std::string& name) {
    const int count = sd_listen_fds(1);
    const std::string path = std::string(1, '\0') + name;
    for (int i = 0; i < count; ++i) {
        const int fd = SD_LISTEN_FDS_START + i;
        if (sd_is_socket_unix(fd, SOCK_SEQPACKET, 1, path.data(), path.size()) > 0) {
            // Keep it out of the tools we start.
            ::fcntl(fd, F_SETFD, FD_CLOEXEC);
            return std::make_unique<Listener>(UniqueFd(fd));
        }
    }
    return bind(name);
}

Result<std::unique_ptr<Listener>> Listener::bind(const std::string& name) {
    auto fd = bindAbstract(name);
    if (!fd) return fd.error();
    return std::make_unique<Listener>(std::move(fd.value()));
}

Listener::~Listener() { stop(); }

Result<void> Listener::resume() {
    if (auto passing = passSenderIdentity(fd_.get()); !passing) return passing;
    wake_.reset(::eventfd(0, EFD_CLOEXEC));
    if (!wake_) return errnoError("eventfd", errno);
    acceptThread_ = std::thread([this] { acceptLoop(); });
    return success();
}

void Listener::reapFinished() {
    std::lock_guard guard(mutex_);
    for (auto it = served_.begin(); it != served_.end();) {
        if (it->finished->load()) {
            it->thread.join();
            it = served_.erase(it);
        } else {
            ++it;
        }
    }
}

void Listener::acceptLoop() {
    while (!stopping_) {
        struct pollfd fds[2] = {{fd_.get(), POLLIN, 0}, {wake_.get(), POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (fds[1].revents || stopping_) break;
        UniqueFd client(::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
        if (!client) {
            if (errno == EAGAIN || errno == EINTR || errno == ECONNABORTED || errno == EMFILE || errno == ENFILE || errno == ENOBUFS ||
                errno == ENOMEM) {
                if (errno != EAGAIN && errno != EINTR && errno != ECONNABORTED) std::this_thread::sleep_for(std::chrono::milliseconds(50));
                continue;
            }
            break;
        }
        // A connection made before the flags were set on the listener (the one
        // that made systemd start us) did not inherit them: set them again.
        if (!passSenderIdentity(client.get())) continue;
        // Connections block on their own thread, but a client that sends nothing
        // for a while gives its slot back.
        const int flags = ::fcntl(client.get(), F_GETFL);
        if (flags < 0 || ::fcntl(client.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) continue;
        const timeval idle{kIdleSeconds, 0};
        if (::setsockopt(client.get(), SOL_SOCKET, SO_RCVTIMEO, &idle, sizeof idle) != 0) continue;
        reapFinished();
        {
            std::lock_guard guard(mutex_);
            if (served_.size() >= kMaxConnections) continue;  // closes it
        }
        auto connection = std::make_shared<Connection>(std::move(client), cache_);
        if (!delegate_ || !delegate_->shouldAcceptNewConnection(*connection)) continue;
        auto finished = std::make_shared<std::atomic<bool>>(false);
        std::thread thread;
        try {
            thread = std::thread([connection, finished] {
                connection->serve();
                finished->store(true);
            });
        } catch (const std::system_error&) {
            continue;  // no thread to serve it: the connection is closed, the service goes on
        }
        std::lock_guard guard(mutex_);
        served_.push_back(Served{connection, std::move(thread), finished});
    }
}

void Listener::stop() {
    if (stopping_.exchange(true)) return;
    if (wake_) {
        const uint64_t one = 1;
        (void)!::write(wake_.get(), &one, sizeof one);
    }
    if (acceptThread_.joinable()) acceptThread_.join();
    std::lock_guard guard(mutex_);
    for (auto& served : served_) served.connection->shutdown();
    for (auto& served : served_) served.thread.join();
    served_.clear();
}

}  // namespace kivo::transport
