/*
 * Reads and writes the numbers on a tag through the reader link, one command per block.
 * ReadSettings chooses the layout and the text widths; ReadRequest, ReadCard and WriteCard all
 * depend on them, so they must not change between taking a request and carrying it out. For a
 * write, ReadRequest keeps the texts, and WriteCard packs them into blocks before sending the
 * first. A read goes the other way, from blocks to numbers to hexadecimal text, which shows the
 * packed decimal digits again.
 */
#include "transpo_driver.h"

#include <cstdio>
#include <cstring>
#include <utility>
#include <vector>

#include "param_text.h"

namespace transpo {

namespace {

constexpr uint8_t kHeader = 0x10;
constexpr uint8_t kVersion = 0xE0;
constexpr uint8_t kReadBlock = 0x20;
constexpr uint8_t kWriteBlock = 0x21;
constexpr size_t kReaderVersionCap = 31;

}  // namespace

MyDriver::MyDriver(VeltServer* server, int id, const char* name)
    : reader_link::CReaderDevice(server, id, name, reader_link::CReaderLink::Build::Transpo,
                                 "Transpo", kReaderVersionCap) {}

void MyDriver::ReadSettings() {
    blockFormat = false;
    bool flag = false;
    if (pHost->getBool(szDeviceName, "Formato", &flag)) blockFormat = flag;
    // Eight digits of four bits fill one block and sixteen fill two. With blockFormat there is no
    // version on the tag, hence its width of 0.
    cardWidth = blockFormat ? 8 : 16;
    systemWidth = blockFormat ? 8 : 16;
    versionWidth = blockFormat ? 0 : 2;
}

bool MyDriver::QueryVersion() {
    if (link.SendCommand(kHeader, kVersion, 0, nullptr) != reader_link::CReaderLink::kAnswered)
        return false;
    const uint8_t* d = link.Data();
    // The length is tested first, so d[0] is not read from a short answer.
    if (link.DataLength() < 4 || d[0] == 0) return false;
    // The serial number need not end in a zero byte, so the search is bounded by the data that
    // came; an answer of exactly four bytes gives an empty serial.
    const size_t serialLength =
        strnlen(reinterpret_cast<const char*>(d + 4), static_cast<size_t>(link.DataLength() - 4));
    const std::string serial(reinterpret_cast<const char*>(d + 4), serialLength);
    char text[128];
    // Minor number first in the data: bytes 5, 1, 0, 2 and then "AB" give "V1.05 2 SNAB".
    snprintf(text, sizeof text, "V%d.%02d %d SN%s", d[1], d[0], d[3], serial.c_str());
    SetReaderVersion(text);
    return true;
}

void MyDriver::Found(bool scanned) {
    if (scanned) StoreRate();
}

void MyDriver::ReadRequest(VECTOR_PARAMETERS& params) {
    char value[17];
    ParamText(params, "Tarjeta", value, sizeof value);
    reader_link::RightAlign(cardText, cardWidth, value);
    ParamText(params, "Sistema", value, sizeof value);
    reader_link::RightAlign(systemText, systemWidth, value);
    ParamText(params, "Version", value, sizeof value);
    reader_link::RightAlign(versionText, versionWidth, value);
}

bool MyDriver::CardOff() {
    return link.Status() == reader_link::CReaderLink::kStatusNoTag;
}

bool MyDriver::ReadBlock(int number, Block& block) {
    const uint8_t n = static_cast<uint8_t>(number);
    // On failure the caller's block is left as it was, so its contents count only after true.
    if (link.SendCommand(kHeader, kReadBlock, 1, &n) != reader_link::CReaderLink::kAnswered)
        return false;
    if (link.DataLength() < 4) return false;  // an answer without the block's bytes
    memcpy(block.data(), link.Data(), 4);
    return true;
}

bool MyDriver::WriteBlock(int number, const Block& block) {
    // The command carries five bytes: the block number, then the block's content in the order it
    // is stored.
    uint8_t data[5] = {static_cast<uint8_t>(number), block[0], block[1], block[2], block[3]};
    return link.SendCommand(kHeader, kWriteBlock, sizeof data, data) ==
           reader_link::CReaderLink::kAnswered;
}

bool MyDriver::ReadNumber(int first, uint64_t& value) {
    Block high, low;
    if (!ReadBlock(first, high) || !ReadBlock(first + 1, low)) return false;
    // The value is set only when both blocks were read. The cast comes before the shift because
    // shifting a 32-bit value by 32 is undefined.
    value = static_cast<uint64_t>(FromLittleEndian(high)) << 32 | FromLittleEndian(low);
    return true;
}

reader_link::CReaderDevice::Outcome MyDriver::ReadCard(VECTOR_PARAMETERS& response) {
    if (!Connect()) return kLost;
    Block block;
    if (!blockFormat) {
        // A value that cannot be read is left out; the version decides the attempt.
        uint64_t value = 0;
        if (ReadNumber(0, value))
            AddTextParameter(response, "Tarjeta", HexText(value, cardWidth).c_str());
        // Asked between the block reads, so a request given up does not wait for the remaining
        // ones.
        if (GivingUp()) return kGaveUp;
        if (ReadNumber(2, value))
            AddTextParameter(response, "Sistema", HexText(value, systemWidth).c_str());
        if (GivingUp()) return kGaveUp;
        if (!ReadBlock(4, block)) return FailedCommand();
        const uint32_t version = FromBigEndian(block);
        AddTextParameter(response, "Version", HexText(version, versionWidth).c_str());
        return kDone;
    }
    if (ReadBlock(0, block)) {
        const uint32_t card = FromLittleEndian(block);
        AddTextParameter(response, "Tarjeta", HexText(card, cardWidth).c_str());
    }
    if (GivingUp()) return kGaveUp;
    // Without a version block, the system number decides the attempt here, and an unreadable card
    // number is just left out.
    if (!ReadBlock(1, block)) return FailedCommand();
    const uint32_t system = FromLittleEndian(block);
    AddTextParameter(response, "Sistema", HexText(system, systemWidth).c_str());
    return kDone;
}

reader_link::CReaderDevice::Outcome MyDriver::WriteCard() {
    if (!Connect()) return kLost;
    const uint64_t card = PackDigits(cardText, cardWidth);
    const uint64_t system = PackDigits(systemText, systemWidth);
    std::vector<std::pair<int, Block>> blocks;
    if (blockFormat) {
        // Both widths are 8 in this layout, so the packed numbers fit in 32 bits and the casts
        // lose nothing.
        blocks = {{0, LittleEndian(static_cast<uint32_t>(card))},
                  {1, LittleEndian(static_cast<uint32_t>(system))}};
    } else {
        const uint64_t version = PackDigits(versionText, versionWidth);
        // Card "1234567890123456" packs to 0x1234567890123456: block 0 gets 78 56 34 12 and block
        // 1 gets 56 34 12 90. Version "07" is stored high byte first, as 00 00 00 07.
        blocks = {{0, LittleEndian(static_cast<uint32_t>(card >> 32))},
                  {1, LittleEndian(static_cast<uint32_t>(card))},
                  {2, LittleEndian(static_cast<uint32_t>(system >> 32))},
                  {3, LittleEndian(static_cast<uint32_t>(system))},
                  {4, BigEndian(static_cast<uint32_t>(version))}};
    }
    // Once the first block has gone out the tag may hold it: the rest follows whatever
    // happens, so a tag never keeps a new number beside old values.
    if (GivingUp()) return kGaveUp;
    SetCommitted(true);
    bool written = true;
    for (const auto& block : blocks) {
        if (!WriteBlock(block.first, block.second)) {
            written = false;
            break;
        }
    }
    SetCommitted(false);
    // A cancel or stop that came during the writes is looked at only here, and it outranks the
    // result of the writes.
    if (bCancelCommand || bStop) return kGaveUp;
    return written ? kDone : kFailed;
}

}  // namespace transpo

// Stands outside the namespace under the same name as in the Tessera plug-in, so the two cannot be
// linked into one binary.
CDriverSkeleton* CreateDriver(VeltServer* server, int id, const char* name) {
    return new transpo::MyDriver(server, id, name);
}

void DeviceInfo(VECTOR_PARAMETERS& info) {
    AddTextParameter(info, "Type", "CardReaderWriter");
    AddTextParameter(info, "Tech", "LF DST");
    AddTextParameter(info, "Maker", "RUMITAG");
}
