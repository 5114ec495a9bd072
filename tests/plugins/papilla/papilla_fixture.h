#pragma once
// The built Papilla plug-in on the stand-in scanner and matcher libraries, loaded the way
// the server loads it, against a recording host. The test steers the stand-ins through
// their command export (the simulation is reset before every test).
#include <string>
#include <vector>

#include "fingerprint_fixture.h"

namespace papilla_test {

using fingerprint_test::Arg;
using fingerprint_test::BinArg;
using fingerprint_test::Ms;
using fingerprint_test::Names;
using fingerprint_test::Response;
using fingerprint_test::TextArg;
using fingerprint_test::Value;

// Bytes from upper-case hexadecimal text, and back.
std::string FromHex(const std::string& hex);
// FNV-1a (64 bits) in 16 lower-case hexadecimal digits, as the stand-in names its images.
std::string Fnv64Text(const std::string& bytes);
// The calling thread's id, as the stand-in records it.
long ThreadId();

class PapillaTest : public fingerprint_test::FingerprintTest {
  protected:
    PapillaTest() : FingerprintTest("papilla") {}
    void SetUp() override;

    // One command to the stand-ins; the answer (expected to begin with "OK").
    std::string Sim(const std::string& line);
    // The number the answer of a command carries ("OK <n>").
    long SimNumber(const std::string& line);
    // The stand-in's template for finger n (384 bytes).
    std::string FingerTemplate(int finger);
    // The second values of every recorded call of UFS_Ord13 setting this parameter.
    std::vector<int> ParameterValues(int param);
    // Values of the device's events of this name (an event without value gives "").
    std::vector<std::string> EventValues(DLLDriver* device, const std::string& name);
};

}  // namespace papilla_test
