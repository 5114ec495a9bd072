// The ERROR_CODE text tables byte for byte, and the text-field helper.
#include "document_vocabulary.h"

#include <gtest/gtest.h>
#include <iconv.h>

#include <climits>
#include <cstring>
#include <string>

using namespace document;

namespace {

// The texts as a reader of the tables writes them (UTF-8), turned into the single-byte code
// page the clients get.
std::string Windows1252(const std::string& utf8) {
    iconv_t cd = iconv_open("WINDOWS-1252", "UTF-8");
    if (cd == reinterpret_cast<iconv_t>(-1)) return "(no converter)";
    std::string in = utf8;
    // As many bytes as the input are enough: each character takes at least one byte in UTF-8 and
    // exactly one in the code page.
    std::string out(in.size(), '\0');
    char* src = &in[0];
    char* dst = &out[0];
    size_t srcLeft = in.size();
    size_t dstLeft = out.size();
    size_t rc = iconv(cd, &src, &srcLeft, &dst, &dstLeft);
    iconv_close(cd);
    // Failures come back as text, so the comparison in the test fails and shows the cause.
    if (rc == static_cast<size_t>(-1)) return "(not convertible)";
    out.resize(out.size() - dstLeft);
    return out;
}

// Plain ASCII, so it needs no conversion.
const char* const kUnknown = "Error desconocido";

// The index is the error code. Slot 0 only fills the place, as codes start at 1, and the two
// adjacent literals of code 7 form one entry.
const char* const kIdvistaUtf8[] = {
    nullptr,
    u8"N\u00famero de documento no validado",
    u8"Fecha de nacimiento no validada",
    u8"Fecha de expiraci\u00f3n no validada",
    u8"ID de documento no validado",
    u8"Test de luz ultravioleta para la detecci\u00f3n de fibrillas no validado",
    u8"Test de luz ultravioleta para detectar patrones exclusivos no validado",
    u8"Test de luz ultravioleta para detectar la presencia o ausencia de blanqueantes "
    u8"\u00f3pticos no validado",
    u8"Test de luz infrarroja para detectar la permanencia de tinta no validado",
    u8"Test de la integridad global del documento no validado",
};

const char* const kMrzlineUtf8[] = {
    nullptr,
    u8"N\u00famero de documento no validado",
    u8"Fecha de nacimiento no validada",
    u8"Fecha de expiraci\u00f3n no validada",
    u8"L\u00ednea no validada",
};

// count includes the empty slot 0: with 10, codes 1 to 9 have a text and 10 is already unknown.
// The range check also keeps the null entry away from Windows1252.
std::string Expected(const char* const* table, int count, int code) {
    if (code < 1 || code >= count) return kUnknown;
    return Windows1252(table[code]);
}

TEST(DocumentErrorTables, ByteExact) {
    // Both sides of each table's end (4 and 5, 9 and 10), zero, negatives and the extremes of int.
    const int codes[] = {INT_MIN, -1, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 100, INT_MAX};
    for (int code : codes) {
        std::string idvista = Expected(kIdvistaUtf8, 10, code);
        std::string mrzline = Expected(kMrzlineUtf8, 5, code);
        EXPECT_EQ(DocumentErrorText(DocumentErrorTable::Idvista, code), idvista) << code;
        EXPECT_EQ(DocumentErrorText(DocumentErrorTable::Mrzline, code), mrzline) << code;

        // getErrorDescription's helper: the text and its NUL, nothing beyond.
        char buffer[1024];
        // The filler shows where writing stopped. "Error desconocido" has 17 bytes, so its NUL is
        // at 17 and position 18 must still hold "#".
        memset(buffer, '#', sizeof buffer);
        DescribeDocumentError(DocumentErrorTable::Idvista, code, buffer);
        EXPECT_EQ(std::string(buffer), idvista) << code;
        EXPECT_EQ(buffer[idvista.size() + 1], '#') << code;
        memset(buffer, '#', sizeof buffer);
        DescribeDocumentError(DocumentErrorTable::Mrzline, code, buffer);
        EXPECT_EQ(std::string(buffer), mrzline) << code;
        EXPECT_EQ(buffer[mrzline.size() + 1], '#') << code;
    }
    // The two readers share 1 to 3 and differ from 4 on.
    EXPECT_EQ(std::string(DocumentErrorText(DocumentErrorTable::Idvista, 1)),
              "N\xFAmero de documento no validado");
    // A std::string on one side makes this compare contents, not pointers.
    EXPECT_NE(std::string(DocumentErrorText(DocumentErrorTable::Idvista, 4)),
              DocumentErrorText(DocumentErrorTable::Mrzline, 4));
}

// "(absent)" covers a missing field, null data and a length of zero or less, which keeps these
// apart from a stored empty text.
std::string FieldValue(VECTOR_PARAMETERS& list, const char* name) {
    PARAMETER* p = list.Find(name);
    if (!p || !p->data || p->length <= 0) return "(absent)";
    // strnlen keeps the read within length even if the data had no NUL.
    return std::string(p->data, strnlen(p->data, static_cast<size_t>(p->length)));
}

// name only labels the case in failure messages; the loop stores each value under DNI_SURNAMES.
struct FieldCase {
    const char* name;
    std::string value;
    std::string stored;
};

TEST(AddDocumentField, LongValuesAreEscapedAsContent) {
    // 62 bytes leave room to hit the limit exactly: one more character makes 63, two make 64.
    const std::string a62(62, 'a');
    const FieldCase cases[] = {
        // Up to 63 bytes the value becomes an attribute, which the server escapes.
        {"Short", "O'Neil & <Sons>", "O'Neil & <Sons>"},
        {"Exactly63", a62 + "<", a62 + "<"},
        // From 64 bytes on it is written as element content.
        {"Exactly64", a62 + "<&", a62 + "&lt;&amp;"},
        {"LongWithMarkup", std::string(70, 'b') + " <x> & 'y' \x01\xE9",
         std::string(70, 'b') + " &lt;x&gt; &amp; 'y' ?\xE9"},
    };
    // A fresh list each time, so that Find cannot return the field of an earlier case.
    for (const FieldCase& c : cases) {
        VECTOR_PARAMETERS list;
        AddDocumentField(list, document::DNI_SURNAMES, c.value.c_str());
        EXPECT_EQ(FieldValue(list, "DNI_SURNAMES"), c.stored) << c.name;
        PARAMETER* p = list.Find("DNI_SURNAMES");
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(p->type, 0) << c.name;
        // The length counts the escaped text and its NUL: for Exactly64, 62 + 4 + 5 + 1 = 72.
        EXPECT_EQ(p->length, static_cast<int>(c.stored.size()) + 1) << c.name;
    }
    VECTOR_PARAMETERS list;
    AddDocumentField(list, document::DNI_FIRSTNAME, nullptr);
    // A null value must still store a field, with empty text: a skipped one would read "(absent)".
    EXPECT_EQ(FieldValue(list, "DNI_FIRSTNAME"), "");
}

}  // namespace
