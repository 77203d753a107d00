#include "platform/archive/unzip.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <string_view>
#include <vector>

#include "platform/base/unique_fd.h"

namespace kivo::archive {

namespace {

struct ReadDeleter { void operator()(struct archive* a) const { archive_read_free(a); } };
struct WriteDeleter { void operator()(struct archive* a) const { archive_write_free(a); } };
using UniqueReader = std::unique_ptr<struct archive, ReadDeleter>;
using UniqueWriter = std::unique_ptr<struct archive, WriteDeleter>;

// libarchive's own codes for a bad format and for misuse are the numbers of
// EILSEQ and EINVAL (its archive.h names them only in a comment) without being
// system errors: with them, and with its "miscellaneous" -1, its message is the
// whole reason.
bool systemError(int err) { return err > 0 && err != EILSEQ && err != EINVAL; }

Error archiveError(struct archive* a, const char* fallback) {
    const char* text = archive_error_string(a);
    std::string message = text && *text ? text : fallback;
    if (const int err = archive_errno(a); systemError(err)) message += ": " + errnoDescription(err);
    return Error{message};
}

std::string entryName(archive_entry* entry) {
    const char* name = archive_entry_pathname(entry);
    return name ? name : "?";
}

// Restores the working directory on every path out of the extraction.
class WorkingDirectory {
public:
    WorkingDirectory() : saved_(open(".", O_PATH | O_DIRECTORY | O_CLOEXEC)) {}
    ~WorkingDirectory() {
        if (saved_) (void)fchdir(saved_.get());
    }
    bool valid() const { return saved_.valid(); }

private:
    UniqueFd saved_;
};

Result<void> extractAll(struct archive* reader) {
    UniqueWriter writer(archive_write_disk_new());
    if (!writer) return Error{"out of memory"};
    archive_write_disk_set_options(writer.get(), ARCHIVE_EXTRACT_SECURE_NODOTDOT | ARCHIVE_EXTRACT_SECURE_SYMLINKS |
                                                     ARCHIVE_EXTRACT_SECURE_NOABSOLUTEPATHS | ARCHIVE_EXTRACT_PERM |
                                                     ARCHIVE_EXTRACT_TIME);
    for (;;) {
        archive_entry* entry = nullptr;
        const int status = archive_read_next_header(reader, &entry);
        if (status == ARCHIVE_EOF) break;
        if (status < ARCHIVE_WARN) return archiveError(reader, "can't read the archive");
        const mode_t type = archive_entry_filetype(entry);
        if ((type != AE_IFREG && type != AE_IFDIR && type != AE_IFLNK) || archive_entry_hardlink(entry)) {
            return Error{"unsupported entry type: " + entryName(entry)};
        }
        if (type == AE_IFLNK) {
            const char* target = archive_entry_symlink(entry);
            if (!target || !linkStaysInside(entryName(entry), target)) {
                return Error{"link leads outside the update: " + entryName(entry) + " -> " + (target ? target : "")};
            }
        }
        archive_entry_set_perm(entry, archive_entry_perm(entry) & 0777);
        if (archive_write_header(writer.get(), entry) < ARCHIVE_WARN) {
            return archiveError(writer.get(), "can't unpack an entry");
        }
        if (type == AE_IFREG && archive_entry_size(entry) > 0) {
            const void* block = nullptr;
            size_t size = 0;
            la_int64_t offset = 0;
            int r;
            while ((r = archive_read_data_block(reader, &block, &size, &offset)) == ARCHIVE_OK) {
                if (archive_write_data_block(writer.get(), block, size, offset) < ARCHIVE_WARN) {
                    return archiveError(writer.get(), "can't write an entry");
                }
            }
            if (r != ARCHIVE_EOF) return archiveError(reader, "can't read an entry");
        }
        if (archive_write_finish_entry(writer.get()) < ARCHIVE_WARN) {
            return archiveError(writer.get(), "can't finish an entry");
        }
    }
    if (archive_write_close(writer.get()) != ARCHIVE_OK) return archiveError(writer.get(), "can't finish unpacking");
    return success();
}

std::vector<std::string_view> components(std::string_view path) {
    std::vector<std::string_view> parts;
    while (!path.empty()) {
        const size_t slash = path.find('/');
        parts.push_back(path.substr(0, slash));
        if (slash == std::string_view::npos) break;
        path.remove_prefix(slash + 1);
        if (path.empty()) parts.emplace_back();  // a trailing slash
    }
    return parts;
}

}  // namespace

bool linkStaysInside(std::string_view name, std::string_view target) {
    if (target.empty() || target.front() == '/') return false;
    size_t depth = 0;  // directories above the link, inside the destination
    const auto nameParts = components(name);
    for (size_t i = 0; i + 1 < nameParts.size(); ++i) {
        if (nameParts[i] == "..") return false;
        if (!nameParts[i].empty() && nameParts[i] != ".") ++depth;
    }
    bool named = false;
    for (const std::string_view part : components(target)) {
        if (part.empty() || part == ".") return false;
        if (part == "..") {
            if (named || depth == 0) return false;
            --depth;
        } else {
            named = true;
        }
    }
    return true;
}

Result<void> unpackZip(const std::string& archivePath, const std::string& destination) {
    UniqueReader reader(archive_read_new());
    if (!reader) return Error{"out of memory"};
    archive_read_support_format_zip(reader.get());
    if (archive_read_open_filename(reader.get(), archivePath.c_str(), 1 << 20) != ARCHIVE_OK) {
        return archiveError(reader.get(), "can't open the archive");
    }
    if (mkdir(destination.c_str(), 0700) != 0) return errnoError("mkdir", destination, errno);
    UniqueFd destinationFd(open(destination.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!destinationFd) return errnoError("open", destination, errno);

    // Entries are extracted relative to the destination, never by prefixing
    // their names with a path, so the secure checks see the names as stored.
    WorkingDirectory restore;
    if (!restore.valid()) return errnoError("open", ".", errno);
    if (fchdir(destinationFd.get()) != 0) return errnoError("chdir", destination, errno);
    return extractAll(reader.get());
}

}  // namespace kivo::archive
