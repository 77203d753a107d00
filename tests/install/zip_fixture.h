// Writing zip archives with chosen entries, hostile ones included.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

namespace kivo::test {

struct ZipEntry {
    std::string name;
    enum Kind { file, directory, symlink, fifo } kind = file;
    std::string contents;  // file data, or the link target
    mode_t mode = 0644;
};

void writeZip(const std::filesystem::path& zip, const std::vector<ZipEntry>& entries);

// The entries of root and everything below it, named relative to root's parent.
std::vector<ZipEntry> treeEntries(const std::filesystem::path& root);

// A zip of every file, directory and link below root, named relative to root's parent
// (so the archive's top level holds root's own name), as an archiver would make it.
void zipTree(const std::filesystem::path& zip, const std::filesystem::path& root);

}  // namespace kivo::test
