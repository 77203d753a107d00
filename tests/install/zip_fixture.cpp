/*
 * Writes zip archives from a list of entries through libarchive, and builds such a list from a
 * directory tree. An archive with a fifo in it takes two passes: the fifo is first written as an
 * empty regular file, then the finished archive is read back whole and the mode in the matching
 * central directory record is overwritten. The second pass therefore needs the writer closed and
 * freed first. Zipping a tree is the tree walk followed by the same writer.
 */
#include "tests/install/zip_fixture.h"

#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>

#include <memory>
#include <stdexcept>

#include "tests/support/test_support.h"

namespace kivo::test {

namespace fs = std::filesystem;

namespace {

struct WriterDeleter { void operator()(struct archive* a) const { archive_write_free(a); } };
struct EntryDeleter { void operator()(archive_entry* e) const { archive_entry_free(e); } };

// Libarchive statuses get more negative as they get worse: ARCHIVE_OK is 0, ARCHIVE_WARN -20,
// ARCHIVE_FAILED -25, ARCHIVE_FATAL -30. Warnings thus pass and the last two throw. The error
// string can be null, which std::runtime_error must not be given, hence the fixed text.
void check(int status, struct archive* a) {
    if (status < ARCHIVE_WARN) throw std::runtime_error(archive_error_string(a) ? archive_error_string(a) : "archive");
}

}  // namespace

void writeZip(const fs::path& zip, const std::vector<ZipEntry>& entries) {
    std::unique_ptr<struct archive, WriterDeleter> writer(archive_write_new());
    check(archive_write_set_format_zip(writer.get()), writer.get());
    check(archive_write_open_filename(writer.get(), zip.c_str()), writer.get());
    for (const auto& e : entries) {
        std::unique_ptr<archive_entry, EntryDeleter> entry(archive_entry_new());
        archive_entry_set_pathname(entry.get(), e.name.c_str());
        archive_entry_set_perm(entry.get(), e.mode);
        switch (e.kind) {
        case ZipEntry::file:
            archive_entry_set_filetype(entry.get(), AE_IFREG);
            archive_entry_set_size(entry.get(), static_cast<la_int64_t>(e.contents.size()));
            break;
        case ZipEntry::directory: archive_entry_set_filetype(entry.get(), AE_IFDIR); break;
        case ZipEntry::symlink:
            archive_entry_set_filetype(entry.get(), AE_IFLNK);
            archive_entry_set_symlink(entry.get(), e.contents.c_str());
            break;
        // The zip writer refuses special files: written as an empty file, then
        // its type is set in the central directory below.
        case ZipEntry::fifo: archive_entry_set_filetype(entry.get(), AE_IFREG); break;
        }
        check(archive_write_header(writer.get(), entry.get()), writer.get());
        if (e.kind == ZipEntry::file && !e.contents.empty()) {
            archive_write_data(writer.get(), e.contents.data(), e.contents.size());
        }
    }
    // Closing writes the central directory, so its errors surface only here. The deleter would
    // close the archive too, but would drop the status.
    check(archive_write_close(writer.get()), writer.get());
    writer.reset();

    bool special = false;
    for (const auto& e : entries) special = special || e.kind == ZipEntry::fifo;
    if (!special) return;
    // Central directory records: signature PK\1\2, name length at 28, extra and
    // comment lengths at 30 and 32, external attributes (mode << 16) at 38, name at 46.
    std::string bytes = readFile(zip);
    // Zip numbers are little-endian. The casts stop a byte of 0x80 or more from being
    // sign-extended into the result: 05 01 reads as 0x0105, or 261.
    const auto u16 = [&](size_t at) {
        return static_cast<size_t>(static_cast<uint8_t>(bytes[at]) | static_cast<uint8_t>(bytes[at + 1]) << 8);
    };
    // The fixed part of a record is 46 bytes, so the bound keeps each fixed offset read below
    // inside the string.
    for (size_t at = bytes.find("PK\1\2"); at != std::string::npos && at + 46 <= bytes.size();
         at = bytes.find("PK\1\2", at + 46)) {
        const std::string name = bytes.substr(at + 46, u16(at + 28));
        for (const auto& e : entries) {
            if (e.kind != ZipEntry::fifo || e.name != name) continue;
            // The mode fills the upper half of the 32-bit field at 38, hence bytes 40 and 41, low
            // byte first. For 0644 the value is 0x11a4: a4 goes to 40 and 11 to 41.
            const uint32_t mode = S_IFIFO | (e.mode & 07777);
            bytes[at + 40] = static_cast<char>(mode & 0xff);
            bytes[at + 41] = static_cast<char>(mode >> 8);
        }
    }
    writeFile(zip, bytes);
}

std::vector<ZipEntry> treeEntries(const fs::path& root) {
    const fs::path base = root.parent_path();
    // The iterator does not yield root itself, so its entry is added by hand, with a fixed mode of
    // 0755. For /tmp/app the list starts with "app/".
    std::vector<ZipEntry> entries{{root.filename().string() + "/", ZipEntry::directory, "", 0755}};
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
        const std::string relative = fs::relative(it->path(), base).string();
        struct stat st {};
        lstat(it->path().c_str(), &st);
        // This test must come before is_directory, which follows links: a link to a directory
        // would otherwise be stored as a directory.
        if (it->is_symlink()) {
            entries.push_back({relative, ZipEntry::symlink, fs::read_symlink(it->path()).string(), 0777});
        } else if (it->is_directory()) {
            entries.push_back({relative + "/", ZipEntry::directory, "", st.st_mode & 07777});
        } else {
            entries.push_back({relative, ZipEntry::file, readFile(it->path()), st.st_mode & 07777});
        }
    }
    return entries;
}

void zipTree(const fs::path& zip, const fs::path& root) { writeZip(zip, treeEntries(root)); }

}  // namespace kivo::test
