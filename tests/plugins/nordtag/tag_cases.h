/*
 * Holds one table of byte sequences, each with the decimal values expected from it, built on first
 * use and shared by reference. The parser test feeds each case to a fresh parser, whole and cut at
 * every place. The plug-in test joins the cases into one stream in table order, then sends each
 * again cut after eight bytes. So a new case needs more than eight bytes and must not end in a
 * half line that would swallow the next case.
 */
#pragma once
// Lines of the tag reader and the "Tag" values they must raise, for the parser on its own
// and for the plug-in on a simulated reader.
#include <string>
#include <vector>

namespace nordtag_test {

struct TagCase {
    const char* what;
    // The 0x02 is a literal of its own in the cases, because a hexadecimal escape would also take
    // in the digits that follow it.
    std::string bytes;
    // In the order raised, 16 decimal digits each; empty when the bytes must raise nothing.
    std::vector<std::string> tags;
};

inline const std::vector<TagCase>& TagCases() {
    // An STX line gives its first ten digits whole: 00000012AB is 4779. A B line drops the last
    // two: 12AB divided by 256 is 18.
    static const std::vector<TagCase> cases = {
        {"STX line", std::string("\x02") + "00000012ABCC\r\n\x03", {"0000000000004779"}},
        {"B line", "B00000012ABCCCCCC=0000xTy\r\n", {"0000000000000018"}},
        {"B line ended LF CR", "B00000012ABCCCCCC=00007T7\n\r", {"0000000000000018"}},
        {"STX line ended CR CR",
         std::string("\x02") + "00000012abCC\r\r\x03",
         {"0000000000004779"}},
        {"STX line ended LF LF",
         std::string("\x02") + "FFFFFFFFFF00\n\n\x03",
         {"0001099511627775"}},
        {"B line of the largest tag", "BFFFFFFFFFF000000=0000.T.\r\n", {"0000004294967295"}},
        {"B line divided by 256", "B12345678FF000000=0000BTB\r\n", {"0000000305419896"}},
        {"digits up to the first other character",
         std::string("\x02") + "12G000000000\r\n\x03",
         {"0000000000000018"}},
        {"noise before a line",
         "xyz\r\n\x03=0T" + std::string("\x02") + "0000000001AA\r\n\x03",
         {"0000000000000001"}},
        {"two lines",
         std::string("\x02") + "0000000002AA\r\n\x03" + "B0000000300000000=0000xTy\r\n",
         {"0000000000000002", "0000000000000003"}},
        {"B line whose 0000 holds another character", "B00000012ABCCCCCC=0010xTy\r\n", {}},
        {"B line without T", "B00000012ABCCCCCC=0000xQy\r\n", {}},
        {"B line without =", "B00000012ABCCCCCC:0000xTy\r\n", {}},
        {"STX line with another line end", std::string("\x02") + "00000012ABCCX\n\x03", {}},
        {"STX line without 0x03", std::string("\x02") + "00000012ABCC\r\n\x04", {}},
        {"first character no hexadecimal digit", std::string("\x02") + "G0000012ABCC\r\n\x03", {}},
        {"B line, first character no hexadecimal digit", "B 0000012ABCCCCCC=0000xTy\r\n", {}},
        // The 0x02 that breaks the first line does not start the second.
        {"a line broken by the start of another",
         std::string("\x02") + "00000012ABCC\r\n\x02" + "0000001111\r\n\x03",
         {}},
        {"a line after a broken one",
         "B00000012ABCCCCCC=0010xTy\r\nB0000000500000000=0000xTy\r\n",
         {"0000000000000005"}},
    };
    return cases;
}

}  // namespace nordtag_test
