#include "platform/nss/nss_session.h"

#include <nss.h>
#include <pk11pub.h>
#include <prerror.h>
#include <pwd.h>
#include <secerr.h>
#include <secmod.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

// NSS's module-spec quoting; its header does not declare C linkage itself.
extern "C" {
#include <utilpars.h>
}

#include "platform/nss/registered_modules.h"

namespace kivo::nss {

struct Session::State {
    PinPrompt prompt;
    bool listing = false;
    bool cancelled = false;
};

namespace {

// NSS keeps one password callback for the whole process; it reaches the one
// open session through this pointer.
Session::State* current = nullptr;

char* pinCallback(PK11SlotInfo* slot, PRBool retry, void*) {
    Session::State* state = current;
    // Listing must never ask: declining only hides what a token keeps private.
    if (!state || state->listing || state->cancelled || !state->prompt) return nullptr;
    const char* name = slot ? PK11_GetTokenName(slot) : nullptr;
    std::optional<std::string> pin = state->prompt(name ? name : "", retry == PR_TRUE);
    if (!pin) {
        // NSS reports a cancel like a wrong PIN and would ask again at the next
        // key access; remember it so the user is asked only once.
        state->cancelled = true;
        return nullptr;
    }
    char* copy = PORT_Strdup(pin->c_str());
    explicit_bzero(pin->data(), pin->size());
    return copy;
}

std::string homeDirectory() {
    const char* home = getenv("HOME");
    if (home && home[0] == '/') return home;
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* found = nullptr;
    if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_dir) {
        return found->pw_dir;
    }
    return {};
}

// Whether two paths name the same file (a library reached through a link or
// another directory is still the same library).
bool sameFile(const char* a, const char* b) {
    struct stat first{}, second{};
    return a && b && stat(a, &first) == 0 && stat(b, &second) == 0 && first.st_dev == second.st_dev &&
           first.st_ino == second.st_ino;
}

bool libraryLoaded(const std::string& library) {
    SECMODListLock* lock = SECMOD_GetDefaultModuleListLock();
    if (!lock) return false;
    SECMOD_GetReadLock(lock);
    bool loaded = false;
    for (SECMODModuleList* entry = SECMOD_GetDefaultModuleList(); entry && !loaded; entry = entry->next) {
        loaded = entry->module && sameFile(entry->module->dllName, library.c_str());
    }
    SECMOD_ReleaseReadLock(lock);
    return loaded;
}

// Loads one module into NSS for this process only (the database is read-only
// and is not changed). A module NSS cannot load is left out.
void loadModule(const RegisteredModule& module) {
    if (libraryLoaded(module.library)) return;
    const std::string name = "p11-kit " + module.name;
    char* library = NSSUTIL_Quote(module.library.c_str(), '"');
    char* quotedName = NSSUTIL_Quote(name.c_str(), '"');
    if (library && quotedName) {
        std::string spec = std::string("library=") + library + " name=" + quotedName;
        if (SECMODModule* loaded = SECMOD_LoadUserModule(spec.data(), nullptr, PR_FALSE)) {
            // NSS's module list keeps its own reference when the load succeeded.
            // A library that another module of the database already started
            // (its C_Initialize says so) is not loaded a second time.
            SECMOD_DestroyModule(loaded);
        }
    }
    PORT_Free(library);
    PORT_Free(quotedName);
}

bool databaseExists(const std::string& directory) {
    struct stat st{};
    return !directory.empty() && stat((directory + "/cert9.db").c_str(), &st) == 0;
}

}  // namespace

std::string databaseDirectory() {
    const std::string home = homeDirectory();
    return home.empty() ? std::string() : home + "/.pki/nssdb";
}

Error nssError(std::string_view what) {
    const PRErrorCode code = PORT_GetError();
    const char* name = PR_ErrorToName(code);
    const char* text = PR_ErrorToString(code, PR_LANGUAGE_I_DEFAULT);
    std::string message(what);
    message += ": ";
    message += text && *text ? text : "NSS error";
    message += " (";
    message += name ? name : "NSS";
    message += ' ';
    message += std::to_string(code);
    message += ')';
    return Error{std::move(message)};
}

Result<std::unique_ptr<Session>> Session::open(Tokens tokens) {
    if (NSS_IsInitialized()) return Error{"open the key store: NSS is already initialised"};
    std::unique_ptr<Session> session(new Session);
    session->state_ = std::make_unique<State>();

    // Checked before NSS loads anything, so that the children start from a
    // process holding no module's state.
    std::vector<RegisteredModule> registered;
    if (tokens == Tokens::databaseAndRegistered) registered = startableRegisteredModules(kModuleStartLimit);

    const std::string directory = databaseDirectory();
    SECStatus status;
    if (databaseExists(directory)) {
        // Read-only: listing and signing never change the user's database.
        status = NSS_Initialize(("sql:" + directory).c_str(), "", "", SECMOD_DB, NSS_INIT_READONLY);
    } else {
        // No database yet is an empty store; NSS still knows the system's roots.
        status = NSS_Initialize("", "", "", "",
                                NSS_INIT_READONLY | NSS_INIT_NOCERTDB | NSS_INIT_NOMODDB | NSS_INIT_FORCEOPEN);
    }
    if (status != SECSuccess) return nssError("open the key store " + directory);
    current = session->state_.get();
    PK11_SetPasswordFunc(pinCallback);
    {
        // Loading reads each token's public state; it never asks for a PIN.
        const ListingScope listing;
        for (const RegisteredModule& module : registered) loadModule(module);
    }
    return session;
}

Session::~Session() {
    PK11_SetPasswordFunc(nullptr);
    current = nullptr;
    // Fails only while NSS objects are still referenced; nothing more can be
    // done about that at this point.
    (void)NSS_Shutdown();
}

void Session::setPinPrompt(PinPrompt prompt) { state_->prompt = std::move(prompt); }
void Session::setListing(bool listing) { state_->listing = listing; }
bool Session::pinCancelled() const { return state_->cancelled; }
void Session::resetPinCancelled() { state_->cancelled = false; }

ListingScope::ListingScope() {
    if (current) previous_ = std::exchange(current->listing, true);
}

ListingScope::~ListingScope() {
    if (current) current->listing = previous_;
}

}  // namespace kivo::nss
