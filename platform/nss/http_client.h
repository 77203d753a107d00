// Fetching over HTTP and HTTPS with libcurl, within hard time and size
// limits: for NSS's own OCSP, CRL and issuer fetches (registered as its HTTP
// client) and for our revocation and issuer fetching. NSS's built-in fetcher
// waits up to two minutes on a server that accepts and never answers; this
// one gives up within seconds.
//
// Proxies are taken from the environment as curl reads it (http_proxy,
// https_proxy, all_proxy, no_proxy); redirects are followed over http and
// https up to maxRedirects; chunked and compressed bodies are decoded. The
// fetched objects are signed, so https adds privacy, not trust: its servers
// are checked against the system's CA bundle like any other.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "platform/base/result.h"

namespace kivo::nss {

struct HttpLimits {
    // Name lookup (curl's threaded resolver), connection and TLS handshake;
    // each time a redirect or the proxy calls for a new connection.
    std::chrono::milliseconds connectTimeout{3000};
    // Longest time without progress once connected.
    std::chrono::seconds stallTimeout{4};
    // Whole exchange, name lookup and redirects included.
    std::chrono::milliseconds totalTimeout{8000};
    std::size_t maxResponse = 8u << 20;  // decoded body
    long maxRedirects = 4;
};

struct HttpRequest {
    std::string url;  // http:// or https://
    std::string method = "GET";  // or "POST"
    std::string contentType;     // of a POST body
    std::string body;
    // Shorter limits than HttpLimits where the caller asks (zero: none).
    std::chrono::milliseconds timeout{0};
    std::size_t maxBody = 0;
};

struct HttpResponse {
    long status = 0;
    std::string contentType;
    std::string headers;  // of the last answer, as received
    std::string body;
};

// One exchange, redirects followed. A host that timed out once in this
// process is not tried again (nor any port of a host whose name lookup timed
// out): one command makes many requests to the same responder, and each
// would wait the whole timeout.
Result<HttpResponse> httpExchange(const HttpRequest& request, const HttpLimits& limits = {});

// GET of an http:// or https:// URL; the body of a 200 answer within maxBody bytes.
Result<std::string> httpGet(std::string_view url, std::size_t maxBody, const HttpLimits& limits = {});

// Makes this client the one NSS uses for every fetch of its own.
// Call once NSS is initialised.
Result<void> registerHttpClient(const HttpLimits& limits = {});

}  // namespace kivo::nss
