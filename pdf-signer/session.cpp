// The "session" command: the user confirms or chooses one identity, the chain
// is announced, then N one-line requests are answered with signatures.
#include <cert.h>
#include <pk11pub.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "pdf-signer/commands.h"
#include "pdf-signer/identities.h"
#include "pdf-signer/signing.h"
#include "platform/base/text.h"
#include "platform/dialogs/dialogs.h"
#include "platform/nss/nss_session.h"
#include "platform/nss/status.h"

namespace kivo::signer {

namespace {

constexpr const char* kUnavailableMessage =
    "The selected digital ID is not available. Connect its signing token or choose another digital ID.";
constexpr const char* kNoIdentityMessage =
    "No current signing identity is available. Install your digital ID in Keychain or connect your signing "
    "token.";
constexpr const char* kNoDisplayMessage = "kivo-pdf-signer: no display is available to ask for a digital ID\n";

enum class Request { sign, signAttributes };

// One request line read like fgets into 16 bytes: at most 15 characters, up to
// and including a line feed. Anything but the two exact lines is refused, and a
// longer line arrives in pieces whose first one doesn't match.
std::optional<Request> readRequest(FILE* input) {
    char line[16];
    if (!fgets(line, sizeof line, input)) return std::nullopt;
    if (strcmp(line, "SIGNATTRS\n") == 0) return Request::signAttributes;
    if (strcmp(line, "SIGN\n") == 0) return Request::sign;
    return std::nullopt;
}

std::string issuerName(const Identity& identity) {
    char* name = CERT_GetCommonName(&identity.certificate->issuer);
    if (!name) name = CERT_GetOrgName(&identity.certificate->issuer);
    return nss::takeNssString(name);
}

std::string expiryText(const Identity& identity) {
    PRTime notBefore = 0;
    PRTime notAfter = 0;
    if (CERT_GetCertTimes(identity.certificate.get(), &notBefore, &notAfter) != SECSuccess) return {};
    const time_t seconds = static_cast<time_t>(notAfter / PR_USEC_PER_SEC);
    struct tm utc{};
    if (!gmtime_r(&seconds, &utc)) return {};
    char text[32];
    return strftime(text, sizeof text, "%Y-%m-%d", &utc) ? std::string(text) : std::string();
}

// Lets the user confirm the one identity, or choose one of several. Nothing
// when the user declined.
std::optional<std::size_t> chooseIdentity(const std::vector<Identity>& identities, bool named,
                                          const std::string& prompt) {
    if (named) {
        // The name goes in as a value, never as a format or markup.
        const std::string message = "Sign with " + identityName(identities.front()) + "?";
        if (!dialogs::confirm(message, prompt, "Sign", "Cancel")) return std::nullopt;
        return 0;
    }
    std::vector<dialogs::ChoiceRow> rows;
    rows.reserve(identities.size());
    for (const auto& identity : identities)
        rows.push_back({identityName(identity), issuerName(identity), expiryText(identity),
                        PK11_GetTokenName(identity.slot.get())});
    return dialogs::choose(rows, prompt, "Sign");
}

// The path of a request file: the work directory joined with the file name as
// path components are joined (an empty directory gives the bare name, a
// trailing slash is not doubled).
std::string requestPath(const std::string& workDirectory, const std::string& name) {
    if (workDirectory.empty()) return name;
    const std::size_t last = workDirectory.find_last_not_of('/');
    if (last == std::string::npos) return "/" + name;
    return workDirectory.substr(0, last + 1) + "/" + name;
}

}  // namespace

int sessionCommand(const std::vector<std::string>& arguments) {
    if (arguments.size() < 4) return kFailed;
    const std::string& workDirectory = arguments[0];
    const std::string& documentName = arguments[1];
    // Like strtoll: leading space, a sign, digits up to the first non-digit.
    const long long count = strtoll(arguments[2].c_str(), nullptr, 10);
    const std::optional<std::string> fingerprint =
        arguments.size() > 4 ? std::optional<std::string>(arguments[4]) : std::nullopt;
    if (count < 1) return kFailed;

    auto keyStore = nss::Session::open(nss::Tokens::databaseAndRegistered);
    std::vector<Identity> identities;
    if (keyStore) {
        nss::ListingScope listing;
        identities = signingIdentities();
    }

    if (fingerprint) {
        std::vector<Identity> matching;
        for (auto& identity : identities) {
            const std::optional<std::string> own = certificateFingerprint(identity);
            if (own && *own == *fingerprint) matching.push_back(std::move(identity));
        }
        identities = std::move(matching);
        if (identities.empty()) {
            fputs(kUnavailableMessage, stderr);
            return kIdentityUnavailable;
        }
    }
    if (identities.empty()) {
        fputs(kNoIdentityMessage, stderr);
        return kNoIdentity;
    }
    // From here on the program is an interface application. GTK is loaded
    // only now, when a window is certain to be needed.
    if (!dialogs::startInterface()) {
        fputs(kNoDisplayMessage, stderr);
        return kFailed;
    }

    const std::string prompt = "Apply " + std::to_string(count) + " digital signature(s) to " + documentName + ".";
    const std::optional<std::size_t> chosen = chooseIdentity(identities, fingerprint.has_value(), prompt);
    if (!chosen) return kDeclined;
    const Identity identity = std::move(identities[*chosen]);
    identities.clear();

    for (const auto& certificate : identityChain(identity)) printf("CERT %s\n", base64Encode(certificate).c_str());
    fputs("READY\n", stdout);
    // The caller waits for READY; if it can't be delivered there is nobody to serve.
    if (fflush(stdout) != 0) return kFailed;

    keyStore.value()->setPinPrompt(dialogs::askPin);
    SigningKey signingKey;
    const std::string dataPath = requestPath(workDirectory, "active.data");
    const std::string contentResultPath = requestPath(workDirectory, "active.cms");
    const std::string attributesResultPath = requestPath(workDirectory, "active.sig");
    for (long long k = 1; k <= count; ++k) {
        const std::optional<Request> request = readRequest(stdin);
        if (!request) return kFailed;
        // A cancelled PIN prompt is remembered for one request only.
        keyStore.value()->resetPinCancelled();
        const Status status = *request == Request::sign
                                  ? signContent(**keyStore, identity, dataPath, contentResultPath)
                                  : signAttributes(**keyStore, identity, signingKey, dataPath, attributesResultPath);
        if (status == nss::kStatusUserCanceled) return kDeclined;
        if (status != nss::kStatusSuccess) {
            const std::optional<std::string> message = nss::statusMessage(status);
            fprintf(stderr, "Could not apply signature %lld: %s", k, message ? message->c_str() : "Signing failed.");
            return kFailed;
        }
        fputs("SIGNED\n", stdout);
        if (fflush(stdout) != 0) return kFailed;
    }
    return kDone;
}

}  // namespace kivo::signer
