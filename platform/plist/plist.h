// Reading property lists (XML or binary) into plain values.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "platform/base/result.h"

namespace kivo::plist {

struct Value;
using Array = std::vector<Value>;
using Dictionary = std::map<std::string, Value, std::less<>>;

struct Data {
    std::string bytes;
    bool operator==(const Data&) const = default;
};

struct Date {
    double secondsSince2001 = 0;  // the property-list epoch, 2001-01-01 00:00:00 UTC
    bool operator==(const Date&) const = default;
};

// An integer as stored: property lists hold up to 64 bits, signed in the
// binary form, unsigned beyond INT64_MAX in XML.
struct Integer {
    uint64_t bits = 0;
    bool operator==(const Integer&) const = default;
};

struct Uid {
    uint64_t value = 0;
    bool operator==(const Uid&) const = default;
};

struct Value {
    std::variant<std::string, bool, Integer, double, Data, Date, Uid, Array, Dictionary> content;

    const std::string* string() const { return std::get_if<std::string>(&content); }
    const Array* array() const { return std::get_if<Array>(&content); }
    const Dictionary* dictionary() const { return std::get_if<Dictionary>(&content); }
};

// Largest property-list file read.
inline constexpr size_t maxFileSize = 1 << 20;
// Deepest nesting of arrays and dictionaries accepted, the top level included.
inline constexpr int maxDepth = 64;
// Most nodes a binary list may expand to (its objects can be shared).
inline constexpr size_t maxExpandedNodes = 100000;
// Most arrays and dictionaries an XML list may hold.
inline constexpr size_t maxXmlContainers = 4096;

// Parses bytes (XML or binary property list) whose top level is a dictionary.
Result<Dictionary> parseDictionary(std::span<const std::byte> bytes);

// Reads the regular file named name in the directory dirFd and parses it as
// above. The name is opened without following a symbolic link and without
// blocking (a FIFO or device is refused, not waited on); at most maxFileSize
// bytes are accepted.
Result<Dictionary> readDictionaryAt(int dirFd, const std::string& name);

}  // namespace kivo::plist
