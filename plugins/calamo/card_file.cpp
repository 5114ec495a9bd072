/*
 * Turns the contents of one card request into file names and file bytes, without touching a disk
 * or the network. Templates enter through AddTemplate, which brings each to one fixed size, so the
 * builders can join them without storing lengths. HeaderFormBytes also relies on RightAligned
 * returning exactly the field width it copies.
 */
#include "card_file.h"

#include <cstring>

namespace calamo {

std::string RightAligned(const std::string& value, size_t width) {
    std::string field(width, '0');
    const size_t n = value.size() < width ? value.size() : width;
    // With width 16, "123" becomes thirteen zeros and "123"; with width 2, "105" becomes "10",
    // because the surplus is cut from the end.
    field.replace(width - n, n, value, 0, n);
    return field;
}

void CardData::AddTemplate(const char* bytes, size_t length) {
    // The count is tested first, so an overlong eighth template is ignored without setting
    // templateTooLong.
    if (templates.size() >= kMaxTemplates) return;
    if (length > kTemplateSize) {
        templateTooLong = true;
        length = kTemplateSize;
    }
    std::string slot(kTemplateSize, '\0');
    if (length > 0) slot.replace(0, length, bytes, length);
    templates.push_back(std::move(slot));
}

std::string CardFileName(const std::string& cardText, int cardLength) {
    size_t length = (cardLength < 1 || cardLength > static_cast<int>(kNumberWidth))
                        ? kNumberWidth
                        : static_cast<size_t>(cardLength);
    if (length > cardText.size()) length = cardText.size();
    return cardText.substr(cardText.size() - length);
}

bool IsAcceptableName(const std::string& name) {
    if (name.empty() || name.find("..") != std::string::npos) return false;
    for (char c : name) {
        // Where char is signed, bytes from 0x80 up would be negative and be refused as control
        // characters without this cast.
        const unsigned char u = static_cast<unsigned char>(c);
        if (c == '/' || c == '\\' || u < 0x20 || u == 0x7f) return false;
    }
    return true;
}

std::string HeaderFormBytes(const CardData& card) {
    FngHeader header;
    memset(&header, 0, sizeof header);
    memcpy(header.card, RightAligned(card.cardText, kNumberWidth).data(), kNumberWidth);
    memcpy(header.system, RightAligned(card.systemText, kNumberWidth).data(), kNumberWidth);
    for (size_t i = 0; i < card.templates.size() && i < kMaxTemplates; ++i)
        memcpy(header.marks[i], kMarkPresent, sizeof kMarkPresent);
    memcpy(header.version, RightAligned(card.versionText, kVersionWidth).data(), kVersionWidth);

    std::string bytes(reinterpret_cast<const char*>(&header), sizeof header);
    for (const std::string& t : card.templates) bytes += t;
    return bytes;
}

std::vector<CardFile> CardFiles(const CardData& card, int mode, const std::string& name) {
    std::vector<CardFile> files;
    if (mode != 0) {
        files.push_back({name + ".fng", HeaderFormBytes(card)});
        return files;
    }
    if (card.templates.size() == 1) {
        files.push_back({name + ".fng", card.templates[0]});
        return files;
    }
    for (size_t i = 0; i < card.templates.size(); ++i) {
        // Two templates under the name "1234" give "1234a.fng" and "1234b.fng".
        const char letter = static_cast<char>('a' + i);
        files.push_back({name + letter + ".fng", card.templates[i]});
    }
    return files;
}

}  // namespace calamo
