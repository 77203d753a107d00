#include "platform/nss/http_client.h"

#include <netdb.h>
#include <ocsp.h>
#include <ocspt.h>
#include <poll.h>
#include <secerr.h>
#include <secport.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <cctype>
#include <set>

#include "platform/base/unique_fd.h"

namespace kivo::nss {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kMaxHeader = 64 * 1024;

// Servers that timed out during this process; see httpExchange.
std::mutex stalledLock;
std::set<std::string> stalledServers;

std::string serverKey(std::string_view host, unsigned port) {
    return std::string(host) + ":" + std::to_string(port);
}

bool isStalled(const std::string& key) {
    std::lock_guard lock(stalledLock);
    return stalledServers.count(key) != 0;
}

void markStalled(const std::string& key) {
    std::lock_guard lock(stalledLock);
    stalledServers.insert(key);
}

int remainingMs(Clock::time_point deadline, std::chrono::milliseconds step) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    return static_cast<int>(std::max<std::chrono::milliseconds::rep>(0, std::min(left, step).count()));
}


// Waits for events on fd; false on timeout.
bool waitFor(int fd, short events, int timeoutMs) {
    pollfd p{fd, events, 0};
    for (;;) {
        const int n = ::poll(&p, 1, timeoutMs);
        if (n < 0 && errno == EINTR) continue;
        return n > 0;
    }
}

Result<UniqueFd> connectTo(std::string_view host, unsigned port, Clock::time_point deadline,
                           const HttpLimits& limits, bool& timedOut) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* found = nullptr;
    const std::string name(host);
    const std::string service = std::to_string(port);
    if (const int rc = ::getaddrinfo(name.c_str(), service.c_str(), &hints, &found); rc != 0) {
        return Error{"resolve " + name + ": " + gai_strerror(rc)};
    }
    std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> addresses(found, &::freeaddrinfo);
    Error last{"connect to " + serverKey(host, port) + ": no address"};
    for (const addrinfo* a = addresses.get(); a; a = a->ai_next) {
        UniqueFd fd(::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol));
        if (!fd) {
            last = errnoError("socket", errno);
            continue;
        }
        if (::connect(fd.get(), a->ai_addr, a->ai_addrlen) == 0) return fd;
        if (errno != EINPROGRESS) {
            last = errnoError("connect to " + serverKey(host, port), errno);
            continue;
        }
        if (!waitFor(fd.get(), POLLOUT, remainingMs(deadline, limits.connectTimeout))) {
            timedOut = true;
            return Error{"connect to " + serverKey(host, port) + ": timed out"};
        }
        int err = 0;
        socklen_t len = sizeof err;
        if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
        if (err == 0) return fd;
        last = errnoError("connect to " + serverKey(host, port), err);
    }
    return last;
}

bool headerNameIs(std::string_view line, std::string_view name) {
    if (line.size() <= name.size() || line[name.size()] != ':') return false;
    return std::equal(name.begin(), name.end(), line.begin(), [](char a, char b) {
        return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
    });
}

std::string_view headerValue(std::string_view line) {
    std::string_view v = line.substr(line.find(':') + 1);
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
    while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
    return v;
}

// Parses the status line and headers of head (without the blank line).
Result<HttpResponse> parseHead(std::string_view head, std::optional<std::size_t>& contentLength) {
    HttpResponse response;
    std::size_t lineEnd = head.find("\r\n");
    const std::string_view statusLine = head.substr(0, lineEnd);
    if (statusLine.size() < 12 || statusLine.substr(0, 7) != "HTTP/1." || statusLine[8] != ' ') {
        return Error{"bad HTTP status line"};
    }
    const std::string_view code = statusLine.substr(9, 3);
    if (std::from_chars(code.data(), code.data() + 3, response.status).ptr != code.data() + 3) {
        return Error{"bad HTTP status code"};
    }
    while (lineEnd != std::string_view::npos) {
        const std::size_t start = lineEnd + 2;
        lineEnd = head.find("\r\n", start);
        const std::string_view line = head.substr(start, lineEnd == std::string_view::npos ? head.npos : lineEnd - start);
        if (headerNameIs(line, "content-length")) {
            const std::string_view v = headerValue(line);
            std::size_t n = 0;
            if (v.empty() || std::from_chars(v.data(), v.data() + v.size(), n).ptr != v.data() + v.size()) {
                return Error{"bad HTTP content length"};
            }
            if (contentLength && *contentLength != n) return Error{"conflicting HTTP content lengths"};
            contentLength = n;
        } else if (headerNameIs(line, "content-type")) {
            response.contentType = std::string(headerValue(line));
        } else if (headerNameIs(line, "transfer-encoding")) {
            // An HTTP/1.0 request must not get a chunked answer.
            return Error{"unexpected HTTP transfer encoding"};
        }
    }
    return response;
}

}  // namespace

Result<HttpResponse> httpExchange(std::string_view host, unsigned port, std::string_view method,
                                  std::string_view pathAndQuery, std::string_view contentType,
                                  std::string_view body, const HttpLimits& limits,
                                  std::size_t maxBody) {
    const std::string key = serverKey(host, port);
    if (host.empty() || port == 0 || port > 65535) return Error{"bad HTTP server " + key};
    if (pathAndQuery.empty() || pathAndQuery.front() != '/' ||
        pathAndQuery.find_first_of("\r\n ") != std::string_view::npos ||
        host.find_first_of("\r\n /") != std::string_view::npos) {
        return Error{"bad HTTP request target"};
    }
    if (isStalled(key)) return Error{"HTTP server " + key + " timed out earlier"};
    maxBody = maxBody == 0 ? limits.maxResponse : std::min(maxBody, limits.maxResponse);

    const Clock::time_point deadline = Clock::now() + limits.totalTimeout;
    bool timedOut = false;
    Result<UniqueFd> connected = connectTo(host, port, deadline, limits, timedOut);
    if (!connected) {
        if (timedOut) markStalled(key);
        return connected.error();
    }
    const UniqueFd fd = std::move(*connected);

    std::string request;
    request.append(method).append(" ").append(pathAndQuery).append(" HTTP/1.0\r\n");
    request.append("Host: ").append(host);
    if (port != 80) request.append(":").append(std::to_string(port));
    request.append("\r\nConnection: close\r\n");
    if (!body.empty() || method == "POST") {
        request.append("Content-Type: ").append(contentType).append("\r\n");
        request.append("Content-Length: ").append(std::to_string(body.size())).append("\r\n");
    }
    request.append("\r\n").append(body);

    for (std::size_t sent = 0; sent < request.size();) {
        const ssize_t n = ::send(fd.get(), request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
        if (n > 0) {
            sent += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno != EAGAIN) return errnoError("send to " + key, errno);
        if (!waitFor(fd.get(), POLLOUT, remainingMs(deadline, limits.readTimeout))) {
            markStalled(key);
            return Error{"send to " + key + ": timed out"};
        }
    }

    std::string received;
    std::optional<std::size_t> headEnd;
    std::optional<std::size_t> contentLength;
    HttpResponse response;
    char buffer[16384];
    for (;;) {
        if (headEnd && contentLength && received.size() - *headEnd >= *contentLength) break;
        if (!waitFor(fd.get(), POLLIN, remainingMs(deadline, limits.readTimeout))) {
            markStalled(key);
            return Error{"read from " + key + ": timed out"};
        }
        const ssize_t n = ::recv(fd.get(), buffer, sizeof buffer, 0);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            return errnoError("read from " + key, errno);
        }
        if (n == 0) break;
        received.append(buffer, static_cast<std::size_t>(n));
        if (!headEnd) {
            const std::size_t end = received.find("\r\n\r\n");
            if (end == std::string::npos) {
                if (received.size() > kMaxHeader) return Error{"HTTP header from " + key + " too long"};
                continue;
            }
            headEnd = end + 4;
            Result<HttpResponse> head = parseHead(std::string_view(received).substr(0, end), contentLength);
            if (!head) return head.error();
            response = std::move(*head);
            if (contentLength && *contentLength > maxBody) return Error{"HTTP answer from " + key + " too large"};
        }
        if (received.size() - *headEnd > maxBody) return Error{"HTTP answer from " + key + " too large"};
    }
    if (!headEnd) return Error{"incomplete HTTP answer from " + key};
    response.body = received.substr(*headEnd);
    if (contentLength) {
        if (response.body.size() < *contentLength) return Error{"incomplete HTTP answer from " + key};
        response.body.resize(*contentLength);
    }
    return response;
}

Result<std::string> httpGet(std::string_view url, std::size_t maxBody, const HttpLimits& limits) {
    constexpr std::string_view scheme = "http://";
    if (url.substr(0, scheme.size()) != scheme) return Error{"not an http URL"};
    std::string_view rest = url.substr(scheme.size());
    const std::size_t slash = rest.find('/');
    std::string_view authority = rest.substr(0, slash);
    const std::string_view path = slash == std::string_view::npos ? std::string_view("/") : rest.substr(slash);
    if (authority.find('@') != std::string_view::npos) return Error{"unsupported URL"};
    unsigned port = 80;
    std::string_view host = authority;
    if (!authority.empty() && authority.front() == '[') {
        const std::size_t close = authority.find(']');
        if (close == std::string_view::npos) return Error{"bad URL"};
        host = authority.substr(1, close - 1);
        authority.remove_prefix(close + 1);
        if (!authority.empty() && authority.front() != ':') return Error{"bad URL"};
    } else {
        const std::size_t colon = authority.find(':');
        host = authority.substr(0, colon);
        authority = colon == std::string_view::npos ? std::string_view() : authority.substr(colon);
    }
    if (!authority.empty()) {
        const std::string_view digits = authority.substr(1);
        if (digits.empty() ||
            std::from_chars(digits.data(), digits.data() + digits.size(), port).ptr != digits.data() + digits.size()) {
            return Error{"bad URL port"};
        }
    }
    Result<HttpResponse> response = httpExchange(host, port, "GET", path, {}, {}, limits, maxBody);
    if (!response) return response.error();
    if (response->status != 200) return Error{"HTTP status " + std::to_string(response->status)};
    return std::move(response->body);
}

// ---- NSS's client interface ----

namespace {

HttpLimits registeredLimits;

struct ServerSession {
    std::string host;
    unsigned port = 0;
};

struct RequestSession {
    const ServerSession* server = nullptr;
    std::string method;
    std::string path;
    std::string contentType;
    std::string body;
    std::chrono::milliseconds timeout{0};
    bool cancelled = false;
    // Kept until the request is freed: NSS reads the answer through pointers.
    HttpResponse response;
    std::string headers;
};

SECStatus createSession(const char* host, PRUint16 port, SEC_HTTP_SERVER_SESSION* out) {
    if (!host || !out) return SECFailure;
    auto* session = new (std::nothrow) ServerSession{host, port};
    if (!session) return SECFailure;
    *out = session;
    return SECSuccess;
}

SECStatus keepAliveSession(SEC_HTTP_SERVER_SESSION, PRPollDesc**) { return SECSuccess; }

SECStatus freeSession(SEC_HTTP_SERVER_SESSION session) {
    delete static_cast<ServerSession*>(session);
    return SECSuccess;
}

SECStatus createRequest(SEC_HTTP_SERVER_SESSION session, const char* protocol, const char* path,
                        const char* method, const PRIntervalTime timeout, SEC_HTTP_REQUEST_SESSION* out) {
    if (!session || !protocol || !path || !method || !out) return SECFailure;
    if (std::strcmp(protocol, "http") != 0) {
        PORT_SetError(SEC_ERROR_BAD_HTTP_RESPONSE);
        return SECFailure;
    }
    if (std::strcmp(method, "GET") != 0 && std::strcmp(method, "POST") != 0) return SECFailure;
    auto* request = new (std::nothrow) RequestSession;
    if (!request) return SECFailure;
    request->server = static_cast<ServerSession*>(session);
    request->method = method;
    request->path = path;
    request->timeout = std::chrono::milliseconds(PR_IntervalToMilliseconds(timeout));
    *out = request;
    return SECSuccess;
}

SECStatus setPostData(SEC_HTTP_REQUEST_SESSION session, const char* data, const PRUint32 length,
                      const char* contentType) {
    auto* request = static_cast<RequestSession*>(session);
    if (!request || (!data && length)) return SECFailure;
    request->body.assign(data ? data : "", length);
    request->contentType = contentType ? contentType : "application/octet-stream";
    return SECSuccess;
}

SECStatus addHeader(SEC_HTTP_REQUEST_SESSION, const char*, const char*) {
    // NSS adds none that the answer depends on.
    return SECSuccess;
}

SECStatus trySendAndReceive(SEC_HTTP_REQUEST_SESSION session, PRPollDesc** pollDesc, PRUint16* status,
                            const char** contentType, const char** headers, const char** data,
                            PRUint32* length) {
    auto* request = static_cast<RequestSession*>(session);
    const PRUint32 wanted = length ? *length : 0;
    if (length) *length = 0;
    if (pollDesc) *pollDesc = nullptr;
    if (!request || request->cancelled) return SECFailure;

    HttpLimits limits = registeredLimits;
    if (request->timeout.count() > 0) limits.totalTimeout = std::min(limits.totalTimeout, request->timeout);
    Result<HttpResponse> response =
        httpExchange(request->server->host, request->server->port, request->method, request->path,
                     request->contentType, request->body, limits, wanted);
    if (!response) {
        PORT_SetError(SEC_ERROR_BAD_HTTP_RESPONSE);
        return SECFailure;
    }
    request->response = std::move(*response);
    request->headers.clear();
    if (status) *status = static_cast<PRUint16>(request->response.status);
    if (contentType) *contentType = request->response.contentType.c_str();
    if (headers) *headers = request->headers.c_str();
    if (data) *data = request->response.body.data();
    if (length) *length = static_cast<PRUint32>(request->response.body.size());
    return SECSuccess;
}

SECStatus cancelRequest(SEC_HTTP_REQUEST_SESSION session) {
    if (auto* request = static_cast<RequestSession*>(session)) request->cancelled = true;
    return SECSuccess;
}

SECStatus freeRequest(SEC_HTTP_REQUEST_SESSION session) {
    delete static_cast<RequestSession*>(session);
    return SECSuccess;
}

const SEC_HttpClientFcn clientTable = {
    1,
    {{createSession, keepAliveSession, freeSession, createRequest, setPostData, addHeader, trySendAndReceive,
      cancelRequest, freeRequest}},
};

}  // namespace

Result<void> registerHttpClient(const HttpLimits& limits) {
    registeredLimits = limits;
    if (SEC_RegisterDefaultHttpClient(&clientTable) != SECSuccess) {
        return Error{"register the HTTP client with NSS: " + std::to_string(PORT_GetError())};
    }
    return success();
}

}  // namespace kivo::nss
