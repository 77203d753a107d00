// Signature production for the requests of a signing session.
#pragma once

#include <string>
#include <string_view>

#include "pdf-signer/identities.h"
#include "platform/nss/nss_session.h"
#include "platform/nss/sign.h"
#include "platform/nss/status.h"

namespace kivo::signer {

using nss::Status;

// A detached CMS signature over the whole data file (read to its end, in
// pieces), made with the identity's own token and key and written as DER to
// resultPath (atomically). 0 on success, else the status of the failing step;
// -36 also when the data file is not a regular file or is cut short while it
// is read.
Status signContent(nss::Session& session, const Identity& identity, const std::string& dataPath,
                   const std::string& resultPath);

// The identity's private key, made ready for bare signatures by the first
// one of a session and kept while its token stays in: finding a key and
// asking the token about it are key-store queries, which would otherwise cost
// more than the session's own work per request. insertion is the token's
// insertion the key was found in.
struct SigningKey {
    nss::BareSigningKey prepared;
    int insertion = 0;
};

// A bare signature over the DER signed attributes in the data file, written to
// resultPath (atomically): X9.62 DER for an EC key, PKCS #1 v1.5 for RSA. The
// token is authenticated on every call; cache holds the key between calls with
// the same identity, and is renewed when the token was taken out and put back.
Status signAttributes(nss::Session& session, const Identity& identity, SigningKey& cache,
                      const std::string& dataPath, const std::string& resultPath);

// Whether bytes look like CMS signed attributes for a SHA-256 digest of id-data:
// 2 to 65,536 bytes, a SET tag first, and both the content-type attribute and
// the start of a 32-byte message-digest attribute somewhere in them.
bool isSignedAttributes(std::string_view bytes);

}  // namespace kivo::signer
