// Signatures and manifests the signer refuses to make, built by the tests from
// the format's own encoders and the build's test PKI: a bundle resealed with an
// edited manifest, an executable signed with an edited code directory or CMS.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <functional>

#include "platform/codesign/codesign.h"
#include "platform/codesign/internal.h"
#include "platform/codesign/sign.h"
#include "tests/codesign/signing_fixture.h"

namespace kivo::test {

inline codesign::SigningIdentity testIdentity(const Signer& signer = {}) {
    std::string chain = signer.name == "foreign" ? "foreign-chain.pem" : "chain.pem";
    auto identity = codesign::loadSigningIdentity(pkiFile(signer.name + ".key"), pkiFile(signer.name + ".pem"), pkiFile(chain));
    if (!identity) throw std::runtime_error(identity.error().message);
    return std::move(identity.value());
}

// A code-signing leaf issued by the test intermediate with the given subject
// ("/O=.../OU=.../CN=..."), its key and certificate written to dir/name.{key,pem}.
inline codesign::SigningIdentity issueLeaf(const fs::path& dir, const std::string& name, const std::string& subject) {
    writeFile(dir / "leaf.cnf",
              "[leaf]\nbasicConstraints = critical, CA:FALSE\nkeyUsage = critical, digitalSignature\n"
              "extendedKeyUsage = codeSigning\nsubjectKeyIdentifier = hash\nauthorityKeyIdentifier = keyid:always\n");
    std::string key = (dir / (name + ".key")).string(), csr = (dir / (name + ".csr")).string(),
                pem = (dir / (name + ".pem")).string();
    for (const auto& argv : std::vector<std::vector<std::string>>{
             {"/usr/bin/openssl", "genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256", "-out", key},
             {"/usr/bin/openssl", "req", "-new", "-key", key, "-subj", subject, "-multivalue-rdn", "-out", csr},
             {"/usr/bin/openssl", "x509", "-req", "-in", csr, "-CA", pkiFile("intermediate.pem").string(), "-CAkey",
              pkiFile("intermediate.key").string(), "-set_serial", "4242", "-days", "365", "-sha256", "-extfile",
              (dir / "leaf.cnf").string(), "-extensions", "leaf", "-out", pem}}) {
        auto result = runProgram(argv);
        if (result.exitStatus != 0) throw std::runtime_error(argv[1] + ": " + result.err);
    }
    auto identity = codesign::loadSigningIdentity(key, pem, pkiFile("chain.pem"));
    if (!identity) throw std::runtime_error(identity.error().message);
    return std::move(identity.value());
}

// The code directory of a signed executable (or a bundle's main executable),
// and how many leading bytes of it are code.
inline codesign::detail::CodeDirectory codeDirectoryOf(const fs::path& executable) {
    auto code = codesign::staticCodeFromPath(executable);
    if (!code) throw std::runtime_error(code.error().message);
    return code->state().cd;
}

// Replaces the signature of a signed executable by one over cd (its code limit
// and hash kept unless edit changes them), made by identity.
inline void resignWith(const fs::path& executable, const std::function<void(codesign::detail::CodeDirectory&)>& edit,
                       const codesign::SigningIdentity& identity) {
    auto cd = codeDirectoryOf(executable);
    std::string code = readFile(executable).substr(0, cd.codeLimit);
    edit(cd);
    auto signature = codesign::signatureFor(codesign::detail::encodeCodeDirectory(cd), identity);
    if (!signature) throw std::runtime_error(signature.error().message);
    writeFile(executable, code + *signature);
}

// Appends blob + trailer made of codeDirectory and cms (any bytes) to the code
// of a signed or unsigned executable.
inline void writeSignature(const fs::path& executable, uint64_t codeLimit, const std::string& codeDirectory, const std::string& cms) {
    std::string code = readFile(executable).substr(0, codeLimit);
    std::string blob = codesign::detail::encodeBlob({codeDirectory, cms});
    writeFile(executable, code + blob + codesign::detail::encodeTrailer(blob.size()));
}

inline codesign::detail::Manifest manifestOf(const fs::path& bundle) {
    auto manifest = codesign::detail::decodeManifest(readFile(bundle / codesign::detail::kManifestPath));
    if (!manifest) throw std::runtime_error(manifest.error().message);
    return std::move(manifest.value());
}

// Writes manifestBytes as the bundle's manifest and seals it: the main
// executable (a signed bundle's) is signed again over the new hashes.
inline void resealWithBytes(const fs::path& bundle, const std::string& manifestBytes, const Signer& signer = {}) {
    writeFile(bundle / codesign::detail::kManifestPath, manifestBytes);
    fs::path executable = bundle / "Contents/MacOS/kivo-updater";
    resignWith(executable,
               [&](codesign::detail::CodeDirectory& cd) {
                   cd.infoHash = codesign::detail::sha256(readFile(bundle / codesign::detail::kInfoPlistPath));
                   cd.manifestHash = codesign::detail::sha256(manifestBytes);
               },
               testIdentity(signer));
}

// Seals a signed bundle again with its manifest changed by edit.
inline void resealWith(const fs::path& bundle, const std::function<void(codesign::detail::Manifest&)>& edit) {
    auto manifest = manifestOf(bundle);
    edit(manifest);
    resealWithBytes(bundle, codesign::detail::encodeManifest(manifest));
}

// A plain-file entry (kind 1) for the file at bundle/path as it is.
inline codesign::detail::ManifestEntry fileEntry(const fs::path& bundle, const std::string& path) {
    codesign::detail::ManifestEntry e;
    std::string bytes = readFile(bundle / path);
    e.kind = codesign::detail::EntryKind::file;
    e.size = bytes.size();
    e.hash = codesign::detail::sha256(bytes);
    e.executable = (fs::status(bundle / path).permissions() & fs::perms::owner_exec) != fs::perms::none;
    return e;
}

inline codesign::detail::ManifestEntry linkEntry(const std::string& target) {
    codesign::detail::ManifestEntry e;
    e.kind = codesign::detail::EntryKind::link;
    e.target = target;
    return e;
}

// Creates links in a signed bundle and seals them into its manifest, as a
// signer that does not check them would.
inline void addSealedLinks(const fs::path& bundle, const std::vector<std::pair<std::string, std::string>>& links) {
    for (const auto& [path, target] : links) {
        fs::create_directories((bundle / path).parent_path());
        fs::create_symlink(target, bundle / path);
    }
    resealWith(bundle, [&](codesign::detail::Manifest& m) {
        for (const auto& [path, target] : links) m[path] = linkEntry(target);
    });
}

}  // namespace kivo::test
