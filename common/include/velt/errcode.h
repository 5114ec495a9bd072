#pragma once
// Result codes with their fixed texts, and the encodings of binary parameter values.

enum ERRCODE : int {
    ERR_OK = 0,
    ERR_DEVICE_NOT_FOUND = 1000,
    ERR_NOT_REQUESTED = 1001,
    ERR_REQUESTED_BY_OTHER = 1002,
    ERR_EVENT_NOT_REGISTERED = 1003,
    ERR_EVENT_ALREADY_REGISTERED = 1004,
    ERR_UNKNOWN_COMMAND = 1005,
    ERR_OPERATION_FAILURE = 1006,
    ERR_ENCODER_NOT_AVAILABLE = 1007,
    ERR_NO_CARD = 1008,
    ERR_SMALL_CARD = 1009,
    ERR_INVALID_CARD = 1010,
    ERR_OUT_OF_SERVICE = 1011,
    ERR_IDENTIFICATION_FAILURE = 1012,
    ERR_CRITICAL_LIBRARY = 1013,
    ERR_FAILURE_RESET = 1014,
    ERR_CANNOT_OPEN_FILE = 1015,
    ERR_CANNOT_OPEN_FTP = 1016,
};

enum BinaryEncoding : int {
    ENC_TEXT = 0,
    ENC_BINARY = 1,
    ENC_HEXA = 2,
    ENC_MIME = 3,
    ENC_UUENCODE = 4,
    ENC_XXENCODE = 5,
};

const char* GetErrorText(int code);
const char* GetEncodingName(int kind);

// Encodes length bytes as NUL-terminated text (Base64 for ENC_MIME, upper-case hexadecimal
// for every other kind). The buffer comes from ServerAlloc; the caller frees it.
char* EncodeBinary(int kind, const void* bytes, int length);
// Decodes a NUL-terminated text (Base64 for ENC_MIME, hexadecimal otherwise). Returns a
// ServerAlloc buffer, or nullptr with *lengthOut 0 when nothing decodes.
char* DecodeBinary(int kind, const char* text, int* lengthOut);
// The same for a text of textLength characters that need not end in a NUL.
char* DecodeBinary(int kind, const char* text, int textLength, int* lengthOut);

char HexDigit(int nibble);
int HexValue(char c);
