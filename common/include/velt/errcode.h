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

// '0'..'9', 'A'..'F' for 0..15.
char HexDigit(int nibble);
// Value of a hexadecimal digit (upper or lower case); any other character counts as 0.
int HexValue(char c);

// Base64 (standard alphabet, "=" padding, no line breaks) of length bytes into out, which
// holds at least 4 * ceil(length / 3) + 1 bytes. Returns the number of characters written
// before the terminating NUL.
int Base64Encode(const unsigned char* bytes, int length, char* out);
// Decodes textLength characters of Base64 into out, which holds at least
// 3 * ceil(textLength / 4) bytes: characters outside the alphabet are skipped and the first
// "=" ends the text. Returns the number of bytes written.
int Base64Decode(const char* text, int textLength, unsigned char* out);
