// The PKCS#11 modules that p11-kit registers for this user: the system's
// module files (a distribution installs one with each token driver) and the
// user's own (~/.config/pkcs11/modules/, as p11-kit's configuration allows).
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace kivo::nss {

struct RegisteredModule {
    std::string name;     // the module file's name without ".module"
    std::string library;  // absolute path of the PKCS#11 library
};

// The registered modules that may hold signing keys and that start cleanly.
// p11-kit's configuration is read in a child process, and each module is
// loaded, initialised and asked for its slots and tokens in a child process of
// its own; only those whose child succeeded are returned, in p11-kit's order.
// Left out: modules p11-kit cannot load (missing library, not PKCS#11),
// modules that only hold trust anchors (trust-policy modules, p11-kit's trust
// module, NSS's built-in roots), and modules whose child fails, crashes or is
// still busy when `limit` has passed since the call began (the children run
// at the same time and share the limit). Never fails: trouble leaves modules
// out. Nothing is loaded into this process.
std::vector<RegisteredModule> startableRegisteredModules(std::chrono::milliseconds limit);

// The lister child's answer, strictly: pairs of non-empty NUL-terminated
// texts (name, then an absolute library path), then the line feed that marks
// the list complete. Anything else, a list cut short included, is nullopt.
std::optional<std::vector<RegisteredModule>> decodeRegisteredModules(std::string records);

}  // namespace kivo::nss
