/*
 * Replaces the token's module in a PKI's NSS database with the forwarding module and works with it
 * through two files in the PKI's directory. The presence file exists while the token counts as
 * inserted, and signatures() counts the lines of the log. Programs get both paths through
 * environment() or activate().
 */
#include "tests/support/token_reader.h"

#include <stdlib.h>

#include <chrono>
#include <thread>

namespace kivo::test {

namespace fs = std::filesystem;

namespace {

constexpr const char* kModutil = "/usr/bin/modutil";

// NSS asks a removable slot about its token at most once a second.
void waitForNssToLook() { std::this_thread::sleep_for(std::chrono::milliseconds(2000)); }

}  // namespace

TokenReader::TokenReader(SignerPki& pki)
    : presence_(pki.directory() / "reader-token-in"), log_(pki.directory() / "reader-signatures") {
    writeFile(presence_, "");
    const std::string database = "sql:" + pki.database().string();
    pki.tool({kModutil, "-delete", "softhsm", "-dbdir", database, "-force"});
    pki.tool({kModutil, "-add", "kivo-reader", "-libfile", KIVO_PKCS11_FORWARD_MODULE, "-dbdir", database, "-force"});
}

void TokenReader::takeOut() const {
    fs::remove(presence_);
    waitForNssToLook();
}

void TokenReader::putBack() const {
    writeFile(presence_, "");
    waitForNssToLook();
}

int TokenReader::signatures() const {
    // The constructor creates only the presence file, so a missing log means that nothing has been
    // signed yet.
    if (!fs::exists(log_)) return 0;
    return static_cast<int>(lines(readFile(log_)).size());
}

std::map<std::string, std::string> TokenReader::environment() const {
    return {{"KIVO_TOKEN_PRESENCE", presence_.string()}, {"KIVO_TOKEN_LOG", log_.string()}};
}

void TokenReader::activate() const {
    // The 1 replaces values that an earlier reader set in this process.
    for (const auto& [key, value] : environment()) setenv(key.c_str(), value.c_str(), 1);
}

}  // namespace kivo::test
