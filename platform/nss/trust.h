// Trust evaluation of a certificate chain with live revocation checking, over
// NSS. Anchors: the trust settings of the user's NSS database and the system's
// store (p11-kit's trust module where it is installed, else NSS's built-in
// roots). Missing issuers, OCSP answers and CRLs are fetched over HTTP(S)
// with the short limits of http_client.h.
#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <vector>

#include "platform/base/result.h"
#include "platform/nss/nss_ptr.h"

namespace kivo::nss {

// The status numbers a failed evaluation reports. NSS's codes are mapped to
// these where one fits; any other failure passes NSS's own code on.
namespace trust_status {
inline constexpr int kExpired = -67818;
inline constexpr int kNotYetValid = -67819;
inline constexpr int kRevoked = -67820;
inline constexpr int kNotTrusted = -67843;
inline constexpr int kTrustSettingDeny = -67654;
inline constexpr int kUnknownCriticalExtension = -67603;
inline constexpr int kInvalidKeyUsage = -67608;
inline constexpr int kInvalidExtendedKeyUsage = -67609;
inline constexpr int kPathLengthExceeded = -67611;
// No positive revocation answer could be had for some certificate.
inline constexpr int kIncompleteRevocationCheck = -67635;
}  // namespace trust_status

enum class RevocationCheck {
    // No revocation checking.
    off,
    // Fetched where possible; only a real revocation fails (kRevoked).
    soft,
    // A positive OCSP or CRL answer is needed for every certificate below the
    // anchor; without one the evaluation fails (kIncompleteRevocationCheck).
    required,
};

struct TrustEvaluation {
    bool trusted = false;
    int status = 0;               // when not trusted
    std::size_t chainLength = 0;  // the judged certificate, its issuers and the anchor
    bool revocationChecked = false;  // a required check succeeded
};

// Evaluations of one certificate with candidate issuers, within an open NSS
// session. The first certificate is judged on its chain, dates and revocation
// only: no key usage or extended key usage is asked of it (NSS has no
// document-signing usage). Its issuers are verified by NSS's chain validation
// as certificate authorities.
class TrustEvaluator {
public:
    // Fails when a certificate is not accepted by NSS.
    static Result<std::unique_ptr<TrustEvaluator>> create(
        const std::vector<std::vector<unsigned char>>& certificates);
    ~TrustEvaluator();
    TrustEvaluator(const TrustEvaluator&) = delete;
    TrustEvaluator& operator=(const TrustEvaluator&) = delete;

    TrustEvaluation evaluate(RevocationCheck check);

    // Reads the certificates again, the given ones and the issuers fetched
    // so far, after a module was loaded: a certificate keeps the trust it
    // was read with. What was fetched is kept.
    Result<void> reread();

    struct State;

private:
    TrustEvaluator() = default;
    std::unique_ptr<State> state_;
};

// Loads the system's trust store into the open NSS session unless a module
// that holds it is already loaded; unloads what it loaded when destroyed.
class SystemAnchors {
public:
    static Result<std::unique_ptr<SystemAnchors>> load();

    // True when loading the store can only add anchors: it is p11-kit's
    // trust module (on Debian the ca-certificates bundle, which holds
    // anchors and no distrust), or a module holding it is already loaded. A
    // chain the open databases anchor then gets the same verdict without it.
    // NSS's built-in roots, the fallback, also distrust certificates.
    static bool addsAnchorsOnly();
    ~SystemAnchors();
    SystemAnchors(const SystemAnchors&) = delete;
    SystemAnchors& operator=(const SystemAnchors&) = delete;

private:
    SystemAnchors() = default;
    SECMODModule* module_ = nullptr;
};

}  // namespace kivo::nss
