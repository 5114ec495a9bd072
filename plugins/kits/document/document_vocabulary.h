#pragma once
// The names under which the identity-document readers report a read document, so that a
// client handles every reader alike: field names and value forms, the action that asks
// for a document, the events, and the numbers and texts of a failed validation check.
#include "velt/parameter.h"

namespace document {

// --- fields (one parameter each; "1"/"0" flags, decimal texts, Foto binary) ---
constexpr char DOC_IS_DNI[] = "DOC_IS_DNI";            // "1": national identity card
constexpr char DOC_IS_PASSPORT[] = "DOC_IS_PASSPORT";  // "1": passport
constexpr char DNI_NUMBER[] = "DNI_NUMBER";            // holder's personal identity number
constexpr char DNI_FIRSTNAME[] = "DNI_FIRSTNAME";      // given name or names
constexpr char DNI_SURNAMES[] = "DNI_SURNAMES";        // surnames joined with one blank
constexpr char DOC_NUMBER[] = "DOC_NUMBER";            // number of the document itself
constexpr char NATIONALITY[] = "NATIONALITY";          // as the reader delivers it
constexpr char BIRTHDATE[] = "BIRTHDATE";              // as the reader delivers it
constexpr char EXPIRY[] = "EXPIRY";                    // as the reader delivers it
constexpr char SEX[] = "SEX";                          // as the reader delivers it
constexpr char DOC_VALIDATED[] = "DOC_VALIDATED";      // "1": every check run passed
constexpr char ERROR_CODE[] = "ERROR_CODE";            // "0" or the number of a failed check
constexpr char Foto[] = "Foto";                        // holder's photo, binary pixel data
constexpr char FotoWidth[] = "FotoWidth";              // decimal width in pixels
constexpr char FotoHeight[] = "FotoHeight";            // decimal height in pixels
// The identity card in a PC/SC reader could not be read.
constexpr char ERROR_READING_DNI[] = "ERROR_READING_DNI";

// --- action and events ---
constexpr char ReadDocument[] = "ReadDocument";      // the action asking for a document
constexpr char DocumentReaded[] = "DocumentReaded";  // a document, fields in the body
constexpr char EventError[] = "ERROR";               // no document could be delivered
// Values of EventError.
constexpr char ErrOperationFailure[] = "ERR_OPERATION_FAILURE";  // nothing was read
constexpr char ErrDocumentNotSupported[] = "ERR_DOCUMENT_NOT_SUPPORTED";

// --- ERROR_CODE ---
// Numbers of the failed checks. 1 to 3 mean the same for both validating readers; 4 names
// a different check in each; 5 to 9 are Idvista's only.
enum Check : int {
    CheckDocumentNumber = 1,
    CheckBirthDate = 2,
    CheckExpiry = 3,
    CheckIdNumber = 4,       // Idvista: the personal identity number
    CheckCompositeLine = 4,  // Mrzline: the whole-zone check digit
    CheckUvFibres = 5,
    CheckUvPatterns = 6,
    CheckUvBrighteners = 7,
    CheckIrInk = 8,
    CheckGlobalIntegrity = 9,
};

// Text for any number a reader's table does not hold.
constexpr char UnknownErrorText[] = "Error desconocido";

// The two tables of ERROR_CODE texts (Windows-1252 bytes).
enum class DocumentErrorTable {
    Idvista,  // the document scanner: 1 to 9
    Mrzline,  // the machine-readable-zone reader: 1 to 4
};

// The table's text for code, or "Error desconocido" for any other number.
const char* DocumentErrorText(DocumentErrorTable table, int code);

// getErrorDescription of a document reader: writes DocumentErrorText(table, code) with its
// NUL to textOut (the server's buffer; every text is shorter than 100 bytes).
void DescribeDocumentError(DocumentErrorTable table, int code, char* textOut);

// Appends a text field. A value longer than 63 bytes reaches the client unchanged as the
// content of a TEXT Param, so it is escaped as element content here (shorter values become
// attributes, which the server escapes itself). nullptr stands for "".
void AddDocumentField(VECTOR_PARAMETERS& list, const char* name, const char* value);

}  // namespace document
