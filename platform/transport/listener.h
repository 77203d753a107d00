// The service side of the transport: a listener on an abstract SOCK_SEQPACKET
// name, an admission callback per connection, and one thread per connection
// that checks the connecting peer at once and the sender of every message
// before it reaches the exported object.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/result.h"
#include "platform/base/unique_fd.h"
#include "platform/transport/frames.h"
#include "platform/transport/peer.h"

namespace kivo::transport {

// The listener's budgets (docs/SERVICE.md lists them with the service's others).
// Connections served at once; each has a thread.
inline constexpr std::size_t kMaxConnections = 128;
// Connections served at once for one connecting uid: no user can take every
// slot, and a few users together leave slots for many others.
inline constexpr std::size_t kMaxConnectionsPerUid = 8;
// Time from accept to the first request, and then between requests.
inline constexpr std::chrono::seconds kFirstRequestTime{5};
inline constexpr std::chrono::seconds kIdleTime{60};

// The verified sender of one request.
struct Sender {
    pid_t pid = 0;
    Credentials credentials;     // its file-system ids when it sent
    Credentials connectingPeer;  // whoever connected the socket
};

// The one reply to a request; sent on the delivering thread.
class Reply {
public:
    Reply(int fd, const Method& method) : fd_(fd), method_(method) {}
    Reply(const Reply&) = delete;
    Reply& operator=(const Reply&) = delete;
    // Only the first call sends; a send failure ends the connection later.
    void operator()(std::vector<Value> arguments);
    bool sent() const { return sent_; }
    bool failed() const { return failed_; }

private:
    int fd_;
    const Method& method_;
    bool sent_ = false;
    bool failed_ = false;
};

class ExportedObject {
public:
    virtual ~ExportedObject() = default;
    // Runs the request to completion and calls reply exactly once before returning.
    virtual void invoke(const Call& call, const Sender& sender, Reply& reply) = 0;
};

class Connection;

class ListenerDelegate {
public:
    virtual ~ListenerDelegate() = default;
    // Configures the new connection and resumes it; false refuses it.
    virtual bool shouldAcceptNewConnection(Connection& connection) = 0;
};

// One accepted connection. Until it is resumed with a requirement, an
// interface and an exported object, it delivers nothing.
class Connection {
public:
    void setCodeSigningRequirement(std::string requirement) { requirement_ = std::move(requirement); }
    void setExportedInterface(Interface interface) { interface_ = std::move(interface); }
    void setExportedObject(std::shared_ptr<ExportedObject> object) { exported_ = std::move(object); }
    void resume() { resumed_ = true; }

    Connection(UniqueFd fd, CheckCache& cache, std::chrono::steady_clock::time_point accepted)
        : fd_(std::move(fd)), cache_(cache), accepted_(accepted) {}
    // The connection's thread: checks the connecting peer, then serves one
    // request at a time.
    void serve();
    void shutdown();  // wakes serve(), which then ends

private:
    Result<void> checkConnectingPeer();
    // Receives, checks and answers one request; false ends the connection.
    bool serveRequest();

    std::mutex fdMutex_;  // between the end of serve() and shutdown()
    UniqueFd fd_;
    CheckCache& cache_;
    std::chrono::steady_clock::time_point accepted_;
    std::string requirement_;
    Interface interface_;
    std::shared_ptr<ExportedObject> exported_;
    bool resumed_ = false;
};

class Listener {
public:
    // The socket for "@" + name: handed over by systemd socket activation when
    // present, else bound here.
    static Result<std::unique_ptr<Listener>> forService(const std::string& name);
    // Always binds (tests, or a daemon started by hand).
    static Result<std::unique_ptr<Listener>> bind(const std::string& name);

    explicit Listener(UniqueFd fd) : fd_(std::move(fd)) {}
    ~Listener();
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;

    void setDelegate(ListenerDelegate* delegate) { delegate_ = delegate; }
    // Starts accepting on a thread of its own.
    Result<void> resume();
    // Stops accepting, ends every connection and joins their threads.
    void stop();

private:
    void acceptLoop();
    void reapFinished();
    // Whether a connection of uid fits the budgets; reaps finished ones first.
    bool hasSlotFor(uid_t uid);

    struct Served {
        uid_t uid;  // of the connecting peer
        std::shared_ptr<Connection> connection;
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> finished;
    };

    UniqueFd fd_;
    ListenerDelegate* delegate_ = nullptr;
    CheckCache cache_;
    UniqueFd wake_;  // eventfd that ends the accept loop
    std::thread acceptThread_;
    std::mutex mutex_;
    std::list<Served> served_;
    std::atomic<bool> stopping_{false};
};

}  // namespace kivo::transport
