/*
 * Keeps a reply as leading text followed by an ordered list of pieces, each either text or an
 * owned buffer, and serves character ranges of the whole. Text goes to the head until the first
 * buffer arrives, then into the list. Output sizes are summed on append, so Read can skip a buffer
 * before its offset without encoding it.
 */
#include "protocol/out_text.h"

#include <algorithm>
#include <cstring>

#include "protocol/encoded_text.h"
#include "velt/memory.h"

void OutText::Freer::operator()(char* p) const {
    if (p) ServerFree(p);
}

void OutText::Append(const char* text, size_t length) {
    if (length == 0) return;
    if (pieces.empty()) {
        head.append(text, length);
        return;
    }
    // Text never joins a buffer's piece, since Read ignores the text of a piece that has bytes.
    if (pieces.back().bytes) pieces.emplace_back();
    pieces.back().text.append(text, length);
    pieces.back().size += length;
    piecesSize += length;
}

OutText& OutText::operator+=(const char* text) {
    if (text) Append(text, strlen(text));
    return *this;
}

void OutText::AppendBuffer(char* buffer, size_t length, int encoding) {
    // Ownership is taken before the check, so an empty buffer is freed on the early return too.
    std::unique_ptr<char, Freer> owned(buffer);
    if (!buffer || length == 0) return;
    Piece piece;
    piece.bytes = std::move(owned);
    piece.length = length;
    piece.encoding = encoding;
    piece.size = encoding == kAsIs ? length : EncodedLength(encoding, length);
    piecesSize += piece.size;
    pieces.push_back(std::move(piece));
}

size_t OutText::Read(size_t offset, char* out, size_t max) const {
    size_t written = 0;
    size_t start = 0;  // offset of the part looked at
    auto copy = [&](const char* data, size_t size) {
        // offset advances with written, so the next part is read from its beginning: with a head
        // of 5 and a piece of 10, Read(3, out, 6) takes 2, then 4.
        if (written < max && offset < start + size) {
            size_t from = offset - start;
            size_t n = std::min(size - from, max - written);
            memcpy(out + written, data + from, n);
            written += n;
            offset += n;
        }
        start += size;
    };
    copy(head.data(), head.size());
    for (const Piece& p : pieces) {
        if (written == max) break;
        if (!p.bytes) {
            copy(p.text.data(), p.text.size());
        } else if (p.encoding == kAsIs) {
            copy(p.bytes.get(), p.length);
        } else {
            if (offset < start + p.size) {
                size_t n = EncodeRange(p.encoding, p.bytes.get(), p.length, offset - start,
                                       out + written, max - written);
                written += n;
                offset += n;
            }
            start += p.size;
        }
    }
    return written;
}

std::string OutText::ToString(size_t max) const {
    if (pieces.empty()) return head.substr(0, max);
    // The default max is npos, so Size() bounds the allocation.
    std::string out(std::min(max, Size()), '\0');
    out.resize(Read(0, &out[0], out.size()));
    return out;
}
