// kivo-pdf-signer: recognise the command by argument count, then by one word.
#include <string>
#include <vector>

#include "pdf-signer/commands.h"

using namespace kivo::signer;

int main(int argc, char** argv) {
    const std::vector<std::string> arguments(argv + (argc > 0 ? 1 : 0), argv + argc);
    switch (arguments.size()) {
    case 1:
        if (arguments[0] == "verify") return verifyCertificates();
        if (arguments[0] == "list") return listCommand();
        return kFailed;
    case 3:
        if (arguments[0] == "publish") return publishCommand(arguments[1], arguments[2]);
        return kFailed;
    case 4:
    case 5:
        if (arguments[3] == "session") return sessionCommand(arguments);
        return kFailed;
    default:
        return kFailed;
    }
}
