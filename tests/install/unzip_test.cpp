#include <gtest/gtest.h>
#include <sys/stat.h>

#include "platform/archive/unzip.h"
#include "tests/install/zip_fixture.h"
#include "tests/support/test_support.h"

namespace kivo::test {
namespace {

namespace fs = std::filesystem;

TEST(Unzip, UnpacksFilesDirectoriesAndLinksIntoAPrivateDirectory) {
    TempDir dir;
    const auto zip = dir.path() / "update.zip";
    writeZip(zip, {{"Kivo.app/", ZipEntry::directory, "", 0755},
                   {"Kivo.app/Contents/MacOS/Kivo", ZipEntry::file, "#!/bin/sh\n", 0755},
                   {"Kivo.app/Contents/Resources/link", ZipEntry::symlink, "../MacOS/Kivo"}});
    const auto out = dir.path() / "out";
    ASSERT_TRUE(archive::unpackZip(zip, out).ok());
    struct stat st {};
    ASSERT_EQ(stat(out.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    EXPECT_EQ(readFile(out / "Kivo.app/Contents/MacOS/Kivo"), "#!/bin/sh\n");
    EXPECT_EQ(fs::read_symlink(out / "Kivo.app/Contents/Resources/link"), "../MacOS/Kivo");
    ASSERT_EQ(stat((out / "Kivo.app/Contents/MacOS/Kivo").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0755u);
}

TEST(Unzip, DropsSetuidSetgidAndStickyBits) {
    TempDir dir;
    const auto zip = dir.path() / "update.zip";
    writeZip(zip, {{"tool", ZipEntry::file, "x", 06755}, {"shared/", ZipEntry::directory, "", 01777}});
    ASSERT_TRUE(archive::unpackZip(zip, dir.path() / "out").ok());
    struct stat st {};
    ASSERT_EQ(stat((dir.path() / "out/tool").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
}

TEST(Unzip, RefusesEntriesThatLeaveTheDestination) {
    struct Case {
        const char* name;
        std::vector<ZipEntry> entries;
    };
    const Case cases[] = {
        {"dot-dot", {{"../escaped", ZipEntry::file, "x"}}},
        {"nested dot-dot", {{"a/../../escaped", ZipEntry::file, "x"}}},
        {"absolute path", {{"/tmp/kivo-escaped-absolute", ZipEntry::file, "x"}}},
        {"write through a link", {{"link", ZipEntry::symlink, ".."}, {"link/escaped", ZipEntry::file, "x"}}},
    };
    for (const auto& c : cases) {
        TempDir dir;
        const auto zip = dir.path() / "evil.zip";
        writeZip(zip, c.entries);
        const auto result = archive::unpackZip(zip, dir.path() / "out");
        EXPECT_FALSE(result.ok()) << c.name;
        if (!result.ok()) {
            EXPECT_FALSE(result.error().message.empty()) << c.name;
        }
        EXPECT_FALSE(fs::exists(dir.path() / "escaped")) << c.name;
        EXPECT_FALSE(fs::exists("/tmp/kivo-escaped-absolute")) << c.name;
    }
}

TEST(Unzip, ReportsArchivesThatCannotBeRead) {
    TempDir dir;
    writeFile(dir.path() / "not.zip", "this is not a zip archive");
    for (const fs::path& zip : {dir.path() / "missing.zip", dir.path() / "not.zip"}) {
        const auto result = archive::unpackZip(zip, dir.path() / "out");
        ASSERT_FALSE(result.ok()) << zip;
        EXPECT_FALSE(result.error().message.empty());
        EXPECT_FALSE(fs::exists(dir.path() / "out")) << "nothing is created for an unreadable archive";
    }
}

TEST(Unzip, NeverUnpacksIntoAnExistingDirectory) {
    TempDir dir;
    const auto zip = dir.path() / "update.zip";
    writeZip(zip, {{"file", ZipEntry::file, "x"}});
    fs::create_directory(dir.path() / "out");
    EXPECT_FALSE(archive::unpackZip(zip, dir.path() / "out").ok());
    EXPECT_FALSE(fs::exists(dir.path() / "out/file"));
}

}  // namespace
}  // namespace kivo::test
