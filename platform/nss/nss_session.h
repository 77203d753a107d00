// Opening the user's NSS database (the key store) for one command.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/base/result.h"

namespace kivo::nss {

// What a PIN prompt answers: a PIN, or nothing when the user cancelled.
// retry is true after a wrong PIN.
using PinPrompt = std::function<std::optional<std::string>(const std::string& tokenName, bool retry)>;

// Which tokens a session reaches besides NSS's own soft token.
enum class Tokens {
    database,                // the PKCS#11 modules registered in the database
    databaseAndRegistered,   // those and the modules p11-kit registers (registered_modules.h)
};

// How long the modules p11-kit registers may take to start, all together,
// before those still starting are left out.
inline constexpr std::chrono::milliseconds kModuleStartLimit{10000};

// NSS initialised on sql:$HOME/.pki/nssdb (else the passwd entry's home) with
// the PKCS#11 modules registered there, and with Tokens::databaseAndRegistered
// also every module p11-kit registers that started cleanly in a child process
// (a library the database already loads is not loaded twice); shut down when
// destroyed. A missing database is an empty store. Only one session exists at
// a time; every NSS object (certificate, slot, key) must be released before it
// is destroyed.
class Session {
public:
    static Result<std::unique_ptr<Session>> open(Tokens tokens = Tokens::database);
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    // While listing, the PIN callback declines silently; otherwise it asks prompt.
    void setPinPrompt(PinPrompt prompt);
    void setListing(bool listing);
    // True once the user cancelled a PIN prompt during the current operation;
    // later key accesses then decline without asking again.
    bool pinCancelled() const;
    void resetPinCancelled();

    struct State;

private:
    Session() = default;
    std::unique_ptr<State> state_;
};

// Puts the open session (if any) into listing mode for its lifetime, so that
// NSS's walks over the slots never ask for a PIN; the previous mode comes back
// afterwards.
class ListingScope {
public:
    ListingScope();
    ~ListingScope();
    ListingScope(const ListingScope&) = delete;
    ListingScope& operator=(const ListingScope&) = delete;

private:
    bool previous_ = false;
};

// The database directory the session opens: $HOME/.pki/nssdb, where HOME is
// the environment's when absolute, else the passwd entry's home directory.
std::string databaseDirectory();

// NSS's current error as text: "<what>: <message> (<NAME> <number>)".
Error nssError(std::string_view what);

}  // namespace kivo::nss
