#include "pdf-signer/commands.h"

namespace kivo::signer {

int sessionCommand(const std::vector<std::string>&) { return kFailed; }

}  // namespace kivo::signer
