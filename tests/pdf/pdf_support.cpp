/*
 * Runs the external programs the PDF tests rely on and turns their results into values a test can
 * compare. The harness makes, signs and extracts, while pdfsig and openssl each judge a signature
 * on their own, the first from the PDF and the second from the pieces the harness extracts. A
 * certutil failure throws, since no test can go on without the database; the other runs report
 * failure through their result.
 */
#include "tests/pdf/pdf_support.h"

#include <stdexcept>

namespace kivo::test {

namespace fs = std::filesystem;

namespace {

constexpr const char* kPdfsig = "/usr/bin/pdfsig";
constexpr const char* kCertutil = "/usr/bin/certutil";
constexpr const char* kOpenssl = "/usr/bin/openssl";

// Blank text returns early, because the search would give npos and substr would throw on it.
std::string trim(const std::string& text) {
    const auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string::npos) return {};
    return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
}

}  // namespace

// The path is a macro, fixed when the tests are compiled.
fs::path harnessProgram() { return KIVO_PDF_HARNESS_PROGRAM; }

ProcessResult runHarness(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
                         std::chrono::milliseconds timeout) {
    std::vector<std::string> argv = {harnessProgram().string()};
    argv.insert(argv.end(), args.begin(), args.end());
    RunOptions options;
    options.env = env;
    options.timeout = timeout;
    return runProgram(argv, options);
}

fs::path makeTrustDatabase(const SignerPki& pki, const fs::path& directory) {
    fs::create_directories(directory);
    const std::string db = "sql:" + directory.string();
    // The order counts: -N creates the database that -A then adds to. In "C,C,C" the fields stand
    // for TLS, e-mail and object signing, and C marks a CA trusted to issue certificates.
    for (const auto& argv : std::vector<std::vector<std::string>>{
             {kCertutil, "-N", "-d", db, "--empty-password"},
             {kCertutil, "-A", "-d", db, "-n", "kivo-test-root", "-t", "C,C,C", "-i", pki["root"].certificate}}) {
        const ProcessResult r = runProgram(argv);
        if (r.exitStatus != 0) throw std::runtime_error("certutil failed: " + r.err + r.out);
    }
    return directory;
}

PdfsigReport runPdfsig(const fs::path& trustDatabase, const fs::path& pdf) {
    PdfsigReport report;
    // No -no-ocsp: it marks every certificate as of unknown issue.
    const ProcessResult r = runProgram({kPdfsig, "-nssdir", "sql:" + trustDatabase.string(), pdf.string()});
    report.exitStatus = r.exitStatus;
    report.output = r.out + r.err;
    // Only standard output is parsed; error output is kept in the report for failure messages. A
    // "Signature #" line opens a new record, and the "- " lines after it fill that record. Items
    // before the first such line are skipped, as there is no record to hold them.
    for (const std::string& raw : lines(r.out)) {
        const std::string line = trim(raw);
        if (line.rfind("Signature #", 0) == 0) {
            report.signatures.emplace_back();
            continue;
        }
        if (report.signatures.empty() || line.rfind("- ", 0) != 0) continue;
        PdfsigSignature& s = report.signatures.back();
        const std::string item = line.substr(2);
        // Splits at the first ": ", so "Signature Type: adbe.pkcs7.detached" gives a key and a
        // value. An item without one, such as "Total document signed", becomes a key with an empty
        // value.
        const auto colon = item.find(": ");
        const std::string key = colon == std::string::npos ? item : item.substr(0, colon);
        const std::string value = colon == std::string::npos ? std::string() : item.substr(colon + 2);
        if (key == "Signature Field Name") s.fieldName = value;
        if (key == "Signature Type") s.type = value;
        if (key == "Signature Validation") s.validation = value;
        if (key == "Certificate Validation") s.certificate = value;
        if (key == "Total document signed") s.totalDocumentSigned = true;
    }
    return report;
}

std::string opensslVerifyFailure(const SignerPki& pki, const fs::path& pdf, int index, const fs::path& scratch) {
    const fs::path cms = scratch / ("signature-" + std::to_string(index) + ".cms");
    const fs::path data = scratch / ("signed-" + std::to_string(index) + ".data");
    // Tests call this again with the same index and directory after changing the PDF, so results
    // of the earlier call must not be verified in place of new ones.
    fs::remove(cms);
    fs::remove(data);
    const ProcessResult extracted = runHarness({"extract", pdf.string(), std::to_string(index), cms, data});
    if (extracted.exitStatus != 0) return "extract failed: " + extracted.err;
    // The signature is detached, so the signed bytes are passed with -content. Without -binary
    // openssl would treat them as text and convert line endings, which would change the digest.
    const ProcessResult r = runProgram({kOpenssl, "cms", "-verify", "-binary", "-inform", "DER", "-in", cms, "-content",
                                        data, "-CAfile", pki["root"].certificate, "-out", "/dev/null"});
    return r.exitStatus == 0 ? std::string() : "openssl cms -verify: " + r.err + r.out;
}

void tamperWithText(const fs::path& pdf) {
    std::string bytes = readFile(pdf);
    // Tj is the PDF operator that shows a string, so the byte before the match is the last one
    // inside the parentheses.
    const auto at = bytes.find(") Tj");
    if (at == std::string::npos || at == 0) throw std::runtime_error("no text to change in " + pdf.string());
    char& c = bytes[at - 1];
    // Picking between two letters makes sure the byte really changes: "(abc) Tj" becomes "(abx)
    // Tj", and "(abx) Tj" becomes "(aby) Tj". The file keeps its length, so every offset in it
    // still holds.
    c = c == 'x' ? 'y' : 'x';
    writeFile(pdf, bytes);
}

}  // namespace kivo::test
