#pragma once
// Papilla: the fingerprint scanner and matcher driven through the maker's libraries. A
// read capture extracts a 384-byte template from one scan; a compare capture extracts one
// and matches it, against the request's template (VerifyFinger) or every template of the
// store (IdentifyFinger). Only the worker thread calls the libraries.
#include <memory>

#include "fingerprint_driver.h"
#include "uf_library.h"

namespace papilla {

class MyDriver : public fingerprint::CFingerprintDriver {
  public:
    MyDriver(VeltServer* server, int id, const char* name, std::shared_ptr<UfLibrary> libraries);
    ~MyDriver() override;

    void inicio(int index) override;
    void fin(int remaining) override;

  protected:
    bool OpenDevice() override;
    void CloseDevice() override;
    void RefreshSerial() override;
    void ReadCapture() override { Enroll(); }
    void CompareCapture() override { VerifyEnroll(); }
    // The identification runs against the store, with or without a held template.
    bool IdentifyNeedsTemplate() const override { return false; }
    void ResetRequestOptions() override;
    bool ParseParam(const PARAMETER& param) override;
    bool AnswerTemplate(const unsigned char* held, int size, VECTOR_PARAMETERS& answer) override;

  private:
    bool GetCurrentScannerHandle(HUFScanner& scanner);
    bool ReadSerial(HUFScanner scanner);
    // Creates the matcher with template type 2001; the library's status.
    int CreateMatcher();
    // Steps 1 to 8 of both captures: the scan, the extraction into templ (size, quality)
    // and, when kept, the image. False when the attempt ends there.
    bool CaptureStart(bool compare, unsigned char* templ, int& size);
    void Enroll();
    void VerifyEnroll();
    // Rotates size bytes of source through the matcher into output (384 bytes). False when
    // there is no matcher or the rotation fails; output then holds the template unrotated.
    bool doRotateTemplate(unsigned char* output, const char* caller, const unsigned char* source,
                          int size);
    // The matcher handle as the logs print it: a decimal number of its full width.
    long long MatcherNumber() const;

    std::shared_ptr<UfLibrary> uf;
    bool m_bRotateTemplate = false;
    bool m_bPutImageWhenAvailable = false;
    HUFMatcher m_hMatcher = nullptr;
    int m_iQuality = 0;  // of the last extraction
};

// The event for an extraction's failure code or an identification's outcome.
const char* eventForResult(int code);

}  // namespace papilla
