// kivo-pdf-signer: recognise the command by argument count, then by one word.
#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "pdf-signer/commands.h"

using namespace kivo::signer;

namespace {

struct StandardDescriptors {
    bool usable = true;  // false: a closed one could not be filled
    bool inputClosed = false;
    bool outputClosed = false;
};

// Fills each of descriptors 0-2 that is closed at start with /dev/null, so
// that no later open (the key store, the display connection) can land on it
// and receive what is meant for the caller. Says which ones were closed.
StandardDescriptors occupyStandardDescriptors() {
    StandardDescriptors found;
    for (int fd = 0; fd <= 2; ++fd) {
        if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        if (fd == 0) found.inputClosed = true;
        if (fd == 1) found.outputClosed = true;
        // The lowest free descriptor is this one: the ones below are open.
        const int opened = open("/dev/null", O_RDWR);
        if (opened != fd) {
            if (opened >= 0) close(opened);
            found.usable = false;
        }
    }
    return found;
}

}  // namespace

int main(int argc, char** argv) {
    const StandardDescriptors standard = occupyStandardDescriptors();
    if (!standard.usable) return kFailed;
    const std::vector<std::string> arguments(argv + (argc > 0 ? 1 : 0), argv + argc);
    switch (arguments.size()) {
    case 1:
        if (arguments[0] == "verify") return verifyCertificates();
        // Nobody would receive the list.
        if (arguments[0] == "list") return standard.outputClosed ? kFailed : listCommand();
        return kFailed;
    case 3:
        if (arguments[0] == "publish") return publishCommand(arguments[1], arguments[2]);
        return kFailed;
    case 4:
    case 5:
        if (arguments[3] != "session") return kFailed;
        // The protocol needs both ends; without them no window is shown.
        if (standard.inputClosed || standard.outputClosed) return kFailed;
        return sessionCommand(arguments);
    default:
        return kFailed;
    }
}
