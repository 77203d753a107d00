// What the install benchmarks share: failing loudly, running a shell command,
// and a signed Kivo.app with many incompressible resource files.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "tests/support/test_support.h"

namespace kivo::bench {

// Throws (with errno's text when set), so that callers' RAII removes mounts
// and work directories on the way out.
void require(bool ok, const std::string& what);

void shell(const std::string& command);

// A Kivo.app made from `options`, with `files` resources of `bytes` random
// bytes each (500 to a folder, seeded by `seed`), `mainProgram` copied in as
// its main executable when given, signed --deep by our own tool.
std::filesystem::path makeSignedBundle(const std::filesystem::path& dir, const test::BundleOptions& options, int files,
                                       std::size_t bytes, std::uint64_t seed,
                                       const std::optional<std::filesystem::path>& mainProgram = std::nullopt);

}  // namespace kivo::bench
