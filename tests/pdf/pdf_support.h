// Helpers of the signed-PDF tests: the harness program, poppler's pdfsig with a
// trust database of its own, and openssl's CMS verifier.
#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "tests/support/signer_pki.h"
#include "tests/support/test_support.h"

namespace kivo::test {

std::filesystem::path harnessProgram();

// Runs kivo-pdf-harness with the arguments (and extra environment).
ProcessResult runHarness(const std::vector<std::string>& args, const std::map<std::string, std::string>& env = {},
                         std::chrono::milliseconds timeout = std::chrono::milliseconds(60000));

// What pdfsig says about one signature.
struct PdfsigSignature {
    std::string fieldName;
    std::string type;                // "Signature Type"
    std::string validation;          // "Signature Validation"
    std::string certificate;         // "Certificate Validation"
    bool totalDocumentSigned = false;
};

struct PdfsigReport {
    int exitStatus = -1;
    std::string output;
    std::vector<PdfsigSignature> signatures;
};

// An NSS database for pdfsig holding only the PKI's root, trusted for e-mail
// signing (pdfsig 22.12 crashes at exit when a SoftHSM module is registered in
// its database, so it never reads the signer's).
std::filesystem::path makeTrustDatabase(const SignerPki& pki, const std::filesystem::path& directory);

PdfsigReport runPdfsig(const std::filesystem::path& trustDatabase, const std::filesystem::path& pdf);

// Extracts signature `index` and the bytes it covers with the harness, and
// verifies it with `openssl cms -verify` against the PKI's root. The tool's
// output when it fails, empty when it verifies.
std::string opensslVerifyFailure(const SignerPki& pki, const std::filesystem::path& pdf, int index,
                                 const std::filesystem::path& scratch);

// Changes one byte of the page's text (inside the first signed range).
void tamperWithText(const std::filesystem::path& pdf);

}  // namespace kivo::test
