/*
 * Performs blocking HTTP exchanges with libcurl and offers them both as direct calls and as NSS's
 * pluggable HTTP client. An exchange passes through httpExchange: it rejects servers that stalled
 * before, configures a fresh easy handle, lets the callbacks gather headers and body into a
 * Transfer, and moves them into the response. One process-wide Fetcher holds the lookup and TLS
 * session share and the stalled list, each under its own locking. The NSS callbacks only record
 * host, path and body until trySendAndReceive runs the exchange with the limits stored at
 * registration.
 */
#include "platform/nss/http_client.h"

#include <curl/curl.h>
#include <ocsp.h>
#include <ocspt.h>
#include <secerr.h>
#include <secport.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <set>

namespace kivo::nss {

namespace {

// Cap on the header bytes kept for one answer; onHeader ends the transfer beyond it.
constexpr std::size_t kMaxHeaders = 64 * 1024;

struct EasyDeleter {
    void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistDeleter {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
struct UrlDeleter {
    void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
struct CurlTextDeleter {
    void operator()(char* s) const { curl_free(s); }
};
using UniqueCurlText = std::unique_ptr<char, CurlTextDeleter>;

// A server as the stalled list knows it: lower-case host and port.
struct Server {
    std::string host;
    std::string port;
    std::string key() const { return host + ":" + port; }
};

Result<Server> serverOf(const std::string& url) {
    std::unique_ptr<CURLU, UrlDeleter> parsed(curl_url());
    if (!parsed || curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) {
        return Error{"bad URL " + url};
    }
    char* scheme = nullptr;
    char* host = nullptr;
    char* port = nullptr;
    curl_url_get(parsed.get(), CURLUPART_SCHEME, &scheme, 0);
    curl_url_get(parsed.get(), CURLUPART_HOST, &host, 0);
    curl_url_get(parsed.get(), CURLUPART_PORT, &port, CURLU_DEFAULT_PORT);
    // Takes ownership before the checks, so that the strings curl allocated are freed on the error
    // return too. A part curl could not give stays null.
    const UniqueCurlText ownedScheme(scheme), ownedHost(host), ownedPort(port);
    if (!scheme || (std::strcmp(scheme, "http") != 0 && std::strcmp(scheme, "https") != 0) || !host || !port) {
        return Error{"not an http or https URL: " + url};
    }
    Server server{host, port};
    std::transform(server.host.begin(), server.host.end(), server.host.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return server;
}

// Process-wide: curl's global set-up, a share of name lookups and TLS
// sessions between requests, and the servers that timed out.
class Fetcher {
public:
    // Never destroyed: a name lookup that outlived its request (curl leaves
    // the resolver thread behind rather than wait for it) may still run at exit.
    static Fetcher& get() {
        // The static's initialisation is thread-safe and runs once, so a failed set-up is
        // remembered, not retried.
        static Fetcher* const fetcher = new Fetcher;
        return *fetcher;
    }

    const std::optional<Error>& failure() const { return failure_; }
    CURLSH* share() const { return share_; }

    // Two entries can block a server: "example.org:443" for that port alone, or "example.org" for
    // every port. Nothing removes an entry.
    bool isStalled(const Server& server) {
        std::lock_guard lock(stalledLock_);
        return stalled_.count(server.key()) != 0 || stalled_.count(server.host) != 0;
    }

    // lookupOnly: the name lookup itself timed out, so every port of the host would.
    void markStalled(const Server& server, bool lookupOnly) {
        std::lock_guard lock(stalledLock_);
        stalled_.insert(lookupOnly ? server.host : server.key());
    }

private:
    // Records a failure instead of throwing; callers must test failure() before they use share(),
    // which may be null or half set up. The share keeps this object's address for its lock
    // callbacks, so the object must not move.
    Fetcher() {
        if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
            failure_ = Error{"set up libcurl"};
            return;
        }
        // Without the threaded resolver a name lookup can't be bounded.
        const curl_version_info_data* version = curl_version_info(CURLVERSION_NOW);
        if (!version || !(version->features & CURL_VERSION_ASYNCHDNS)) {
            failure_ = Error{"libcurl has no asynchronous name resolver"};
            return;
        }
        share_ = curl_share_init();
        if (!share_ || curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, &Fetcher::lock) != CURLSHE_OK ||
            curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, &Fetcher::unlock) != CURLSHE_OK ||
            curl_share_setopt(share_, CURLSHOPT_USERDATA, this) != CURLSHE_OK ||
            curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS) != CURLSHE_OK ||
            curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION) != CURLSHE_OK) {
            failure_ = Error{"set up libcurl's shared name cache"};
        }
    }

    // Handles on several threads use the share at once, and curl calls this around each access.
    // The access kind is ignored: readers take the mutex exclusively, which lets unlock work
    // without knowing the kind.
    static void lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
        static_cast<Fetcher*>(self)->shareLocks_[static_cast<std::size_t>(data) % kLocks].lock();
    }
    static void unlock(CURL*, curl_lock_data data, void* self) {
        static_cast<Fetcher*>(self)->shareLocks_[static_cast<std::size_t>(data) % kLocks].unlock();
    }

    // One mutex per kind of shared data, so a name lookup does not wait for the TLS session cache.
    // The modulo in lock and unlock keeps the index inside the array.
    static constexpr std::size_t kLocks = CURL_LOCK_DATA_LAST;
    std::optional<Error> failure_;
    CURLSH* share_ = nullptr;
    std::mutex shareLocks_[kLocks];
    std::mutex stalledLock_;
    std::set<std::string> stalled_;  // "host:port", or "host" alone
};

// What the callbacks collect during one exchange.
struct Transfer {
    std::size_t maxBody = 0;
    bool tooLarge = false;
    std::string headers;
    std::string body;
};

// Receives the body after curl has decoded it, so the limit bounds the unpacked size and a small
// compressed answer can't grow past it.
std::size_t onBody(char* data, std::size_t size, std::size_t count, void* user) {
    auto& transfer = *static_cast<Transfer*>(user);
    const std::size_t n = size * count;
    // The body never exceeds maxBody, so this subtraction can't wrap, while adding n to the size
    // could. With maxBody 10 and 8 bytes held, 2 more are taken and 3 are refused.
    if (n > transfer.maxBody - transfer.body.size()) {
        transfer.tooLarge = true;
        return 0;  // ends the transfer
    }
    transfer.body.append(data, n);
    return n;
}

// Called once per header line, so clearing at a status line leaves only the last answer's headers.
std::size_t onHeader(char* data, std::size_t size, std::size_t count, void* user) {
    auto& transfer = *static_cast<Transfer*>(user);
    const std::size_t n = size * count;
    // Each answer (a redirect, the final one) starts with its status line.
    if (n >= 5 && std::memcmp(data, "HTTP/", 5) == 0) transfer.headers.clear();
    // Returning less than n makes curl fail the transfer. tooLarge stays false here, so the caller
    // reports curl's own error text.
    if (n > kMaxHeaders - transfer.headers.size()) return 0;
    transfer.headers.append(data, n);
    return n;
}

// Sets every option; false when libcurl refuses one.
bool configure(CURL* curl, const HttpRequest& request, const HttpLimits& limits, Transfer& transfer,
               curl_slist* headers, char* errorText, CURLSH* share) {
    std::chrono::milliseconds total = limits.totalTimeout;
    // A request can only shorten the total. With the default 8000 ms, a request for 2000 gives
    // 2000, one for 60000 stays at 8000, and zero changes nothing.
    if (request.timeout.count() > 0) total = std::min(total, request.timeout);
    const bool post = request.method == "POST";
    bool ok = true;
    // After the first refusal the remaining options are skipped. curl_easy_setopt is variadic and
    // converts nothing, so each value must already have the exact type its option expects, hence
    // the casts to long and curl_off_t.
    auto set = [&](CURLoption option, auto value) { ok = ok && curl_easy_setopt(curl, option, value) == CURLE_OK; };
    set(CURLOPT_URL, request.url.c_str());
    set(CURLOPT_PROTOCOLS_STR, "http,https");
    set(CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    set(CURLOPT_FOLLOWLOCATION, 1L);
    set(CURLOPT_MAXREDIRS, limits.maxRedirects);
    // An OCSP request stays a POST when its responder moved.
    set(CURLOPT_POSTREDIR, static_cast<long>(CURL_REDIR_POST_301 | CURL_REDIR_POST_302));
    set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(limits.connectTimeout.count()));
    set(CURLOPT_TIMEOUT_MS, static_cast<long>(total.count()));
    set(CURLOPT_LOW_SPEED_LIMIT, 1L);
    set(CURLOPT_LOW_SPEED_TIME, static_cast<long>(limits.stallTimeout.count()));
    set(CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(transfer.maxBody));
    set(CURLOPT_ACCEPT_ENCODING, "");  // every encoding this libcurl decodes
    set(CURLOPT_NOSIGNAL, 1L);
    // A lookup that timed out is left to finish on its own thread.
    set(CURLOPT_QUICK_EXIT, 1L);
    set(CURLOPT_SHARE, share);
    set(CURLOPT_ERRORBUFFER, errorText);
    set(CURLOPT_WRITEFUNCTION, &onBody);
    set(CURLOPT_WRITEDATA, static_cast<void*>(&transfer));
    set(CURLOPT_HEADERFUNCTION, &onHeader);
    set(CURLOPT_HEADERDATA, static_cast<void*>(&transfer));
    set(CURLOPT_HTTPHEADER, headers);
    // curl does not copy the POST body, so the request must stay alive and unchanged until the
    // transfer ends. The explicit size lets the body hold zero bytes, as DER does.
    if (post) {
        set(CURLOPT_POST, 1L);
        set(CURLOPT_POSTFIELDS, request.body.data());
        set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    } else {
        set(CURLOPT_HTTPGET, 1L);
    }
    return ok;
}

}  // namespace

// Any HTTP status counts as success here, 404 included; an error means that no complete answer
// arrived. Checks that need no network come first.
Result<HttpResponse> httpExchange(const HttpRequest& request, const HttpLimits& limits) {
    Fetcher& fetcher = Fetcher::get();
    if (fetcher.failure()) return *fetcher.failure();
    if (request.method != "GET" && request.method != "POST") return Error{"unsupported HTTP method " + request.method};
    Result<Server> server = serverOf(request.url);
    if (!server) return server.error();
    if (fetcher.isStalled(*server)) return Error{"HTTP server " + server->key() + " timed out earlier"};

    std::unique_ptr<CURL, EasyDeleter> curl(curl_easy_init());
    if (!curl) return Error{"set up a libcurl request"};
    Transfer transfer;
    // Zero asks for no limit of its own. With the default of 8 MiB, 0 gives 8 MiB, 1 MiB stays 1
    // MiB, and 20 MiB is cut to 8 MiB.
    transfer.maxBody = request.maxBody == 0 ? limits.maxResponse : std::min(request.maxBody, limits.maxResponse);
    std::unique_ptr<curl_slist, SlistDeleter> headers;
    if (request.method == "POST") {
        const std::string type = "Content-Type: " + (request.contentType.empty() ? std::string("application/octet-stream")
                                                                                 : request.contentType);
        // A line break in the type would start another header line in the request.
        if (type.find_first_of("\r\n") != std::string::npos) return Error{"bad content type"};
        // "Expect:" without a value removes the header curl may add to a POST, which would make it
        // wait for a 100 Continue before sending the body.
        for (const std::string& line : {type, std::string("Expect:")}) {
            // On failure the old list is untouched and still owned by headers. On success a
            // non-empty list keeps its head, so the pointer must be released before the reset, or
            // the reset would free the list it is about to hold.
            curl_slist* longer = curl_slist_append(headers.get(), line.c_str());
            if (!longer) return Error{"set up a libcurl request"};
            (void)headers.release();
            headers.reset(longer);
        }
    }
    // Starts empty so that the first character tells whether curl wrote a message.
    char errorText[CURL_ERROR_SIZE] = "";
    if (!configure(curl.get(), request, limits, transfer, headers.get(), errorText, fetcher.share())) {
        return Error{"set up a libcurl request"};
    }

    const CURLcode rc = curl_easy_perform(curl.get());
    if (rc != CURLE_OK) {
        if (rc == CURLE_OPERATION_TIMEDOUT) {
            // Zero is taken to mean that the lookup never finished, which blocks the whole host
            // and not just one port.
            curl_off_t lookup = 0;
            char* last = nullptr;
            curl_easy_getinfo(curl.get(), CURLINFO_NAMELOOKUP_TIME_T, &lookup);
            curl_easy_getinfo(curl.get(), CURLINFO_EFFECTIVE_URL, &last);
            Result<Server> lastServer = last ? serverOf(last) : Result<Server>(Error{"no URL"});
            const Server& stalled = lastServer ? *lastServer : *server;
            fetcher.markStalled(stalled, lookup == 0);
            // Only the first URL is checked against the list, so the server that redirected to the
            // stalled one is marked as well. If a.example:80 leads to b.example:443 and that
            // hangs, both are refused next time.
            fetcher.markStalled(*server, false);
        }
        // Tested first because curl reports a refused write only as a generic write error.
        if (transfer.tooLarge) return Error{"HTTP answer from " + request.url + " too large"};
        return Error{"fetch " + request.url + ": " + (errorText[0] ? errorText : curl_easy_strerror(rc))};
    }
    HttpResponse response;
    char* contentType = nullptr;
    curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &response.status);
    curl_easy_getinfo(curl.get(), CURLINFO_CONTENT_TYPE, &contentType);
    // The string belongs to the curl handle, so it is copied before the handle is closed on
    // return.
    if (contentType) response.contentType = contentType;
    response.headers = std::move(transfer.headers);
    response.body = std::move(transfer.body);
    return response;
}

// Treats every status but 200 as an error, so an error page is never returned as the object. A
// maxBody of zero falls back to limits.maxResponse.
Result<std::string> httpGet(std::string_view url, std::size_t maxBody, const HttpLimits& limits) {
    HttpRequest request;
    request.url = std::string(url);
    request.maxBody = maxBody;
    Result<HttpResponse> response = httpExchange(request, limits);
    if (!response) return response.error();
    if (response->status != 200) return Error{"HTTP status " + std::to_string(response->status) + " from " + request.url};
    return std::move(response->body);
}

// ---- NSS's client interface ----

namespace {

// NSS's callbacks have no parameter for limits, so registerHttpClient leaves them here. Access is
// not locked.
HttpLimits registeredLimits;

struct ServerSession {
    std::string host;
    unsigned port = 0;
};

// Handed to NSS as an opaque pointer by createRequest and deleted by freeRequest.
struct RequestSession {
    HttpRequest request;
    bool cancelled = false;
    // Kept until the request is freed: NSS reads the answer through pointers.
    HttpResponse response;
};

// Opens no connection; the host and port are only kept for createRequest to build URLs from.
SECStatus createSession(const char* host, PRUint16 port, SEC_HTTP_SERVER_SESSION* out) {
    if (!host || !*host || !out) return SECFailure;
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

// Copies what it needs from the session into the URL, so the request does not refer to the session
// afterwards.
SECStatus createRequest(SEC_HTTP_SERVER_SESSION session, const char* protocol, const char* path,
                        const char* method, const PRIntervalTime timeout, SEC_HTTP_REQUEST_SESSION* out) {
    if (!session || !protocol || !path || !method || !out) return SECFailure;
    if ((std::strcmp(protocol, "http") != 0 && std::strcmp(protocol, "https") != 0) || path[0] != '/') {
        PORT_SetError(SEC_ERROR_BAD_HTTP_RESPONSE);
        return SECFailure;
    }
    if (std::strcmp(method, "GET") != 0 && std::strcmp(method, "POST") != 0) return SECFailure;
    const auto* server = static_cast<const ServerSession*>(session);
    auto* request = new (std::nothrow) RequestSession;
    if (!request) return SECFailure;
    const bool ipv6 = server->host.find(':') != std::string::npos;
    request->request.url = std::string(protocol) + "://" + (ipv6 ? "[" + server->host + "]" : server->host) + ":" +
                           std::to_string(server->port) + path;
    request->request.method = method;
    request->request.timeout = std::chrono::milliseconds(PR_IntervalToMilliseconds(timeout));
    *out = request;
    return SECSuccess;
}

// Copies the data, so the caller's buffer need not outlive the call. Null data is accepted only
// with length zero.
SECStatus setPostData(SEC_HTTP_REQUEST_SESSION session, const char* data, const PRUint32 length,
                      const char* contentType) {
    auto* request = static_cast<RequestSession*>(session);
    if (!request || (!data && length)) return SECFailure;
    request->request.body.assign(data ? data : "", length);
    request->request.contentType = contentType ? contentType : "";  // the exchange supplies the default
    return SECSuccess;
}

SECStatus addHeader(SEC_HTTP_REQUEST_SESSION, const char*, const char*) {
    // NSS adds none that the answer depends on.
    return SECSuccess;
}

// Blocks until the exchange ends. The null poll descriptor tells NSS that there is nothing left to
// wait for.
SECStatus trySendAndReceive(SEC_HTTP_REQUEST_SESSION session, PRPollDesc** pollDesc, PRUint16* status,
                            const char** contentType, const char** headers, const char** data,
                            PRUint32* length) {
    auto* request = static_cast<RequestSession*>(session);
    // length carries the largest body NSS accepts on the way in and the body's size on the way
    // out. It is read first, then zeroed so that each failure leaves zero.
    const PRUint32 wanted = length ? *length : 0;
    if (length) *length = 0;
    if (pollDesc) *pollDesc = nullptr;
    if (!request || request->cancelled) return SECFailure;

    request->request.maxBody = wanted;
    Result<HttpResponse> response = httpExchange(request->request, registeredLimits);
    if (!response) {
        PORT_SetError(SEC_ERROR_BAD_HTTP_RESPONSE);
        return SECFailure;
    }
    // Stored in the session before any pointer is taken. The pointers below hold until this
    // request is sent again or freed.
    request->response = std::move(*response);
    if (status) *status = static_cast<PRUint16>(request->response.status);
    if (contentType) *contentType = request->response.contentType.c_str();
    if (headers) *headers = request->response.headers.c_str();
    if (data) *data = request->response.body.data();
    if (length) *length = static_cast<PRUint32>(request->response.body.size());
    return SECSuccess;
}

// Stops a later send; an exchange already running does not look at the flag.
SECStatus cancelRequest(SEC_HTTP_REQUEST_SESSION session) {
    if (auto* request = static_cast<RequestSession*>(session)) request->cancelled = true;
    return SECSuccess;
}

SECStatus freeRequest(SEC_HTTP_REQUEST_SESSION session) {
    delete static_cast<RequestSession*>(session);
    return SECSuccess;
}

// Entries are matched by position, so their order must follow NSS's structure. Static storage
// keeps the table valid after registration.
const SEC_HttpClientFcn clientTable = {
    1,
    {{createSession, keepAliveSession, freeSession, createRequest, setPostData, addHeader, trySendAndReceive,
      cancelRequest, freeRequest}},
};

}  // namespace

// Touching the Fetcher first sets libcurl up now, so a libcurl that can't be used is reported here
// and NSS keeps its current client.
Result<void> registerHttpClient(const HttpLimits& limits) {
    if (const auto& failure = Fetcher::get().failure()) return *failure;
    // Set before registering, so that the first fetch NSS makes through the table already finds
    // them.
    registeredLimits = limits;
    if (SEC_RegisterDefaultHttpClient(&clientTable) != SECSuccess) {
        return Error{"register the HTTP client with NSS: " + std::to_string(PORT_GetError())};
    }
    return success();
}

}  // namespace kivo::nss
