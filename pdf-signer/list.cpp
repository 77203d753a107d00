#include <signal.h>

#include <cstdio>

#include "pdf-signer/commands.h"
#include "pdf-signer/identities.h"
#include "platform/base/text.h"
#include "platform/nss/nss_session.h"

namespace kivo::signer {

// One standard Base64 line per usable identity's certificate, nothing else.
// An unreadable store lists nothing; only a failed flush is a failure.
int listCommand() {
    // A reader that went away is a failed write (status 1), not a silent death.
    signal(SIGPIPE, SIG_IGN);
    auto session = nss::Session::open(nss::Tokens::databaseAndRegistered);
    if (session) {
        (*session)->setListing(true);
        std::vector<Identity> identities = signingIdentities();
        for (const Identity& identity : identities) {
            const std::optional<std::string> der = certificateData(identity);
            if (!der) continue;
            const std::string line = base64Encode(*der) + '\n';
            std::fwrite(line.data(), 1, line.size(), stdout);
        }
        // Every NSS reference goes before the session shuts NSS down.
    }
    return std::fflush(stdout) == 0 && !std::ferror(stdout) ? kDone : kFailed;
}

}  // namespace kivo::signer
