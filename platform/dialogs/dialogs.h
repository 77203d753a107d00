// Modal GTK 3 dialogs of the signing helper: the confirmation alert, the
// identity chooser and the token PIN prompt. Texts are shown as plain text,
// never as markup or format strings.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace kivo::dialogs {

// Makes the program an interface application: GTK on the display, its and
// GLib's log output discarded (standard error belongs to the caller's protocol).
// False when there is no display to show windows on, or when the GTK module
// (kivo-pdf-signer-dialogs.so beside the executable) can't be loaded; the
// other functions then decline. GTK is loaded here and nowhere else.
bool startInterface();

// An alert with message and details and two buttons, accept (the default) then
// cancel. True only when the accept button was pressed.
bool confirm(const std::string& message, const std::string& details, const std::string& acceptTitle,
             const std::string& cancelTitle);

struct ChoiceRow {
    std::string name;
    std::string issuer;
    std::string expiry;
    std::string token;  // where the key is kept: the same certificate may be on two
};

// A list of rows with message above and a default button titled acceptTitle.
// The chosen row, or nothing when the user cancelled or closed the window.
std::optional<std::size_t> choose(const std::vector<ChoiceRow>& rows, const std::string& message,
                                  const std::string& acceptTitle);

// Asks for the PIN of the named token; retry says the previous PIN was wrong.
// Nothing when the user cancelled.
std::optional<std::string> askPin(const std::string& tokenName, bool retry);

}  // namespace kivo::dialogs
