// Texts of the result codes and names of the binary encodings.
#include "velt/errcode.h"

// Returns string literals, so the pointer stays valid for the whole run and must not be freed. The
// result is never null, which CodeText in exception_text.cpp relies on when it appends it to a
// std::string.
const char* GetErrorText(int code) {
    switch (code) {
        case ERR_OK:
            return "OK";
        case ERR_DEVICE_NOT_FOUND:
            return "Device Id not found.";
        case ERR_NOT_REQUESTED:
            return "You must request this device before send commands or request events.";
        case ERR_REQUESTED_BY_OTHER:
            return "This driver was requested by another client.";
        case ERR_EVENT_NOT_REGISTERED:
            return "Trying to unregister an event not registered.";
        case ERR_EVENT_ALREADY_REGISTERED:
            return "Trying to register an event previously registered.";
        case ERR_UNKNOWN_COMMAND:
            return "Unknown command.";
        case ERR_OPERATION_FAILURE:
            return "Operation failure.";
        case ERR_ENCODER_NOT_AVAILABLE:
            return "Encoder not available.";
        case ERR_NO_CARD:
            return "No card found.";
        case ERR_SMALL_CARD:
            return "Small card.";
        case ERR_INVALID_CARD:
            return "No valid card.";
        case ERR_OUT_OF_SERVICE:
            return "Device out of service.";
        case ERR_IDENTIFICATION_FAILURE:
            return "Identification failure.";
        case ERR_CRITICAL_LIBRARY:
            return "Unable to load critical library.";
        case ERR_FAILURE_RESET:
            return "Operation failure. Reseting Device.";
        case ERR_CANNOT_OPEN_FILE:
            return "Cannot open file.";
        case ERR_CANNOT_OPEN_FTP:
            return "Cannot open FTP site.";
        // The parameter is a plain int, and CurrentExceptionText passes on whatever int was
        // thrown, so values outside the list do arrive here.
        default:
            return "Unknown error";
    }
}

// Like GetErrorText, it gives out literals that the caller must not free, and it never returns
// null.
const char* GetEncodingName(int kind) {
    switch (kind) {
        case ENC_TEXT:
            return "TEXT";
        case ENC_BINARY:
            return "BINARY";
        case ENC_HEXA:
            return "HEXA";
        case ENC_MIME:
            return "MIME";
        case ENC_UUENCODE:
            return "UUEncode";
        case ENC_XXENCODE:
            return "XXEncode";
        // A kind that is not listed is not reported as an error. The caller sees it only by this
        // text.
        default:
            return "No Encoding";
    }
}
