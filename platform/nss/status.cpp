/*
 * Translates NSS and NSPR error codes into the Status numbers callers act on, and a Status into
 * text. statusFromError folds several codes into one number through kMappings and passes unmapped
 * ones on unchanged; statusMessage looks in kMessages first and then asks NSS's error table about
 * numbers in its ranges. Both tables are constant, so nothing is kept between calls.
 */
#include "platform/nss/status.h"

#include <prerror.h>
#include <secerr.h>

#include <array>
#include <string_view>
#include <utility>

namespace kivo::nss {

namespace {

struct Mapping {
    PRErrorCode code;
    Status status;
};

constexpr std::array kMappings{
    Mapping{SEC_ERROR_IO, kStatusIO},
    Mapping{PR_IO_ERROR, kStatusIO},
    Mapping{PR_FILE_NOT_FOUND_ERROR, kStatusIO},
    Mapping{PR_NO_ACCESS_RIGHTS_ERROR, kStatusIO},
    Mapping{SEC_ERROR_INVALID_ARGS, kStatusParam},
    Mapping{PR_INVALID_ARGUMENT_ERROR, kStatusParam},
    Mapping{SEC_ERROR_NO_MEMORY, kStatusAllocate},
    Mapping{PR_OUT_OF_MEMORY_ERROR, kStatusAllocate},
    Mapping{SEC_ERROR_NO_TOKEN, kStatusNotAvailable},
    Mapping{SEC_ERROR_NO_MODULE, kStatusNotAvailable},
    Mapping{SEC_ERROR_PKCS11_DEVICE_ERROR, kStatusNotAvailable},
    Mapping{SEC_ERROR_BAD_PASSWORD, kStatusAuthFailed},
    Mapping{SEC_ERROR_LOCKED_PASSWORD, kStatusAuthFailed},
    Mapping{SEC_ERROR_TOKEN_NOT_LOGGED_IN, kStatusAuthFailed},
    Mapping{SEC_ERROR_NO_KEY, kStatusItemNotFound},
    Mapping{SEC_ERROR_INVALID_ALGORITHM, kStatusInvalidAlgorithm},
    Mapping{SEC_ERROR_UNSUPPORTED_KEYALG, kStatusInvalidAlgorithm},
    Mapping{SEC_ERROR_BAD_KEY, kStatusInvalidAlgorithm},
};

struct Message {
    Status status;
    const char* text;
};

// kStatusUserCanceled and kStatusNoPublicKey have texts although no entry of kMappings yields
// them: a status need not come from statusFromError.
constexpr std::array kMessages{
    Message{kStatusIO, "The file could not be read or written."},
    Message{kStatusParam, "One or more parameters passed to a function were not valid."},
    Message{kStatusAllocate, "Not enough memory is available."},
    Message{kStatusUserCanceled, "The user canceled the operation."},
    Message{kStatusInternalComponent, "An internal component failed."},
    Message{kStatusNotAvailable, "The signing token is not available."},
    Message{kStatusAuthFailed, "The PIN is not correct, or the token is locked."},
    Message{kStatusItemNotFound, "The private key of the digital ID could not be found."},
    Message{kStatusNoPublicKey, "The certificate of the digital ID holds no usable public key."},
    Message{kStatusInvalidAlgorithm, "The key of the digital ID can't sign with the required algorithm."},
};

// Each range is 1000 numbers from its base upwards, end excluded. With SEC_ERROR_BASE at -8192,
// -7193 is inside and -7192 is not.
bool inNssRange(Status status) {
    const auto in = [status](int base) { return status >= base && status < base + 1000; };
    return in(SEC_ERROR_BASE) || in(PR_NSPR_ERROR_BASE) || in(-0x3000 /* SSL_ERROR_BASE */);
}

}  // namespace

// SEC_ERROR_BAD_PASSWORD (-8177) becomes kStatusAuthFailed, while SEC_ERROR_REVOKED_CERTIFICATE
// (-8180) has no entry and stays -8180, for which statusMessage can still find NSS's text.
Status statusFromError(PRErrorCode code) {
    if (code == 0) return kStatusInternalComponent;
    for (const auto& m : kMappings)
        if (m.code == code) return m.status;
    return code;
}

std::optional<std::string> statusMessage(Status status) {
    for (const auto& m : kMessages)
        if (m.status == status) return std::string(m.text);
    // NSS's own codes: its error table's text, available once NSS is initialised.
    if (inNssRange(status)) {
        const char* text = PR_ErrorToString(status, PR_LANGUAGE_I_DEFAULT);
        // For a number missing from its tables PR_ErrorToString makes up a text that starts this
        // way; it would tell the user nothing.
        if (text && *text && !std::string_view(text).starts_with("Unknown code")) return std::string(text);
    }
    return std::nullopt;
}

}  // namespace kivo::nss
