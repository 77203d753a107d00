// enclosingApp, bundleInfo, mainBundlePath and run, exercised by a probe
// program placed inside test bundles the way kivo-updater is.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>

#include "tests/support/test_support.h"

namespace kivo::updater {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Checks how the updater finds its surrounding application, reads a bundle's property list and
// starts tools, by running a small probe program as a child and comparing its one JSON line. What
// the probe reports about its own location depends on where it lies, so those tests place it in a
// temporary bundle under the updater's name, while the property list and tool tests mostly start
// it from its build location with a path as argument. Tables hold the cases; each builds its files
// in a fresh temporary directory, and runProbe checks the conditions common to successful runs
// before the caller compares the result.
const fs::path probe = KIVO_HOST_APP_PROBE;
const std::string notInside = "not running inside Kivo.app";

const char* const plistHeader =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
    "<plist version=\"1.0\">\n";

// The body must be one complete XML element, usually a dict. It is inserted as it is, so markup
// characters in values would have to be escaped by the caller.
std::string plistXml(const std::string& body) { return plistHeader + body + "\n</plist>\n"; }

// The checks here are EXPECT because ASSERT can't be used in a function that returns a value. A
// probe that ends with status 2, its answer to a bad call, already fails here.
json runProbe(const fs::path& executable, const std::vector<std::string>& arguments,
              const test::RunOptions& options = {}) {
    std::vector<std::string> argv{executable.string()};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    const auto result = test::runProgram(argv, options);
    EXPECT_FALSE(result.timedOut);
    EXPECT_EQ(result.exitStatus, 0);
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(test::lines(result.out).size(), 1u) << result.out;
    // Exceptions are off, so output that isn't JSON gives a discarded value. The caller's
    // comparison then fails with its case name instead of the test ending in an exception.
    return json::parse(result.out, nullptr, false);
}

// A host bundle whose Contents/MacOS/kivo-updater is the probe.
fs::path probeBundle(const fs::path& dir, test::BundleOptions options = {}) {
    // Replaces whatever the caller set, so the other options can be chosen freely but the
    // executable is always the probe.
    options.updaterExecutable = probe;
    return test::makeHostBundle(dir, options);
}

fs::path bundleExecutable(const fs::path& bundle) { return bundle / "Contents/MacOS/kivo-updater"; }

struct Layout {
    fs::path executable;             // what is started
    std::optional<fs::path> app;     // the expected application, or "not running inside Kivo.app"
    // Starts the probe with another user id, for cases where file permissions decide the outcome;
    // root could read the file whatever its mode.
    bool asUnprivilegedUser = false;
};

struct EnclosingCase {
    const char* name;
    // Fills the given empty directory when the test runs, not when the table is initialized. The
    // paths it returns may still contain links, as the test resolves the expected one itself.
    std::function<Layout(const fs::path& dir)> make;
};

// The candidate is the folder three levels above the executable's real location. It counts only if
// its name ends in ".app" in lower case and its Info.plist is a regular, readable file of limited
// size with exactly the expected identifier as text. Each refused case spoils one of these
// conditions and leaves the others intact where it can, so a failing case points to the rule that
// broke.
const EnclosingCase enclosingCases[] = {
    {"kivo bundle with its identifier", [](const fs::path& dir) {
         const auto bundle = probeBundle(dir);
         return Layout{bundleExecutable(bundle), bundle};
     }},
    {"bundle of another name with the identifier", [](const fs::path& dir) {
         const auto bundle = probeBundle(dir, {.name = "Drawing Tool.app"});
         return Layout{bundleExecutable(bundle), bundle};
     }},
    {"binary info plist", [](const fs::path& dir) {
         const auto bundle = probeBundle(dir, {.format = test::PlistFormat::binary});
         return Layout{bundleExecutable(bundle), bundle};
     }},
    {"names of the two folders above the executable are not examined", [](const fs::path& dir) {
         const auto bundle = probeBundle(dir);
         fs::create_directories(bundle / "Other/Place");
         fs::copy_file(probe, bundle / "Other/Place/tool");
         // Going up from tool gives Place, Other and then the bundle, so the result is the same as
         // for Contents/MacOS.
         return Layout{bundle / "Other/Place/tool", bundle};
     }},
    {"started through a symbolic link from elsewhere", [](const fs::path& dir) {
         const auto bundle = probeBundle(dir);
         fs::create_directories(dir / "bin");
         fs::create_symlink(bundleExecutable(bundle), dir / "bin/kivo-updater");
         // The link lies two folders deep in no bundle at all. Only following it to its target
         // leads to the application.
         return Layout{dir / "bin/kivo-updater", bundle};
     }},
    {"bundle reached through a linked folder", [](const fs::path& dir) {
         const auto bundle = probeBundle(dir / "real");
         fs::create_directory_symlink(dir / "real", dir / "Applications");
         // Started through Applications but expected under real, because the reported path has its
         // links resolved.
         return Layout{dir / "Applications/Kivo.app/Contents/MacOS/kivo-updater", bundle};
     }},
    {"link inside the bundle to an executable elsewhere", [](const fs::path& dir) {
         const auto bundle = probeBundle(dir);
         fs::create_directories(dir / "elsewhere/Contents/MacOS");
         fs::copy_file(probe, dir / "elsewhere/Contents/MacOS/tool");
         // The name has to be free before a link can be created there.
         fs::remove(bundleExecutable(bundle));
         fs::create_symlink(dir / "elsewhere/Contents/MacOS/tool", bundleExecutable(bundle));
         // The reverse of the earlier link case: the link sits in a valid bundle, but its target's
         // candidate is the folder elsewhere, which is no application.
         return Layout{bundleExecutable(bundle), std::nullopt};
     }},
    {"installed in a bin folder", [](const fs::path& dir) {
         // The candidate is usr: even an Info.plist with the identifier there does not count.
         fs::create_directories(dir / "usr/local/bin");
         fs::create_directories(dir / "usr/Contents");
         test::writePlist(dir / "usr/Contents/Info.plist", {{"CFBundleIdentifier", "com.kivo.desktop"}});
         fs::copy_file(probe, dir / "usr/local/bin/kivo-updater");
         return Layout{dir / "usr/local/bin/kivo-updater", std::nullopt};
     }},
    {"extension in capitals", [](const fs::path& dir) {
         return Layout{bundleExecutable(probeBundle(dir, {.name = "Kivo.APP"})), std::nullopt};
     }},
    {"extension app inside a longer one", [](const fs::path& dir) {
         return Layout{bundleExecutable(probeBundle(dir, {.name = "Kivo.app.old"})), std::nullopt};
     }},
    {"longer identifier", [](const fs::path& dir) {
         return Layout{bundleExecutable(probeBundle(dir, {.identifier = "com.kivo.desktop.beta"})), std::nullopt};
     }},
    {"identifier in other letter case", [](const fs::path& dir) {
         return Layout{bundleExecutable(probeBundle(dir, {.identifier = "com.kivo.Desktop"})), std::nullopt};
     }},
    {"no identifier", [](const fs::path& dir) {
         return Layout{bundleExecutable(probeBundle(dir, {.identifier = std::nullopt})), std::nullopt};
     }},
    {"identifier is a number", [](const fs::path& dir) {
         const auto bundle = probeBundle(dir);
         // Overwrites only the property list of an otherwise valid bundle, so the type of the
         // value is the one reason for refusal.
         test::writeFile(bundle / "Contents/Info.plist",
                         plistXml("<dict><key>CFBundleIdentifier</key><integer>42</integer></dict>"));
         return Layout{bundleExecutable(bundle), std::nullopt};
     }},
    {"identifier is an array holding the text", [](const fs::path& dir) {
         const auto bundle = probeBundle(dir);
         test::writeFile(bundle / "Contents/Info.plist",
                         plistXml("<dict><key>CFBundleIdentifier</key><array><string>com.kivo.desktop</string>"
                                  "</array></dict>"));
         return Layout{bundleExecutable(bundle), std::nullopt};
     }},
    {"missing info plist", [](const fs::path& dir) {
         const auto bundle = probeBundle(dir);
         fs::remove(bundle / "Contents/Info.plist");
         return Layout{bundleExecutable(bundle), std::nullopt};
     }},
    {"info plist that is not a property list", [](const fs::path& dir) {
         const auto bundle = probeBundle(dir);
         test::writeFile(bundle / "Contents/Info.plist", "CFBundleIdentifier = com.kivo.desktop\n");
         return Layout{bundleExecutable(bundle), std::nullopt};
     }},
    {"info plist whose top level is an array", [](const fs::path& dir) {
         const auto bundle = probeBundle(dir);
         // The right text is present, but without a dictionary at the top there is no key to look
         // it up by.
         test::writeFile(bundle / "Contents/Info.plist", plistXml("<array><string>com.kivo.desktop</string></array>"));
         return Layout{bundleExecutable(bundle), std::nullopt};
     }},
    {"info plist beyond the size cap", [](const fs::path& dir) {
         const auto bundle = probeBundle(dir);
         // The padding alone is 1 << 20 = 1048576 bytes, so the markup around it takes the file
         // past 1 MiB. The identifier is correct and the XML well formed, leaving size as the only
         // fault.
         test::writeFile(bundle / "Contents/Info.plist",
                         plistXml("<dict><key>CFBundleIdentifier</key><string>com.kivo.desktop</string>"
                                  "<key>Padding</key><string>" + std::string(1 << 20, 'x') + "</string></dict>"));
         return Layout{bundleExecutable(bundle), std::nullopt};
     }},
    {"info plist is a link to a valid one", [](const fs::path& dir) {
         const auto bundle = probeBundle(dir);
         // Moving the file keeps its content valid, so the refusal is due to the link in its
         // place.
         fs::rename(bundle / "Contents/Info.plist", dir / "Info.plist");
         fs::create_symlink(dir / "Info.plist", bundle / "Contents/Info.plist");
         return Layout{bundleExecutable(bundle), std::nullopt};
     }},
    {"info plist is a fifo", [](const fs::path& dir) {
         // Opening it for reading must neither block nor be read.
         const auto bundle = probeBundle(dir);
         fs::remove(bundle / "Contents/Info.plist");
         // EXPECT rather than ASSERT, because the lambda returns a Layout. No process ever opens
         // the fifo for writing, so a plain blocking open for reading would wait until the test's
         // time limit.
         EXPECT_EQ(mkfifo((bundle / "Contents/Info.plist").c_str(), 0644), 0);
         return Layout{bundleExecutable(bundle), std::nullopt};
     }},
    {"info plist is a directory", [](const fs::path& dir) {
         const auto bundle = probeBundle(dir);
         fs::remove(bundle / "Contents/Info.plist");
         fs::create_directory(bundle / "Contents/Info.plist");
         return Layout{bundleExecutable(bundle), std::nullopt};
     }},
    {"info plist unreadable by the user", [](const fs::path& dir) {
         // Lets the other user pass through the temporary directory. Otherwise the probe couldn't
         // be reached at all, and the case wouldn't test the file's mode.
         fs::permissions(dir, fs::perms(0755));
         const auto bundle = probeBundle(dir);
         fs::permissions(bundle / "Contents/Info.plist", fs::perms::none);
         return Layout{bundleExecutable(bundle), std::nullopt, true};
     }},
    {"info plist readable by the user", [](const fs::path& dir) {
         fs::permissions(dir, fs::perms(0755));
         const auto bundle = probeBundle(dir);
         // The counterpart of the case before: same user and same directory mode, but a readable
         // property list. It shows that the refusal there comes from the file and not from the
         // change of user.
         return Layout{bundleExecutable(bundle), bundle, true};
     }},
};

TEST(EnclosingApp, FindsTheBundleByLocationAndIdentifier) {
    for (const auto& c : enclosingCases) {
        SCOPED_TRACE(c.name);
        // A new directory per case, since most cases create the same Kivo.app. It has to outlive
        // the comparison below, where fs::canonical needs the bundle to exist.
        test::TempDir dir;
        const Layout layout = c.make(dir.path());
        test::RunOptions options;
        // Turns a probe stuck on the fifo into a reported failure instead of a hanging test.
        options.timeout = std::chrono::seconds(30);
        if (layout.asUnprivilegedUser) options.uid = 65534;
        const json result = runProbe(layout.executable, {"enclosing-app"}, options);
        if (layout.app) {
            // The extra parentheses around the JSON keep the commas inside its braces from being
            // taken as separate macro arguments.
            EXPECT_EQ(result, (json{{"ok", true}, {"path", fs::canonical(*layout.app).string()}}));
        } else {
            EXPECT_EQ(result, (json{{"ok", false}, {"error", notInside}}));
        }
    }
}

// With /proc hidden (a private mount namespace) the executable's own path can't be had.
TEST(EnclosingApp, WithoutItsOwnPathCantFindThisExecutable) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "AddressSanitizer reads its options and checks leaks through /proc";
#endif
    test::TempDir dir;
    const auto executable = bundleExecutable(probeBundle(dir.path()));
    // The shell receives the executable's path as $0, which avoids quoting it inside the script.
    // Because of exec the probe replaces the shell, so the status and output are its own. Mounting
    // needs privileges; if that step fails, the status check prints the error text.
    const auto result = test::runProgram(
        {"/usr/bin/unshare", "--mount", "/bin/sh", "-c", "mount -t tmpfs none /proc && exec \"$0\" enclosing-app",
         executable.string()});
    ASSERT_EQ(result.exitStatus, 0) << result.err;
    EXPECT_EQ(json::parse(result.out), (json{{"ok", false}, {"error", "can't find this executable"}}));
}

// No case writes an Info.plist, so the answer rests on folder names alone. When the executable
// isn't in Contents/MacOS of an ".app", the result is the folder directly around it: from
// Kivo.app/Contents/Helpers/kivo-updater it is Helpers, not the application.
TEST(MainBundlePath, IsTheAppAroundContentsMacOSElseTheExecutablesFolder) {
    struct Case {
        const char* name;
        const char* location;  // of the executable, relative to the temporary directory
        const char* expected;  // relative to the temporary directory
    };
    const Case cases[] = {
        {"inside Contents/MacOS of an app", "Kivo.app/Contents/MacOS/kivo-updater", "Kivo.app"},
        {"no identifier check", "Other.app/Contents/MacOS/kivo-updater", "Other.app"},
        {"other folder inside the app", "Kivo.app/Contents/Helpers/kivo-updater", "Kivo.app/Contents/Helpers"},
        {"folder names are case-sensitive", "Kivo.app/contents/MacOS/kivo-updater", "Kivo.app/contents/MacOS"},
        {"not an app", "Kivo/Contents/MacOS/kivo-updater", "Kivo/Contents/MacOS"},
        {"plain folder", "usr/local/bin/kivo-updater", "usr/local/bin"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir dir;
        const fs::path executable = dir.path() / c.location;
        fs::create_directories(executable.parent_path());
        // Copied rather than linked, because a link would be followed back to the probe's build
        // folder.
        fs::copy_file(probe, executable);
        const json result = runProbe(executable, {"main-bundle"});
        // Only the temporary directory is resolved, as its own path may contain links; the
        // expected part is then appended as written.
        EXPECT_EQ(result, (json{{"ok", true}, {"path", (fs::canonical(dir.path()) / c.expected).string()}}));
    }
}

TEST(MainBundlePath, UsesTheRealLocationOfALinkedExecutable) {
    test::TempDir dir;
    const auto bundle = probeBundle(dir.path());
    // The link lies directly in the temporary directory. If its own location counted, the answer
    // would be that directory instead of the bundle.
    fs::create_symlink(bundleExecutable(bundle), dir.path() / "kivo-updater");
    EXPECT_EQ(runProbe(dir.path() / "kivo-updater", {"main-bundle"}),
              (json{{"ok", true}, {"path", fs::canonical(bundle).string()}}));
}

TEST(BundleInfo, ReadsXmlAndBinaryAlike) {
    // Compared as a whole, so an additional key fails the test just as a missing one does.
    const json expected = {{"CFBundleIdentifier", "com.kivo.desktop"},
                           {"CFBundleName", "Kivo"},
                           {"CFBundleShortVersionString", "2.5"},
                           {"CFBundleExecutable", "kivo-updater"}};
    for (const auto format : {test::PlistFormat::xml, test::PlistFormat::binary}) {
        test::TempDir dir;
        const auto bundle = probeBundle(dir.path(), {.version = "2.5", .format = format});
        // The first command passes the bundle's path, the second opens the folder and passes a
        // descriptor. Both have to give the same entries for both formats.
        for (const char* command : {"bundle-info", "bundle-info-at"}) {
            SCOPED_TRACE(command);
            EXPECT_EQ(runProbe(probe, {command, bundle.string()}), (json{{"ok", true}, {"info", expected}}));
        }
    }
}

TEST(BundleInfo, KeepsKeysOfOtherTypesWithoutText) {
    test::TempDir dir;
    const auto bundle = probeBundle(dir.path());
    test::writeFile(bundle / "Contents/Info.plist",
                    plistXml("<dict><key>CFBundleIdentifier</key><string>com.kivo.desktop</string>"
                             "<key>Count</key><integer>3</integer><key>Flag</key><true/>"
                             "<key>List</key><array><string>a</string></array>"
                             "<key>Nested</key><dict><key>x</key><string>y</string></dict></dict>"));
    // A value that isn't text keeps its key and becomes null, so callers can tell a key of the
    // wrong type from an absent one. The contents of lists and nested dictionaries don't appear: x
    // is nowhere in the result.
    const json info = {{"CFBundleIdentifier", "com.kivo.desktop"},
                       {"Count", nullptr}, {"Flag", nullptr}, {"List", nullptr}, {"Nested", nullptr}};
    EXPECT_EQ(runProbe(probe, {"bundle-info", bundle.string()}), (json{{"ok", true}, {"info", info}}));
}

TEST(BundleInfo, EmptyWhenTheFileCantBeHadSafely) {
    struct Case {
        const char* name;
        // Damages a complete bundle after it has been built. The second directory is the one
        // around the bundle, for files that must lie outside it.
        std::function<void(const fs::path& bundle, const fs::path& dir)> spoil;
    };
    const Case cases[] = {
        {"contents is a link to a real bundle's", [](const fs::path& bundle, const fs::path& dir) {
             // The linked folder comes from a complete bundle, so following the link would yield
             // entries. An empty result proves that it isn't followed.
             const auto other = probeBundle(dir / "other");
             fs::remove_all(bundle / "Contents");
             fs::create_directory_symlink(other / "Contents", bundle / "Contents");
         }},
        {"info plist is a link", [](const fs::path& bundle, const fs::path& dir) {
             fs::rename(bundle / "Contents/Info.plist", dir / "Info.plist");
             fs::create_symlink(dir / "Info.plist", bundle / "Contents/Info.plist");
         }},
        {"info plist is a fifo", [](const fs::path& bundle, const fs::path&) {
             fs::remove(bundle / "Contents/Info.plist");
             // ASSERT works here because the lambda returns nothing, but a failure leaves only the
             // lambda and the test goes on.
             ASSERT_EQ(mkfifo((bundle / "Contents/Info.plist").c_str(), 0644), 0);
         }},
        {"info plist is empty", [](const fs::path& bundle, const fs::path&) {
             test::writeFile(bundle / "Contents/Info.plist", "");
         }},
        {"bundle does not exist", [](const fs::path& bundle, const fs::path&) { fs::remove_all(bundle); }},
    };
    for (const auto& c : cases) {
        for (const char* command : {"bundle-info", "bundle-info-at"}) {
            SCOPED_TRACE(std::string(c.name) + ", " + command);
            test::TempDir dir;
            const auto bundle = probeBundle(dir.path());
            c.spoil(bundle, dir.path());
            test::RunOptions options;
            options.timeout = std::chrono::seconds(30);
            // Run directly and not through runProbe, which expects status 0, because one
            // combination below ends with 2.
            const auto result = test::runProgram({probe.string(), command, bundle.string()}, options);
            ASSERT_FALSE(result.timedOut);
            // A missing bundle is an ordinary empty result when given by path. With a descriptor
            // the probe has to open the folder first, and it gives up there before any property
            // list is looked for.
            if (std::string(c.name) == "bundle does not exist" && std::string(command) == "bundle-info-at") {
                EXPECT_EQ(result.exitStatus, 2);  // the probe can't open the folder to pass it on
                continue;
            }
            // Success with an empty object: the reader reports no error, so callers see an
            // unusable property list as one without keys.
            EXPECT_EQ(json::parse(result.out), (json{{"ok", true}, {"info", json::object()}}));
        }
    }
}

TEST(Run, ReportsHowTheToolEnded) {
    test::TempDir dir;
    // A real script without execute permission. The file exists, so the expected launch error is
    // EACCES and not ENOENT.
    test::writeFile(dir.path() / "not-executable", "#!/bin/sh\nexit 0\n");
    const std::string notExecutable = (dir.path() / "not-executable").string();
    struct Case {
        const char* name;
        std::vector<std::string> command;  // path, then the arguments
        json expected;
    };
    // A failure names the last part of the path and puts the exit status or signal number in
    // brackets: exit 3 gives "sh failed (3)", signal 9 gives "sh failed (9)". Launch failures show
    // the whole path and the errno instead. The 3000000 bytes on each stream are more than a pipe
    // normally holds, so output nobody drains would block the tool. The probe ignores SIGPIPE and
    // holds descriptor 9 open across exec, so those two cases fail unless run() undoes both for
    // the tool.
    const Case cases[] = {
        {"status 0", {"/bin/true"}, {{"ok", true}, {"value", 0}}},
        {"much output, status 0",
         {"/bin/sh", "-c", "head -c 3000000 /dev/zero | tr '\\0' o; head -c 3000000 /dev/zero | tr '\\0' e >&2"},
         {{"ok", true}, {"value", 0}}},
        {"arguments passed in order, unchanged",
         {"/bin/sh", "-c", "test \"$0 $1 $2\" = 'one two  --three'", "one", "two ", "--three"},
         {{"ok", true}, {"value", 0}}},
        {"status 1 names the tool", {"/bin/false"}, {{"ok", false}, {"error", "false failed (1)"}}},
        {"other status", {"/bin/sh", "-c", "exit 3"}, {{"ok", false}, {"error", "sh failed (3)"}}},
        {"killed by signal 9", {"/bin/sh", "-c", "kill -9 $$"}, {{"ok", false}, {"error", "sh failed (9)"}}},
        {"tool starts with default SIGPIPE handling", {"/bin/sh", "-c", "kill -PIPE $$; exit 0"},
         {{"ok", false}, {"error", "sh failed (13)"}}},
        {"tool inherits no descriptors beyond the standard three", {"/bin/sh", "-c", "test ! -e /proc/self/fd/9"},
         {{"ok", true}, {"value", 0}}},
        {"no file at the path is a launch failure",
         {"/nonexistent/kivo-tool"},
         {{"ok", false}, {"error", "can't start /nonexistent/kivo-tool: No such file or directory (errno ENOENT 2)"}}},
        {"file that can't be executed is a launch failure",
         {notExecutable},
         {{"ok", false}, {"error", "can't start " + notExecutable + ": Permission denied (errno EACCES 13)"}}},
        {"a path that is not UTF-8 is shown with the bytes replaced",
         {"/nonexistent/\xff-tool"},
         {{"ok", false},
          {"error", "can't start /nonexistent/\xEF\xBF\xBD-tool: No such file or directory (errno ENOENT 2)"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> arguments{"run"};
        arguments.insert(arguments.end(), c.command.begin(), c.command.end());
        // runProbe also requires exactly one output line and an empty standard error, so this
        // checks in each case that nothing the tool prints reaches the probe's own streams.
        EXPECT_EQ(runProbe(probe, arguments), c.expected);
    }
}

}  // namespace
}  // namespace kivo::updater
