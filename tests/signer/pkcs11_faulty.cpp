// A PKCS#11 module that fails the way a broken token driver does when it is
// started: built once per fault (KIVO_FAULT_CRASH: C_Initialize crashes the
// process; KIVO_FAULT_HANG: C_Initialize never returns). Opening the library
// and C_GetFunctionList work, as they do for most broken drivers.
#include <p11-kit/pkcs11.h>
#include <signal.h>
#include <unistd.h>

namespace {

CK_RV initialize(CK_VOID_PTR) {
#if defined(KIVO_FAULT_CRASH)
    raise(SIGSEGV);
#elif defined(KIVO_FAULT_HANG)
    for (;;) pause();
#endif
    return CKR_GENERAL_ERROR;
}

CK_FUNCTION_LIST functions = [] {
    CK_FUNCTION_LIST list{};
    list.version = {2, 40};
    list.C_Initialize = initialize;
    return list;
}();

}  // namespace

extern "C" __attribute__((visibility("default"))) CK_RV C_GetFunctionList(CK_FUNCTION_LIST_PTR_PTR list) {
    if (!list) return CKR_ARGUMENTS_BAD;
    *list = &functions;
    return CKR_OK;
}
