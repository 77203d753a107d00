// A small blocking HTTP/1.0 client with hard time and size limits, used by NSS
// for OCSP requests, CRLs and issuer certificates, and by our own revocation
// and issuer fetching. NSS's built-in fetcher waits up to two minutes on a
// server that accepts and never answers; this one gives up within seconds.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "platform/base/result.h"

namespace kivo::nss {

struct HttpLimits {
    std::chrono::milliseconds connectTimeout{3000};
    // Longest silence while waiting for the answer.
    std::chrono::milliseconds readTimeout{4000};
    // Whole exchange, resolving the name excepted.
    std::chrono::milliseconds totalTimeout{8000};
    std::size_t maxResponse = 8u << 20;
};

struct HttpResponse {
    int status = 0;
    std::string contentType;
    std::string body;
};

// One request to http://host:port/path. A server that timed out once in this
// process is not tried again: one command makes many requests to the same
// responder, and each would wait the whole timeout.
Result<HttpResponse> httpExchange(std::string_view host, unsigned port, std::string_view method,
                                  std::string_view pathAndQuery, std::string_view contentType,
                                  std::string_view body, const HttpLimits& limits,
                                  std::size_t maxBody);

// GET of an "http://" URL; the body of a 200 answer within maxBody bytes.
Result<std::string> httpGet(std::string_view url, std::size_t maxBody, const HttpLimits& limits = {});

// Makes the client above the one NSS uses for every fetch of its own.
// Call once NSS is initialised.
Result<void> registerHttpClient(const HttpLimits& limits = {});

}  // namespace kivo::nss
