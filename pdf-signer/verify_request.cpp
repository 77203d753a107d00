#include "pdf-signer/verify_request.h"

#include <cert.h>
#include <secasn1.h>
#include <secport.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <nlohmann/json.hpp>

#include "platform/base/text.h"

namespace kivo::signer {

std::optional<std::string> readRequest(int fd) {
    std::string buffer;
    const std::size_t stopAt = kRequestLimit + 1;
    while (buffer.size() < stopAt) {
        const std::size_t want = std::min(kReadPiece, stopAt - buffer.size());
        const std::size_t had = buffer.size();
        buffer.resize(had + want);
        const ssize_t got = ::read(fd, buffer.data() + had, want);
        if (got < 0) {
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
    if (der.empty() || der.size() > kMaxCertificateBytes) return false;
    struct ArenaFree {
        void operator()(PLArenaPool* a) const { PORT_FreeArena(a, PR_FALSE); }
    };
    std::unique_ptr<PLArenaPool, ArenaFree> arena(PORT_NewArena(DER_DEFAULT_CHUNKSIZE));
    if (!arena) return false;
    // The decoder writes pointers into der but never through them.
    SECItem input{siBuffer, const_cast<unsigned char*>(der.data()), static_cast<unsigned int>(der.size())};
    CERTCertificate decoded;
    std::memset(&decoded, 0, sizeof decoded);
    // The quick decoder is strict DER: it refuses trailing bytes, indefinite
    // and non-minimal lengths; re-encoding catches any other non-DER form.
    if (SEC_QuickDERDecodeItem(arena.get(), &decoded, SEC_SignedCertificateTemplate, &input) != SECSuccess) {
        return false;
    }
    const SECItem* encoded = SEC_ASN1EncodeItem(arena.get(), nullptr, &decoded, SEC_SignedCertificateTemplate);
    return encoded && encoded->len == der.size() && std::memcmp(encoded->data, der.data(), der.size()) == 0;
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
        return true;
    }
};

}  // namespace

std::optional<std::vector<Bytes>> parseRequest(std::string_view request) {
    CertificatesMemberWatch watch;
    const nlohmann::json document = nlohmann::json::parse(
        request.begin(), request.end(),
        [&watch](int depth, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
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
        if (!der || der->empty() || der->size() > kMaxCertificateBytes) return std::nullopt;
        if (!isExactCertificateDer(*der)) return std::nullopt;
        certificates.push_back(std::move(*der));
    }
    return certificates;
}

}  // namespace kivo::signer
