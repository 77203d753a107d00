#include "platform/archive/unzip.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <linux/openat2.h>
#include <sys/syscall.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <iterator>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/base/unique_fd.h"

namespace kivo::archive {

namespace {

struct ReadDeleter { void operator()(struct archive* a) const { archive_read_free(a); } };
using UniqueReader = std::unique_ptr<struct archive, ReadDeleter>;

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

std::vector<std::string_view> components(std::string_view path);

// Writers beyond the cores gain little.
constexpr unsigned kMaxWorkers = 4;
constexpr std::size_t kNoEntry = std::numeric_limits<std::size_t>::max();

// An entry's name as the components of its path below the destination: "" and
// "." components dropped; an absolute path or a ".." is refused with the
// reasons the archive library gives.
Result<std::vector<std::string>> pathBelow(const std::string& name) {
    if (!name.empty() && name.front() == '/') return Error{"Path is absolute"};
    std::vector<std::string> parts;
    for (const std::string_view part : components(name)) {
        if (part == "..") return Error{"Path contains '..'"};
        if (!part.empty() && part != ".") parts.emplace_back(part);
    }
    return parts;
}

std::string joined(const std::vector<std::string>& parts, std::size_t count) {
    std::string path;
    for (std::size_t i = 0; i < count; ++i) path += (i ? "/" : "") + parts[i];
    return path;
}

Error createError(const std::string& name, int err) {
    return Error{"Can't create '" + name + "': " + errnoDescription(err)};
}

// Opens the directory relative (components of a path below root, "" for root
// itself) without passing any link: ELOOP where one stands in the way.
int openBeneath(int root, const std::string& relative) {
    open_how how{};
    how.flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    return static_cast<int>(::syscall(SYS_openat2, root, relative.empty() ? "." : relative.c_str(), &how, sizeof how));
}

// What one unpacking shares between its reader and its writers.
struct Unpacking {
    int destination = -1;
    mode_t umask = 0;

    std::atomic<bool> stopped{false};
    std::mutex lock;
    std::size_t errorEntry = kNoEntry;
    std::optional<Error> error;

    // Made after every file and directory: links, so that nothing is ever
    // written through one, and the modes of the archive's directories, so
    // that a read-only directory is filled first.
    struct Link {
        std::size_t entry = 0;
        std::string name;
        std::vector<std::string> path;
        std::string target;
    };
    struct Directory {
        std::string path;
        mode_t mode = 0;
    };
    std::vector<Link> links;
    std::vector<Directory> directories;
    // Every file's and directory's path with its entry, to name the entry that
    // a link would have been written through.
    std::vector<std::pair<std::size_t, std::string>> written;

    void fail(std::size_t entry, Error e) {
        std::lock_guard guard(lock);
        if (entry < errorEntry) {
            errorEntry = entry;
            error = std::move(e);
        }
        stopped = true;
    }
};

// A file or directory to make, with the file's whole data.
struct Job {
    std::size_t entry = 0;
    std::string name;
    std::vector<std::string> path;
    mode_t mode = 0;
    bool directory = false;
    std::string data;
};

// Hands read entries to the writers; the reader waits while too much is in
// flight, so memory stays bounded whatever the archive holds.
class JobQueue {
public:
    static constexpr std::size_t kMaxBytes = std::size_t{32} << 20;
    static constexpr std::size_t kMaxJobs = 4096;

    void push(Job job) {
        std::unique_lock guard(lock_);
        space_.wait(guard, [&] { return (jobs_.size() < kMaxJobs && bytes_ + job.data.size() <= kMaxBytes) || jobs_.empty(); });
        bytes_ += job.data.size();
        jobs_.push_back(std::move(job));
        ready_.notify_one();
    }
    // Nothing once closed and drained.
    std::optional<Job> pop() {
        std::unique_lock guard(lock_);
        ready_.wait(guard, [&] { return !jobs_.empty() || closed_; });
        if (jobs_.empty()) return std::nullopt;
        Job job = std::move(jobs_.front());
        jobs_.pop_front();
        bytes_ -= job.data.size();
        space_.notify_one();
        return job;
    }
    void close() {
        std::lock_guard guard(lock_);
        closed_ = true;
        ready_.notify_all();
    }
    // After a failure: what is still queued is dropped.
    void clear() {
        std::lock_guard guard(lock_);
        jobs_.clear();
        bytes_ = 0;
        space_.notify_all();
    }

private:
    std::mutex lock_;
    std::condition_variable ready_, space_;
    std::deque<Job> jobs_;
    std::size_t bytes_ = 0;
    bool closed_ = false;
};

// Makes files and directories below the destination for one thread, keeping
// the directory it last wrote to open.
class Writer {
public:
    explicit Writer(Unpacking& unpacking) : unpacking_(unpacking) {}

    Result<void> makeDirectory(std::size_t entry, const std::vector<std::string>& path, mode_t mode,
                               const std::string& name) {
        if (auto made = directory(path, path.size(), name); !made) return made.error();
        written_.emplace_back(entry, joined(path, path.size()));
        directories_.push_back({written_.back().second, mode});
        return success();
    }

    // Creates the file with its mode; its data follows through write.
    Result<UniqueFd> create(std::size_t entry, const std::vector<std::string>& path, mode_t mode, const std::string& name) {
        auto parent = directory(path, path.size() - 1, name);
        if (!parent) return parent.error();
        UniqueFd out(::openat(*parent, path.back().c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
        if (!out) return createError(name, errno);
        written_.emplace_back(entry, joined(path, path.size()));
        if ((mode & unpacking_.umask) != 0 && ::fchmod(out.get(), mode) != 0) return createError(name, errno);
        return out;
    }

    static Result<void> write(int out, const char* data, std::size_t size, off_t offset, const std::string& name) {
        for (std::size_t done = 0; done < size;) {
            const ssize_t n = ::pwrite(out, data + done, size - done, offset + static_cast<off_t>(done));
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return Error{"Can't write '" + name + "': " + errnoDescription(errno)};
            done += static_cast<std::size_t>(n);
        }
        return success();
    }

    Result<void> make(const Job& job) {
        if (job.directory) return makeDirectory(job.entry, job.path, job.mode, job.name);
        auto out = create(job.entry, job.path, job.mode, job.name);
        if (!out) return out.error();
        return write(out->get(), job.data.data(), job.data.size(), 0, job.name);
    }

    // Takes jobs until the queue is closed and drained, or anything failed.
    void run(JobQueue& queue) {
        while (auto job = queue.pop()) {
            if (unpacking_.stopped) continue;
            if (auto made = make(*job); !made) {
                unpacking_.fail(job->entry, made.error());
                queue.clear();
            }
        }
    }

    // Hands what it made to the unpacking, once its thread is done.
    void handOver() {
        std::lock_guard guard(unpacking_.lock);
        std::move(written_.begin(), written_.end(), std::back_inserter(unpacking_.written));
        std::move(directories_.begin(), directories_.end(), std::back_inserter(unpacking_.directories));
    }

private:
    // The directory made of the first count components of path, made where
    // missing (as a directory of the archive would be, then given its own
    // mode at the end); the last one stays open for the next entry.
    Result<int> directory(const std::vector<std::string>& path, std::size_t count, const std::string& name) {
        std::string relative = joined(path, count);
        if (open_ && relative == openPath_) return open_.get();
        open_.reset(openBeneath(unpacking_.destination, relative));
        if (!open_ && errno != ENOENT) {
            if (errno == ELOOP || errno == EXDEV) return Error{"Cannot extract through symlink " + name};
            return createError(name, errno);
        }
        if (!open_) {
            UniqueFd at(::fcntl(unpacking_.destination, F_DUPFD_CLOEXEC, 0));
            if (!at) return createError(name, errno);
            for (std::size_t i = 0; i < count; ++i) {
                if (::mkdirat(at.get(), path[i].c_str(), 0755) != 0 && errno != EEXIST) return createError(name, errno);
                UniqueFd next(::openat(at.get(), path[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
                if (!next && errno == ELOOP) return Error{"Cannot extract through symlink " + name};
                if (!next) return createError(name, errno);
                at = std::move(next);
            }
            open_ = std::move(at);
        }
        openPath_ = std::move(relative);
        return open_.get();
    }

    Unpacking& unpacking_;
    UniqueFd open_;
    std::string openPath_;
    std::vector<std::pair<std::size_t, std::string>> written_;
    std::vector<Unpacking::Directory> directories_;
};

// Files up to this size are read whole and handed to a writer: for them the
// system calls of making a file outweigh the copy. Larger ones the reader
// writes itself as it reads them, with no copy.
constexpr la_int64_t kQueuedFileSize = la_int64_t{64} << 10;

// Reads the archive in order, checks each entry, and hands files and
// directories to the writers; links wait for the end.
class Reader {
public:
    Reader(Unpacking& unpacking, JobQueue& queue) : unpacking_(unpacking), queue_(queue), writer_(unpacking) {}

    void run(struct archive* reader) {
        for (std::size_t entry = 0; !unpacking_.stopped; ++entry) {
            archive_entry* header = nullptr;
            const int status = archive_read_next_header(reader, &header);
            if (status == ARCHIVE_EOF) break;
            if (status < ARCHIVE_WARN) return unpacking_.fail(entry, archiveError(reader, "can't read the archive"));
            if (auto done = read(reader, entry, header); !done) return unpacking_.fail(entry, done.error());
        }
    }

    void handOver() { writer_.handOver(); }

private:
    Result<void> read(struct archive* reader, std::size_t entry, archive_entry* header) {
        Job job;
        job.entry = entry;
        job.name = entryName(header);
        const mode_t type = archive_entry_filetype(header);
        if ((type != AE_IFREG && type != AE_IFDIR && type != AE_IFLNK) || archive_entry_hardlink(header)) {
            return Error{"unsupported entry type: " + job.name};
        }
        auto path = pathBelow(job.name);
        if (!path) return path.error();
        job.path = std::move(*path);
        job.mode = archive_entry_perm(header) & 0777;
        if (type == AE_IFLNK) {
            const char* target = archive_entry_symlink(header);
            if (!target || !linkStaysInside(job.name, target)) {
                return Error{"link leads outside the update: " + job.name + " -> " + (target ? target : "")};
            }
            if (job.path.empty()) return Error{"Invalid empty pathname"};
            std::lock_guard guard(unpacking_.lock);
            unpacking_.links.push_back({entry, job.name, std::move(job.path), target});
            return success();
        }
        if (type == AE_IFDIR) {
            if (job.path.empty()) return success();  // the destination itself
            job.directory = true;
            queue_.push(std::move(job));
            return success();
        }
        if (job.path.empty()) return Error{"Invalid empty pathname"};
        if (!archive_entry_size_is_set(header) || archive_entry_size(header) > kQueuedFileSize) {
            auto out = writer_.create(entry, job.path, job.mode, job.name);
            if (!out) return out.error();
            return copyData(reader, [&](const void* block, std::size_t size, la_int64_t offset) {
                return Writer::write(out->get(), static_cast<const char*>(block), size, static_cast<off_t>(offset), job.name);
            });
        }
        job.data.reserve(static_cast<std::size_t>(archive_entry_size(header)));
        auto copied = copyData(reader, [&](const void* block, std::size_t size, la_int64_t offset) -> Result<void> {
            // Stored in order; a gap would be a hole.
            if (offset < 0 || offset + static_cast<la_int64_t>(size) > kQueuedFileSize) {
                return Error{"can't read an entry: " + job.name};
            }
            if (static_cast<std::size_t>(offset) > job.data.size()) job.data.resize(static_cast<std::size_t>(offset));
            job.data.replace(static_cast<std::size_t>(offset), size, static_cast<const char*>(block), size);
            return success();
        });
        if (!copied) return copied;
        queue_.push(std::move(job));
        return success();
    }

    template <typename Sink>
    static Result<void> copyData(struct archive* reader, Sink sink) {
        const void* block = nullptr;
        size_t size = 0;
        la_int64_t offset = 0;
        int r;
        while ((r = archive_read_data_block(reader, &block, &size, &offset)) == ARCHIVE_OK) {
            if (auto written = sink(block, size, offset); !written) return written;
        }
        if (r != ARCHIVE_EOF) return archiveError(reader, "can't read an entry");
        return success();
    }

    Unpacking& unpacking_;
    JobQueue& queue_;
    Writer writer_;
};

// The entry written below where a link was to go, which the link would have
// been written through had it come first.
std::optional<std::string> writtenThrough(const Unpacking& unpacking, const std::string& linkPath) {
    const std::string prefix = linkPath + "/";
    std::optional<std::pair<std::size_t, std::string>> first;
    for (const auto& entry : unpacking.written) {
        if (entry.second.rfind(prefix, 0) == 0 && (!first || entry.first < first->first)) first = entry;
    }
    if (!first) return std::nullopt;
    return first->second;
}

Result<void> makeLinks(Unpacking& unpacking) {
    std::sort(unpacking.links.begin(), unpacking.links.end(),
              [](const auto& a, const auto& b) { return a.entry < b.entry; });
    for (const auto& link : unpacking.links) {
        const std::string parentPath = joined(link.path, link.path.size() - 1);
        UniqueFd parent(openBeneath(unpacking.destination, parentPath));
        if (!parent && errno == ENOENT) {
            // Its directory holds nothing else: made as the workers make theirs.
            UniqueFd at(::fcntl(unpacking.destination, F_DUPFD_CLOEXEC, 0));
            for (std::size_t i = 0; at && i + 1 < link.path.size(); ++i) {
                if (::mkdirat(at.get(), link.path[i].c_str(), 0755) != 0 && errno != EEXIST) {
                    const int err = errno;
                    at.reset();
                    errno = err;
                    break;
                }
                at.reset(::openat(at.get(), link.path[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            }
            parent = std::move(at);
        }
        if (!parent && errno == ELOOP) return Error{"Cannot extract through symlink " + link.name};
        if (!parent) return createError(link.name, errno);
        if (::symlinkat(link.target.c_str(), parent.get(), link.path.back().c_str()) != 0) {
            const int err = errno;
            if (err == EEXIST) {
                if (auto through = writtenThrough(unpacking, joined(link.path, link.path.size()))) {
                    return Error{"Cannot extract through symlink " + *through};
                }
            }
            return createError(link.name, err);
        }
    }
    return success();
}

// The archive's modes for its directories, the deepest first: a directory
// whose mode shuts its owner out is not needed again.
Result<void> setDirectoryModes(Unpacking& unpacking) {
    std::sort(unpacking.directories.begin(), unpacking.directories.end(),
              [](const auto& a, const auto& b) { return a.path > b.path; });
    for (const auto& directory : unpacking.directories) {
        UniqueFd fd(openBeneath(unpacking.destination, directory.path));
        if (!fd) return createError(directory.path, errno);
        struct stat st {};
        if (::fstat(fd.get(), &st) != 0) return createError(directory.path, errno);
        if ((st.st_mode & 07777) != directory.mode && ::fchmod(fd.get(), directory.mode) != 0) {
            return createError(directory.path, errno);
        }
    }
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

    // Read once, before any writer creates anything: the mode of what is
    // created is then set only where the umask would change it.
    Unpacking unpacking;
    unpacking.destination = destinationFd.get();
    unpacking.umask = ::umask(0);
    ::umask(unpacking.umask);

    // This thread reads and decodes the entries in order; writers make them.
    // A failure anywhere stops both sides; the first entry's is told.
    JobQueue queue;
    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    std::vector<Writer> writers;
    writers.reserve(std::min(cores, kMaxWorkers));
    std::vector<std::thread> threads;
    for (unsigned i = 0; i < std::min(cores, kMaxWorkers); ++i) {
        writers.emplace_back(unpacking);
        try {
            threads.emplace_back([&queue, &writer = writers.back()] { writer.run(queue); });
        } catch (const std::system_error&) {
            writers.pop_back();
            break;
        }
    }
    Reader read(unpacking, queue);
    if (threads.empty()) unpacking.fail(0, Error{"can't start a thread to unpack"});
    read.run(reader.get());
    if (unpacking.stopped) queue.clear();
    queue.close();
    for (auto& t : threads) t.join();
    read.handOver();
    for (auto& writer : writers) writer.handOver();
    if (unpacking.error) return *unpacking.error;
    if (auto linked = makeLinks(unpacking); !linked) return linked;
    return setDirectoryModes(unpacking);
}

}  // namespace kivo::archive
