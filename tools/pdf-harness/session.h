// Drives `kivo-pdf-signer <workdir> <name> N session [fingerprint]` as the
// host application does: reads the announced chain and "READY", then sends one
// request per signature and reads the result file after "SIGNED".
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

#include "platform/base/result.h"
#include "platform/base/unique_fd.h"

namespace kivo::pdfharness {

class SignerSession {
public:
    // Starts the session and waits (as long as the user takes to answer its
    // dialog) for its chain and "READY". Fails with the session's exit status
    // and standard error when it ends instead.
    static Result<SignerSession> start(const std::string& program, const std::string& workdir,
                                       const std::string& documentName, long long count,
                                       const std::string& fingerprint);

    SignerSession(SignerSession&& other) noexcept;
    SignerSession& operator=(SignerSession&&) = delete;
    SignerSession(const SignerSession&) = delete;
    SignerSession& operator=(const SignerSession&) = delete;
    ~SignerSession();

    // The certificates of the "CERT" lines (DER), leaf first.
    const std::vector<std::string>& chain() const { return chain_; }

    // "SIGN": a detached CMS signature over data, from active.cms.
    Result<std::string> signContent(std::string_view data);
    // "SIGNATTRS": a bare signature over DER signed attributes, from active.sig.
    Result<std::string> signAttributes(std::string_view signedAttrs);

    // Ends the session after its last request: it must end by itself with
    // status 0 and nothing on standard error.
    Result<void> finish();

private:
    SignerSession() = default;
    Result<std::string> request(std::string_view data, std::string_view line, const char* resultName);
    Result<std::string> readLine();
    // The error for a session that ended early: its status and standard error.
    Error ended(std::string_view while_);
    int waitForExit();

    std::string workdir_;
    pid_t pid_ = -1;
    int status_ = -1;
    UniqueFd input_, output_, errors_;
    std::string buffered_;
    std::vector<std::string> chain_;
};

}  // namespace kivo::pdfharness
