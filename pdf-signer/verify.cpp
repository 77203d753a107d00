// The "verify" command: judges a certificate chain handed over on standard
// input and writes one JSON verdict. Every path ends in exactly one reply and
// exit status 0.
#include <unistd.h>

#include <cerrno>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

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

// The first pass: chain, dates and trust. Loading the system's store costs
// more than the rest of the command, so a chain that the user's database
// anchors is judged without it where the store can only add anchors; any
// other first verdict is reached again with the store loaded, so that no
// verdict depends on whether it was.
struct FirstPass {
    std::unique_ptr<nss::SystemAnchors> anchors;
    std::unique_ptr<nss::TrustEvaluator> evaluator;
    nss::TrustEvaluation verdict;
};

enum class SetUpFailure { system, certificate };

std::variant<FirstPass, SetUpFailure> firstPass(const std::vector<Bytes>& certificates) {
    FirstPass pass;
    auto loadAnchors = [&pass]() {
        Result<std::unique_ptr<nss::SystemAnchors>> anchors = nss::SystemAnchors::load();
        if (anchors) pass.anchors = std::move(*anchors);
        return static_cast<bool>(anchors);
    };
    const bool deferAnchors = nss::SystemAnchors::addsAnchorsOnly();
    if (!deferAnchors && !loadAnchors()) return SetUpFailure::system;
    Result<std::unique_ptr<nss::TrustEvaluator>> evaluator = nss::TrustEvaluator::create(certificates);
    if (!evaluator) return SetUpFailure::certificate;
    pass.evaluator = std::move(*evaluator);
    pass.verdict = pass.evaluator->evaluate(nss::RevocationCheck::off);
    if (deferAnchors && !pass.verdict.trusted) {
        if (!loadAnchors()) return SetUpFailure::system;
        if (!pass.evaluator->reread()) return SetUpFailure::certificate;
        pass.verdict = pass.evaluator->evaluate(nss::RevocationCheck::off);
    }
    return pass;
}

void judge(const std::vector<Bytes>& certificates) {
    Result<std::unique_ptr<nss::Session>> session = nss::Session::open();
    if (!session) return reply("unknown", "unknown", "verification-failed");
    if (!nss::registerHttpClient()) return reply("unknown", "unknown", "verification-failed");
    {
        // Declared after the session so that it is released before NSS shuts down.
        std::variant<FirstPass, SetUpFailure> result = firstPass(certificates);
        if (const auto* failure = std::get_if<SetUpFailure>(&result)) {
            return *failure == SetUpFailure::system ? reply("unknown", "unknown", "verification-failed")
                                                    : reply("unknown", "unknown", "invalid-certificate");
        }
        FirstPass& pass = std::get<FirstPass>(result);
        nss::TrustEvaluator& evaluator = *pass.evaluator;

        const nss::TrustEvaluation& first = pass.verdict;
        if (!first.trusted) {
            const std::string_view e = trustError(first.status);
            const bool untrusted = e == "untrusted" || e == "revoked";
            return reply(untrusted ? "untrusted" : "unknown", e == "revoked" ? "revoked" : "unknown", e);
        }

        // NSS reports an unreachable responder like a revocation when fresh
        // information is required: a soft pass finds real revocations, then a
        // strict pass decides whether the status was confirmed. Both reuse
        // what the other fetched (NSS's OCSP cache, our CRLs and issuers).
        const nss::TrustEvaluation soft = evaluator.evaluate(nss::RevocationCheck::soft);
        if (!soft.trusted && trustError(soft.status) == "revoked") return reply("trusted", "revoked", "revoked");
        if (soft.trusted) {
            const nss::TrustEvaluation strict = evaluator.evaluate(nss::RevocationCheck::required);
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
