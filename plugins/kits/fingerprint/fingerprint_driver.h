#pragma once
// The behaviour every fingerprint reader shows its clients: six actions, the same request,
// answer and status parameters, the same progress events and attempt settings, one state
// machine with the same pacing, and a template store.
//
// A reader derives its MyDriver from CFingerprintDriver and supplies the device operations
// (all called on the worker thread):
//
//   bool OpenDevice()      opens the closed device (state ST_NOT_INITIALIZED); true when it
//                          is open and ready. A failed open is retried after a pause.
//   void CloseDevice()     closes it (a request that failed with 1006, a GetFinger with
//                          nothing held); the state becomes ST_NOT_INITIALIZED afterwards.
//   void RefreshSerial()   reads the serial number again (every 5th idle pass and before an
//                          answer carries "deviceSN") and stores it with SetSerial.
//   void ReadCapture()     one attempt of a read: on success the template is in
//                          m_EnrollTemplate / m_iTemplateSize and m_bTemplateReady is set;
//                          the image, when kept (m_bImagen or m_bAsync), is in m_pImage
//                          (ReserveImage) and m_bImageReady is set.
//   void CompareCapture()  one attempt of a compare (m_bIdentify tells identification from
//                          verification): m_bTemplateReady set means "matched"; an
//                          identification puts the matched entry's Id and Finger into
//                          m_iId and m_iFinger.
//
// plus inicio and fin (slots 7 and 8). A capture that finds the device gone sets m_iState
// to ST_NOT_INITIALIZED: the request then waits for the reopen and goes on with its
// remaining attempts (each failed reopen uses one).
//
// Optional hooks: SerialKnown, AddStatusExtras, IdentifyNeedsTemplate, ResetRequestOptions,
// ParseParam (request parameters of the device's own) and AnswerTemplate (the template a
// read answer carries).
#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "driver_skeleton.h"
#include "template_store.h"

namespace fingerprint {

class CFingerprintDriver : public CDriverSkeleton {
  public:
    // Device states (m_iState).
    enum {
        ST_NOT_INITIALIZED = 0,
        ST_READY = 1,
        ST_READING_FINGER = 2,
        ST_VERIFYING_FINGER = 3,
    };
    // Attempts per request when the setting "Reintentos" is missing.
    static constexpr int kDefaultReintentos = 3;
    // Largest image kept, in pixels.
    static constexpr long kMaxImagePixels = 16L * 1024 * 1024;

    // templateCapacity: the largest template the device works with, in bytes.
    CFingerprintDriver(VeltServer* server, int id, const char* name, int templateCapacity);
    // Stops the worker, then frees the image and the store through the host.
    ~CFingerprintDriver() override;

    // --- slots ---
    // A copy of the serial number the worker last read (none when !SerialKnown()); the
    // device is never asked here. Called by the server's one pump thread.
    const char* getDeviceSN() override;
    // "deviceSN" (when SerialKnown()), "Value", "Image", "Template", then AddStatusExtras.
    int getStatus(VECTOR_PARAMETERS& status) override;
    void getErrorDescription(char*, int, const wchar_t*) override {}
    // "Reintentos" (default 3) and "CoreDetect" (default 0).
    void readConfig() override;
    // One step of the state machine.
    void process() override;
    bool Ready() override { return m_iState != ST_NOT_INITIALIZED; }

  protected:
    // --- device operations (see the top of this file) ---
    virtual bool OpenDevice() = 0;
    virtual void CloseDevice() = 0;
    virtual void RefreshSerial() = 0;
    virtual void ReadCapture() = 0;
    virtual void CompareCapture() = 0;

    // --- optional hooks ---
    // Whether answers and the status carry "deviceSN". Called on any thread.
    virtual bool SerialKnown() const { return true; }
    // Status values of the device's own, after "Template". Called on the server's thread.
    virtual void AddStatusExtras(VECTOR_PARAMETERS&) {}
    // Whether an IdentifyFinger needs a held template (one to compare with).
    virtual bool IdentifyNeedsTemplate() const { return true; }
    // Clears the device's own request options before a request's parameters are read.
    virtual void ResetRequestOptions() {}
    // Reads one request parameter (in list order). False refuses the request: it is
    // answered 1006 before its action is carried out.
    virtual bool ParseParam(const PARAMETER& param);
    // Appends the "Template" of a read answer (the held template and its size). False
    // answers 1006 in place of the whole answer.
    virtual bool AnswerTemplate(const unsigned char* held, int size, VECTOR_PARAMETERS& answer);

    // --- helpers for device code (worker thread) ---
    // Takes "Template" bytes as the request's template. False (and nothing changes) when
    // they do not fit the device's template size.
    bool SetRequestTemplate(const unsigned char* data, int length);
    // The bytes of a "Template" parameter: a binary value whole, a text up to its NUL.
    static void TemplateBytes(const PARAMETER& param, const unsigned char*& data, int& length);
    // A parameter's value as a decimal number (strtol, clamped to 32 bits; not a number: 0).
    static int ValueInt(const PARAMETER& param);
    int TemplateCapacity() const { return static_cast<int>(m_EnrollTemplate.size()); }

    // Stores the serial number text (cut to 255 characters).
    void SetSerial(const char* text);
    std::string Serial() const;

    // Event of this device, with a value or none and no body.
    void RaiseEvent(const char* name, const char* value = nullptr);
    // printf-style trace-log line through the host.
    void LogF(const char* format, ...) __attribute__((format(printf, 2, 3)));

    // Makes m_pImage hold width x height pixels (the buffer only grows) and sets m_iWidth
    // and m_iHeight. False, with nothing kept, for a size not above 0, over
    // kMaxImagePixels, or when the host has no memory.
    bool ReserveImage(long width, long height);

    // Answers the running request now with result 0 and these parameters; it runs on as
    // an asynchronous request. False (nothing sent) when it was answered already.
    bool AnswerEarly(VECTOR_PARAMETERS& params);
    // Appends "Width", "Height" and "Image" (the image kept) to an answer.
    void AddImage(VECTOR_PARAMETERS& answer);

    // Stops the worker and waits for it (bounded). A device class whose destructor
    // releases what its worker uses calls this first; true when the worker has ended.
    bool StopWorker();

    // --- state shared with device code ---
    std::atomic<int> m_iState{ST_NOT_INITIALIZED};
    bool m_bAsync = false;   // "Sincro" 0
    bool m_bImagen = false;  // "Imagen" non-zero
    int m_iCoreDetectTries = 0;
    int m_iReintentos = kDefaultReintentos;
    int m_iAttempt = 0;  // attempts of the current request, this one included
    std::atomic<bool> m_bImageReady{false};
    std::atomic<bool> m_bTemplateReady{false};
    std::atomic<bool> m_bFingerOn{false};
    bool m_bIdentify = false;
    LSTTemplates m_lstTemplates;
    // The template last held: the request's "Template", or the last read capture's.
    std::vector<unsigned char> m_EnrollTemplate;
    int m_iTemplateSize = 0;
    // The last image kept (host memory), its capacity and size.
    unsigned char* m_pImage = nullptr;
    int m_iImageBufferSize = 0;
    int m_iWidth = 0;
    int m_iHeight = 0;
    int m_iId = 0;
    int m_iFinger = 0;

  private:
    bool ParseParams(VECTOR_PARAMETERS& params);
    void TakeRequest();
    // Carries out the action; true when it answered the request.
    bool Dispatch(const char* action);
    // A read or a compare begins: nothing held, no attempt made.
    void StartCapture(int captureState);
    void SendFinger();
    void StepNotInitialized();
    void StepReady();
    // The step of a capture state: answer a complete request, else one more attempt.
    void StepCapture(int captureState);
    // One attempt in a capture state.
    void Capture(int captureState);
    // The attempts of the request are used up.
    void GiveUp(int captureState);
    void Close();
    void ClearHeld();
    void AnswerRead();
    void AnswerCompare();
    void AddSerial(VECTOR_PARAMETERS& answer);

    int m_iReadyPasses = 0;
    // A capture state to go back to once the device has been reopened (0: none).
    int m_iResumeState = 0;
    // The result a later GetFinger answers: the template held when a capture succeeded,
    // kept apart from the templates later requests bring.
    std::vector<unsigned char> m_ResultTemplate;
    int m_iResultSize = 0;

    mutable std::mutex csSerial;  // guards m_szSerial
    char m_szSerial[256] = {};
    char szSerialCopy[256] = {};  // what getDeviceSN returned last
    char szLog[1024] = {};        // LogF's text (worker only)
};

}  // namespace fingerprint
