// A test device on the fingerprint kit: a fingerprint reader whose captures follow the
// host's settings of the device, read afresh at every step, so a test changes what the
// next capture finds while the device runs.
//
// Settings read (section = device name):
//   "Finger"         finger on the reader (0: none, the capture fails with "NOTGOODIMAGE")
//   "Image"          0: no image can be taken (default 1)
//   "OpenFails"      that many opens fail (counted down)
//   "CloseOnCapture" that many captures find the device gone (counted down)
//   "Serial"         the serial number text
// Written back, for the test to read:
//   "ReadCaptures", "CompareCaptures", "OpenCalls", "Closes"  counts
//   "CoreHistory"    one character per capture: '1' when core detection was on
//
// Finger k gives a 384-byte template and a 6 x 4 image, both drawn from k.
#include <string>

#include "fingerprint_driver.h"

using namespace fingerprint;

namespace {

constexpr int kTemplateSize = 384;
constexpr int kImageWidth = 6;
constexpr int kImageHeight = 4;

class MyDriver : public CFingerprintDriver {
  public:
    MyDriver(VeltServer* server, int id, const char* name)
        : CFingerprintDriver(server, id, name, kTemplateSize) {}
    ~MyDriver() override { StopWorker(); }

    void inicio(int) override {}
    void fin(int remaining) override {
        if (remaining == 0) m_iState = ST_NOT_INITIALIZED;
    }

  protected:
    bool OpenDevice() override {
        Count("OpenCalls");
        int fails = Setting("OpenFails", 0);
        if (fails > 0) {
            pHost->setInt(szDeviceName, "OpenFails", fails - 1);
            return false;
        }
        RefreshSerial();
        m_iState = ST_READY;
        return true;
    }
    void CloseDevice() override { Count("Closes"); }
    void RefreshSerial() override {
        char text[300] = {};
        int size = sizeof text;
        if (!pHost->getString(szDeviceName, "Serial", text, &size)) text[0] = '\0';
        SetSerial(text);
    }
    bool IdentifyNeedsTemplate() const override { return false; }

    void ReadCapture() override {
        Count("ReadCaptures");
        int finger = 0;
        if (!CaptureFinger(finger)) return;
        std::string t = TemplateOf(finger);
        for (int i = 0; i < kTemplateSize; ++i) m_EnrollTemplate[i] = t[i];
        m_iTemplateSize = kTemplateSize;
        m_bTemplateReady = true;
        RaiseEvent("ENROLL");
    }

    void CompareCapture() override {
        Count("CompareCaptures");
        int finger = 0;
        if (!CaptureFinger(finger)) return;
        const std::string probe = TemplateOf(finger);
        if (m_bIdentify) {
            for (int i = 0; i < m_lstTemplates.Count(); ++i) {
                if (!Same(probe, m_lstTemplates.GetTemplateAt(i), m_lstTemplates.GetSizeAt(i)))
                    continue;
                m_iId = m_lstTemplates.GetIdAt(i);
                m_iFinger = m_lstTemplates.GetFingerAt(i);
                m_bTemplateReady = true;
                RaiseEvent("MATCHOK", std::to_string(m_iId).c_str());
                return;
            }
        } else if (Same(probe, m_EnrollTemplate.data(), m_iTemplateSize)) {
            m_bTemplateReady = true;
            RaiseEvent("MATCHOK");
            return;
        }
        RaiseEvent("NOTMATCHOK");
    }

  private:
    // The common start of both captures; false when the attempt ends there.
    bool CaptureFinger(int& finger) {
        std::string history;
        char text[4096] = {};
        int size = sizeof text;
        if (pHost->getString(szDeviceName, "CoreHistory", text, &size)) history = text;
        history += m_iAttempt < m_iCoreDetectTries ? '1' : '0';
        pHost->setString(szDeviceName, "CoreHistory", history.c_str());

        int gone = Setting("CloseOnCapture", 0);
        if (gone > 0) {
            pHost->setInt(szDeviceName, "CloseOnCapture", gone - 1);
            m_iState = ST_NOT_INITIALIZED;
            return false;
        }
        finger = Setting("Finger", 0);
        if (finger == 0) {
            RaiseEvent("NOTGOODIMAGE");
            return false;
        }
        if (!m_bFingerOn) {
            m_bFingerOn = true;
            RaiseEvent("FINGERON");
        }
        if ((m_bImagen || m_bAsync) && Setting("Image", 1) != 0 &&
            ReserveImage(kImageWidth, kImageHeight)) {
            for (int i = 0; i < kImageWidth * kImageHeight; ++i)
                m_pImage[i] = static_cast<unsigned char>(finger * 16 + i);
            m_bImageReady = true;
        }
        return true;
    }

    static std::string TemplateOf(int finger) {
        std::string t(kTemplateSize, '\0');
        for (int i = 0; i < kTemplateSize; ++i)
            t[i] = static_cast<char>((finger * 37 + i * 11) & 0xff);
        return t;
    }
    static bool Same(const std::string& probe, const unsigned char* data, int size) {
        return data && size == static_cast<int>(probe.size()) &&
               probe.compare(0, probe.size(), reinterpret_cast<const char*>(data), size) == 0;
    }

    int Setting(const char* key, int absent) {
        int v = absent;
        if (!pHost->getInt(szDeviceName, key, &v)) v = absent;
        return v;
    }
    void Count(const char* key) { pHost->setInt(szDeviceName, key, Setting(key, 0) + 1); }
};

}  // namespace

CDriverSkeleton* CreateDriver(VeltServer* server, int id, const char* name) {
    return new MyDriver(server, id, name);
}

void DeviceInfo(VECTOR_PARAMETERS& info) {
    AddTextParameter(info, "Type", "Probe");
    AddTextParameter(info, "Tech", "FINGER");
    AddTextParameter(info, "Maker", "VELT");
}
