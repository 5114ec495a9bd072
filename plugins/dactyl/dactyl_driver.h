#pragma once
// Dactyl: a USB fingerprint sensor (the maker's libLumiAPI.so) that only captures images,
// with enrolment and matching done by a fingerprint controller reached over TCP through
// libKOVRCOMM.so. Each attempt opens a controller session, enrols the captured finger under
// a temporary user, reads its template back (a read) or matches it with the request's
// template (a compare), and deletes the temporary user again.
//
// The sensor table, the controller link and the capturing driver are library-wide: one
// lock is held for each whole capture cycle and each sensor open, so two devices of the
// library never capture or talk to the controller at once.
#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "fingerprint_driver.h"
#include "lumi_library.h"

namespace dactyl {

class MyDriver : public fingerprint::CFingerprintDriver {
  public:
    static constexpr int kTemplateSize = 1404;

    MyDriver(VeltServer* server, int id, const char* name);
    ~MyDriver() override;

    void inicio(int index) override;
    void fin(int remaining) override;
    void readConfig() override;
    void process() override;

    // Called by the sensor library during a capture (on its own thread): -2 when no
    // capture of this library is running, else 0 after the events of the status.
    static int PresenceCallback(int status);

  protected:
    bool OpenDevice() override;
    void CloseDevice() override { closeDevice(); }
    void RefreshSerial() override;
    void ReadCapture() override { CaptureCycle(false); }
    void CompareCapture() override { CaptureCycle(true); }
    bool SerialKnown() const override { return m_bSensorSelected; }
    void AddStatusExtras(VECTOR_PARAMETERS& status) override;
    void ResetRequestOptions() override;

  private:
    // Sensor handling (library lock held).
    bool enumDevices();
    bool openDevice();
    void closeDevice();
    void OnPresence(int status);

    // One attempt; the lock is taken inside.
    void CaptureCycle(bool compare);
    // Steps of one attempt: the event that ends it (nullptr: stopped or cancelled
    // between steps). userId receives the temporary user once its enrolment started.
    const char* Attempt(bool compare, int& userId);
    bool Interrupted() const { return bStop || bCancelCommand; }
    void StoreImage(const uint8_t* picture);

    // The controller.
    bool ConnectController();
    bool FindUserId(int& id);
    void DeleteUser(int id);

    std::shared_ptr<LumiLibrary> lumi;
    char m_szServidor[256] = {};
    char m_szPuerto[256] = {};
    char m_szClave[256] = {};
    // A copy of the selected sensor's record (the library-wide table is refilled by every
    // enumeration).
    std::array<unsigned char, LUMI_RECORD_SIZE> m_SensorRecord{};
    std::atomic<bool> m_bSensorSelected{false};
    int m_iSensorIndex = 0;
    int m_hSensor = -1;
    std::array<unsigned char, LUMI_VERSION_SIZE> m_VersionInfo{};
    std::array<unsigned char, LUMI_CAPS_SIZE> m_DeviceCaps{};
};

}  // namespace dactyl
