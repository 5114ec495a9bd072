/*
 * Turns the number of a failed check into its Spanish text. DescribeDocumentError gets the text
 * from DocumentErrorText, which chooses the reader's table and leaves the range check to Lookup,
 * so a null entry is never handed out.
 */
#include <cstring>

#include "document_vocabulary.h"

namespace document {

namespace {

// Index = number of the failed check; 0 has no text.
const char* const kIdvistaTexts[] = {
    nullptr,
    "N\xFAmero de documento no validado",
    "Fecha de nacimiento no validada",
    "Fecha de expiraci\xF3n no validada",
    "ID de documento no validado",
    "Test de luz ultravioleta para la detecci\xF3n de fibrillas no validado",
    "Test de luz ultravioleta para detectar patrones exclusivos no validado",
    "Test de luz ultravioleta para detectar la presencia o ausencia de blanqueantes "
    "\xF3pticos no validado",
    "Test de luz infrarroja para detectar la permanencia de tinta no validado",
    "Test de la integridad global del documento no validado",
};

const char* const kMrzlineTexts[] = {
    nullptr,
    "N\xFAmero de documento no validado",
    "Fecha de nacimiento no validada",
    "Fecha de expiraci\xF3n no validada",
    "L\xEDnea no validada",
};

// N comes from the array itself, so the range follows the table when a text is added: five entries
// accept codes 1 to 4, and 5 gives UnknownErrorText. Testing code <= 0 first keeps negatives out
// of the cast.
template <size_t N>
const char* Lookup(const char* const (&texts)[N], int code) {
    if (code <= 0 || static_cast<size_t>(code) >= N) return UnknownErrorText;
    return texts[code];
}

}  // namespace

const char* DocumentErrorText(DocumentErrorTable table, int code) {
    return table == DocumentErrorTable::Idvista ? Lookup(kIdvistaTexts, code)
                                                : Lookup(kMrzlineTexts, code);
}

void DescribeDocumentError(DocumentErrorTable table, int code, char* textOut) {
    if (!textOut) return;
    const char* text = DocumentErrorText(table, code);
    // The extra byte copies the NUL.
    memcpy(textOut, text, strlen(text) + 1);
}

}  // namespace document
