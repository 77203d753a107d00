// The "list" command run as a program against a real key store.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>

#include "tests/support/signer_pki.h"

namespace kivo::test {
namespace {

// Starts the signer's list command as a separate process on a prepared key store and checks its
// exit status, output and error text. Each test first sets up the store through pki, and the child
// finds it through the environment that pki supplies. The first tests cover what is printed; the
// later ones give the program a standard output that is full, closed or without a reader, and
// expect status 1.
class ListTest : public ::testing::Test {
protected:
    ProcessResult list() {
        RunOptions options;
        options.env = pki.environment();
        return runProgram({signerProgram().string(), "list"}, options);
    }

    SignerPki pki;
};

TEST_F(ListTest, PrintsOneBase64LinePerUsableIdentityInStoreOrder) {
    pki.issueStandardChain();
    pki.issue("tls-only", {.subject = "/CN=TLS Only", .extendedKeyUsage = "serverAuth,clientAuth"});
    pki.issue("expired", {.subject = "/CN=Expired", .validFromDays = -30, .validToDays = -1});
    pki.importCertificate("root", "C,C,C");
    pki.importCertificate("intermediate");
    pki.importIdentity("leaf-rsa");
    pki.importIdentity("tls-only");
    pki.importIdentity("expired");
    pki.importIdentityToToken("leaf-ec");
    pki.importIdentityToToken("leaf-rsa");

    const ProcessResult result = list();
    EXPECT_EQ(result.exitStatus, 0);
    EXPECT_EQ(result.err, "");
    ASSERT_FALSE(result.out.empty());
    // The last line is terminated too, so a reader can take each newline as the end of one
    // certificate.
    EXPECT_EQ(result.out.back(), '\n');
    std::vector<std::string> decoded;
    for (const std::string& line : lines(result.out)) decoded.push_back(base64Decode(line));
    // Five identities were imported. tls-only and expired are dropped, which leaves leaf-rsa from
    // the database plus leaf-ec and leaf-rsa from the token. Root and intermediate have no key and
    // do not count.
    ASSERT_EQ(decoded.size(), 3u) << result.out;
    // The soft token first, then the token; the token's own order within it.
    EXPECT_EQ(decoded[0], pki["leaf-rsa"].derBytes);
    // Sorting starts at the second element, because the position of the first was checked above
    // and must not change.
    std::sort(decoded.begin() + 1, decoded.end());
    std::vector<std::string> onToken = {pki["leaf-ec"].derBytes, pki["leaf-rsa"].derBytes};
    std::sort(onToken.begin(), onToken.end());
    EXPECT_TRUE(std::equal(onToken.begin(), onToken.end(), decoded.begin() + 1));
}

TEST_F(ListTest, NoUsableIdentityPrintsNothing) {
    pki.issueStandardChain();
    pki.importCertificate("root", "C,C,C");
    pki.importCertificate("leaf-ec");
    const ProcessResult result = list();
    EXPECT_EQ(result.exitStatus, 0);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "");
}

TEST_F(ListTest, MissingDatabasePrintsNothing) {
    std::filesystem::remove_all(pki.home() / ".pki");
    const ProcessResult result = list();
    EXPECT_EQ(result.exitStatus, 0);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "");
    EXPECT_FALSE(std::filesystem::exists(pki.home() / ".pki"));  // nothing created
}

TEST_F(ListTest, OutputThatCannotBeFlushedFails) {
    pki.issueStandardChain();
    pki.importIdentity("leaf-ec");
    RunOptions options;
    options.env = pki.environment();
    // /dev/full opens normally but fails every write for lack of space, so the error may not
    // appear until buffered output is flushed. The path after the script becomes $0, and exec
    // replaces the shell, so the status is the signer's own.
    const ProcessResult result =
        runProgram({"/bin/sh", "-c", "exec \"$0\" list >/dev/full", signerProgram().string()}, options);
    EXPECT_EQ(result.exitStatus, 1);
    EXPECT_EQ(result.err, "");
}

TEST_F(ListTest, ClosedStandardOutputFailsAndTheStoreIsUntouched) {
    pki.issueStandardChain();
    pki.importIdentity("leaf-ec");
    // Taken after the import, so any later difference comes from the list run.
    const std::string before = readFile(pki.database() / "cert9.db");
    RunOptions options;
    options.env = pki.environment();
    // With descriptor 1 closed, the key store's files must not take its place.
    const ProcessResult result =
        runProgram({"/bin/sh", "-c", "exec \"$0\" list >&-", signerProgram().string()}, options);
    EXPECT_EQ(result.exitStatus, 1);
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(readFile(pki.database() / "cert9.db"), before);
}

TEST_F(ListTest, ClosedOutputFailsInsteadOfDying) {
    pki.issueStandardChain();
    pki.importIdentity("leaf-ec");
    // Standard output is a pipe whose reader is already gone.
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    // Closed before the fork, so no process holds a read end and the child's first write is
    // certain to fail.
    close(fds[0]);
    const std::string program = signerProgram().string();
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        dup2(fds[1], 1);
        for (const auto& [key, value] : pki.environment()) setenv(key.c_str(), value.c_str(), 1);
        execl(program.c_str(), program.c_str(), "list", static_cast<char*>(nullptr));
        // Reached only if execl fails. 127 differs from the expected 1, and _exit keeps the forked
        // copy from running the test program's exit handlers.
        _exit(127);
    }
    close(fds[1]);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    // Writing to a pipe without a reader raises SIGPIPE, which by default kills the process; the
    // signer has to exit normally instead.
    ASSERT_TRUE(WIFEXITED(status)) << "killed by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 1);
}

}  // namespace
}  // namespace kivo::test
