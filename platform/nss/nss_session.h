// Opening the user's NSS database (the key store) for one command.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "platform/base/result.h"

namespace kivo::nss {

// What a PIN prompt answers: a PIN, or nothing when the user cancelled.
// retry is true after a wrong PIN.
using PinPrompt = std::function<std::optional<std::string>(const std::string& tokenName, bool retry)>;

// NSS initialised on sql:$HOME/.pki/nssdb (else the passwd entry's home) with
// the PKCS#11 modules registered there; shut down when destroyed. A missing
// database is an empty store. Only one session exists at a time.
class Session {
public:
    static Result<std::unique_ptr<Session>> open();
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

private:
    Session() = default;
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace kivo::nss
