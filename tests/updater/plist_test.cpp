// Property-list reading: a strict decoder over libplist, and its file access.
#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "platform/base/unique_fd.h"
#include "platform/plist/plist.h"
#include "tests/support/test_support.h"

namespace kivo::plist {
namespace {

namespace fs = std::filesystem;

// Wraps a body in the XML declaration and the plist root element. The body goes in unescaped and
// with its full length, so callers can pass broken markup or embedded NUL bytes.
std::string xml(const std::string& body) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n" + body + "\n</plist>\n";
}

// The span only borrows the string for the call. Tests pass temporaries and read the dictionary
// afterwards, so they rely on the result owning what it holds.
Result<Dictionary> parse(const std::string& bytes) { return parseDictionary(std::as_bytes(std::span(bytes))); }

// Builds a dictionary whose key k holds depth arrays, one inside the other; nested(2) gives dict,
// array, array. The dictionary counts as a level too, so the list is depth + 1 containers deep.
std::string nested(int depth) {
    std::string open, close;
    for (int i = 0; i < depth; ++i) {
        open += "<array>";
        close += "</array>";
    }
    return xml("<dict><key>k</key>" + open + close + "</dict>");
}

// Goes through a file because the writer works on paths; the bytes are read back while the
// directory is still in scope.
std::string binaryOf(const std::map<std::string, std::string>& values) {
    test::TempDir dir;
    test::writePlist(dir.path() / "p", values, test::PlistFormat::binary);
    return test::readFile(dir.path() / "p");
}

// A binary list of levels arrays, each holding the previous one once or twice
// (twice: a few hundred bytes that expand to 2^levels nodes). The top object
// is a dictionary holding the last array under key (at most 14 bytes).
std::string chainedArrays(int levels, bool twice, const std::string& key = "k") {
    // Object 0 is the key: marker 0x50 for an ASCII string with the length in the low four bits. A
    // low nibble of 15 would announce a separate length field, hence the limit of 14 bytes. Object
    // 1 is 0xA0, an empty array.
    std::vector<std::string> objects{static_cast<char>(0x50 | key.size()) + key, std::string("\xA0", 1)};
    for (int i = 2; i <= levels; ++i) {
        const char previous = static_cast<char>(i - 1);  // level i is object i; object 0 is the key
        // 0xA2 is an array of two references and 0xA1 an array of one, each reference being one
        // byte. For levels = 3, object 2 refers to object 1 and object 3 to object 2.
        objects.push_back(twice ? std::string{'\xA2', previous, previous} : std::string{'\xA1', previous});
    }
    // 0xD1 is a dictionary with one pair: key reference 0, then value reference levels. It becomes
    // object levels + 1 and must stay last, since the trailer names the last object as the top
    // one.
    objects.push_back({'\xD1', 0, static_cast<char>(levels)});
    static_assert(maxDepth < 250, "object references are one byte");
    std::string data = "bplist00";
    std::vector<size_t> offsets;
    for (const auto& o : objects) {
        offsets.push_back(data.size());
        data += o;
    }
    const size_t table = data.size();
    // Each offset takes two bytes, high byte first: 300 becomes 0x01 0x2C. The format therefore
    // needs every object to start below 65536.
    for (const size_t o : offsets) data += {static_cast<char>(o >> 8), static_cast<char>(o & 0xFF)};
    // Writes a number as eight big-endian bytes, filling from the last position backwards.
    const auto be64 = [](uint64_t v) {
        std::string out(8, '\0');
        for (int i = 7; i >= 0; --i, v >>= 8) out[i] = static_cast<char>(v & 0xFF);
        return out;
    };
    // The 32-byte trailer: six zero bytes, the offset size 2, the reference size 1, then object
    // count, top object and table position. With levels = 1 there are 3 objects and the top one is
    // number 2.
    data += std::string(6, '\0') + "\x02\x01" + be64(objects.size()) + be64(objects.size() - 1) + be64(table);
    return data;
}

TEST(PlistDictionary, DecodesEveryValueType) {
    const auto dictionary = parse(xml(
        "<dict><key>s</key><string>text é</string><key>t</key><true/><key>f</key><false/>"
        "<key>i</key><integer>42</integer><key>r</key><real>1.5</real><key>d</key><data>AAEC</data>"
        "<key>a</key><array><string>x</string><integer>1</integer></array>"
        "<key>n</key><dict><key>inner</key><string>y</string></dict><key>e</key><string></string></dict>"));
    ASSERT_TRUE(dictionary) << dictionary.error().message;
    const Dictionary& d = *dictionary;
    // The nine keys of the outer dictionary; the key inside n is not counted.
    EXPECT_EQ(d.size(), 9u);
    EXPECT_EQ(*d.at("s").string(), "text é");
    EXPECT_EQ(std::get<bool>(d.at("t").content), true);
    EXPECT_EQ(std::get<bool>(d.at("f").content), false);
    EXPECT_EQ(std::get<Integer>(d.at("i").content).bits, 42u);
    EXPECT_EQ(std::get<double>(d.at("r").content), 1.5);
    // AAEC decodes to the bytes 0, 1, 2. The explicit length is needed because a C string starting
    // with NUL would compare as empty.
    EXPECT_EQ(std::get<Data>(d.at("d").content).bytes, std::string("\0\1\2", 3));
    ASSERT_EQ(d.at("a").array()->size(), 2u);
    EXPECT_EQ(*d.at("a").array()->at(0).string(), "x");
    EXPECT_EQ(*d.at("n").dictionary()->at("inner").string(), "y");
    // An empty string element must still arrive as a string value, not as a missing one.
    EXPECT_EQ(*d.at("e").string(), "");
}

TEST(PlistDictionary, BinaryAndXmlGiveTheSameDictionary) {
    const std::map<std::string, std::string> values{{"CFBundleIdentifier", "com.kivo.desktop"}, {"Name", "Kivo"}};
    test::TempDir dir;
    test::writePlist(dir.path() / "x", values, test::PlistFormat::xml);
    const auto fromXml = parse(test::readFile(dir.path() / "x"));
    const auto fromBinary = parse(binaryOf(values));
    ASSERT_TRUE(fromXml);
    ASSERT_TRUE(fromBinary);
    // Looking up the expected keys would not notice an extra one, so the size is checked as well.
    ASSERT_EQ(fromBinary->size(), 2u);
    for (const auto& [key, value] : values) {
        EXPECT_EQ(*fromXml->at(key).string(), value);
        EXPECT_EQ(*fromBinary->at(key).string(), value);
    }
}

TEST(PlistDictionary, RefusesWhatIsNotOneClearDictionary) {
    const std::string binary = binaryOf({{"a", "b"}});
    struct Case {
        const char* name;
        std::string bytes;
    };
    // Each input has one reason to be refused. Inputs with a NUL are built with an explicit
    // length, as a plain literal would end there. The shared tree has 40 levels, 2^40 - 1 arrays
    // once expanded, yet takes under 300 bytes, so a limit on input size cannot catch it.
    const Case cases[] = {
        {"empty", ""},
        {"not a property list", "CFBundleIdentifier = com.kivo.desktop"},
        {"top level array", xml("<array><string>a</string></array>")},
        {"top level string", xml("<string>a</string>")},
        {"unclosed dictionary", xml("<dict><key>a</key><string>b</string>")},
        {"nesting beyond the limit", nested(maxDepth)},
        {"nesting far beyond the limit", nested(70000)},
        {"too many containers", xml("<dict><key>k</key><array>" + std::string(maxXmlContainers, ' ') + [] {
             // The empty dictionaries alone number maxXmlContainers; the outer dictionary and the
             // array bring the total to two more, without deep nesting.
             std::string many;
             for (size_t i = 0; i < maxXmlContainers; ++i) many += "<dict/>";
             return many;
         }() + "</array></dict>")},
        {"binary objects shared into an exponential tree", chainedArrays(40, true)},
        {"binary nesting beyond the limit", chainedArrays(maxDepth, false)},
        {"binary key holding a NUL", chainedArrays(1, false, std::string("a\0b", 3))},
        {"XML holding a NUL", xml(std::string("<dict><key>a\0b</key><string>c</string></dict>", 45))},
        {"truncated binary", binary.substr(0, binary.size() - 1)},
        {"binary magic alone", "bplist00"},
        {"beyond the size cap", xml("<dict><key>a</key><string>" + std::string(maxFileSize, 'x') + "</string></dict>")},
    };
    for (const auto& c : cases) EXPECT_FALSE(parse(c.bytes)) << c.name;
}

TEST(PlistDictionary, AcceptsNestingAndSharingWithinTheLimits) {
    // With the enclosing dictionary this is exactly maxDepth levels. The refused case in the test
    // above is one array deeper, so the two pin the limit from both sides.
    EXPECT_TRUE(parse(nested(maxDepth - 1)));
    const auto deep = parse(chainedArrays(maxDepth - 1, false));
    ASSERT_TRUE(deep) << deep.error().message;
    // Each level doubles the previous count and adds itself: 1, 3, 7 and so on. Sharing an object
    // is therefore not refused in itself, only what it expands to.
    const auto shared = parse(chainedArrays(16, true));  // 2^16 - 1 arrays once expanded
    ASSERT_TRUE(shared) << shared.error().message;
    EXPECT_EQ(shared->at("k").array()->size(), 2u);
}

TEST(PlistFile, ReadsOnlyARegularFileNamedDirectly) {
    test::TempDir dir;
    test::writePlist(dir.path() / "regular", {{"a", "b"}});
    // The target is a valid list, so a refusal can only come from the link itself.
    fs::create_symlink(dir.path() / "regular", dir.path() / "link");
    // A plain read-only open of a FIFO waits for a writer, and none ever comes here: a reader that
    // blocks would hang this test instead of failing it.
    ASSERT_EQ(mkfifo((dir.path() / "fifo").c_str(), 0644), 0);
    fs::create_directory(dir.path() / "folder");
    const UniqueFd dirFd(open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(dirFd);

    const auto regular = readDictionaryAt(dirFd.get(), "regular");
    ASSERT_TRUE(regular) << regular.error().message;
    EXPECT_EQ(*regular->at("a").string(), "b");

    struct Case {
        const char* name;
        std::string expectedError;
    };
    // The messages show which step refused. The link and the missing name fail in open, with
    // Linux's errno numbers; a FIFO and a folder can be opened for reading, so they must be turned
    // away by the file type check.
    const Case cases[] = {
        {"link", "open link: Too many levels of symbolic links (errno ELOOP 40)"},
        {"fifo", "fifo: not a regular file"},
        {"folder", "folder: not a regular file"},
        {"missing", "open missing: No such file or directory (errno ENOENT 2)"},
    };
    for (const auto& c : cases) {
        const auto result = readDictionaryAt(dirFd.get(), c.name);
        ASSERT_FALSE(result) << c.name;
        EXPECT_EQ(result.error().message, c.expectedError);
    }
}

}  // namespace
}  // namespace kivo::plist
