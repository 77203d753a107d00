#include "pdf-signer/commands.h"

namespace kivo::signer {

int verifyCertificates() { return kDone; }

}  // namespace kivo::signer
