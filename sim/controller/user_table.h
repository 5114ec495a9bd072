#pragma once
// The simulated fingerprint controller's command set: a table of enrolled users (ids 0 to
// 7999, 8000 users = full) with their 1404-byte templates, the image last sent, and an
// enrolment under way. Kept across connections. Thread-safe.
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

namespace ctlsim {

// The controller's commands.
enum Command : uint16_t {
    kCmdConnectTest = 0x1001,
    kCmdSendImage = 0x100A,
    kCmdMatchTemplate = 0x100D,
    kCmdReadTemplate = 0x100E,
    kCmdDeleteUser = 0x1010,
    kCmdEnrollStart = 0x1012,
    kCmdEnrollStep = 0x1013,
    kCmdEnrollEnd = 0x1014,
    kCmdGetUserCount = 0x1017,
    kCmdGetFreeUserId = 0x1018,
    kCmdCheckUserId = 0x1019,
};

constexpr int kUserCapacity = 8000;
constexpr size_t kTemplateSize = 1404;
constexpr size_t kImageSize = 65536;

// The controller's answer to a command: the first execution result, then (only after a
// result of 0) the data it sends or the number of bytes it reads before a second result.
struct Answer {
    bool known = true;  // false: not a command of the set (refused)
    int16_t result = 0;
    uint32_t value = 0;
    std::vector<uint8_t> send;
    size_t receive = 0;
};

struct SecondResult {
    int16_t result = 0;
    uint32_t value = 0;
};

// The template the controller makes of an image: a fixed function, so equal images give
// equal templates.
std::vector<uint8_t> TemplateOf(const std::vector<uint8_t>& image);
// A test image, and a template, that differ for every seed.
std::vector<uint8_t> SampleImage(unsigned seed);
std::vector<uint8_t> SampleTemplate(unsigned seed);

class UserTable {
  public:
    Answer First(uint16_t command, uint16_t param1, uint32_t param2);
    // After the host's block (intact: every frame passed the checks).
    SecondResult Second(uint16_t command, const std::vector<uint8_t>& block, bool intact);

    // Ids 0 to count-1 enrolled, each with SampleTemplate(id); the rest free.
    void Preset(int count);
    void SetUser(int id, std::vector<uint8_t> templ);
    std::optional<std::vector<uint8_t>> User(int id) const;
    int Count() const;
    std::vector<uint8_t> Image() const;

  private:
    int FreeId() const;

    mutable std::mutex m_mutex;
    std::map<int, std::vector<uint8_t>> m_users;
    std::vector<uint8_t> m_image;
    int m_enrolling = -1;
    int m_matchUser = -1;
};

}  // namespace ctlsim
