/*
 * Judges whether a certificate chains to an anchor of the user's NSS database or the system store,
 * with revocation checked as strictly as the caller asks. create parses the DER input through
 * reread; evaluate finds the first certificate's issuer, downloading candidates if none is known,
 * lets NSS validate the issuer's chain, and checks name constraints and revocation for the judged
 * certificate itself. The evaluator's State keeps DER bytes, NSS references and downloaded CRLs
 * between evaluations. SystemAnchors loads a module with the system's roots unless one is loaded
 * already. Both need NSS to be initialised.
 */
#include "platform/nss/trust.h"

#include <certdb.h>
#include <ocsp.h>
#include <prerror.h>
#include <secder.h>
#include <secerr.h>
#include <secmod.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <optional>
#include <string>

#include "platform/nss/certificate_bundle.h"
#include "platform/nss/http_client.h"
#include "platform/nss/nss_session.h"

namespace kivo::nss {

namespace {

// The size limit handed to httpGet for one CRL: 8 << 20 is 8388608 bytes, or 8 MiB.
constexpr std::size_t kMaxCrl = 8u << 20;
// An answer may be a bundle of several certificates.
constexpr std::size_t kMaxIssuerAnswer = 1u << 20;
constexpr std::size_t kMaxCertificatesPerAnswer = 16;
// Addresses asked for the judged certificate's issuer.
constexpr std::size_t kMaxIssuerAddresses = 4;

struct CrlDeleter {
    void operator()(CERTSignedCrl* crl) const { SEC_DestroyCrl(crl); }
};
using UniqueCrl = std::unique_ptr<CERTSignedCrl, CrlDeleter>;

// none covers whatever settles nothing: no address, no reply, or a reply that can't be used.
// evaluate decides by the RevocationCheck whether that is acceptable.
enum class Answer { good, revoked, none };

TrustEvaluation failed(int status) {
    TrustEvaluation result;
    result.status = status;
    return result;
}

bool sameItem(const SECItem& a, const SECItem& b) { return SECITEM_CompareItem(&a, &b) == SECEqual; }

// Equal names alone prove little: an authority that changed its key may issue a certificate to its
// own name, signed with the old key. Such a certificate fails the signature test against its own
// key and goes through the issuer search instead.
bool isSelfSigned(CERTCertificate* cert) {
    if (!sameItem(cert->derIssuer, cert->derSubject)) return false;
    return CERT_VerifySignedDataWithPublicKeyInfo(&cert->signatureWrap, &cert->subjectPublicKeyInfo, nullptr) ==
           SECSuccess;
}

// Merging the purposes suits the question whether one of them trusts the certificate. It would
// hide a distrust: a terminal record for SSL merged with CA trust for email looks trusted, which
// is why isDistrusted goes through the purposes one by one.
unsigned allTrustFlags(const CERTCertTrust& trust) {
    return trust.sslFlags | trust.emailFlags | trust.objectSigningFlags;
}

// Explicitly distrusted for some purpose in the user's database or the system store.
bool isDistrusted(CERTCertificate* cert) {
    CERTCertTrust trust{};
    if (CERT_GetCertTrust(cert, &trust) != SECSuccess) return false;
    for (const unsigned flags : {trust.sslFlags, trust.emailFlags, trust.objectSigningFlags}) {
        // A terminal record says that the certificate's own entry decides, without looking further
        // up the chain. With a trust bit beside it that means trust; with none it means distrust.
        if ((flags & CERTDB_TERMINAL_RECORD) && !(flags & (CERTDB_TRUSTED | CERTDB_TRUSTED_CA))) return true;
    }
    return false;
}

// CA trust for a single purpose is enough, but a distrust for another purpose overrides it. A
// certificate without a trust record is no anchor.
bool isAnchor(CERTCertificate* cert) {
    CERTCertTrust trust{};
    if (CERT_GetCertTrust(cert, &trust) != SECSuccess) return false;
    return (allTrustFlags(trust) & CERTDB_TRUSTED_CA) != 0 && !isDistrusted(cert);
}

// Extensions NSS or this code understands for a certificate that is judged
// without a usage; any other critical extension makes the certificate unusable.
bool hasUnknownCriticalExtension(CERTCertificate* cert) {
    if (!cert->extensions) return false;
    for (CERTCertExtension** e = cert->extensions; *e; ++e) {
        const SECItem& critical = (*e)->critical;
        // DER leaves out a BOOLEAN that has its default value, so an empty critical field means
        // false.
        if (critical.len == 0 || critical.data[0] == 0) continue;
        switch (SECOID_FindOIDTag(&(*e)->id)) {
        case SEC_OID_X509_KEY_USAGE:
        case SEC_OID_X509_BASIC_CONSTRAINTS:
        case SEC_OID_X509_EXT_KEY_USAGE:
        case SEC_OID_X509_SUBJECT_ALT_NAME:
        case SEC_OID_X509_CERTIFICATE_POLICIES:
        case SEC_OID_X509_NAME_CONSTRAINTS:
        case SEC_OID_X509_POLICY_CONSTRAINTS:
        case SEC_OID_X509_INHIBIT_ANY_POLICY:
        case SEC_OID_X509_SUBJECT_KEY_ID:
        case SEC_OID_X509_AUTH_KEY_ID:
            break;
        default:
            return true;
        }
    }
    return false;
}

// Gives 0 for a certificate valid at now, so that callers can test the result directly. An
// undetermined validity falls under default and counts as expired.
int timeStatus(CERTCertificate* cert, PRTime now) {
    switch (CERT_CheckCertValidTimes(cert, now, PR_FALSE)) {
    case secCertTimeValid:
        return 0;
    case secCertTimeNotValidYet:
        return trust_status::kNotYetValid;
    default:
        return trust_status::kExpired;
    }
}

// NSS's code for a failed evaluation as a status number. NSS calls expired and
// not-yet-valid certificates the same; the dates of the chain tell them apart.
int statusForNssError(PRErrorCode code, RevocationCheck check, const std::vector<CERTCertificate*>& chain,
                      PRTime now) {
    switch (code) {
    case SEC_ERROR_EXPIRED_CERTIFICATE:
    case SEC_ERROR_EXPIRED_ISSUER_CERTIFICATE:
        for (CERTCertificate* cert : chain) {
            if (timeStatus(cert, now) == trust_status::kNotYetValid) return trust_status::kNotYetValid;
        }
        return trust_status::kExpired;
    case SEC_ERROR_REVOKED_CERTIFICATE:
        // When fresh information is required NSS says the same of a responder
        // that can't be reached; only the soft pass can tell a revocation.
        return check == RevocationCheck::required ? trust_status::kIncompleteRevocationCheck
                                                  : trust_status::kRevoked;
    case SEC_ERROR_UNKNOWN_ISSUER:
    case SEC_ERROR_UNTRUSTED_ISSUER:
    case SEC_ERROR_CA_CERT_INVALID:
    case SEC_ERROR_BAD_SIGNATURE:
    case SEC_ERROR_CERT_NOT_IN_NAME_SPACE:
    case SEC_ERROR_UNKNOWN_SIGNER:
        return trust_status::kNotTrusted;
    case SEC_ERROR_UNTRUSTED_CERT:
        return trust_status::kTrustSettingDeny;
    case SEC_ERROR_INADEQUATE_KEY_USAGE:
        return trust_status::kInvalidKeyUsage;
    case SEC_ERROR_INADEQUATE_CERT_TYPE:
        return trust_status::kInvalidExtendedKeyUsage;
    case SEC_ERROR_UNKNOWN_CRITICAL_EXTENSION:
        return trust_status::kUnknownCriticalExtension;
    case SEC_ERROR_PATH_LEN_CONSTRAINT_INVALID:
        return trust_status::kPathLengthExceeded;
    default:
        // A failure for which NSS left no code still gets a nonzero number, since 0 is what
        // timeStatus uses for no problem.
        return code != 0 ? code : SEC_ERROR_LIBRARY_FAILURE;
    }
}

// NSS links general names in a ring, so the walk ends when it is back at the first name; waiting
// for a null alone would loop forever. The scheme is compared in lower case exactly, and other
// schemes such as ldap are dropped. The texts are copied, so the result does not depend on the
// caller's arena.
std::vector<std::string> httpUrls(const CERTGeneralName* names) {
    std::vector<std::string> urls;
    if (!names) return urls;
    const CERTGeneralName* name = names;
    do {
        if (name->type == certURI) {
            std::string url(reinterpret_cast<const char*>(name->name.other.data), name->name.other.len);
            if (url.rfind("http://", 0) == 0 || url.rfind("https://", 0) == 0) urls.push_back(std::move(url));
        }
        name = CERT_GetNextGeneralName(const_cast<CERTGeneralName*>(name));
    } while (name && name != names);
    return urls;
}

// CERT_FindCertExtension allocates the encoded bytes, which are freed here on the path where the
// extension was found; the decoded structures belong to the arena and go with it. A missing or
// undecodable extension gives an empty list, which fetchIssuers treats as nothing to ask.
std::vector<std::string> caIssuerUrls(CERTCertificate* cert) {
    std::vector<std::string> urls;
    SECItem encoded{siBuffer, nullptr, 0};
    if (CERT_FindCertExtension(cert, SEC_OID_X509_AUTH_INFO_ACCESS, &encoded) != SECSuccess) return urls;
    UniqueArena arena(PORT_NewArena(DER_DEFAULT_CHUNKSIZE));
    if (arena) {
        if (CERTAuthInfoAccess** access = CERT_DecodeAuthInfoAccessExtension(arena.get(), &encoded)) {
            for (; *access; ++access) {
                if (SECOID_FindOIDTag(&(*access)->method) != SEC_OID_PKIX_CA_ISSUERS) continue;
                for (std::string& url : httpUrls((*access)->location)) urls.push_back(std::move(url));
            }
        }
    }
    SECITEM_FreeItem(&encoded, PR_FALSE);
    return urls;
}

std::vector<std::string> crlUrls(CERTCertificate* cert) {
    std::vector<std::string> urls;
    SECItem encoded{siBuffer, nullptr, 0};
    if (CERT_FindCertExtension(cert, SEC_OID_X509_CRL_DIST_POINTS, &encoded) != SECSuccess) return urls;
    UniqueArena arena(PORT_NewArena(DER_DEFAULT_CHUNKSIZE));
    CERTCrlDistributionPoints* points = arena ? CERT_DecodeCRLDistributionPoints(arena.get(), &encoded) : nullptr;
    if (points && points->distPoints) {
        for (CRLDistributionPoint** p = points->distPoints; *p; ++p) {
            // A point limited to some reasons does not cover every revocation.
            if ((*p)->distPointType != generalName || (*p)->reasons.len != 0) continue;
            // One point may name several addresses for the same list. They are all collected, in
            // order, and crlAnswer moves on to the next when one gives no usable answer.
            for (std::string& url : httpUrls((*p)->distPoint.fullName)) urls.push_back(std::move(url));
        }
    }
    SECITEM_FreeItem(&encoded, PR_FALSE);
    return urls;
}

bool hasOcspAddress(CERTCertificate* cert) {
    char* location = CERT_GetOCSPAuthorityInfoAccessLocation(cert);
    if (!location) return false;
    const bool http = std::strncmp(location, "http://", 7) == 0;
    PORT_Free(location);
    return http;
}

}  // namespace

// What an evaluator keeps from one evaluation to the next. The DER bytes in given and
// issuerAnswers are the lasting copies from which reread rebuilds the NSS references in
// certificates and fetched. Issuers that findIssuer took from the databases have no bytes here;
// they are dropped by reread and looked up again. issuersFetched and crlBodies survive reread, so
// the network is not asked twice.
struct TrustEvaluator::State {
    std::vector<DerBytes> given;                  // the judged one first
    std::vector<DerBytes> issuerAnswers;          // certificates fetched at issuer addresses
    std::vector<UniqueCertificate> certificates;  // as given
    std::vector<UniqueCertificate> fetched;       // issuers found by their addresses or in the databases
    std::map<std::string, std::optional<std::string>> crlBodies;  // by URL; nothing when the fetch failed
    bool issuersFetched = false;

    // The pointer returned is borrowed from certificates or fetched and is good until the next
    // reread. Null means that no known certificate's key made the signature.
    CERTCertificate* findIssuer(CERTCertificate* cert, PRTime now);
    void fetchIssuers(CERTCertificate* cert);
    Answer ocspAnswer(CERTCertificate* cert, PRTime now);
    Answer crlAnswer(CERTCertificate* cert, CERTCertificate* issuer, PRTime now);
    const std::optional<std::string>& crlBody(const std::string& url);
};

Result<std::unique_ptr<TrustEvaluator>> TrustEvaluator::create(
    const std::vector<std::vector<unsigned char>>& certificates) {
    // evaluate judges the front of the list without testing for an empty one, so an empty list is
    // refused here.
    if (certificates.empty()) return Error{"no certificate to evaluate"};
    std::unique_ptr<TrustEvaluator> evaluator(new TrustEvaluator);
    evaluator->state_ = std::make_unique<State>();
    evaluator->state_->given = certificates;
    if (Result<void> read = evaluator->reread(); !read) return read.error();
    return evaluator;
}

namespace {

// The certificate is temporary: it is not written to the user's database, but NSS finds it by
// subject while a reference is held, which is what findIssuer relies on. NSS copies the DER bytes,
// so the vector need not outlive the certificate.
UniqueCertificate readCertificate(const DerBytes& der) {
    SECItem item{siBuffer, const_cast<unsigned char*>(der.data()), static_cast<unsigned int>(der.size())};
    return UniqueCertificate(CERT_NewTempCertificate(CERT_GetDefaultCertDB(), &item, nullptr, PR_FALSE, PR_TRUE));
}

}  // namespace

// The two lists are treated differently: a given certificate that can't be read fails the call,
// while a downloaded one is just left out. After a failure certificates is incomplete and may be
// empty, so evaluate must wait for a reread that succeeds. Pointers from findIssuer are invalid
// once this has run.
Result<void> TrustEvaluator::reread() {
    State& s = *state_;
    // Released first, so that NSS reads them anew rather than hand back the
    // certificates it holds.
    s.certificates.clear();
    s.fetched.clear();
    for (const DerBytes& der : s.given) {
        UniqueCertificate cert = readCertificate(der);
        if (!cert) return nssError("read a certificate");
        s.certificates.push_back(std::move(cert));
    }
    for (const DerBytes& der : s.issuerAnswers) {
        if (UniqueCertificate candidate = readCertificate(der)) s.fetched.push_back(std::move(candidate));
    }
    return success();
}

TrustEvaluator::~TrustEvaluator() = default;

// PR_FALSE keeps expired certificates in the subject list. An expired issuer is therefore still
// found, and evaluate can report the expiry from verifyAuthority instead of an unknown issuer.
CERTCertificate* TrustEvaluator::State::findIssuer(CERTCertificate* cert, PRTime now) {
    // Every certificate NSS knows with that subject: the given candidates, the
    // user's database, the system store and issuers fetched earlier. The
    // newest valid one whose key made the signature wins.
    UniqueCertList sameSubject(CERT_CreateSubjectCertList(nullptr, CERT_GetDefaultCertDB(), &cert->derIssuer, now,
                                                          PR_FALSE));
    if (!sameSubject) return nullptr;
    for (CERTCertListNode* node = CERT_LIST_HEAD(sameSubject.get()); !CERT_LIST_END(node, sameSubject.get());
         node = CERT_LIST_NEXT(node)) {
        // A certificate whose subject equals its issuer name turns up in its own list; it must not
        // be taken as its own issuer.
        if (node->cert == cert) continue;
        if (CERT_VerifySignedDataWithPublicKeyInfo(&cert->signatureWrap, &node->cert->subjectPublicKeyInfo,
                                                   nullptr) == SECSuccess) {
            // Held by one of our lists so that it outlives the subject list.
            for (const auto& known : certificates) {
                // A certificate one of the lists already holds is returned as it is, so repeated
                // evaluations don't add the same issuer to fetched again.
                if (known.get() == node->cert) return known.get();
            }
            for (const auto& known : fetched) {
                if (known.get() == node->cert) return known.get();
            }
            fetched.emplace_back(CERT_DupCertificate(node->cert));
            return fetched.back().get();
        }
    }
    return nullptr;
}

// Asks the first four addresses at most: of six, the last two are ignored. The loop does not stop
// at the first success, because an answer may hold certificates that did not sign this one. An
// address that fails or returns something unreadable is passed over, so an empty outcome shows
// only in the next findIssuer.
void TrustEvaluator::State::fetchIssuers(CERTCertificate* cert) {
    std::vector<std::string> urls = caIssuerUrls(cert);
    if (urls.size() > kMaxIssuerAddresses) urls.resize(kMaxIssuerAddresses);
    for (const std::string& url : urls) {
        Result<std::string> body = httpGet(url, kMaxIssuerAnswer);
        if (!body) continue;
        const std::optional<std::vector<DerBytes>> bundle = readCertificateBundle(
            std::span(reinterpret_cast<const unsigned char*>(body->data()), body->size()), kMaxCertificatesPerAnswer);
        if (!bundle) continue;
        // Every certificate of the answer is a candidate; findIssuer picks
        // the one whose key made the signature.
        for (const DerBytes& der : *bundle) {
            if (UniqueCertificate candidate = readCertificate(der)) {
                fetched.push_back(std::move(candidate));
                // The bytes are kept beside the reference because reread releases the reference
                // and needs them to make a new one.
                issuerAnswers.push_back(der);
            }
        }
    }
}

Answer TrustEvaluator::State::ocspAnswer(CERTCertificate* cert, PRTime now) {
    if (!hasOcspAddress(cert)) return Answer::none;
    if (CERT_CheckOCSPStatus(CERT_GetDefaultCertDB(), cert, now, nullptr) == SECSuccess) return Answer::good;
    // The error code is what separates a revocation from a responder that can't be reached or
    // doesn't know the certificate. The latter two are none, which lets the CRLs answer.
    return PORT_GetError() == SEC_ERROR_REVOKED_CERTIFICATE ? Answer::revoked : Answer::none;
}

// A failed download is remembered like a successful one, so a dead address costs one wait per
// evaluator. The reference returned stays valid when other lists are added, since a std::map does
// not move its elements.
const std::optional<std::string>& TrustEvaluator::State::crlBody(const std::string& url) {
    auto found = crlBodies.find(url);
    if (found == crlBodies.end()) {
        Result<std::string> body = httpGet(url, kMaxCrl);
        found = crlBodies.emplace(url, body ? std::optional<std::string>(std::move(*body)) : std::nullopt).first;
    }
    return found->second;
}

// Walks the certificate's CRL addresses until one list settles the matter. A list counts when it
// carries the issuer's name and signature and is current; otherwise the next address is tried. A
// serial number found on it means revoked even on a delta list, but a delta list without it proves
// nothing and the walk goes on. An issuer whose key usage excludes CRL signing can't give an
// answer, while one without the extension is not restricted.
Answer TrustEvaluator::State::crlAnswer(CERTCertificate* cert, CERTCertificate* issuer, PRTime now) {
    if (issuer->keyUsagePresent && !(issuer->keyUsage & KU_CRL_SIGN)) return Answer::none;
    for (const std::string& url : crlUrls(cert)) {
        const std::optional<std::string>& body = crlBody(url);
        if (!body) continue;
        SECItem item{siBuffer, reinterpret_cast<unsigned char*>(const_cast<char*>(body->data())),
                     static_cast<unsigned int>(body->size())};
        UniqueCrl crl(CERT_DecodeDERCrlWithFlags(nullptr, &item, SEC_CRL_TYPE, CRL_DECODE_DEFAULT_OPTIONS));
        if (!crl) continue;
        // The list must come from the certificate's own issuer, because serial numbers are unique
        // only within one issuer.
        if (!sameItem(crl->crl.derName, cert->derIssuer)) continue;
        if (CERT_VerifySignedDataWithPublicKeyInfo(&crl->signatureWrap, &issuer->subjectPublicKeyInfo, nullptr) !=
            SECSuccess) {
            continue;
        }
        // A partial or delta list, or one with rules we don't know, can't
        // vouch for a certificate that it doesn't name.
        bool unknownCritical = false;
        if (crl->crl.extensions) {
            for (CERTCertExtension** e = crl->crl.extensions; *e; ++e) {
                const SECOidTag tag = SECOID_FindOIDTag(&(*e)->id);
                const bool critical = (*e)->critical.len && (*e)->critical.data[0];
                if (tag == SEC_OID_X509_ISSUING_DISTRIBUTION_POINT || tag == SEC_OID_X509_DELTA_CRL_INDICATOR ||
                    critical) {
                    unknownCritical = true;
                }
            }
        }
        PRTime thisUpdate = 0, nextUpdate = 0;
        // lastUpdate is the list's thisUpdate field. A list dated in the future is skipped, and so
        // is one whose nextUpdate has passed; a list without nextUpdate is accepted.
        if (DER_DecodeTimeChoice(&thisUpdate, &crl->crl.lastUpdate) != SECSuccess || thisUpdate > now) continue;
        if (crl->crl.nextUpdate.len &&
            (DER_DecodeTimeChoice(&nextUpdate, &crl->crl.nextUpdate) != SECSuccess || nextUpdate < now)) {
            continue;
        }
        bool listed = false;
        if (crl->crl.entries) {
            for (CERTCrlEntry** entry = crl->crl.entries; *entry; ++entry) {
                if (sameItem((*entry)->serialNumber, cert->serialNumber)) listed = true;
            }
        }
        // The order matters: a listed serial number is decisive even when unknownCritical is set,
        // and only its absence needs a list that is complete and fully understood.
        if (listed) return Answer::revoked;
        if (!unknownCritical) return Answer::good;
    }
    return Answer::none;
}

namespace {

// NSS's chain validation of a certificate authority: issuers found among the
// known certificates and by their addresses, anchors of the user's database
// and the system store, revocation as asked.
struct ChainResult {
    bool ok = false;
    PRErrorCode error = 0;
    std::vector<CERTCertificate*> chain;  // validated chain without the anchor, when ok
    bool anchorSeparate = false;
    UniqueCertList list;
    UniqueCertificate anchor;
};

// OCSP and CRL both fetched where an address is given; the passes differ only
// in what they demand of the answers overall.
constexpr PRUint64 kFetchingMethodFlags =
    CERT_REV_M_TEST_USING_THIS_METHOD | CERT_REV_M_ALLOW_NETWORK_FETCHING | CERT_REV_M_IGNORE_IMPLICIT_DEFAULT_SOURCE |
    CERT_REV_M_SKIP_TEST_ON_MISSING_SOURCE | CERT_REV_M_IGNORE_MISSING_FRESH_INFO | CERT_REV_M_STOP_TESTING_ON_FRESH_INFO;

// NSS validates the issuer as an authority rather than the judged certificate, whose usage is not
// judged here; evaluate does the remaining checks on that one. The flags, tests and parameter
// arrays refer to each other by pointer, so they must stay in scope until CERT_PKIXVerifyCert
// returns.
ChainResult verifyAuthority(CERTCertificate* authority, RevocationCheck check, PRTime now) {
    PRUint64 methodFlags[cert_revocation_method_count];
    CERTRevocationMethodIndex preferred[] = {cert_revocation_method_ocsp};
    CERTRevocationTests tests{};
    tests.number_of_defined_methods = cert_revocation_method_count;
    tests.cert_rev_flags_per_method = methodFlags;
    tests.number_of_preferred_methods = 1;
    tests.preferred_methods = preferred;
    switch (check) {
    case RevocationCheck::off:
        for (auto& f : methodFlags) f = CERT_REV_M_DO_NOT_TEST_USING_THIS_METHOD;
        tests.cert_rev_method_independent_flags = CERT_REV_MI_NO_OVERALL_INFO_REQUIREMENT;
        break;
    case RevocationCheck::soft:
        for (auto& f : methodFlags) f = kFetchingMethodFlags;
        tests.cert_rev_method_independent_flags =
            CERT_REV_MI_TEST_EACH_METHOD_SEPARATELY | CERT_REV_MI_NO_OVERALL_INFO_REQUIREMENT;
        break;
    case RevocationCheck::required:
        for (auto& f : methodFlags) f = kFetchingMethodFlags;
        tests.cert_rev_method_independent_flags =
            CERT_REV_MI_TEST_EACH_METHOD_SEPARATELY | CERT_REV_MI_REQUIRE_SOME_FRESH_INFO_AVAILABLE;
        break;
    }
    // The same tests apply to the certificate under validation and to the rest of its chain; here
    // the first is already an authority.
    CERTRevocationFlags revocation{tests, tests};

    CERTValInParam in[4];
    in[0].type = cert_pi_revocationFlags;
    in[0].value.pointer.revocation = &revocation;
    in[1].type = cert_pi_useAIACertFetch;
    in[1].value.scalar.b = PR_TRUE;
    in[2].type = cert_pi_date;
    in[2].value.scalar.time = now;
    // NSS is given no count: it reads both parameter arrays up to their end marker, so a new
    // parameter goes before it.
    in[3].type = cert_pi_end;
    CERTValOutParam out[3];
    out[0].type = cert_po_certList;
    out[0].value.pointer.chain = nullptr;
    out[1].type = cert_po_trustAnchor;
    out[1].value.pointer.cert = nullptr;
    out[2].type = cert_po_end;

    ChainResult result;
    const SECStatus status = CERT_PKIXVerifyCert(authority, certificateUsageAnyCA, in, out, nullptr);
    // The code is taken right after the call, before releasing the outputs can run other NSS code.
    result.error = status == SECSuccess ? 0 : PORT_GetError();
    result.list.reset(out[0].value.pointer.chain);
    result.anchor.reset(out[1].value.pointer.cert);
    if (status != SECSuccess) return result;
    result.ok = true;
    if (result.list) {
        for (CERTCertListNode* node = CERT_LIST_HEAD(result.list.get()); !CERT_LIST_END(node, result.list.get());
             node = CERT_LIST_NEXT(node)) {
            result.chain.push_back(node->cert);
        }
    }
    // NSS may succeed without listing certificates, so the authority stands in as the chain and is
    // still counted and checked for name constraints.
    if (result.chain.empty()) result.chain.push_back(authority);
    // The anchor can also be part of the list, for instance when the authority is itself the
    // anchor. Counting it again would make the chain one too long.
    result.anchorSeparate =
        result.anchor && std::find(result.chain.begin(), result.chain.end(), result.anchor.get()) == result.chain.end();
    return result;
}

}  // namespace

// The order of the checks decides which status a certificate with several problems gets: its own
// distrust or unknown critical extension first, then a missing issuer, its own dates, the
// authorities' chain, name constraints and last revocation. now is read once, so that the steps
// agree on the time.
TrustEvaluation TrustEvaluator::evaluate(RevocationCheck check) {
    State& s = *state_;
    CERTCertificate* leaf = s.certificates.front().get();
    const PRTime now = PR_Now();

    if (isDistrusted(leaf)) return failed(trust_status::kTrustSettingDeny);
    if (hasUnknownCriticalExtension(leaf)) return failed(trust_status::kUnknownCriticalExtension);

    if (isSelfSigned(leaf)) {
        // A chain of one: trusted only as an anchor itself, and nobody can
        // vouch for its revocation status.
        if (!isAnchor(leaf)) return failed(trust_status::kNotTrusted);
        if (const int status = timeStatus(leaf, now)) return failed(status);
        if (check == RevocationCheck::required) return failed(trust_status::kIncompleteRevocationCheck);
        TrustEvaluation result;
        result.trusted = true;
        result.chainLength = 1;
        return result;
    }

    // The known certificates are searched first, so the network is used only when they hold no
    // issuer. The flag is set before the download, which limits it to one attempt per evaluator
    // even if it brings nothing.
    CERTCertificate* issuer = s.findIssuer(leaf, now);
    if (!issuer && !s.issuersFetched) {
        s.issuersFetched = true;
        s.fetchIssuers(leaf);
        issuer = s.findIssuer(leaf, now);
    }
    if (!issuer) return failed(trust_status::kNotTrusted);

    // The judged certificate's own dates come first: its expiry is the news.
    if (const int status = timeStatus(leaf, now)) return failed(status);

    // An anchor needs no revocation answer; NSS would still ask one of it
    // when it is the certificate under validation.
    ChainResult chain = verifyAuthority(issuer, isAnchor(issuer) ? RevocationCheck::off : check, now);
    if (!chain.ok) {
        // After a failure NSS gives no chain, so the certificates at hand stand in for it when
        // statusForNssError tells expired from not yet valid.
        std::vector<CERTCertificate*> known{issuer};
        for (const auto& c : s.certificates) known.push_back(c.get());
        for (const auto& c : s.fetched) known.push_back(c.get());
        return failed(statusForNssError(chain.error, check, known, now));
    }

    // Name constraints of the authorities apply to the judged certificate too.
    {
        UniqueArena arena(PORT_NewArena(DER_DEFAULT_CHUNKSIZE));
        if (!arena) return failed(SEC_ERROR_NO_MEMORY);
        CERTGeneralName* names = CERT_GetConstrainedCertificateNames(leaf, arena.get(), PR_TRUE);
        std::vector<CERTCertificate*> authorities = chain.chain;
        if (chain.anchorSeparate) authorities.push_back(chain.anchor.get());
        for (CERTCertificate* authority : authorities) {
            CERTNameConstraints* constraints = nullptr;
            // A certificate without the extension gives success and null constraints. A failure
            // therefore means that the extension can't be read, and the chain is refused rather
            // than its limits ignored.
            if (CERT_FindNameConstraintsExten(arena.get(), authority, &constraints) != SECSuccess) {
                return failed(trust_status::kNotTrusted);
            }
            if (constraints && names && CERT_CheckNameSpace(arena.get(), constraints, names) != SECSuccess) {
                return failed(trust_status::kNotTrusted);
            }
        }
    }

    TrustEvaluation result;
    // The judged certificate is the 1. With one intermediate in the list and a separate root that
    // makes 1 + 1 + 1 = 3; when the issuer is itself the anchor, it is 1 + 1 + 0 = 2.
    result.chainLength = 1 + chain.chain.size() + (chain.anchorSeparate ? 1 : 0);
    if (check != RevocationCheck::off) {
        // verifyAuthority covered the authorities, so the judged certificate's own status is still
        // open. The CRLs are asked only when OCSP settled nothing. With soft checking a remaining
        // none passes; a revocation is refused in either mode.
        Answer answer = s.ocspAnswer(leaf, now);
        if (answer == Answer::none) answer = s.crlAnswer(leaf, issuer, now);
        if (answer == Answer::revoked) return failed(trust_status::kRevoked);
        if (answer == Answer::none && check == RevocationCheck::required) {
            return failed(trust_status::kIncompleteRevocationCheck);
        }
        // Soft checking leaves this false even when the answer was good, because missing answers
        // for the authorities were tolerated.
        result.revocationChecked = check == RevocationCheck::required;
    }
    result.trusted = true;
    return result;
}

// ---- system anchors ----

namespace {

// Recognises the modules by parts of their library names, so the directory and suffix don't
// matter. The proxy counts because it passes on the modules p11-kit is configured with. The module
// list may be changed by other threads, so it is walked under NSS's read lock, and the single exit
// after the loop releases it.
bool loadedModuleHoldsSystemRoots() {
    SECMODListLock* lock = SECMOD_GetDefaultModuleListLock();
    if (!lock) return false;
    bool found = false;
    SECMOD_GetReadLock(lock);
    for (SECMODModuleList* item = SECMOD_GetDefaultModuleList(); item && !found; item = item->next) {
        const SECMODModule* module = item->module;
        // NSS's internal module has no library name.
        if (!module || !module->dllName) continue;
        const std::string library = module->dllName;
        found = library.find("p11-kit-trust") != std::string::npos ||
                library.find("p11-kit-proxy") != std::string::npos ||
                library.find("nssckbi") != std::string::npos;
    }
    SECMOD_ReleaseReadLock(lock);
    return found;
}

// The first readable path wins. The fallback is a bare name, which the dynamic loader looks up, so
// it is not tested for existence; if it is missing, SystemAnchors::load reports that.
std::string systemTrustLibrary() {
    for (const char* path : {"/usr/lib/x86_64-linux-gnu/pkcs11/p11-kit-trust.so",
                             "/usr/lib/aarch64-linux-gnu/pkcs11/p11-kit-trust.so", "/usr/lib64/pkcs11/p11-kit-trust.so",
                             "/usr/lib/pkcs11/p11-kit-trust.so"}) {
        if (::access(path, R_OK) == 0) return path;
    }
    // NSS's own copy of the built-in roots, found beside libnss3.
    return "libnssckbi.so";
}

}  // namespace

// Loads nothing: it looks at the loaded modules and at the library load would choose. It is false
// when no loaded module holds the roots and the choice falls back to libnssckbi.so.
bool SystemAnchors::addsAnchorsOnly() {
    return loadedModuleHoldsSystemRoots() || systemTrustLibrary().find("p11-kit-trust") != std::string::npos;
}

Result<std::unique_ptr<SystemAnchors>> SystemAnchors::load() {
    std::unique_ptr<SystemAnchors> anchors(new SystemAnchors);
    // The roots are present already, so the object returned owns no module and its destructor
    // leaves the loaded one alone.
    if (loadedModuleHoldsSystemRoots()) return anchors;
    std::string spec = "name=\"System Trust\" library=\"" + systemTrustLibrary() + "\"";
    SECMODModule* module = SECMOD_LoadUserModule(spec.data(), nullptr, PR_FALSE);
    if (!module) return nssError("load the system trust store");
    // NSS can return a module object whose library failed to load; the reference still has to be
    // given back.
    if (!module->loaded) {
        SECMOD_DestroyModule(module);
        return nssError("load the system trust store");
    }
    anchors->module_ = module;
    return anchors;
}

// Unloading takes the roots out of NSS, and the reference from load is dropped after that because
// unloading still needs the module. This has to happen before NSS is shut down.
SystemAnchors::~SystemAnchors() {
    if (!module_) return;
    (void)SECMOD_UnloadUserModule(module_);
    SECMOD_DestroyModule(module_);
}

}  // namespace kivo::nss
