// The code-requirement language: tokenizer, recursive-descent parser with a
// depth limit, canonical text and evaluator.
#include <openssl/objects.h>

#include <cctype>
#include <cstring>

#include "platform/codesign/internal.h"

namespace kivo::codesign {

// Compiles requirement text into a tree of clauses and tests that tree against the facts in an
// EvaluationContext. compileRequirement runs a Parser whose methods share one current token and a
// read position, calling downwards from expression through conjunction and unary to primary.
// Success gives a Requirement that holds the root node, failure an Error with a byte offset.
// evaluate walks the nodes to a yes or no, while appendText turns them back into text for
// Requirement::text and failingClause. The kind of a node decides which of its members count, and
// operators keep their operands in children.
struct RequirementNode {
    enum class Kind { always, never, notOp, andOp, orOp, anchorGeneric, identifier, cdhash, certField, certExtension, info };
    Kind kind = Kind::always;
    std::vector<std::shared_ptr<const RequirementNode>> children;
    std::string value;     // identifier, cdhash bytes, compared value, info key
    int slot = 0;          // certificate: 0 leaf, n from the leaf, negative from the root (-1 root)
    std::string field;     // certField: attribute short name; certExtension: dotted OID
    // The bracketed key that evaluate looks up in the context's info entries; the text it is
    // compared with goes in value.
    std::string infoKey;
    bool exists = false;   // certField, info: "exists" rather than "= value"
};

namespace {

using Node = RequirementNode;
using NodePtr = std::shared_ptr<const Node>;

// A length in bytes, checked before any token is read; text of exactly 65536 bytes still passes.
constexpr size_t kMaxText = 65536;
// Each "!" and each opening parenthesis adds one level, so 64 nested parentheses parse and 65 are
// refused. This bounds the parser's recursion, and with it the recursion of evaluate and
// appendText over the tree. Long "and" or "or" chains cost no depth because they are read in a
// loop.
constexpr int kMaxDepth = 64;

struct Subject {
    const char* name;
    int nid;
};
// Both halves of the program use this table: the parser accepts only these names, matched with
// case, and evaluate maps the stored name to its NID. A row added here therefore takes effect in
// both.
constexpr Subject kSubjectFields[] = {
    {"CN", NID_commonName}, {"O", NID_organizationName}, {"OU", NID_organizationalUnitName},
    {"C", NID_countryName}, {"L", NID_localityName},     {"ST", NID_stateOrProvinceName},
    {"emailAddress", NID_pkcs9_emailAddress},
};

enum class Tok { end, word, string, hex, lparen, rparen, lbracket, rbracket, bang, equals };

// text is filled for words, strings and hex tokens only; for a string it holds the content with
// quotes and escapes removed. offset is the token's first byte in the source, used for error
// messages.
struct Token {
    Tok type = Tok::end;
    std::string text;
    size_t offset = 0;
};

// The punctuation lets subject.CN, a dotted OID, a reverse-domain identifier and a slot such as -1
// each arrive as one word. The cast is needed because isalnum is undefined for negative char
// values.
bool wordChar(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '.' || c == '-' || c == '+' || c == '/';
}

// Works with one token of lookahead: a grammar method starts with token_ on its first token and,
// on success, leaves token_ on the one after its last. On failure it returns null or false with
// the message already stored, and callers just pass that up. The position is not reset, so one
// Parser serves one parse.
class Parser {
public:
    explicit Parser(std::string_view text) : text_(text) {}

    Result<NodePtr> parse() {
        if (text_.size() > kMaxText) return Error{"requirement text is too long"};
        // Loads the first token, which expression expects to find in place. Empty text passes this
        // step with an end token and then fails in primary with "expected a requirement" at offset
        // 0.
        if (!advance()) return fail();
        NodePtr node = expression(0);
        if (!node) return fail();
        // expression stops at the first token it cannot use, so without this check "always never"
        // would compile as "always" and the rest would be dropped silently.
        if (token_.type != Tok::end) {
            expected("end of requirement");
            return fail();
        }
        return node;
    }

private:
    Error fail() const { return Error{"requirement syntax error at offset " + std::to_string(errorOffset_) + ": " + error_}; }

    // Reports at the current token, so it must be called before advancing past the offending one.
    // A message that is already stored is kept.
    void expected(std::string_view what) {
        if (!error_.empty()) return;
        errorOffset_ = token_.offset;
        error_ = "expected " + std::string(what);
    }

    bool lexError(size_t offset, std::string message) {
        errorOffset_ = offset;
        error_ = std::move(message);
        return false;
    }

    // Replaces token_ with the next token after skipping white space. Reaching the end is a
    // success that leaves Tok::end, with the text length as its offset; false means a lexical
    // error whose message is stored.
    bool advance() {
        while (pos_ < text_.size() && std::isspace(static_cast<unsigned char>(text_[pos_]))) ++pos_;
        token_ = Token{};
        token_.offset = pos_;
        if (pos_ >= text_.size()) return true;
        char c = text_[pos_];
        switch (c) {
        case '(': token_.type = Tok::lparen; ++pos_; return true;
        case ')': token_.type = Tok::rparen; ++pos_; return true;
        case '[': token_.type = Tok::lbracket; ++pos_; return true;
        case ']': token_.type = Tok::rbracket; ++pos_; return true;
        case '!': token_.type = Tok::bang; ++pos_; return true;
        case '=': token_.type = Tok::equals; ++pos_; return true;
        case '"': token_.type = Tok::string; return quoted();
        default: break;
        }
        // Tested before the word branch because H is itself a word character. Only H directly
        // followed by a quote starts a hex token, so a word such as Hello is still read as a word.
        if (c == 'H' && pos_ + 1 < text_.size() && text_[pos_ + 1] == '"') {
            // Steps over the H because quoted expects to start on the opening quote.
            ++pos_;
            if (!quoted()) return false;
            token_.type = Tok::hex;
            if (token_.text.size() != 64) return lexError(token_.offset, "a cdhash has 64 hexadecimal digits");
            for (char h : token_.text) {
                if (!std::isxdigit(static_cast<unsigned char>(h))) return lexError(token_.offset, "a cdhash has 64 hexadecimal digits");
            }
            return true;
        }
        if (!wordChar(c)) return lexError(pos_, "unexpected character");
        size_t start = pos_;
        while (pos_ < text_.size() && wordChar(text_[pos_])) ++pos_;
        token_.type = Tok::word;
        token_.text.assign(text_.substr(start, pos_ - start));
        return true;
    }

    // A double-quoted string with \" and \\ escapes; no control characters.
    bool quoted() {
        // start keeps the position of the opening quote, so an unterminated string is reported
        // where it begins and not at the end of the text.
        size_t start = pos_++;
        std::string out;
        while (true) {
            if (pos_ >= text_.size()) return lexError(start, "unterminated string");
            char c = text_[pos_++];
            if (c == '"') break;
            if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return lexError(pos_ - 1, "control character in string");
            if (c == '\\') {
                if (pos_ >= text_.size()) return lexError(start, "unterminated string");
                char e = text_[pos_++];
                // pos_ is already two past the backslash here, hence the minus two to point the
                // error at it.
                if (e != '"' && e != '\\') return lexError(pos_ - 2, "unknown escape in string");
                c = e;
            }
            out.push_back(c);
        }
        // Only the text is replaced; the type is set by advance, which lets strings and hex tokens
        // share this method.
        token_.text = std::move(out);
        return true;
    }

    bool isWord(std::string_view w) const { return token_.type == Tok::word && token_.text == w; }
    // These words cannot stand as bare values, but the same text in quotes is accepted, since
    // value tests only word tokens against this list.
    static bool reserved(std::string_view w) {
        return w == "and" || w == "or" || w == "exists" || w == "always" || w == "never";
    }

    // Lowest precedence: "a or b and c" becomes or(a, and(b, c)). A lone operand is returned as it
    // is, so an orOp node has at least two children.
    NodePtr expression(int depth) {
        if (depth > kMaxDepth) {
            expected("less nesting");
            return nullptr;
        }
        NodePtr left = conjunction(depth);
        if (!left) return nullptr;
        if (!isWord("or")) return left;
        auto node = std::make_shared<Node>();
        node->kind = Node::Kind::orOp;
        node->children.push_back(left);
        while (isWord("or")) {
            if (!advance()) return nullptr;
            NodePtr right = conjunction(depth);
            if (!right) return nullptr;
            node->children.push_back(right);
        }
        return node;
    }

    // Binds tighter than "or" and gathers a run of "and" into one flat node: "a and b and c"
    // yields one andOp with three children, not nested pairs.
    NodePtr conjunction(int depth) {
        NodePtr left = unary(depth);
        if (!left) return nullptr;
        if (!isWord("and")) return left;
        auto node = std::make_shared<Node>();
        node->kind = Node::Kind::andOp;
        node->children.push_back(left);
        while (isWord("and")) {
            if (!advance()) return nullptr;
            NodePtr right = unary(depth);
            if (!right) return nullptr;
            node->children.push_back(right);
        }
        return node;
    }

    // "!" applies to the nearest operand only, so "!a and b" means (!a) and b. The depth is
    // checked here as well as in expression because a run of "!" recurses without passing through
    // expression.
    NodePtr unary(int depth) {
        if (depth > kMaxDepth) {
            expected("less nesting");
            return nullptr;
        }
        if (token_.type == Tok::bang) {
            if (!advance()) return nullptr;
            NodePtr operand = unary(depth + 1);
            if (!operand) return nullptr;
            auto node = std::make_shared<Node>();
            node->kind = Node::Kind::notOp;
            node->children.push_back(operand);
            return node;
        }
        if (token_.type == Tok::lparen) {
            if (!advance()) return nullptr;
            NodePtr inner = expression(depth + 1);
            if (!inner) return nullptr;
            if (token_.type != Tok::rparen) {
                expected("\")\"");
                return nullptr;
            }
            if (!advance()) return nullptr;
            // Parentheses leave no node behind; the tree's shape carries the grouping, and
            // appendOperand puts back the ones that the text needs.
            return inner;
        }
        return primary();
    }

    // A value: a quoted string or a bare word that is not a keyword.
    bool value(std::string& out) {
        if (token_.type == Tok::string || (token_.type == Tok::word && !reserved(token_.text))) {
            out = token_.text;
            return advance();
        }
        expected("a string");
        return false;
    }

    // "= value" or "exists".
    bool comparison(Node& node) {
        if (isWord("exists")) {
            node.exists = true;
            return advance();
        }
        if (token_.type != Tok::equals) {
            expected("\"=\" or \"exists\"");
            return false;
        }
        if (!advance()) return false;
        return value(node.value);
    }

    // Reads the leading word, moves on, then lets that word choose what must follow. Each branch
    // therefore begins with token_ on the token after the keyword.
    NodePtr primary() {
        auto node = std::make_shared<Node>();
        if (token_.type != Tok::word) {
            expected("a requirement");
            return nullptr;
        }
        std::string word = token_.text;
        // Saved because token_ has moved on by the time an unknown word is reported: for "foo = x"
        // the error points at offset 0, not at the equals sign.
        size_t wordOffset = token_.offset;
        if (!advance()) return nullptr;
        if (word == "always" || word == "never") {
            node->kind = word == "always" ? Node::Kind::always : Node::Kind::never;
            return node;
        }
        if (word == "anchor") {
            if (!isWord("apple")) {
                expected("\"apple\"");
                return nullptr;
            }
            if (!advance()) return nullptr;
            if (!isWord("generic")) {
                expected("\"generic\"");
                return nullptr;
            }
            if (!advance()) return nullptr;
            node->kind = Node::Kind::anchorGeneric;
            return node;
        }
        if (word == "identifier") {
            node->kind = Node::Kind::identifier;
            // The equals sign is optional: identifier "x" and identifier = "x" give the same node,
            // and the canonical text omits the sign. cdhash follows the same rule.
            if (token_.type == Tok::equals && !advance()) return nullptr;
            if (!value(node->value)) return nullptr;
            return node;
        }
        if (word == "cdhash") {
            node->kind = Node::Kind::cdhash;
            if (token_.type == Tok::equals && !advance()) return nullptr;
            if (token_.type != Tok::hex) {
                expected("H\"<64 hexadecimal digits>\"");
                return nullptr;
            }
            // Lower case makes H"AB..." and H"ab..." the same node and the same canonical text,
            // and evaluate compares this string directly with the output of hexText.
            for (char& c : token_.text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            node->value = token_.text;
            if (!advance()) return nullptr;
            return node;
        }
        if (word == "certificate" || word == "cert") return certificate(node);
        if (word == "info") {
            node->kind = Node::Kind::info;
            if (!bracketed(node->infoKey)) return nullptr;
            if (!comparison(*node)) return nullptr;
            return node;
        }
        errorOffset_ = wordOffset;
        error_ = "unknown requirement \"" + word + "\"";
        return nullptr;
    }

    // Reads "[", a value and "]". The key goes through value, so it may be a bare word or quoted,
    // and a reserved word such as exists needs quotes.
    bool bracketed(std::string& key) {
        if (token_.type != Tok::lbracket) {
            expected("\"[\"");
            return false;
        }
        if (!advance()) return false;
        if (!value(key)) return false;
        if (token_.type != Tok::rbracket) {
            expected("\"]\"");
            return false;
        }
        return advance();
    }

    // Fills in the node that primary created. The slot is settled first, and then the prefix of
    // the bracketed text decides between a subject field and an extension.
    NodePtr certificate(std::shared_ptr<Node> node) {
        if (isWord("leaf")) {
            node->slot = 0;
        } else if (isWord("root") || isWord("anchor")) {
            // The last certificate of the chain, whatever its length; "root", "anchor" and "-1"
            // all end up here as the same slot, which slotText prints as root.
            node->slot = -1;
        } else if (token_.type == Tok::word && slotNumber(token_.text, node->slot)) {
        } else {
            expected("\"leaf\", \"root\" or a certificate position");
            return nullptr;
        }
        if (!advance()) return nullptr;
        std::string field;
        if (!bracketed(field)) return nullptr;
        if (field.rfind("subject.", 0) == 0) {
            std::string name = field.substr(8);
            bool known = false;
            // Checked now so that a misspelt field is a compile error and not a clause that
            // silently never matches.
            for (const auto& s : kSubjectFields) known = known || name == s.name;
            if (!known) {
                expected("a known subject field");
                return nullptr;
            }
            node->kind = Node::Kind::certField;
            node->field = name;
        } else if (field.rfind("field.", 0) == 0 && validOid(field.substr(6))) {
            node->kind = Node::Kind::certExtension;
            node->field = field.substr(6);
        } else {
            expected("subject.<name> or field.<oid>");
            return nullptr;
        }
        // An extension can be tested for presence only, so "=" after field.<oid> is a syntax
        // error, while subject fields go on to comparison.
        if (node->kind == Node::Kind::certExtension) {
            if (!isWord("exists")) {
                expected("\"exists\"");
                return nullptr;
            }
            node->exists = true;
            if (!advance()) return nullptr;
            return node;
        }
        if (!comparison(*node)) return nullptr;
        return node;
    }

    // Accepts one to three digits with an optional minus, so n stays within 999 and cannot
    // overflow. "-2" gives -2 and "007" gives 7; "-0" is refused, since negative slots count from
    // -1. slot is written only on success.
    static bool slotNumber(const std::string& text, int& slot) {
        size_t i = 0;
        bool negative = false;
        if (i < text.size() && text[i] == '-') negative = true, ++i;
        if (i == text.size() || text.size() - i > 3) return false;
        int n = 0;
        for (; i < text.size(); ++i) {
            if (!std::isdigit(static_cast<unsigned char>(text[i]))) return false;
            n = n * 10 + (text[i] - '0');
        }
        if (negative && n == 0) return false;
        slot = negative ? -n : n;
        return true;
    }

    // Checks the shape first: digits between single dots and at least two arcs, so "1.2.840"
    // counts three while "1", "1..2" and "1.2." fail. OpenSSL then has the last word on whether
    // the numbers form an encodable OID.
    static bool validOid(const std::string& oid) {
        if (oid.empty() || oid.size() > 128) return false;
        bool digitSeen = false;
        int arcs = 0;
        for (char c : oid) {
            if (c == '.') {
                if (!digitSeen) return false;
                digitSeen = false;
            } else if (std::isdigit(static_cast<unsigned char>(c))) {
                if (!digitSeen) ++arcs;
                digitSeen = true;
            } else {
                return false;
            }
        }
        if (!digitSeen || arcs < 2) return false;
        // The argument 1 makes OpenSSL accept the numeric form only, not object names. The
        // returned object belongs to this function and must be freed.
        ASN1_OBJECT* obj = OBJ_txt2obj(oid.c_str(), 1);
        if (!obj) return false;
        ASN1_OBJECT_free(obj);
        return true;
    }

    std::string_view text_;
    size_t pos_ = 0;
    Token token_;
    std::string error_;
    size_t errorOffset_ = 0;
};

void appendText(const Node& node, std::string& out, bool parenthesizeOr);

// Adds parentheses only where reparsing would otherwise change the meaning: "(a or b) and c" and
// "!(a and b)" keep theirs, while "a or (b and c)" loses them. An "and" inside an "and" is printed
// flat, which has the same truth value.
void appendOperand(const Node& child, std::string& out, Node::Kind parent) {
    bool wrap = (parent == Node::Kind::andOp && child.kind == Node::Kind::orOp) ||
                (parent == Node::Kind::notOp && (child.kind == Node::Kind::andOp || child.kind == Node::Kind::orOp));
    if (wrap) out += '(';
    appendText(child, out, false);
    if (wrap) out += ')';
}

// Gives the named slots one spelling each, so "certificate 0" and "certificate leaf" print alike.
std::string slotText(int slot) {
    if (slot == 0) return "leaf";
    if (slot == -1) return "root";
    return std::to_string(slot);
}

// The output uses the parser's own grammar, so a change to the syntax on one side needs the
// matching change on the other.
void appendText(const Node& node, std::string& out, bool) {
    using detail::quoteRequirementString;
    switch (node.kind) {
    case Node::Kind::always: out += "always"; break;
    case Node::Kind::never: out += "never"; break;
    case Node::Kind::notOp:
        out += '!';
        // The parser gives a notOp exactly one child, so index 0 exists.
        appendOperand(*node.children[0], out, node.kind);
        break;
    case Node::Kind::andOp:
    case Node::Kind::orOp:
        for (size_t i = 0; i < node.children.size(); ++i) {
            if (i) out += node.kind == Node::Kind::andOp ? " and " : " or ";
            appendOperand(*node.children[i], out, node.kind);
        }
        break;
    case Node::Kind::anchorGeneric: out += "anchor apple generic"; break;
    case Node::Kind::identifier: out += "identifier " + quoteRequirementString(node.value); break;
    case Node::Kind::cdhash: out += "cdhash H\"" + node.value + "\""; break;
    case Node::Kind::certField:
        out += "certificate " + slotText(node.slot) + "[subject." + node.field + "]";
        out += node.exists ? " exists" : " = " + quoteRequirementString(node.value);
        break;
    case Node::Kind::certExtension:
        out += "certificate " + slotText(node.slot) + "[field." + node.field + "] exists";
        break;
    case Node::Kind::info:
        out += "info[" + quoteRequirementString(node.infoKey) + "]";
        out += node.exists ? " exists" : " = " + quoteRequirementString(node.value);
        break;
    }
}

// Returns null when the slot lies outside the chain. The pointer is borrowed from the chain and
// must not be freed or outlive it.
X509* certificateAt(const std::vector<detail::X509Ptr>& chain, int slot) {
    // With three certificates, slot -1 gives index 2 and slot -4 gives -1, which is rejected
    // below. The cast keeps the sum signed; in size_t a negative result would wrap.
    long index = slot >= 0 ? slot : static_cast<long>(chain.size()) + slot;
    if (index < 0 || index >= static_cast<long>(chain.size())) return nullptr;
    return chain[static_cast<size_t>(index)].get();
}

}  // namespace

std::string Requirement::text() const {
    std::string out;
    appendText(*root_, out, false);
    return out;
}

Result<Requirement> compileRequirement(std::string_view text) {
    Parser parser(text);
    auto root = parser.parse();
    if (!root) return root.error();
    // Reached only with a real node, because parse turns a null result into an Error; text relies
    // on this when it dereferences the root.
    return Requirement(std::move(root.value()));
}

namespace detail {

// The reverse of Parser::quoted: only the quote and the backslash are escaped, the two escapes
// that the parser knows. For example, a"b becomes "a\"b".
std::string quoteRequirementString(std::string_view text) {
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    out += '"';
    return out;
}

// Operators stop at the first child that settles the result. A clause whose data is absent, such
// as a certificate field without a chain, is false, and so a "!" in front of it gives true.
bool evaluate(const RequirementNode& node, const EvaluationContext& context) {
    using Kind = RequirementNode::Kind;
    switch (node.kind) {
    case Kind::always: return true;
    case Kind::never: return false;
    case Kind::notOp: return !evaluate(*node.children[0], context);
    case Kind::andOp:
        for (const auto& child : node.children) {
            if (!evaluate(*child, context)) return false;
        }
        return true;
    case Kind::orOp:
        for (const auto& child : node.children) {
            if (evaluate(*child, context)) return true;
        }
        return false;
    case Kind::anchorGeneric: return context.anchored;
    case Kind::identifier: return context.identifier == node.value;
    // Without a cdhash in the context the clause is false, and hexText is not called.
    case Kind::cdhash: return context.cdhash && hexText(*context.cdhash) == node.value;
    case Kind::certField: {
        if (!context.chain) return false;
        X509* cert = certificateAt(*context.chain, node.slot);
        if (!cert) return false;
        int nid = NID_undef;
        for (const auto& s : kSubjectFields) {
            if (node.field == s.name) nid = s.nid;
        }
        auto values = subjectValues(cert, nid);
        if (node.exists) return !values.empty();
        // A subject can hold the same attribute more than once, so one equal value is enough. The
        // comparison is exact, including case.
        for (const auto& v : values) {
            if (v == node.value) return true;
        }
        return false;
    }
    case Kind::certExtension: {
        if (!context.chain) return false;
        X509* cert = certificateAt(*context.chain, node.slot);
        if (!cert) return false;
        ASN1_OBJECT* obj = OBJ_txt2obj(node.field.c_str(), 1);
        if (!obj) return false;
        // The search starts after index -1, that is, from the first extension, and a negative
        // result means none was found.
        bool found = X509_get_ext_by_OBJ(cert, obj, -1) >= 0;
        ASN1_OBJECT_free(obj);
        return found;
    }
    case Kind::info: {
        if (!context.info) return false;
        auto it = context.info->entries.find(node.infoKey);
        if (it == context.info->entries.end()) return false;
        if (node.exists) return true;
        // An entry may be present without a comparable value: it satisfies "exists" above but no
        // "=" test.
        return it->second && *it->second == node.value;
    }
    }
    return false;
}

// Meant for a node that evaluated to false. It descends through "and" nodes to the first false
// child: for "always and (never or never)" it returns "never or never". A failing "or" or "!" is
// given whole, since no single operand of an "or" is to blame.
std::string failingClause(const RequirementNode& node, const EvaluationContext& context) {
    if (node.kind == RequirementNode::Kind::andOp) {
        for (const auto& child : node.children) {
            if (!evaluate(*child, context)) return failingClause(*child, context);
        }
    }
    std::string out;
    appendText(node, out, false);
    return out;
}

}  // namespace detail
}  // namespace kivo::codesign
