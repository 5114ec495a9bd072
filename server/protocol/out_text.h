#pragma once
// A text waiting to be sent to a client. Most are one plain string. A reply that carries a
// large value (a photo, a document) holds that value as the device gave it instead: its bytes
// are copied, or encoded into the client's encoding, only as the text is read out to be sent,
// so the reply is never written out whole in memory.
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

class OutText {
  public:
    // Marks a buffer written out as it is (not encoded).
    static constexpr int kAsIs = -1;

    OutText() = default;
    OutText(std::string text) : head(std::move(text)) {}
    OutText(const char* text) : head(text ? text : "") {}

    // Appends text.
    void Append(const char* text, size_t length);
    void Append(const std::string& text) { Append(text.data(), text.size()); }
    OutText& operator+=(const std::string& text) {
        Append(text);
        return *this;
    }
    OutText& operator+=(const char* text);
    // Appends a buffer that came from ServerAlloc and is taken over (freed with ServerFree):
    // its length bytes as they are with kAsIs, else encoded in that binary encoding.
    void AppendBuffer(char* buffer, size_t length, int encoding);

    size_t Size() const { return head.size() + piecesSize; }
    // True when the text is one string, Plain(): the whole text.
    bool IsPlain() const { return pieces.empty(); }
    std::string& Plain() { return head; }
    const std::string& Plain() const { return head; }
    // Copies the characters from offset, at most max of them, into out; returns how many.
    size_t Read(size_t offset, char* out, size_t max) const;
    // The whole text (or its first max characters) as one string.
    std::string ToString(size_t max = std::string::npos) const;

  private:
    struct Freer {
        void operator()(char* p) const;
    };
    struct Piece {
        std::string text;                    // text appended after a buffer
        std::unique_ptr<char, Freer> bytes;  // or a buffer
        size_t length = 0;                   // bytes of the buffer
        int encoding = kAsIs;
        size_t size = 0;  // characters the piece gives
    };
    std::string head;
    std::vector<Piece> pieces;  // after head
    size_t piecesSize = 0;
};
