#include "pdf-signer/commands.h"

namespace kivo::signer {

int listCommand() { return kDone; }

}  // namespace kivo::signer
