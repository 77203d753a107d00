// Small text helpers shared by both programs.
#pragma once

#include <optional>
#include <cstdint>
#include <string>
#include <string_view>

namespace kivo {

// A fresh random UUID in its upper-case 8-4-4-4-12 text form.
std::string newUuidText();

// The text with every invalid UTF-8 sequence replaced by U+FFFD, so that it can
// always be serialised (JSON, transport frames).
std::string validUtf8(std::string_view bytes);

// The text as it may be shown inside a one-line message: valid UTF-8 is kept,
// except control characters (C0, DEL, C1), the line and paragraph separators
// and the bidirectional formatting characters, shown as \n, \r, \t or \u{hex};
// a byte that is not valid UTF-8 is shown as \xHH and a backslash as \\, so
// that every text has one form and the form never breaks a line.
std::string escapedText(std::string_view bytes);

// A time in seconds since the epoch as a UTC date, "2026-01-01T00:00:00Z";
// empty when it can't be told.
std::string utcTimeText(int64_t seconds);

// Standard Base64 (RFC 4648 alphabet, "=" padding, no line breaks).
std::string base64Encode(std::string_view bytes);

// The bytes of standard Base64 text, strictly: RFC 4648 alphabet, exact "="
// padding, unused trailing bits zero, no whitespace, so every byte sequence has
// exactly one accepted text (the empty text is the empty sequence's). Nothing
// for any other text.
std::optional<std::string> base64Decode(std::string_view text);

}  // namespace kivo
