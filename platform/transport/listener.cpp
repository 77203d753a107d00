/*
 * Accepts local connections and answers the requests on them, with one thread per connection. The
 * accept loop prepares each socket, applies the connection budgets, lets the delegate configure
 * the Connection and starts a thread in serve(). That thread checks the connecting peer once and
 * then the sender of each message before the request reaches the exported object. Connections hold
 * a reference to the listener's CheckCache, so stop() joins their threads before the listener goes
 * away. The delegate has to be set before resume(), because without one every connection is
 * refused.
 */
#include "platform/transport/listener.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <systemd/sd-daemon.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "platform/transport/socket_io.h"

namespace kivo::transport {

// sent_ goes up before the send is tried, so a failed send still counts as the one reply and a
// later call does nothing.
void Reply::operator()(std::vector<Value> arguments) {
    if (sent_) return;
    sent_ = true;
    const auto frame = encodeReply(method_, std::move(arguments));
    if (!sendPacket(fd_, frame)) failed_ = true;
}

// A delegate that accepted the connection but left out resume(), the requirement or the object
// ends up here as a failure, and nothing is served.
Result<void> Connection::checkConnectingPeer() {
    if (!resumed_ || requirement_.empty() || !exported_) return Error{"the connection was not resumed"};
    auto pidfd = peerPidfd(fd_.get());
    if (!pidfd) return pidfd.error();
    auto peer = identifySender(pidfd->get());
    if (!peer) return peer.error();
    return cache_.check(peer->executable.get(), requirement_);
}

// Every failed step returns false, which closes the connection without an error frame to the
// client.
bool Connection::serveRequest() {
    auto received = receivePacket(fd_.get(), kMaxFrameBytes);
    if (received.status != ReceiveStatus::packet) return false;
    // The sender of this very message, whoever connected the socket.
    if (!received.packet.senderPidfd) return false;
    auto sender = identifySender(received.packet.senderPidfd.get());
    if (!sender) return false;
    if (!cache_.check(sender->executable.get(), requirement_)) return false;
    // Decoded only after the signature check, so the bytes of a refused sender are not parsed.
    auto call = decodeRequest(received.packet.bytes, interface_);
    if (!call) return false;
    auto credentials = fileSystemCredentials(sender->procDir.get());
    if (!credentials) return false;
    auto peer = peerCredentials(fd_.get());
    if (!peer) return false;
    const Sender who{sender->pid, std::move(credentials.value()), std::move(peer.value())};
    Reply reply(fd_.get(), interface_.methods[call->method]);
    exported_->invoke(*call, who, reply);
    // An object that returned without replying ends the connection too, rather than leave the
    // client waiting on it.
    return reply.sent() && !reply.failed();
}

void Connection::serve() {
    // A peer that fails the requirement is closed before it can wait for
    // anything; a silent one soon after.
    bool open = checkConnectingPeer().ok();
    // Counted from accept, so the peer check uses up part of it: a check of 2 seconds leaves 3 of
    // the 5.
    auto deadline = accepted_ + kFirstRequestTime;
    while (open && waitReadable(fd_.get(), deadline)) {
        open = serveRequest();
        // Restarted after the request is done, so a slow request does not eat into the idle time
        // that follows it.
        deadline = std::chrono::steady_clock::now() + kIdleTime;
    }
    // Closed now, not when the listener next reaps the thread: the peer learns
    // at once, and the descriptor is free.
    std::lock_guard guard(fdMutex_);
    // Reset under the mutex: otherwise shutdown() could act on a descriptor number that has
    // already been given to something else.
    fd_.reset();
}

void Connection::shutdown() {
    std::lock_guard guard(fdMutex_);
    // Shut down but not closed, since serve() may still be using the descriptor and closes it
    // itself. It is empty when serve() has already ended.
    if (fd_) ::shutdown(fd_.get(), SHUT_RDWR);
}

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
    // The argument 1 removes the activation variables from the environment, so child processes do
    // not take the sockets for theirs. A later call in this process then finds none and binds.
    const int count = sd_listen_fds(1);
    // An abstract name begins with a NUL byte, so the length has to be passed along with it: a
    // name of 4 characters gives 5 bytes.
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

// The identity flags and the eventfd come before the thread, which polls both descriptors from its
// first pass. If either step fails no thread exists, and stop() copes with that.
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
            // The flag is set as the thread's last step, so this join hardly waits.
            it->thread.join();
            it = served_.erase(it);
        } else {
            ++it;
        }
    }
}

// Only the accept thread adds entries, so a slot found here is still free when the connection is
// stored. With 8 connections of a uid being served, 8 < 8 is false and the ninth is refused.
bool Listener::hasSlotFor(uid_t uid) {
    reapFinished();
    std::lock_guard guard(mutex_);
    if (served_.size() >= kMaxConnections) return false;
    const auto ofUid = std::count_if(served_.begin(), served_.end(), [&](const Served& served) { return served.uid == uid; });
    return static_cast<std::size_t>(ofUid) < kMaxConnectionsPerUid;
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
                // When descriptors or memory run short the connection stays pending and poll()
                // returns at once, so the pause keeps the loop from spinning.
                if (errno != EAGAIN && errno != EINTR && errno != ECONNABORTED) std::this_thread::sleep_for(std::chrono::milliseconds(50));
                continue;
            }
            break;
        }
        // A connection made before the flags were set on the listener (the one
        // that made systemd start us) did not inherit them: set them again.
        if (!passSenderIdentity(client.get())) continue;
        const auto accepted = std::chrono::steady_clock::now();
        // Connections block on their own thread; a reply to a peer that reads
        // nothing gives up after the idle time.
        const int flags = ::fcntl(client.get(), F_GETFL);
        if (flags < 0 || ::fcntl(client.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) continue;
        const timeval idle{static_cast<time_t>(kIdleTime.count()), 0};
        if (::setsockopt(client.get(), SOL_SOCKET, SO_SNDTIMEO, &idle, sizeof idle) != 0) continue;
        auto peer = peerCredentials(client.get());
        if (!peer || !hasSlotFor(peer->uid)) continue;  // closes it
        // The connection owns the socket from here on, and each continue below closes it by
        // dropping the last reference.
        auto connection = std::make_shared<Connection>(std::move(client), cache_, accepted);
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
        // The thread may already have finished by now. Its flag is then set, and the next reaping
        // removes the entry.
        std::lock_guard guard(mutex_);
        served_.push_back(Served{peer->uid, connection, std::move(thread), finished});
    }
}

void Listener::stop() {
    if (stopping_.exchange(true)) return;
    if (wake_) {
        const uint64_t one = 1;
        (void)!::write(wake_.get(), &one, sizeof one);
    }
    // Joined first, so that no connection can be added to served_ while it is being emptied.
    if (acceptThread_.joinable()) acceptThread_.join();
    std::lock_guard guard(mutex_);
    // All are shut down before any is joined, so they wind down side by side and not one after
    // another.
    for (auto& served : served_) served.connection->shutdown();
    for (auto& served : served_) served.thread.join();
    served_.clear();
}

}  // namespace kivo::transport
