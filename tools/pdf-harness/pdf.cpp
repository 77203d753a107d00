/*
 * Writes PDF syntax by hand and uses qpdf just to parse documents and turn their values back into
 * text. prepareSignature appends an update with a zero-filled hole for the signature and records
 * where the hole lies. The caller signs PreparedDocument::signedBytes, and embedSignature then
 * overwrites digits inside the hole without changing the length, so the offsets already written in
 * /ByteRange stay true. readSignatures goes the other way, from a finished document back to the
 * covered bytes and the CMS. Much of the code exists to keep byte offsets exact, so a change to
 * emitted text must keep the matching offset sums in step.
 */
#include "tools/pdf-harness/pdf.h"

#include <qpdf/QPDF.hh>
#include <qpdf/QPDFObjectHandle.hh>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <exception>
#include <map>
#include <optional>
#include <set>

#include "tools/pdf-harness/der.h"

namespace kivo::pdfharness {

namespace {

// Room for "[0 a b c]" with three offsets of up to 20 digits each.
constexpr std::size_t kByteRangeWidth = 66;

// Escapes both parentheses even where they balance, so the text needs no look-ahead. Bytes outside
// printable ASCII become three-digit octal; the fixed width matters, because a newline followed by
// "1" gives \0121, which reads back as \012 and then "1".
std::string literalString(std::string_view text) {
    std::string out = "(";
    for (const char c : text) {
        const auto u = static_cast<unsigned char>(c);
        if (c == '(' || c == ')' || c == '\\') {
            out += '\\';
            out += c;
        } else if (u < 0x20 || u > 0x7E) {
            char octal[8];
            std::snprintf(octal, sizeof octal, "\\%03o", u);
            out += octal;
        } else {
            out += c;
        }
    }
    return out + ")";
}

// Code points of UTF-8 text; an invalid sequence gives U+FFFD.
std::vector<char32_t> codePoints(std::string_view text) {
    std::vector<char32_t> out;
    for (std::size_t i = 0; i < text.size();) {
        const auto b = static_cast<unsigned char>(text[i]);
        // The number of continuation bytes, taken from the high bits of the lead byte; 4 marks a
        // byte that can't start a sequence. For 0xC3, b >> 5 is 6, so one more byte follows.
        std::size_t extra = b < 0x80 ? 0 : (b >> 5) == 6 ? 1 : (b >> 4) == 14 ? 2 : (b >> 3) == 30 ? 3 : 4;
        char32_t cp = extra == 0 ? b : extra == 1 ? (b & 0x1F) : extra == 2 ? (b & 0x0F) : (b & 0x07);
        bool valid = extra < 4 && i + extra < text.size();
        for (std::size_t k = 1; valid && k <= extra; ++k) {
            // Each continuation byte adds six bits: C3 A9 starts with 3, then (3 << 6) | 0x29
            // gives 0xE9.
            const auto c = static_cast<unsigned char>(text[i + k]);
            valid = (c & 0xC0) == 0x80;
            cp = (cp << 6) | (c & 0x3F);
        }
        // The smallest code point that needs each length. It catches overlong forms such as C0 80,
        // which decodes to 0 although two bytes must mean at least 0x80. The array has no entry
        // for extra == 4, so the test below must check valid first.
        static constexpr char32_t minimum[] = {0, 0x80, 0x800, 0x10000};
        if (!valid || cp < minimum[extra] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
            out.push_back(0xFFFD);
            // Skips just one byte, so a good character after a broken lead byte survives: C3 41
            // gives U+FFFD and then "A".
            ++i;
            continue;
        }
        out.push_back(cp);
        i += extra + 1;
    }
    return out;
}

// A PDF text string: literal when plain ASCII, else UTF-16BE with its BOM.
std::string textString(std::string_view utf8) {
    // Bytes above 0x7E fail this test whether char is signed or not. An empty text passes and
    // becomes "()".
    if (std::all_of(utf8.begin(), utf8.end(), [](char c) { return c >= 0x20 && c <= 0x7E; })) {
        return literalString(utf8);
    }
    std::string hex = "<FEFF";
    char unit[8];
    for (char32_t cp : codePoints(utf8)) {
        // Code points above 0xFFFF become a surrogate pair. U+1F600 leaves 0xF600 after the
        // subtraction; its top ten bits give D83D and its low ten bits DE00.
        if (cp >= 0x10000) {
            cp -= 0x10000;
            std::snprintf(unit, sizeof unit, "%04X", static_cast<unsigned>(0xD800 + (cp >> 10)));
            hex += unit;
            cp = 0xDC00 + (cp & 0x3FF);
        }
        std::snprintf(unit, sizeof unit, "%04X", static_cast<unsigned>(cp));
        hex += unit;
    }
    return hex + ">";
}

// An entry must be exactly 20 bytes, line end included, because readers find entries by
// multiplying. Offset 15 gives "0000000015 00000 n" plus CR and LF, which is 18 + 2.
std::string xrefEntry(std::size_t offset, int generation) {
    char entry[32];
    std::snprintf(entry, sizeof entry, "%010zu %05d n\r\n", offset, generation);
    return entry;
}

std::string ref(const QPDFObjGen& og) { return std::to_string(og.getObj()) + " " + std::to_string(og.getGen()) + " R"; }

// A dictionary's text with some keys given new values (or added).
std::string dictionaryText(QPDFObjectHandle dict, const std::map<std::string, std::string>& replaced) {
    // Replaced keys are skipped in the first loop and written in the second, so none appears
    // twice. Indirect values come out as references such as "5 0 R" and are not expanded. getKeys
    // gives decoded names, so newName has to escape them again.
    std::string out = "<<";
    for (const auto& key : dict.getKeys()) {
        if (replaced.count(key)) continue;
        out += " " + QPDFObjectHandle::newName(key).unparse() + " " + dict.getKey(key).unparse();
    }
    for (const auto& [key, value] : replaced) out += " " + QPDFObjectHandle::newName(key).unparse() + " " + value;
    return out + " >>";
}

// The items of an array (direct or not) as text, with one more at the end.
std::string arrayWith(QPDFObjectHandle array, const std::string& extra) {
    // Anything but an array counts as empty, so a missing /Annots or /Fields yields an array with
    // just the new item.
    std::string out = "[";
    if (array.isArray()) {
        for (int i = 0; i < array.getArrayNItems(); ++i) out += " " + array.getArrayItem(i).unparse();
    }
    return out + " " + extra + " ]";
}

// Offset of the last cross-reference section, from the final "startxref".
std::optional<std::size_t> lastStartXref(std::string_view bytes) {
    // The keyword must begin in the last 2048 bytes; an earlier one doesn't count as the end of
    // the document.
    const std::size_t tail = bytes.size() > 2048 ? bytes.size() - 2048 : 0;
    const std::size_t at = bytes.rfind("startxref");
    if (at == std::string_view::npos || at < tail) return std::nullopt;
    std::size_t i = at + 9;
    while (i < bytes.size() && (bytes[i] == ' ' || bytes[i] == '\r' || bytes[i] == '\n')) ++i;
    std::size_t value = 0, digits = 0;
    // Stopping at 19 digits keeps the sum within 64 bits.
    for (; i < bytes.size() && bytes[i] >= '0' && bytes[i] <= '9' && digits < 19; ++i, ++digits) {
        value = value * 10 + static_cast<std::size_t>(bytes[i] - '0');
    }
    if (digits == 0 || value >= bytes.size()) return std::nullopt;
    if (bytes.find("%%EOF", i) == std::string_view::npos) return std::nullopt;
    return value;
}

// With recovery off, qpdf throws on a broken cross-reference table instead of rebuilding it in
// memory. The appended update links to the table in the file, so a rebuilt one would hide that the
// link is bad.
void openStrict(QPDF& pdf, const std::string& document) {
    pdf.setSuppressWarnings(true);
    pdf.setAttemptRecovery(false);
    // qpdf reads from this buffer without copying it, so document must stay in place while objects
    // are still being loaded.
    pdf.processMemoryFile("document", document.data(), document.size());
}

}  // namespace

std::string pdfDateNow() {
    const std::time_t now = std::time(nullptr);
    std::tm utc{};
    gmtime_r(&now, &utc);
    char text[32];
    std::strftime(text, sizeof text, "D:%Y%m%d%H%M%S+00'00'", &utc);
    return text;
}

// Lines are neither wrapped nor carried to a second page. They start at y = 770 and go down by 24,
// so the 33rd sits at 770 - 32 * 24 = 2 and later ones fall below the page.
std::string makeDocument(const std::vector<std::string>& lines) {
    std::string content = "BT /F1 18 Tf 72 770 Td 24 TL\n";
    for (const auto& line : lines) {
        std::string printable = line;
        for (char& c : printable) {
            if (c < 0x20 || c > 0x7E) c = '?';
        }
        content += literalString(printable) + " Tj T*\n";
    }
    content += "ET\n";
    // An object's number is its position here plus one, and the references inside the texts rely
    // on that order.
    const std::vector<std::string> objects = {
        "<< /Type /Catalog /Pages 2 0 R >>",
        "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
        "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] /Resources << /Font << /F1 4 0 R >> >> "
        "/Contents 5 0 R >>",
        "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding >>",
        "<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content + "endstream",
    };
    // The binary comment line tells transfer tools the file is binary.
    std::string out = "%PDF-1.7\n%\xE2\xE3\xCF\xD3\n";
    std::vector<std::size_t> offsets;
    for (std::size_t i = 0; i < objects.size(); ++i) {
        // The offset is taken before the object is appended. The two header lines are 9 and 6
        // bytes, so object 1 starts at 15.
        offsets.push_back(out.size());
        out += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
    }
    const std::size_t xref = out.size();
    // The count is one more than the number of objects, because entry 0 is the head of the free
    // list: five objects give "0 6" and /Size 6.
    out += "xref\n0 " + std::to_string(objects.size() + 1) + "\n0000000000 65535 f\r\n";
    for (const auto offset : offsets) out += xrefEntry(offset, 0);
    out += "trailer\n<< /Size " + std::to_string(objects.size() + 1) + " /Root 1 0 R >>\nstartxref\n" +
           std::to_string(xref) + "\n%%EOF\n";
    return out;
}

std::string PreparedDocument::signedBytes() const {
    // The angle brackets are left out along with the digits, which matches the two ranges
    // prepareSignature writes into /ByteRange.
    return bytes.substr(0, contentsStart) + bytes.substr(contentsEnd);
}

// Leaves the original bytes as they are, but for a newline added when the last one is missing, so
// signatures already in the document still cover what they covered. New and changed objects are
// gathered in update with offsets relative to its start, which become absolute once base is known.
Result<PreparedDocument> prepareSignature(std::string document, const FieldOptions& options) {
    const auto previousXref = lastStartXref(document);
    if (!previousXref) return Error{"the document has no usable startxref at its end"};
    if (options.contentsCapacity == 0 || options.contentsCapacity > (1u << 20)) {
        return Error{"the signature placeholder size is out of range"};
    }

    std::string update;
    std::map<int, std::pair<std::size_t, int>> xref;  // object number: offset in update, generation
    PreparedDocument prepared;
    try {
        QPDF pdf;
        openStrict(pdf, document);
        if (pdf.anyWarnings()) return Error{"the document is damaged"};
        if (pdf.isEncrypted()) return Error{"the document is encrypted"};
        QPDFObjectHandle trailer = pdf.getTrailer();
        QPDFObjectHandle root = pdf.getRoot();
        const auto& pages = pdf.getAllPages();
        // The page and, in some cases, the catalog are written again under their own object
        // numbers, so both must be indirect objects.
        if (!root.isIndirect() || pages.empty() || !pages[0].isIndirect()) {
            return Error{"the document has no catalog or no page"};
        }
        QPDFObjectHandle page = pages[0];
        const int size = trailer.getKey("/Size").isInteger() ? trailer.getKey("/Size").getIntValueAsInt() : 0;
        if (size <= 0 || size > 8000000) return Error{"the document's trailer has no usable /Size"};
        // /Size is one more than the highest object number in use, so it is the first free one. A
        // document from makeDocument has /Size 6, so the signature becomes object 6 and the field
        // object 7.
        const QPDFObjGen sigId(size, 0), fieldId(size + 1, 0);

        QPDFObjectHandle acroForm = root.getKey("/AcroForm");
        QPDFObjectHandle fields = acroForm.isDictionary() ? acroForm.getKey("/Fields") : QPDFObjectHandle::newNull();
        std::set<std::string> names;
        if (fields.isArray()) {
            for (int i = 0; i < fields.getArrayNItems(); ++i) {
                QPDFObjectHandle t = fields.getArrayItem(i).getKey("/T");
                if (t.isString()) names.insert(t.getUTF8Value());
            }
        }
        // Picks the lowest free number: when "Signature1" is taken, the new field is "Signature2".
        for (int k = 1; prepared.fieldName.empty(); ++k) {
            if (!names.count("Signature" + std::to_string(k))) prepared.fieldName = "Signature" + std::to_string(k);
        }

        // Notes the offset before appending, so the entry points at the object number that starts
        // the object.
        auto emit = [&](const QPDFObjGen& og, const std::string& body) {
            xref[og.getObj()] = {update.size(), og.getGen()};
            update += std::to_string(og.getObj()) + " " + std::to_string(og.getGen()) + " obj\n" + body + "\nendobj\n";
        };

        // The signature dictionary; /ByteRange and /Contents are filled later.
        std::string sig = "<< /Type /Sig /Filter /Adobe.PPKLite /SubFilter ";
        sig += options.subFilter == SubFilter::cadesDetached ? "/ETSI.CAdES.detached" : "/adbe.pkcs7.detached";
        sig += " /M " + literalString(options.signingTime.empty() ? pdfDateNow() : options.signingTime);
        if (!options.signerName.empty()) sig += " /Name " + textString(options.signerName);
        if (!options.reason.empty()) sig += " /Reason " + textString(options.reason);
        sig += " /ByteRange ";
        // Both positions are relative to sig and are turned into file offsets at the end. Nothing
        // may be inserted before them in sig after they are taken.
        const std::size_t byteRangeAt = sig.size();
        sig += std::string(kByteRangeWidth, ' ');
        sig += " /Contents ";
        const std::size_t contentsAt = sig.size();
        // Two hex digits for each byte of capacity, so 16384 bytes take 32768 digits and, with the
        // brackets, 32770 characters.
        sig += "<" + std::string(options.contentsCapacity * 2, '0') + "> >>";
        // Must be computed before emit, which makes update longer. For object 6 the header "6 0
        // obj" and its newline take 1 + 7 = 8 bytes.
        const std::size_t sigOffset = update.size() + std::to_string(size).size() + 7;  // after "N 0 obj\n"
        emit(sigId, sig);

        // An invisible widget that is also the field (print and locked flags).
        emit(fieldId, "<< /Type /Annot /Subtype /Widget /FT /Sig /T " + literalString(prepared.fieldName) + " /V " +
                          ref(sigId) + " /F 132 /Rect [0 0 0 0] /P " + ref(page.getObjGen()) + " >>");

        // An update replaces an object as a whole, so the page's other keys have to be written
        // again next to the longer /Annots.
        emit(page.getObjGen(), dictionaryText(page, {{"/Annots", arrayWith(page.getKey("/Annots"), ref(fieldId))}}));

        // /SigFlags 3 is 1 + 2: the document holds signatures, and it should be changed by
        // appending only.
        const std::map<std::string, std::string> formChanges = {{"/Fields", arrayWith(fields, ref(fieldId))},
                                                                {"/SigFlags", "3"}};
        // A form that is an object of its own can be replaced alone. A direct or missing one lives
        // in the catalog, so the catalog is written again instead.
        if (acroForm.isDictionary() && acroForm.isIndirect()) {
            emit(acroForm.getObjGen(), dictionaryText(acroForm, formChanges));
        } else {
            const std::string form = acroForm.isDictionary() ? dictionaryText(acroForm, formChanges)
                                                             : "<< /Fields [ " + ref(fieldId) + " ] /SigFlags 3 >>";
            emit(root.getObjGen(), dictionaryText(root, {{"/AcroForm", form}}));
        }

        // Has to come before base is taken, or the offsets below would be one short for a document
        // without a final newline.
        if (!document.empty() && document.back() != '\n') document += '\n';
        const std::size_t base = document.size();
        const std::size_t xrefOffset = base + update.size();
        update += "xref\n";
        // Groups consecutive object numbers into subsections, relying on the map's sorted order.
        // For a document from makeDocument the changed objects are 1, 3, 6 and 7, giving the
        // headings "1 1", "3 1" and "6 2".
        for (auto it = xref.begin(); it != xref.end();) {
            auto run = it;
            int count = 0;
            while (run != xref.end() && run->first == it->first + count) ++run, ++count;
            update += std::to_string(it->first) + " " + std::to_string(count) + "\n";
            for (; it != run; ++it) update += xrefEntry(base + it->second.first, it->second.second);
        }
        // /Prev leads readers back to the earlier table for objects this update doesn't mention.
        std::map<std::string, std::string> trailerChanges = {
            {"/Size", std::to_string(std::max(size, fieldId.getObj() + 1))},
            {"/Prev", std::to_string(*previousXref)},
        };
        QPDFObjectHandle newTrailer = QPDFObjectHandle::newDictionary();
        // Other trailer keys are dropped. /Encrypt isn't among the losses, because encrypted
        // documents were refused above.
        for (const char* key : {"/Root", "/Info", "/ID"}) {
            if (trailer.hasKey(key)) newTrailer.replaceKey(key, trailer.getKey(key));
        }
        update += "trailer\n" + dictionaryText(newTrailer, trailerChanges) + "\nstartxref\n" +
                  std::to_string(xrefOffset) + "\n%%EOF\n";

        prepared.contentsStart = base + sigOffset + contentsAt;
        prepared.contentsEnd = prepared.contentsStart + options.contentsCapacity * 2 + 2;
        prepared.bytes = std::move(document) + update;
        // The last length needs the final size of the file, so bytes must be complete first.
        // Padding to the reserved width then lets the text replace the blanks without moving
        // anything after it.
        std::string range = "[0 " + std::to_string(prepared.contentsStart) + " " +
                            std::to_string(prepared.contentsEnd) + " " +
                            std::to_string(prepared.bytes.size() - prepared.contentsEnd) + "]";
        range.resize(kByteRangeWidth, ' ');
        prepared.bytes.replace(base + sigOffset + byteRangeAt, kByteRangeWidth, range);
    } catch (const std::exception& e) {
        return Error{std::string("can't read the document: ") + e.what()};
    }
    // Checks the offset sums against the actual bytes, so a change to the emitted text that
    // forgets them fails here rather than producing a signature over the wrong range.
    if (prepared.bytes[prepared.contentsStart] != '<' || prepared.bytes[prepared.contentsEnd - 1] != '>') {
        return Error{"internal error: the signature placeholder is not where it was written"};
    }
    return prepared;
}

Result<std::string> embedSignature(PreparedDocument prepared, std::string_view cms) {
    // Undoes the sum in prepareSignature: (32770 - 2) / 2 is 16384 bytes.
    const std::size_t capacity = (prepared.contentsEnd - prepared.contentsStart - 2) / 2;
    if (cms.empty()) return Error{"the signature is empty"};
    if (cms.size() > capacity) {
        return Error{"the signature (" + std::to_string(cms.size()) + " bytes) does not fit its placeholder (" +
                     std::to_string(capacity) + " bytes)"};
    }
    static constexpr char digits[] = "0123456789ABCDEF";
    // Starts after the "<". Digits beyond the CMS stay "0", and readSignatures cuts that padding
    // off again.
    std::size_t at = prepared.contentsStart + 1;
    for (const char c : cms) {
        const auto u = static_cast<unsigned char>(c);
        prepared.bytes[at++] = digits[u >> 4];
        prepared.bytes[at++] = digits[u & 0x0F];
    }
    return std::move(prepared.bytes);
}

Result<std::vector<EmbeddedSignature>> readSignatures(const std::string& document) {
    std::vector<EmbeddedSignature> result;
    try {
        QPDF pdf;
        openStrict(pdf, document);
        QPDFObjectHandle fields = pdf.getRoot().getKey("/AcroForm").getKey("/Fields");
        if (!fields.isArray()) return result;
        for (int i = 0; i < fields.getArrayNItems(); ++i) {
            QPDFObjectHandle field = fields.getArrayItem(i);
            QPDFObjectHandle value = field.getKey("/V");
            // Skips fields of other types and signature fields that have no value yet.
            if (!field.getKey("/FT").isNameAndEquals("/Sig") || !value.isDictionary()) continue;
            EmbeddedSignature s;
            s.fieldName = field.getKey("/T").isString() ? field.getKey("/T").getUTF8Value() : std::string();
            s.subFilter = value.getKey("/SubFilter").isName() ? value.getKey("/SubFilter").getName().substr(1) : "";
            QPDFObjectHandle range = value.getKey("/ByteRange");
            QPDFObjectHandle contents = value.getKey("/Contents");
            if (!range.isArray() || range.getArrayNItems() != 4 || !contents.isString()) {
                return Error{"signature field " + s.fieldName + " has no /ByteRange of four numbers or no /Contents"};
            }
            for (int k = 0; k < 4; ++k) {
                if (!range.getArrayItem(k).isInteger()) return Error{"a /ByteRange entry is not an integer"};
                s.byteRange[static_cast<std::size_t>(k)] = range.getArrayItem(k).getIntValue();
            }
            const auto [a, b, c, d] = s.byteRange;
            const auto total = static_cast<long long>(document.size());
            // Compares with total - a rather than adding a and b, which could overflow. The order
            // counts, since a <= total is known by then. With 1000 bytes, a = 400 and b = 700, 700
            // is more than 600 and the range is refused.
            if (a < 0 || b < 0 || c < 0 || d < 0 || a > total || b > total - a || c > total || d > total - c) {
                return Error{"signature field " + s.fieldName + " has a /ByteRange outside the document"};
            }
            s.signedBytes = document.substr(static_cast<std::size_t>(a), static_cast<std::size_t>(b)) +
                            document.substr(static_cast<std::size_t>(c), static_cast<std::size_t>(d));
            const std::string raw = contents.getStringValue();
            // The length comes from the DER header, not from trimming zeros, because a CMS may
            // itself end in zero bytes. A 1500-byte CMS in a 16384-byte placeholder is cut back to
            // 1500.
            const auto length = der::elementLength(raw);
            if (!length) return Error{"signature field " + s.fieldName + " holds no DER element"};
            s.cms = raw.substr(0, *length);
            result.push_back(std::move(s));
        }
    } catch (const std::exception& e) {
        // qpdf reports unreadable input by throwing; callers get it as an Error like the other
        // failures.
        return Error{std::string("can't read the document: ") + e.what()};
    }
    return result;
}

}  // namespace kivo::pdfharness
