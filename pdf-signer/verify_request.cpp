/*
 * Turns the bytes of a descriptor into a list of DER certificates, in request order, or into
 * nothing: one bad element refuses the whole request, and no reason is given. The text is gathered
 * first, then parsed as JSON, and each array element is decoded and checked in turn. Size checks
 * come before the costlier step they guard, and no state outlives a call.
 */
#include "pdf-signer/verify_request.h"

#include <unistd.h>

#include <cerrno>
#include <nlohmann/json.hpp>

#include "platform/base/text.h"
#include "platform/nss/certificate_bundle.h"

namespace kivo::signer {

std::optional<std::string> readRequest(int fd) {
    std::string buffer;
    // The one byte past the limit tells a full request from an overlong one: after exactly
    // 1,398,272 bytes the loop still asks for 1 more, and only end of file there returns the
    // buffer.
    const std::size_t stopAt = kRequestLimit + 1;
    while (buffer.size() < stopAt) {
        const std::size_t want = std::min(kReadPiece, stopAt - buffer.size());
        const std::size_t had = buffer.size();
        buffer.resize(had + want);
        const ssize_t got = ::read(fd, buffer.data() + had, want);
        if (got < 0) {
            // Drops the zero bytes added for this read, which a retry would otherwise keep as
            // input.
            buffer.resize(had);
            if (errno == EINTR) continue;
            return std::nullopt;
        }
        buffer.resize(had + static_cast<std::size_t>(got));
        if (got == 0) return buffer;
    }
    return std::nullopt;
}

std::optional<Bytes> strictBase64Decode(std::string_view text) {
    // A certificate is never empty, so neither is its text.
    if (text.empty()) return std::nullopt;
    const std::optional<std::string> decoded = base64Decode(text);
    if (!decoded) return std::nullopt;
    return Bytes(decoded->begin(), decoded->end());
}

bool isExactCertificateDer(std::span<const unsigned char> der) {
    return der.size() <= kMaxCertificateBytes && nss::isExactCertificateDer(der);
}

namespace {

constexpr std::string_view kCertificatesMember = "certificates";

// Counts the top-level "certificates" members while the parser walks the
// text: with two of them the request is ambiguous. Other repeated members are
// never read, so they don't matter.
struct CertificatesMemberWatch {
    int seen = 0;

    bool operator()(int depth, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
        if (event == nlohmann::json::parse_event_t::key && depth == 1 &&
            parsed.get_ref<const std::string&>() == kCertificatesMember) {
            ++seen;
        }
        // True keeps the parsed value; false would drop it from the document.
        return true;
    }
};

}  // namespace

std::optional<std::vector<Bytes>> parseRequest(std::string_view request) {
    CertificatesMemberWatch watch;
    const nlohmann::json document = nlohmann::json::parse(
        request.begin(), request.end(),
        [&watch](int depth, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
            // The parser holds its own copy of the callback, so the count must go through a
            // reference to reach watch.
            return watch(depth, event, parsed);
        },
        /*allow_exceptions=*/false, /*ignore_comments=*/false);
    if (document.is_discarded() || watch.seen > 1 || !document.is_object()) return std::nullopt;
    const auto member = document.find(kCertificatesMember);
    if (member == document.end() || !member->is_array()) return std::nullopt;
    if (member->empty() || member->size() > kMaxCertificates) return std::nullopt;

    std::vector<Bytes> certificates;
    certificates.reserve(member->size());
    for (const nlohmann::json& element : *member) {
        if (!element.is_string()) return std::nullopt;
        const std::string& text = element.get_ref<const std::string&>();
        if (text.size() > kMaxCertificateText) return std::nullopt;
        std::optional<Bytes> der = strictBase64Decode(text);
        // The text limit alone is not enough: 87,384 characters without padding decode to 65,538
        // bytes, two over the limit.
        if (!der || der->empty() || der->size() > kMaxCertificateBytes) return std::nullopt;
        if (!isExactCertificateDer(*der)) return std::nullopt;
        certificates.push_back(std::move(*der));
    }
    return certificates;
}

}  // namespace kivo::signer
