#pragma once
// The template card file (".fng"): a 48-byte header (card number, system number, one mark per
// template, version) followed by the templates, or one bare template of 384 bytes. Also the
// texts a WriteCard request fills in and the card file's name.
#include <cstddef>
#include <string>
#include <vector>

namespace calamo {

// Bytes of one template.
constexpr size_t kTemplateSize = 384;
// Templates one card takes.
constexpr size_t kMaxTemplates = 7;
// Characters of the card and system numbers, and of the version.
constexpr size_t kNumberWidth = 16;
constexpr size_t kVersionWidth = 2;

#pragma pack(push, 1)
// The header of a card file; the text fields are ASCII without NUL.
struct FngHeader {
    char card[kNumberWidth];
    char system[kNumberWidth];
    unsigned char marks[kMaxTemplates][2];
    char version[kVersionWidth];
};
#pragma pack(pop)
static_assert(sizeof(FngHeader) == 48, "the card file header is 48 bytes");

// Mark of a template present in the header.
constexpr unsigned char kMarkPresent[2] = {0x80, 0x01};

// The value in a field of '0' characters of the given width: the value's first n characters
// (n the smaller of its length and the width) replace the field's last n characters.
std::string RightAligned(const std::string& value, size_t width);

// What one WriteCard request asks for.
struct CardData {
    std::string cardText = std::string(kNumberWidth, '0');
    std::string systemText = std::string(kNumberWidth, '0');
    std::string versionText = std::string(kVersionWidth, '0');
    // The templates taken, in request order, each padded with zeros to kTemplateSize bytes.
    std::vector<std::string> templates;
    // A template longer than kTemplateSize bytes was among them.
    bool templateTooLong = false;

    // Takes one template (the first kMaxTemplates only; later ones are ignored).
    void AddTemplate(const char* bytes, size_t length);
};

// The card's file name: the last `cardLength` characters of the card text; a length outside
// 1 to 16 counts as 16.
std::string CardFileName(const std::string& cardText, int cardLength);

// A card file name stays inside its folder and is a plain name: no "/", "\", "..", and no
// control character (below 0x20, or 0x7F). An empty name is refused too.
bool IsAcceptableName(const std::string& name);

// One file to write: its name (with ".fng") and its bytes.
struct CardFile {
    std::string name;
    std::string bytes;
};

// The header form: one file, 48 + 384 x n bytes.
std::string HeaderFormBytes(const CardData& card);

// The files of a request. Mode 0: one bare file per template ("<name>.fng" for one template,
// "<name>a.fng" to "<name>g.fng" for several), none without templates. Any other mode: one
// header-form file "<name>.fng".
std::vector<CardFile> CardFiles(const CardData& card, int mode, const std::string& name);

}  // namespace calamo
