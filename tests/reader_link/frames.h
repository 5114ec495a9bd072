#pragma once
// Frames of the reader protocol, built by the tests on their own.
#include <string>

// 01, length, header bytes h1 h2, command, data, X, ~X.
inline std::string Frame(int h1, int h2, int command, const std::string& data) {
    std::string f;
    const size_t length = data.size() + 8;
    f += '\x01';
    f += static_cast<char>(length & 0xFF);
    f += static_cast<char>(length >> 8);
    f += static_cast<char>(h1);
    f += static_cast<char>(h2);
    f += static_cast<char>(command);
    f += data;
    unsigned char x = 0;
    for (char c : f) x ^= static_cast<unsigned char>(c);
    f += static_cast<char>(x);
    f += static_cast<char>(x ^ 0xFF);
    return f;
}

inline std::string Bytes(std::initializer_list<int> values) {
    std::string s;
    for (int v : values) s += static_cast<char>(v);
    return s;
}
