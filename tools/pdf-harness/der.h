// A small DER writer and reader: just what signed attributes and a CMS
// SignedData around a bare signature need.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kivo::pdfharness::der {

constexpr std::uint8_t kInteger = 0x02;
constexpr std::uint8_t kOctetString = 0x04;
constexpr std::uint8_t kNull = 0x05;
constexpr std::uint8_t kOid = 0x06;
constexpr std::uint8_t kSequence = 0x30;
constexpr std::uint8_t kSet = 0x31;
constexpr std::uint8_t kContext0 = 0xA0;  // [0], constructed

// Tag, definite length, content.
std::string tlv(std::uint8_t tag, std::string_view content);

std::string sequence(const std::vector<std::string>& elements);

// A SET OF in DER order: the encodings sorted as octet strings.
std::string setOf(std::vector<std::string> elements, std::uint8_t tag = kSet);

// An OBJECT IDENTIFIER from its dotted text ("1.2.840.113549.1.7.1"); throws
// std::invalid_argument on a malformed text.
std::string oid(std::string_view dotted);

std::string smallInteger(std::uint32_t value);

std::string octetString(std::string_view bytes);

// AlgorithmIdentifier: the OID and, where asked for, NULL parameters.
std::string algorithm(std::string_view dotted, bool nullParameters = false);

// The length of the complete element at the start of bytes (header and
// content), or nothing when the bytes don't begin with one well-formed
// definite-length header whose content fits.
std::optional<std::size_t> elementLength(std::string_view bytes);

// True when a sorts before b under DER's SET OF rule (shorter padded with zeros).
bool setOfLess(std::string_view a, std::string_view b);

}  // namespace kivo::pdfharness::der
