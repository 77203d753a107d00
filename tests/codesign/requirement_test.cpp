// The code-requirement language: texts that compile and evaluate true or false
// against a validated signed bundle, and texts that do not compile.
#include "platform/codesign/codesign.h"
#include "tests/codesign/signing_fixture.h"

namespace kivo::test {
namespace {

using namespace kivo::codesign;

// One bundle is signed for the whole suite, because signing runs an external tool. The objects
// hang on static pointers so that the static set-up and tear-down functions can manage them. Tests
// only read them.
class RequirementTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = new TempDir();
        fs::path bundle = makeSignedBundle(dir_->path(), {.name = "Kivo.app", .version = "1.0"});
        auto code = staticCodeFromPath(bundle);
        ASSERT_TRUE(code) << code.error().message;
        code_ = new StaticCode(std::move(code.value()));
        // With no requirement passed, this proves the signature valid by itself. A later
        // checkValidity call on the same code that fails can then be put down to the requirement
        // it was given.
        auto check = checkValidity(*code_, kKnownValidityFlags, nullptr);
        ASSERT_TRUE(check.ok()) << check.description;
    }
    static void TearDownTestSuite() {
        delete code_;
        delete dir_;
    }
    static TempDir* dir_;
    static StaticCode* code_;
};
TempDir* RequirementTest::dir_ = nullptr;
StaticCode* RequirementTest::code_ = nullptr;

// A text may hold the placeholders that expand fills in, since the cdhash is known only once the
// bundle has been signed.
struct EvaluationCase {
    std::string text;
    bool expected;
};

// Substitutes {team} and {cdhash}.
std::string expand(std::string text, const StaticCode& code) {
    for (auto [key, value] : {std::pair<std::string, std::string>{"{team}", KIVO_TEAM}, {"{cdhash}", hexText(code.cdhash())}}) {
        // Each search restarts at the beginning, so every occurrence is replaced. The loop ends
        // only because a substituted value doesn't contain its own key.
        for (size_t at; (at = text.find(key)) != std::string::npos;) text.replace(at, key.size(), value);
    }
    return text;
}

TEST_F(RequirementTest, TextsEvaluateAsExpected) {
    // Identifiers are compared whole, so com.kivo does not match com.kivo.desktop. Certificates
    // count up from the leaf, with 1 as its issuer, and -1 is the root. A certificate, field or
    // Info.plist key that is absent makes an exists test false and is not an error: certificate 5
    // lies beyond the chain and NoSuchKey is not in the plist.
    const EvaluationCase cases[] = {
        {"anchor apple generic", true},
        {"anchor apple generic and certificate leaf[subject.OU] = \"{team}\"", true},
        {"anchor apple generic and identifier \"com.kivo.desktop\" and certificate leaf[subject.OU] = \"{team}\"", true},
        {"anchor apple generic and identifier \"com.kivo.other\" and certificate leaf[subject.OU] = \"{team}\"", false},
        {"certificate leaf[subject.OU] = \"OTHERTEAM9\"", false},
        {"identifier com.kivo.desktop", true},
        {"identifier = \"com.kivo.desktop\"", true},
        {"identifier \"com.kivo\"", false},
        {"!identifier \"com.kivo.other\"", true},
        {"! anchor apple generic", false},
        {"identifier \"x\" or identifier \"com.kivo.desktop\"", true},
        {"identifier \"x\" or identifier \"y\"", false},
        {"(identifier \"x\" or anchor apple generic) and certificate leaf[subject.OU] = \"{team}\"", true},
        {"identifier \"x\" or anchor apple generic and certificate leaf[subject.OU] = \"nope\"", false},
        {"!(identifier \"x\" or identifier \"y\")", true},
        {"((((anchor apple generic))))", true},
        {"cdhash H\"{cdhash}\"", true},
        {"cdhash H\"0000000000000000000000000000000000000000000000000000000000000000\"", false},
        {"certificate leaf[subject.CN] = \"Kivo Test Developer\"", true},
        {"certificate leaf[subject.O] = \"Kivo Test\"", true},
        {"certificate root[subject.CN] = \"Kivo Test Code Signing Root\"", true},
        {"certificate 1[subject.CN] = \"Kivo Test Code Signing CA\"", true},
        {"certificate -1[subject.CN] = \"Kivo Test Code Signing Root\"", true},
        {"certificate 5[subject.CN] exists", false},
        {"certificate leaf[subject.emailAddress] exists", false},
        {"certificate leaf[field.2.5.29.37] exists", true},   // extended key usage
        {"certificate 1[field.2.5.29.19] exists", true},      // basic constraints
        {"certificate leaf[field.1.2.840.113635.100.6.1.13] exists", false},
        {"info[CFBundleShortVersionString] = \"1.0\"", true},
        {"info[\"CFBundleIdentifier\"] = \"com.kivo.desktop\"", true},
        {"info[CFBundleShortVersionString] = \"2.0\"", false},
        {"info[NoSuchKey] exists", false},
        {"info[CFBundleName] exists", true},
        {"always", true},
        {"never or always", true},
        {"identifier \"com.kivo.desktop\" and never", false},
    };
    for (const auto& c : cases) {
        std::string text = expand(c.text, *code_);
        auto requirement = compileRequirement(text);
        // This must be an ASSERT, as the lines below dereference the requirement.
        ASSERT_TRUE(requirement) << text << ": " << requirement.error().message;
        EXPECT_EQ(satisfies(*code_, *requirement), c.expected) << text;
        // The same answer must come out when the requirement is checked together with the
        // signature, not just by satisfies.
        EXPECT_EQ(checkValidity(*code_, kKnownValidityFlags, &*requirement).ok(), c.expected) << text;
        // The canonical text compiles to a requirement with the same meaning.
        auto again = compileRequirement(requirement->text());
        ASSERT_TRUE(again) << requirement->text();
        // Canonical text is a fixed point: compiling it and printing it again changes nothing. It
        // is not compared with the source text, which may spell the same requirement differently,
        // such as an identifier with or without quotes.
        EXPECT_EQ(again->text(), requirement->text());
        EXPECT_EQ(satisfies(*code_, *again), c.expected) << requirement->text();
    }
}

TEST(RequirementSyntax, BadTextsDoNotCompile) {
    // C++ resolves its own escapes first, so the parser sees a single backslash in bad\escape and
    // a real tab character in the next text. A field given by OID compiles with exists, as the
    // table above shows, but not with a comparison to a string.
    const char* bad[] = {
        "",
        "   ",
        "anchor",
        "anchor apple",
        "anchor apple specific",
        "identifier",
        "identifier and",
        "identifier \"unterminated",
        "identifier \"bad\\escape\"",
        "identifier \"tab\there\"",
        "identifier \"x\" and",
        "identifier \"x\" or or identifier \"y\"",
        "and identifier \"x\"",
        "(identifier \"x\"",
        "identifier \"x\")",
        "!",
        "certificate leaf[subject.OU]",
        "certificate leaf[subject.OU] = ",
        "certificate leaf[subject.XX] = \"a\"",
        "certificate leaf subject.OU = \"a\"",
        "certificate middle[subject.OU] = \"a\"",
        "certificate leaf[field.abc] exists",
        "certificate leaf[field.1] exists",
        "certificate leaf[field.1.2.840] = \"x\"",
        "cdhash H\"abc\"",
        "cdhash \"00\"",
        "info[] = \"x\"",
        "info[key] = ",
        "identifier \"x\" identifier \"y\"",
        "identifier \"x\" & identifier \"y\"",
        "\x01",
        "identifier \"\xff\" and \x7f",
    };
    for (const char* text : bad) {
        auto requirement = compileRequirement(text);
        EXPECT_FALSE(requirement) << "compiled: " << text;
        if (!requirement) {
            // Calling rfind with position 0 matches only at the start, so this is a prefix test.
            // The offset that follows is left open.
            EXPECT_EQ(requirement.error().message.rfind("requirement syntax error at offset ", 0), 0u) << requirement.error().message;
        }
    }
}

// The parser must return an error at a depth that could exhaust the stack of a recursive parser.
// The first text is also incomplete, but the second ends in a proper operand. The 60 matched pairs
// show that moderate nesting still compiles, so a depth limit must stay above that.
TEST(RequirementSyntax, DeepNestingIsRefusedNotACrash) {
    std::string deep(100000, '(');
    EXPECT_FALSE(compileRequirement(deep));
    std::string bangs(100000, '!');
    EXPECT_FALSE(compileRequirement(bangs + "always"));
    std::string nested = std::string(60, '(') + "always" + std::string(60, ')');
    EXPECT_TRUE(compileRequirement(nested));
}

TEST(RequirementSyntax, TheProgramsRequirementTextsCompile) {
    std::string team = "\"" KIVO_TEAM "\"";
    std::string teamRequirement = "anchor apple generic and certificate leaf[subject.OU] = " + team;
    std::string updateRequirement =
        "anchor apple generic and identifier \"com.kivo.desktop\" and certificate leaf[subject.OU] = " + team;
    // The fixed part takes 56 characters and the quoted team 12, which makes 68 and holds only for
    // a team of ten characters. The identifier clause adds 29 and its joining " and " another 5,
    // giving 102.
    EXPECT_EQ(teamRequirement.size(), 68u);
    EXPECT_EQ(updateRequirement.size(), 102u);
    for (const auto& text : {teamRequirement, updateRequirement}) {
        auto requirement = compileRequirement(text);
        ASSERT_TRUE(requirement) << requirement.error().message;
        // Stricter than the round trip in the table: these texts must already be in canonical
        // form, so printing them gives back exactly what was compiled.
        EXPECT_EQ(requirement->text(), text);
    }
}

}  // namespace
}  // namespace kivo::test
