/*
 * Keeps the enrolled users and carries out commands in two phases. First checks a command and
 * gives its result, with data to send or a byte count to receive; if a block was asked for, Second
 * takes it and finishes the job. Between the phases the table remembers the user to match, and
 * across commands the last image and the id being enrolled. One mutex guards this state, and the
 * public methods hold it for their whole run.
 */
#include "user_table.h"

namespace ctlsim {

// Byte i hashes the image bytes i, i + 1404, i + 2808 and so on, so a 65536-byte image gives 46 or
// 47 inputs per template byte. An image too short to reach i leaves only the start value, which
// depends on i.
std::vector<uint8_t> TemplateOf(const std::vector<uint8_t>& image) {
    std::vector<uint8_t> t(kTemplateSize);
    for (size_t i = 0; i < kTemplateSize; ++i) {
        uint32_t h = 2166136261u ^ static_cast<uint32_t>(i);
        for (size_t j = i; j < image.size(); j += kTemplateSize) h = (h ^ image[j]) * 16777619u;
        // Shifts bind tighter than xor, so this folds the four bytes of h into one.
        t[i] = static_cast<uint8_t>(h ^ h >> 8 ^ h >> 16 ^ h >> 24);
    }
    return t;
}

std::vector<uint8_t> SampleImage(unsigned seed) {
    std::vector<uint8_t> image(kImageSize);
    uint32_t x = seed * 2654435761u + 1;
    for (auto& b : image) {
        x = x * 1103515245u + 12345u;
        // Takes bits 16 to 23, since the low bits of such a generator repeat after short periods.
        // Seed 0 starts x at 1, the first step gives 0x41C67EA6, and the first byte is 0xC6.
        b = static_cast<uint8_t>(x >> 16);
    }
    return image;
}

std::vector<uint8_t> SampleTemplate(unsigned seed) {
    std::vector<uint8_t> t(kTemplateSize);
    for (size_t i = 0; i < t.size(); ++i)
        t[i] = static_cast<uint8_t>(i * 31 + seed * 7 + (seed >> 8));
    return t;
}

// The caller holds the mutex. With ids 0, 1 and 3 taken the result is 2; a full table gives 8000,
// which is no valid id.
int UserTable::FreeId() const {
    for (int id = 0; id < kUserCapacity; ++id)
        if (!m_users.count(id)) return id;
    return kUserCapacity;
}

Answer UserTable::First(uint16_t command, uint16_t param1, uint32_t) {
    std::lock_guard<std::mutex> lock(m_mutex);
    const int id = param1;
    const bool valid = id < kUserCapacity;
    const bool enrolled = m_users.count(id) != 0;
    Answer a;
    bool ok = true;
    switch (command) {
        case kCmdConnectTest:
            break;
        case kCmdSendImage:
            a.receive = kImageSize;
            break;
        case kCmdMatchTemplate:
            ok = enrolled;
            // The block that follows carries no id, so Second finds the user through this field.
            m_matchUser = id;
            a.receive = kTemplateSize;
            break;
        case kCmdReadTemplate:
            ok = enrolled;
            if (ok) a.send = m_users[id];
            break;
        case kCmdDeleteUser:
            ok = m_users.erase(id) != 0;
            break;
        case kCmdEnrollStart:
            ok = valid && !enrolled;
            if (ok) m_enrolling = id;
            break;
        case kCmdEnrollStep:
            ok = m_enrolling >= 0 && !m_image.empty();
            break;
        case kCmdEnrollEnd:
            ok = m_enrolling >= 0 && !m_image.empty();
            if (ok) m_users[m_enrolling] = TemplateOf(m_image);
            // The enrolment is over even when it failed for want of an image; a new start command
            // is needed.
            m_enrolling = -1;
            break;
        case kCmdGetUserCount:
            a.value = static_cast<uint32_t>(m_users.size());
            break;
        case kCmdGetFreeUserId:
            a.value = static_cast<uint32_t>(FreeId());
            break;
        case kCmdCheckUserId:
            ok = valid;
            a.value = enrolled ? 1 : 0;
            break;
        default:
            a.known = false;
    }
    // A refusal clears what the cases above filled in, so a match against an unknown user does not
    // ask for a template.
    if (!ok) {
        a.result = -1;
        a.value = 0;
        a.receive = 0;
    }
    return a;
}

SecondResult UserTable::Second(uint16_t command, const std::vector<uint8_t>& block, bool intact) {
    std::lock_guard<std::mutex> lock(m_mutex);
    SecondResult r;
    if (!intact) {
        r.result = -1;
    } else if (command == kCmdSendImage) {
        m_image = block;
    } else if (command == kCmdMatchTemplate) {
        auto it = m_users.find(m_matchUser);
        // Value 0 means a match, 1 none. The user is looked up again because it may have been
        // deleted since First; a block of another length also compares unequal.
        r.value = it != m_users.end() && it->second == block ? 0 : 1;
    }
    return r;
}

void UserTable::Preset(int count) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_users.clear();
    // A count above the capacity is cut to 8000, and one of 0 or less leaves the table empty. The
    // stored image and an enrolment under way are not touched.
    for (int id = 0; id < count && id < kUserCapacity; ++id)
        m_users[id] = SampleTemplate(static_cast<unsigned>(id));
}

void UserTable::SetUser(int id, std::vector<uint8_t> templ) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_users[id] = std::move(templ);
}

std::optional<std::vector<uint8_t>> UserTable::User(int id) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_users.find(id);
    if (it == m_users.end()) return std::nullopt;
    return it->second;
}

int UserTable::Count() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return static_cast<int>(m_users.size());
}

std::vector<uint8_t> UserTable::Image() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_image;
}

}  // namespace ctlsim
