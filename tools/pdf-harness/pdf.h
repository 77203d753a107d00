// The PDF side of signing: a small generated document, a signature field
// added as an incremental update with a /ByteRange and a /Contents
// placeholder, the signature embedded, and signatures read back.
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/result.h"

namespace kivo::pdfharness {

// A one-page PDF 1.7 document showing the given lines of text (printable ASCII;
// anything else becomes '?').
std::string makeDocument(const std::vector<std::string>& lines);

enum class SubFilter {
    pkcs7Detached,  // adbe.pkcs7.detached: any detached CMS, signing time inside allowed
    cadesDetached,  // ETSI.CAdES.detached: PAdES baseline, the time only in /M
};

struct FieldOptions {
    SubFilter subFilter = SubFilter::cadesDetached;
    std::string signerName;              // /Name, free UTF-8 text; empty: left out
    std::string reason;                  // /Reason; empty: left out
    std::string signingTime;             // /M as a PDF date; empty: now, UTC
    std::size_t contentsCapacity = 16384;  // bytes of DER the /Contents placeholder holds
};

// A document with its signature field in place and the hole for the signature
// still zero-filled.
struct PreparedDocument {
    std::string bytes;
    std::size_t contentsStart = 0;  // offset of '<' of /Contents
    std::size_t contentsEnd = 0;    // offset just after its '>'
    std::string fieldName;

    // The bytes the signature covers: all but the /Contents hex string.
    std::string signedBytes() const;
};

// Appends to a PDF an incremental update holding a new invisible signature
// field on the first page, its signature dictionary with /ByteRange filled in
// and /Contents zero-filled. Refuses encrypted or damaged documents.
Result<PreparedDocument> prepareSignature(std::string document, const FieldOptions& options);

// The prepared document with the DER signature written into its placeholder.
Result<std::string> embedSignature(PreparedDocument prepared, std::string_view cms);

struct EmbeddedSignature {
    std::string fieldName;
    std::string subFilter;                // without the slash
    std::array<long long, 4> byteRange{};
    std::string cms;                      // /Contents without its zero padding
    std::string signedBytes;              // the bytes /ByteRange names
};

// Every signed signature field of the document's last revision, in field order.
Result<std::vector<EmbeddedSignature>> readSignatures(const std::string& document);

// "D:YYYYMMDDHHmmSS+00'00'" for the current time, UTC.
std::string pdfDateNow();

}  // namespace kivo::pdfharness
