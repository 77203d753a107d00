/*
 * Decides whether a daemon may be registered with systemd, then builds, writes or removes its two
 * unit files. The plist and ownership checks only inspect and refuse. The text functions turn a
 * label and an executable path into a socket unit and a service unit. Writing a unit runs none of
 * the checks, so a caller has to run them first. No state is kept between calls, and each refusal
 * comes back as an Error.
 */
#include "platform/registration/units.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

#include "platform/base/text.h"
#include "platform/base/unique_fd.h"
#include "platform/plist/plist.h"

namespace kivo::registration {

namespace fs = std::filesystem;

namespace {

std::string plistPath(const std::string& label) {
    return std::string(launchDaemonsDir) + "/" + label + ".plist";
}

Error plistError(const std::string& label, std::string_view problem) {
    return Error{"the daemon's property list " + plistPath(label) + " " + std::string(problem)};
}

// Compares normalised text without touching the disk, so Contents/MacOS/../MacOS/kivo-updater
// still matches. In the absolute case bundle must itself be absolute, or nothing can match.
bool namesDaemon(const fs::path& program, const fs::path& bundle, bool relative) {
    if (program.empty()) return false;
    const fs::path wanted = relative ? fs::path(daemonExecutable) : bundle / daemonExecutable;
    // Equal values mean the wrong form: relative wanted but absolute given (true == true), or the
    // reverse (false == false).
    if (relative == program.is_absolute()) return false;
    return program.lexically_normal() == wanted.lexically_normal();
}

}  // namespace

Result<void> checkDaemonPlist(const fs::path& bundle, const std::string& label) {
    const UniqueFd bundleFd(open(bundle.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!bundleFd) return errnoError("open", bundle.string(), errno);
    // Root reads it: no link inside the bundle may lead the read elsewhere.
    open_how how{};
    // openat2 rejects fields it doesn't know unless they are zero, hence the zeroed struct.
    // O_NOFOLLOW covers only the last component; the resolve flags extend the ban on links to
    // Contents and Library.
    how.flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    const std::string directory(launchDaemonsDir);
    const UniqueFd listDir(static_cast<int>(syscall(SYS_openat2, bundleFd.get(), directory.c_str(), &how, sizeof how)));
    if (!listDir) return errnoError("open", std::string(launchDaemonsDir), errno);
    auto read = plist::readDictionaryAt(listDir.get(), label + ".plist");
    if (!read) return plistError(label, "can't be read: " + read.error().message);
    const plist::Dictionary& list = *read;

    const auto labelEntry = list.find("Label");
    if (labelEntry == list.end() || !labelEntry->second.string() || *labelEntry->second.string() != label) {
        return plistError(label, "does not have the Label \"" + label + "\"");
    }

    const auto services = list.find("MachServices");
    const plist::Dictionary* serviceNames = services == list.end() ? nullptr : services->second.dictionary();
    // Without a MachServices dictionary this iterator is a mere placeholder; the next statement
    // tests serviceNames before comparing it.
    const auto offered = serviceNames ? serviceNames->find(label) : plist::Dictionary::const_iterator{};
    // A dictionary of options or the boolean true counts as an offer; false or a string does not.
    const bool offers = serviceNames && offered != serviceNames->end() &&
                        (offered->second.dictionary() ||
                         (std::holds_alternative<bool>(offered->second.content) &&
                          std::get<bool>(offered->second.content)));
    if (!offers) return plistError(label, "does not offer the service \"" + label + "\" in MachServices");

    // launchd's order: BundleProgram (inside the bundle), else Program, else the
    // first of ProgramArguments.
    bool named = false;
    // The first key present decides, even if its value is unusable: a correct Program does not
    // rescue a wrong BundleProgram.
    if (const auto entry = list.find("BundleProgram"); entry != list.end()) {
        named = entry->second.string() && namesDaemon(*entry->second.string(), bundle, true);
    } else if (const auto program = list.find("Program"); program != list.end()) {
        named = program->second.string() && namesDaemon(*program->second.string(), bundle, false);
    } else if (const auto arguments = list.find("ProgramArguments"); arguments != list.end()) {
        const plist::Array* array = arguments->second.array();
        named = array && !array->empty() && array->front().string() &&
                namesDaemon(*array->front().string(), bundle, false);
    }
    if (!named) return plistError(label, "does not name the program " + std::string(daemonExecutable));
    return success();
}

// Opens each name relative to the descriptor just checked, so a step starts from the very
// directory that passed, even if a name changes meanwhile. For /opt/kivo/app it checks /, /opt and
// /opt/kivo as directories, then app as a file.
Result<void> checkOwnedByRoot(const fs::path& executable) {
    if (!executable.is_absolute()) return Error{"refusing to register " + executable.string() + ": not an absolute path"};
    UniqueFd current(open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!current) return errnoError("open", "/", errno);
    fs::path walked = "/";
    const auto refuse = [&](std::string_view why) {
        return Error{"refusing to register: " + walked.string() + " " + std::string(why)};
    };
    const auto checkDirectory = [&](int fd) -> Result<void> {
        struct stat st {};
        if (fstat(fd, &st) != 0) return errnoError("fstat", walked.string(), errno);
        if (st.st_uid != 0) return refuse("is not owned by root");
        const bool othersWrite = (st.st_mode & (S_IWGRP | S_IWOTH)) != 0;
        // The sticky bit excuses a shared directory: mode 1777 passes, 0775 and 0777 do not. The
        // executable itself gets no such exception below.
        if (othersWrite && !(st.st_mode & S_ISVTX)) return refuse("is writable by users other than root");
        return success();
    };
    if (auto checked = checkDirectory(current.get()); !checked) return checked;

    // The first element of an absolute path is the root, which is already open. A path of just /
    // leaves no components and is refused.
    std::vector<fs::path> components(std::next(executable.begin()), executable.end());
    if (components.empty()) return refuse("is not a program");
    for (size_t i = 0; i < components.size(); ++i) {
        const std::string& name = components[i].native();
        // A trailing slash appears as an empty last component, and .. would leave the chain
        // checked so far.
        if (name.empty() || name == "." || name == "..") return Error{"refusing to register " + executable.string() + ": not a plain path"};
        const bool last = i + 1 == components.size();
        walked /= name;
        // With O_PATH and O_NOFOLLOW a link in last place opens as the link itself, hence the
        // S_ISLNK test below. For the directories above it, O_DIRECTORY makes the open fail
        // instead.
        UniqueFd next(openat(current.get(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC | (last ? 0 : O_DIRECTORY)));
        if (!next) {
            if (errno == ELOOP || errno == ENOTDIR) return refuse("is a symbolic link or not a directory");
            return errnoError("open", walked.string(), errno);
        }
        if (!last) {
            if (auto checked = checkDirectory(next.get()); !checked) return checked;
        } else {
            struct stat st {};
            if (fstat(next.get(), &st) != 0) return errnoError("fstat", walked.string(), errno);
            if (S_ISLNK(st.st_mode)) return refuse("is a symbolic link");
            if (!S_ISREG(st.st_mode)) return refuse("is not a regular file");
            if (st.st_uid != 0) return refuse("is not owned by root");
            if (st.st_mode & (S_IWGRP | S_IWOTH)) return refuse("is writable by users other than root");
        }
        current = std::move(next);
    }
    return success();
}

Result<std::string> execStartValue(const fs::path& executable) {
    const std::string& path = executable.native();
    for (const char c : path) {
        // char may be signed; read as unsigned, UTF-8 bytes from 0x80 up are not mistaken for
        // values below 0x20.
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7f) {
            return Error{"refusing to register " + path + ": the path contains a control character"};
        }
        // systemd will not run a program whose path holds these, however escaped.
        if (c == '"' || c == '\'' || c == '\\') {
            return Error{"refusing to register " + path + ": systemd does not run a program whose path contains " +
                         (c == '\\' ? "a backslash" : "a quote")};
        }
    }
    // Refused rather than repaired, because a repaired path would name a different file.
    if (validUtf8(path) != path) return Error{"refusing to register " + path + ": the path is not valid UTF-8"};
    // Double quotes keep spaces literal; specifiers (%) are still expanded
    // inside them. The program path itself never has variables ($) expanded.
    std::string value = "\"";
    for (const char c : path) {
        // Doubling keeps the percent sign literal: /opt/50%/my app becomes "/opt/50%%/my app"
        // daemon.
        if (c == '%') value += '%';
        value += c;
    }
    value += "\" daemon";
    return value;
}

// Both names need the same stem: with no Service= line, systemd pairs a socket unit with the
// service of the same name.
std::string socketUnitName(const std::string& label) { return label + ".socket"; }
std::string serviceUnitName(const std::string& label) { return label + ".service"; }

// The @ selects the abstract namespace, so no socket file exists on disk. Type and name must match
// ClientConnection, which connects a SOCK_SEQPACKET socket to the same kind of address.
std::string socketUnitText(const std::string& label) {
    return "# Written by kivo-updater register; kivo-updater unregister removes it.\n"
           "[Unit]\n"
           "Description=Kivo update service socket\n"
           "\n"
           "[Socket]\n"
           "ListenSequentialPacket=@" + label + "\n"
           "\n"
           "[Install]\n"
           "WantedBy=sockets.target\n";
}

// Inserts execStart as it stands, so it must already be quoted by execStartValue. There is no
// [Install] section because the socket unit starts the service, and no User= line, so it runs as
// root, as clients require. The limit allows about 256 full-depth copies: 128 levels times 2 is
// 256 descriptors each, and 65536 / 256 = 256.
std::string serviceUnitText(const std::string& execStart) {
    // No PrivateTmp, ProtectHome or ProtectSystem: the service reads the
    // client's unpacked update and writes beside the installed application.
    return "# Written by kivo-updater register; kivo-updater unregister removes it.\n"
           "[Unit]\n"
           "Description=Kivo update service\n"
           "\n"
           "[Service]\n"
           "ExecStart=" + execStart + "\n"
           // Every connection is a thread whose copy holds two descriptors per
           // directory level (at most 128 levels): room for all at once.
           "LimitNOFILE=65536\n";
}

Result<void> writeUnitFile(const std::string& name, const std::string& text) {
    const std::string directory(unitDirectory);
    const UniqueFd dirFd(open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dirFd) return errnoError("open", directory, errno);
    // Not a unit name (no unit suffix), so a concurrent reload never loads it.
    const std::string temporary = "." + name + "." + newUuidText() + ".tmp";
    const std::string target = directory + "/" + name;
    // O_EXCL guarantees a new file, so nothing already there is written through.
    UniqueFd fd(openat(dirFd.get(), temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (!fd) return errnoError("create", target, errno);
    bool placed = false;
    // Removes the temporary file on every early return. It must stay declared after dirFd, so that
    // it is destroyed first, while the directory is still open.
    struct Cleanup {
        int dir;
        const std::string& name;
        const bool& placed;
        ~Cleanup() {
            if (!placed) unlinkat(dir, name.c_str(), 0);
        }
    } cleanup{dirFd.get(), temporary, placed};

    if (fchown(fd.get(), 0, 0) != 0) return errnoError("chown", target, errno);
    // The umask may have narrowed the mode given to openat: 077 would leave 0600.
    if (fchmod(fd.get(), 0644) != 0) return errnoError("chmod", target, errno);
    size_t written = 0;
    while (written < text.size()) {
        // write may accept only part of the text; the next round continues from written.
        const ssize_t n = write(fd.get(), text.data() + written, text.size() - written);
        if (n < 0) {
            if (errno == EINTR) continue;
            return errnoError("write", target, errno);
        }
        written += static_cast<size_t>(n);
    }
    // The contents must reach the disk before the rename, or a crash could leave the unit's name
    // on an incomplete file.
    if (fsync(fd.get()) != 0) return errnoError("fsync", target, errno);
    if (renameat(dirFd.get(), temporary.c_str(), dirFd.get(), name.c_str()) != 0) {
        return errnoError("rename", target, errno);
    }
    placed = true;
    // Flushes the directory entry, so that the rename itself can survive a crash.
    fsync(dirFd.get());
    return success();
}

Result<void> removeUnitFile(const std::string& name) {
    const std::string directory(unitDirectory);
    const UniqueFd dirFd(open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dirFd) return errnoError("open", directory, errno);
    // A repeated removal succeeds, but a unit directory that can't be opened is still an error.
    if (unlinkat(dirFd.get(), name.c_str(), 0) != 0 && errno != ENOENT) {
        return errnoError("remove", directory + "/" + name, errno);
    }
    return success();
}

}  // namespace kivo::registration
