// The "verify" command: judges a certificate chain handed over on standard
// input and writes one JSON verdict. Every path ends in exactly one reply and
// exit status 0.
#include <unistd.h>

#include <cerrno>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "pdf-signer/commands.h"
#include "pdf-signer/verify_request.h"
#include "platform/nss/http_client.h"
#include "platform/nss/nss_session.h"
#include "platform/nss/trust.h"

namespace kivo::signer {

namespace {

void reply(std::string_view trust, std::string_view revocation, std::optional<std::string_view> error = {}) {
    nlohmann::json verdict = nlohmann::json::object();
    verdict["trust"] = trust;
    verdict["revocation"] = revocation;
    if (error) verdict["error"] = *error;
    const std::string text = verdict.dump();
    for (std::size_t written = 0; written < text.size();) {
        const ssize_t n = ::write(STDOUT_FILENO, text.data() + written, text.size() - written);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;  // the caller is gone; nothing else to tell
        written += static_cast<std::size_t>(n);
    }
}

}  // namespace

std::string_view trustError(std::optional<int> status) {
    namespace ts = nss::trust_status;
    if (!status) return "verification-failed";
    switch (*status) {
    case ts::kExpired:
        return "expired";
    case ts::kNotYetValid:
        return "not-yet-valid";
    case ts::kRevoked:
        return "revoked";
    case ts::kNotTrusted:
    case -25318:  // the chain can't be built
    case ts::kTrustSettingDeny:
    case ts::kUnknownCriticalExtension:
    case ts::kInvalidKeyUsage:
    case ts::kInvalidExtendedKeyUsage:
    case ts::kPathLengthExceeded:
    case -67612:  // invalid root
    case -67808:
    case -67826:
    case -67899:
        return "untrusted";
    default:
        return "verification-failed";
    }
}

namespace {

void judge(const std::vector<Bytes>& certificates) {
    Result<std::unique_ptr<nss::Session>> session = nss::Session::open();
    if (!session) return reply("unknown", "unknown", "verification-failed");
    {
        // Declared after the session so that they are released before NSS shuts down.
        Result<std::unique_ptr<nss::SystemAnchors>> anchors = nss::SystemAnchors::load();
        if (!anchors || !nss::registerHttpClient()) return reply("unknown", "unknown", "verification-failed");
        Result<std::unique_ptr<nss::TrustEvaluator>> evaluator = nss::TrustEvaluator::create(certificates);
        if (!evaluator) return reply("unknown", "unknown", "invalid-certificate");

        const nss::TrustEvaluation first = (*evaluator)->evaluate(nss::RevocationCheck::off);
        if (!first.trusted) {
            const std::string_view e = trustError(first.status);
            const bool untrusted = e == "untrusted" || e == "revoked";
            return reply(untrusted ? "untrusted" : "unknown", e == "revoked" ? "revoked" : "unknown", e);
        }

        // NSS reports an unreachable responder like a revocation when fresh
        // information is required: a soft pass finds real revocations, then a
        // strict pass decides whether the status was confirmed.
        const nss::TrustEvaluation soft = (*evaluator)->evaluate(nss::RevocationCheck::soft);
        if (!soft.trusted && trustError(soft.status) == "revoked") return reply("trusted", "revoked", "revoked");
        if (soft.trusted) {
            const nss::TrustEvaluation strict = (*evaluator)->evaluate(nss::RevocationCheck::required);
            if (strict.trusted && strict.revocationChecked && strict.chainLength >= 2) {
                return reply("trusted", "good");
            }
        }
        return reply("trusted", "unknown", "revocation-unavailable");
    }
}

}  // namespace

int verifyCertificates() {
    const std::optional<std::string> request = readRequest(STDIN_FILENO);
    std::optional<std::vector<Bytes>> certificates;
    if (request) certificates = parseRequest(*request);
    if (!certificates) {
        reply("unknown", "unknown", "invalid-certificate");
        return kDone;
    }
    judge(*certificates);
    return kDone;
}

}  // namespace kivo::signer
