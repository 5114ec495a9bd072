// One capture attempt of Dactyl: the sensor's image, resampled and enrolled on the
// controller under a temporary user, whose template is read back or matched with the
// request's; the temporary user is deleted on every way out once its enrolment started.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "controller_link.h"
#include "dactyl_driver.h"
#include "kovrcomm.h"
#include "library_state.h"
#include "resample.h"

namespace dactyl {

namespace {

// The link library's error code for a refused command.
constexpr int kLinkRefused = 8;

int NoCaptureCallback(int) {
    return 0;
}

}  // namespace

void MyDriver::CaptureCycle(bool compare) {
    std::lock_guard<std::mutex> lock(LibraryLock());
    int userId = -1;
    const char* event = Attempt(compare, userId);
    CapturingDriver() = nullptr;
    if (userId >= 0) DeleteUser(userId);
    if (!event) return;
    RaiseEvent(event);
    // The sensor or the controller is out of reach: closed, and opened again before the
    // request goes on.
    if (strcmp(event, "NOT_GET_IMGPAR") == 0 || strcmp(event, "NOT_CONNECTED") == 0) closeDevice();
}

const char* MyDriver::Attempt(bool compare, int& userId) {
    int width = 0, height = 0, bitsPerPixel = 0, dpi = 0;
    if (m_hSensor == -1 ||
        lumi->GetImageParams(m_hSensor, &width, &height, &bitsPerPixel, &dpi) != 0)
        return "NOT_GET_IMGPAR";
    if (width <= 0 || height <= 0 || static_cast<long>(width) * height > kMaxImagePixels)
        return "NOT_CAPTURED";
    std::vector<uint8_t> image(static_cast<size_t>(width) * height);
    if (Interrupted()) return nullptr;
    if (!ConnectController()) return "NOT_CONNECTED";
    if (Interrupted()) return nullptr;
    int id = 0;
    if (!FindUserId(id)) return "NOT_READY";
    if (Interrupted()) return nullptr;
    if (ExecCommand(CMD_ENROLL_START, static_cast<uint32_t>(id)) < 0) return "NOT_STARTED";
    userId = id;
    if (Interrupted()) return nullptr;

    uint32_t callbackKind = 0;
    memcpy(&callbackKind, m_DeviceCaps.data() + LUMI_CAPS_CALLBACK_OFFSET, sizeof callbackKind);
    CapturingDriver() = this;
    int spoof = 0;
    const int captured = lumi->Capture(m_hSensor, image.data(), &spoof,
                                       callbackKind == 1 ? nullptr : &NoCaptureCallback);
    CapturingDriver() = nullptr;
    if (captured != 0) return "NOT_CAPTURED";
    std::vector<uint8_t> picture(kOutSize);
    ResampleImage(width, height, image.data(), picture.data());
    if (Interrupted()) return nullptr;

    // Commands with a data phase succeed only when they ran whole with results of 0: a
    // positive first result is an answer other than success, and no data moved.
    const CommandOutcome sent = Command(CMD_SEND_IMAGE, 0, picture.data(), kOutSize);
    if (!sent.completed || sent.code != 0) return "NOT_ACCEPTED";
    if (Interrupted()) return nullptr;
    if (ExecCommand(CMD_ENROLL_STEP, 1) < 0) return "NOT_ENROLLED_1";
    if (Interrupted()) return nullptr;
    if (ExecCommand(CMD_ENROLL_STEP, 2) < 0) return "NOT_ENROLLED_2";
    if (Interrupted()) return nullptr;
    if (ExecCommand(CMD_ENROLL_END, 0) < 0) return "NOT_ENROLL_END";
    if (Interrupted()) return nullptr;

    if (!compare) {
        // Read apart and taken only whole: what the device holds is this attempt's template
        // or nothing, never an earlier one nor a part of one.
        std::fill(m_EnrollTemplate.begin(), m_EnrollTemplate.end(), 0);
        m_iTemplateSize = 0;
        std::vector<uint8_t> read(kTemplateSize);
        if (!Command(CMD_READ_TEMPLATE, static_cast<uint32_t>(id), nullptr, 0, read.data(),
                     kTemplateSize)
                 .completed)
            return "NOT_TPL_READ";
        memcpy(m_EnrollTemplate.data(), read.data(), kTemplateSize);
        m_iTemplateSize = kTemplateSize;
        StoreImage(picture.data());
        m_bTemplateReady = true;
        return "ENROLL";
    }
    // A shorter request template goes out padded with zeros.
    const int given = m_iTemplateSize < 0 ? 0 : m_iTemplateSize;
    if (given < kTemplateSize)
        memset(m_EnrollTemplate.data() + given, 0, static_cast<size_t>(kTemplateSize - given));
    m_iTemplateSize = kTemplateSize;
    const CommandOutcome match = Command(CMD_MATCH_TEMPLATE, static_cast<uint32_t>(id),
                                         m_EnrollTemplate.data(), kTemplateSize);
    StoreImage(picture.data());
    if (!match.completed || match.code != 0) return "NOTMATCHOK";
    m_bTemplateReady = true;
    return "MATCHOK";
}

void MyDriver::StoreImage(const uint8_t* picture) {
    if (!m_bImagen && !m_bAsync) return;
    if (!ReserveImage(kOutSide, kOutSide)) return;
    memcpy(m_pImage, picture, kOutSize);
    m_bImageReady = true;
}

bool MyDriver::ConnectController() {
    uint32_t host = 0;
    uint16_t port = 0;
    if (!ControllerAddress(m_szServidor, m_szPuerto, host, port)) {
        LogF("%s: controller address '%s' port '%s' not valid", szDeviceName, m_szServidor,
             m_szPuerto);
        return false;
    }
    const int key = static_cast<int>(strtol(m_szClave, nullptr, 10));
    return OpenSession(host, port, key) && ExecCommand(CMD_CONNECT_TEST, 0) == 0;
}

bool MyDriver::FindUserId(int& id) {
    const int count = ExecCommand(CMD_GET_USER_COUNT, 0);
    if (count < 0 || count >= kUserCapacity) return false;
    if (ExecCommand(CMD_CHECK_USER_ID, 0) == 0) {
        id = 0;
        return true;
    }
    const int last = LastCommandResult();
    if (GetLastErrorX() == kLinkRefused || last == kSendFailed || last == kReceiveFailed)
        return false;
    const int free = ExecCommand(CMD_GET_FREE_USER_ID, 0);
    if (free < 0 || free >= kUserCapacity) return false;
    id = free;
    return true;
}

void MyDriver::DeleteUser(int id) {
    const int result = ExecCommand(CMD_DELETE_USER, static_cast<uint32_t>(id));
    if (result < 0)
        LogF("%s: temporary user %d not deleted on the controller (result %d)", szDeviceName, id,
             result);
}

}  // namespace dactyl
