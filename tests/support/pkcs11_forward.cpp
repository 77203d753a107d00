// A PKCS#11 module for tests that stands in for a card reader: it forwards
// every call to SoftHSM2 and reports its token taken out or put back on
// demand. The token is in while the file named by KIVO_TOKEN_PRESENCE exists
// (always, when the variable is unset). As with a real card:
// - the slot says it is removable, so NSS asks it whether a token is in;
// - taking the token out closes all its sessions, which logs them out;
// - object handles from before the token was put back name nothing.
// Each signature made is appended as a line "sign" to the file named by
// KIVO_TOKEN_LOG, so that tests can tell which token signed.
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <vector>

#include <pkcs11t.h>
#include <pkcs11.h>

namespace {

constexpr const char* kSofthsmModule = "/usr/lib/softhsm/libsofthsm2.so";
// The upper 32 bits of a handle given out hold the generation, the lower 32 SoftHSM's own handle.
// This needs a 64-bit CK_ULONG, as on 64-bit Linux.
constexpr unsigned kGenerationShift = 32;
constexpr CK_ULONG kRealHandleMask = 0xffffffffUL;

// Guards the variables below. It is not recursive, so code that runs under it, such as follow and
// load, calls SoftHSM through real; calling a wrapper from there would lock again and hang.
std::mutex lock;
CK_FUNCTION_LIST* real = nullptr;
CK_FUNCTION_LIST forwarded;
bool present = true;
// Starts at 1 so that a handle with empty upper bits, CK_INVALID_HANDLE among them, does not match
// and inner refuses it.
CK_ULONG generation = 1;

bool tokenInReader() {
    const char* file = getenv("KIVO_TOKEN_PRESENCE");
    return !file || access(file, F_OK) == 0;
}

// Brings the reader's state up to the presence file: a removal closes the
// token's sessions, an insertion starts a new generation of object handles.
void follow() {
    // The file is looked at only when a call comes in. If it is deleted and made again between two
    // calls, now still equals present and nothing changes, so a test needs some call to reach the
    // module while the file is gone.
    const bool now = tokenInReader();
    if (now == present) return;
    present = now;
    if (!present) {
        CK_ULONG count = 0;
        // The null list asks for the number of slots, and the second call fills the vector.
        // CK_FALSE includes slots without a token.
        if (real->C_GetSlotList(CK_FALSE, nullptr, &count) != CKR_OK) return;
        std::vector<CK_SLOT_ID> slots(count);
        if (real->C_GetSlotList(CK_FALSE, slots.data(), &count) != CKR_OK) return;
        for (CK_ULONG i = 0; i < count; ++i) real->C_CloseAllSessions(slots[i]);
    } else {
        ++generation;
    }
}

// Turns SoftHSM's handle into the one the caller sees. In generation 1, handle 5 becomes
// 0x100000005; after one removal and insertion it is 0x200000005. The invalid handle stays
// unchanged, so callers can still recognise it.
CK_OBJECT_HANDLE exposed(CK_OBJECT_HANDLE handle) {
    return handle == CK_INVALID_HANDLE ? handle : (handle & kRealHandleMask) | (generation << kGenerationShift);
}

// The SoftHSM handle for a handle we gave out, or nothing when it is from an
// earlier insertion.
bool inner(CK_OBJECT_HANDLE handle, CK_OBJECT_HANDLE& realHandle) {
    // In generation 2, the old handle 0x100000005 shifts down to 1 and is refused, while
    // 0x200000005 passes and gives 5.
    if ((handle >> kGenerationShift) != generation) return false;
    realHandle = handle & kRealHandleMask;
    return true;
}

// Failures are ignored: the signature is already made, and logging must not change the result the
// caller gets.
void logSignature() {
    const char* file = getenv("KIVO_TOKEN_LOG");
    if (!file) return;
    const int fd = open(file, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return;
    (void)!write(fd, "sign\n", 5);
    close(fd);
}

// Declares guard in the wrapper's own scope, so the lock is held through the SoftHSM call until
// the wrapper returns. It expands to several statements and so belongs at the top of a function
// body, not under an unbraced if.
#define ENTER                             \
    std::lock_guard<std::mutex> guard(lock); \
    follow()
// Comes after ENTER, because follow is what brings present up to date. The return leaves the
// wrapper itself.
#define OUT_OR(rv)           \
    do {                     \
        if (!present) return rv; \
    } while (0)
// Declares name for the rest of the wrapper, so it cannot sit in a do-while block as OUT_OR does.
// The wrapper picks the error code that fits the kind of handle.
#define MAP_IN(handle, name, invalid)                  \
    CK_OBJECT_HANDLE name = 0;                         \
    if (!inner(handle, name)) return invalid

CK_RV GetSlotList(CK_BBOOL tokenPresent, CK_SLOT_ID_PTR list, CK_ULONG_PTR count) {
    ENTER;
    // With the token out, a request for slots that hold a token gets zero and success, whether
    // list is null or not. A request for all slots goes on to SoftHSM and still shows the reader.
    if (tokenPresent && !present) {
        *count = 0;
        return CKR_OK;
    }
    return real->C_GetSlotList(tokenPresent, list, count);
}

CK_RV GetSlotInfo(CK_SLOT_ID slot, CK_SLOT_INFO_PTR info) {
    ENTER;
    const CK_RV rv = real->C_GetSlotInfo(slot, info);
    if (rv != CKR_OK) return rv;
    // Changed after the real call, which fills in the flags. This call works with the token out
    // too, so a caller can ask here whether it is back.
    info->flags |= CKF_REMOVABLE_DEVICE;
    if (!present) info->flags &= ~static_cast<CK_FLAGS>(CKF_TOKEN_PRESENT);
    return rv;
}

CK_RV GetTokenInfo(CK_SLOT_ID slot, CK_TOKEN_INFO_PTR info) {
    ENTER;
    // From here on, calls that name a slot answer CKR_TOKEN_NOT_PRESENT while the token is out,
    // and calls that name a session answer CKR_DEVICE_REMOVED.
    OUT_OR(CKR_TOKEN_NOT_PRESENT);
    return real->C_GetTokenInfo(slot, info);
}

CK_RV GetMechanismList(CK_SLOT_ID slot, CK_MECHANISM_TYPE_PTR list, CK_ULONG_PTR count) {
    ENTER;
    OUT_OR(CKR_TOKEN_NOT_PRESENT);
    return real->C_GetMechanismList(slot, list, count);
}

CK_RV GetMechanismInfo(CK_SLOT_ID slot, CK_MECHANISM_TYPE type, CK_MECHANISM_INFO_PTR info) {
    ENTER;
    OUT_OR(CKR_TOKEN_NOT_PRESENT);
    return real->C_GetMechanismInfo(slot, type, info);
}

CK_RV OpenSession(CK_SLOT_ID slot, CK_FLAGS flags, CK_VOID_PTR application, CK_NOTIFY notify,
                  CK_SESSION_HANDLE_PTR session) {
    ENTER;
    OUT_OR(CKR_TOKEN_NOT_PRESENT);
    // Session handles pass through without a generation, since follow closes the sessions on a
    // removal.
    return real->C_OpenSession(slot, flags, application, notify, session);
}

CK_RV GetSessionInfo(CK_SESSION_HANDLE session, CK_SESSION_INFO_PTR info) {
    ENTER;
    OUT_OR(CKR_DEVICE_REMOVED);
    return real->C_GetSessionInfo(session, info);
}

CK_RV Login(CK_SESSION_HANDLE session, CK_USER_TYPE user, CK_UTF8CHAR_PTR pin, CK_ULONG length) {
    ENTER;
    OUT_OR(CKR_DEVICE_REMOVED);
    return real->C_Login(session, user, pin, length);
}

CK_RV CreateObject(CK_SESSION_HANDLE session, CK_ATTRIBUTE_PTR attributes, CK_ULONG count,
                   CK_OBJECT_HANDLE_PTR object) {
    ENTER;
    OUT_OR(CKR_DEVICE_REMOVED);
    const CK_RV rv = real->C_CreateObject(session, attributes, count, object);
    // The caller must never see SoftHSM's raw handle: without a generation in its upper bits,
    // inner would refuse it in the next call. On failure the output is left alone.
    if (rv == CKR_OK) *object = exposed(*object);
    return rv;
}

CK_RV CopyObject(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object, CK_ATTRIBUTE_PTR attributes,
                 CK_ULONG count, CK_OBJECT_HANDLE_PTR copy) {
    ENTER;
    OUT_OR(CKR_DEVICE_REMOVED);
    MAP_IN(object, source, CKR_OBJECT_HANDLE_INVALID);
    const CK_RV rv = real->C_CopyObject(session, source, attributes, count, copy);
    if (rv == CKR_OK) *copy = exposed(*copy);
    return rv;
}

CK_RV DestroyObject(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object) {
    ENTER;
    OUT_OR(CKR_DEVICE_REMOVED);
    MAP_IN(object, target, CKR_OBJECT_HANDLE_INVALID);
    return real->C_DestroyObject(session, target);
}

CK_RV GetObjectSize(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object, CK_ULONG_PTR size) {
    ENTER;
    OUT_OR(CKR_DEVICE_REMOVED);
    MAP_IN(object, target, CKR_OBJECT_HANDLE_INVALID);
    return real->C_GetObjectSize(session, target, size);
}

CK_RV GetAttributeValue(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object, CK_ATTRIBUTE_PTR attributes,
                        CK_ULONG count) {
    ENTER;
    OUT_OR(CKR_DEVICE_REMOVED);
    // A handle kept from an earlier insertion stops here, even if SoftHSM would still find an
    // object under its lower bits.
    MAP_IN(object, target, CKR_OBJECT_HANDLE_INVALID);
    return real->C_GetAttributeValue(session, target, attributes, count);
}

CK_RV SetAttributeValue(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object, CK_ATTRIBUTE_PTR attributes,
                        CK_ULONG count) {
    ENTER;
    OUT_OR(CKR_DEVICE_REMOVED);
    MAP_IN(object, target, CKR_OBJECT_HANDLE_INVALID);
    return real->C_SetAttributeValue(session, target, attributes, count);
}

CK_RV FindObjectsInit(CK_SESSION_HANDLE session, CK_ATTRIBUTE_PTR attributes, CK_ULONG count) {
    ENTER;
    OUT_OR(CKR_DEVICE_REMOVED);
    return real->C_FindObjectsInit(session, attributes, count);
}

CK_RV FindObjects(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE_PTR objects, CK_ULONG most, CK_ULONG_PTR count) {
    ENTER;
    OUT_OR(CKR_DEVICE_REMOVED);
    const CK_RV rv = real->C_FindObjects(session, objects, most, count);
    // Only the first *count entries were filled in, so only these are translated; a search without
    // hits leaves the array alone.
    if (rv == CKR_OK)
        for (CK_ULONG i = 0; i < *count; ++i) objects[i] = exposed(objects[i]);
    return rv;
}

// One name gives both the wrapper and its target: KEY_INIT(SignInit) defines SignInit, which calls
// real->C_SignInit. The key is translated here once; Sign and SignFinal then need just the
// session.
#define KEY_INIT(name)                                                                                \
    CK_RV name(CK_SESSION_HANDLE session, CK_MECHANISM_PTR mechanism, CK_OBJECT_HANDLE key) {         \
        ENTER;                                                                                        \
        OUT_OR(CKR_DEVICE_REMOVED);                                                                   \
        MAP_IN(key, target, CKR_KEY_HANDLE_INVALID);                                                  \
        return real->C_##name(session, mechanism, target);                                            \
    }
KEY_INIT(EncryptInit)
KEY_INIT(DecryptInit)
KEY_INIT(SignInit)
KEY_INIT(SignRecoverInit)
KEY_INIT(VerifyInit)
KEY_INIT(VerifyRecoverInit)

CK_RV DigestKey(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE key) {
    ENTER;
    OUT_OR(CKR_DEVICE_REMOVED);
    MAP_IN(key, target, CKR_KEY_HANDLE_INVALID);
    return real->C_DigestKey(session, target);
}

CK_RV Sign(CK_SESSION_HANDLE session, CK_BYTE_PTR data, CK_ULONG length, CK_BYTE_PTR signature,
           CK_ULONG_PTR signatureLength) {
    ENTER;
    OUT_OR(CKR_DEVICE_REMOVED);
    const CK_RV rv = real->C_Sign(session, data, length, signature, signatureLength);
    // A null signature only asks for the length, and a buffer that is too small does not return
    // CKR_OK. Neither is logged, so a size query followed by the real call leaves one line.
    if (rv == CKR_OK && signature) logSignature();
    return rv;
}

CK_RV SignFinal(CK_SESSION_HANDLE session, CK_BYTE_PTR signature, CK_ULONG_PTR signatureLength) {
    ENTER;
    OUT_OR(CKR_DEVICE_REMOVED);
    const CK_RV rv = real->C_SignFinal(session, signature, signatureLength);
    // A signature made in parts is logged once, at its end, under the same conditions as in Sign.
    if (rv == CKR_OK && signature) logSignature();
    return rv;
}

CK_RV GenerateKey(CK_SESSION_HANDLE session, CK_MECHANISM_PTR mechanism, CK_ATTRIBUTE_PTR attributes,
                  CK_ULONG count, CK_OBJECT_HANDLE_PTR key) {
    ENTER;
    OUT_OR(CKR_DEVICE_REMOVED);
    const CK_RV rv = real->C_GenerateKey(session, mechanism, attributes, count, key);
    if (rv == CKR_OK) *key = exposed(*key);
    return rv;
}

CK_RV GenerateKeyPair(CK_SESSION_HANDLE session, CK_MECHANISM_PTR mechanism, CK_ATTRIBUTE_PTR publicAttributes,
                      CK_ULONG publicCount, CK_ATTRIBUTE_PTR privateAttributes, CK_ULONG privateCount,
                      CK_OBJECT_HANDLE_PTR publicKey, CK_OBJECT_HANDLE_PTR privateKey) {
    ENTER;
    OUT_OR(CKR_DEVICE_REMOVED);
    const CK_RV rv = real->C_GenerateKeyPair(session, mechanism, publicAttributes, publicCount, privateAttributes,
                                             privateCount, publicKey, privateKey);
    if (rv == CKR_OK) {
        *publicKey = exposed(*publicKey);
        *privateKey = exposed(*privateKey);
    }
    return rv;
}

CK_RV WrapKey(CK_SESSION_HANDLE session, CK_MECHANISM_PTR mechanism, CK_OBJECT_HANDLE wrappingKey,
              CK_OBJECT_HANDLE key, CK_BYTE_PTR wrapped, CK_ULONG_PTR wrappedLength) {
    ENTER;
    OUT_OR(CKR_DEVICE_REMOVED);
    // Each handle has its own error code; when both are stale, the wrapping key is the one
    // reported.
    MAP_IN(wrappingKey, wrapping, CKR_WRAPPING_KEY_HANDLE_INVALID);
    MAP_IN(key, target, CKR_KEY_HANDLE_INVALID);
    return real->C_WrapKey(session, mechanism, wrapping, target, wrapped, wrappedLength);
}

CK_RV UnwrapKey(CK_SESSION_HANDLE session, CK_MECHANISM_PTR mechanism, CK_OBJECT_HANDLE unwrappingKey,
                CK_BYTE_PTR wrapped, CK_ULONG wrappedLength, CK_ATTRIBUTE_PTR attributes, CK_ULONG count,
                CK_OBJECT_HANDLE_PTR key) {
    ENTER;
    OUT_OR(CKR_DEVICE_REMOVED);
    MAP_IN(unwrappingKey, unwrapping, CKR_UNWRAPPING_KEY_HANDLE_INVALID);
    const CK_RV rv =
        real->C_UnwrapKey(session, mechanism, unwrapping, wrapped, wrappedLength, attributes, count, key);
    if (rv == CKR_OK) *key = exposed(*key);
    return rv;
}

CK_RV DeriveKey(CK_SESSION_HANDLE session, CK_MECHANISM_PTR mechanism, CK_OBJECT_HANDLE baseKey,
                CK_ATTRIBUTE_PTR attributes, CK_ULONG count, CK_OBJECT_HANDLE_PTR key) {
    ENTER;
    OUT_OR(CKR_DEVICE_REMOVED);
    MAP_IN(baseKey, base, CKR_KEY_HANDLE_INVALID);
    const CK_RV rv = real->C_DeriveKey(session, mechanism, base, attributes, count, key);
    if (rv == CKR_OK) *key = exposed(*key);
    return rv;
}

CK_RV GetFunctionList(CK_FUNCTION_LIST_PTR_PTR list);

// Loads SoftHSM once and builds our table from its own, replacing the entries
// that carry handles or tell about the token.
bool load() {
    // The caller holds the lock. Once real is set, the table is not rebuilt, as callers may
    // already be using it.
    if (real) return true;
    // RTLD_LOCAL keeps SoftHSM's symbols out of the global scope, where its C_GetFunctionList
    // would share a name with ours. The lookup below goes through the library's own handle.
    void* library = dlopen(kSofthsmModule, RTLD_NOW | RTLD_LOCAL);
    if (!library) return false;
    auto getList = reinterpret_cast<CK_C_GetFunctionList>(dlsym(library, "C_GetFunctionList"));
    if (!getList || getList(&real) != CKR_OK || !real) return false;
    // The copy has to come first: entries not replaced below, such as C_Initialize, then go
    // straight to SoftHSM. A new wrapper has no effect until it is assigned here.
    forwarded = *real;
    forwarded.C_GetFunctionList = GetFunctionList;
    forwarded.C_GetSlotList = GetSlotList;
    forwarded.C_GetSlotInfo = GetSlotInfo;
    forwarded.C_GetTokenInfo = GetTokenInfo;
    forwarded.C_GetMechanismList = GetMechanismList;
    forwarded.C_GetMechanismInfo = GetMechanismInfo;
    forwarded.C_OpenSession = OpenSession;
    forwarded.C_GetSessionInfo = GetSessionInfo;
    forwarded.C_Login = Login;
    forwarded.C_CreateObject = CreateObject;
    forwarded.C_CopyObject = CopyObject;
    forwarded.C_DestroyObject = DestroyObject;
    forwarded.C_GetObjectSize = GetObjectSize;
    forwarded.C_GetAttributeValue = GetAttributeValue;
    forwarded.C_SetAttributeValue = SetAttributeValue;
    forwarded.C_FindObjectsInit = FindObjectsInit;
    forwarded.C_FindObjects = FindObjects;
    forwarded.C_EncryptInit = EncryptInit;
    forwarded.C_DecryptInit = DecryptInit;
    forwarded.C_SignInit = SignInit;
    forwarded.C_SignRecoverInit = SignRecoverInit;
    forwarded.C_VerifyInit = VerifyInit;
    forwarded.C_VerifyRecoverInit = VerifyRecoverInit;
    forwarded.C_DigestKey = DigestKey;
    forwarded.C_Sign = Sign;
    forwarded.C_SignFinal = SignFinal;
    forwarded.C_GenerateKey = GenerateKey;
    forwarded.C_GenerateKeyPair = GenerateKeyPair;
    forwarded.C_WrapKey = WrapKey;
    forwarded.C_UnwrapKey = UnwrapKey;
    forwarded.C_DeriveKey = DeriveKey;
    // Set directly, so that a module loaded with the token out does not take its first call for a
    // removal.
    present = tokenInReader();
    return true;
}

CK_RV GetFunctionList(CK_FUNCTION_LIST_PTR_PTR list) {
    std::lock_guard<std::mutex> guard(lock);
    if (!list) return CKR_ARGUMENTS_BAD;
    if (!load()) return CKR_GENERAL_ERROR;
    *list = &forwarded;
    return CKR_OK;
}

}  // namespace

// PKCS#11 callers look this symbol up by name, hence the C linkage and default visibility.
// GetFunctionList takes the lock, so this must not.
extern "C" __attribute__((visibility("default"))) CK_RV C_GetFunctionList(CK_FUNCTION_LIST_PTR_PTR list) {
    return GetFunctionList(list);
}
