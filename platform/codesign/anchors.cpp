// The code-signing anchors compiled into the programs (a build setting).
#include <openssl/err.h>
#include <openssl/pem.h>

#include "platform/codesign/internal.h"

namespace kivo::codesign {

namespace detail {
// Turns the compiled-in PEM text into DER certificates on the first call and hands every later
// call the same list by reference.
extern const char kAnchorPem[];
}

const std::vector<std::string>& anchorCertificates() {
    static const std::vector<std::string> anchors = [] {
        std::vector<std::string> out;
        detail::BioPtr bio(BIO_new_mem_buf(detail::kAnchorPem, -1));
        while (bio) {
            detail::X509Ptr cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
            if (!cert) break;
            out.push_back(detail::certificateDer(cert.get()));
        }
        // The read that finds no further certificate leaves an error in OpenSSL's queue; left
        // there, it would turn up in a later openSslError text.
        ERR_clear_error();
        return out;
    }();
    return anchors;
}

}  // namespace kivo::codesign
