// The commands of kivo-pdf-signer; each returns the process exit status.
#pragma once

#include <string>
#include <vector>

namespace kivo::signer {

// Exit statuses shared by the commands.
enum ExitStatus : int {
    kDone = 0,
    kFailed = 1,
    kDeclined = 2,
    kNoIdentity = 3,
    kIdentityUnavailable = 4,
    kDestinationExists = 17,
};

int publishCommand(const std::string& source, const std::string& destination);
int listCommand();
int verifyCertificates();
// arguments: the 4 or 5 arguments after the program name.
int sessionCommand(const std::vector<std::string>& arguments);

}  // namespace kivo::signer
