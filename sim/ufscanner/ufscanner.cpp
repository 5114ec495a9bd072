// The stand-in scanner library libUFScanner.so: the maker's scanner calls, played by the
// shared simulation (uf_sim.h), and its test commands through velt_sim_command and, when
// VELT_SIM_UFSCANNER names a path, a Unix socket.
#include "control_socket.h"
#include "uf_sim.h"

// Plain C names, visible even in a build that hides symbols by default, so a host can look the
// calls up by name.
#define UF_EXPORT extern "C" __attribute__((visibility("default")))

UF_EXPORT int UFS_Init(void) {
    return ufsim::Init();
}
UF_EXPORT int UFS_Ord3(void) {
    return ufsim::Uninit();
}
UF_EXPORT int UFS_Ord6(int* count) {
    return ufsim::ScannerCount(count);
}
UF_EXPORT int UFS_Ord7(int index, HUFScanner* scanner) {
    return ufsim::ScannerHandle(index, scanner);
}
// No buffer length is passed, and the simulated serial, up to 256 bytes, is handed out whole, so
// the caller must bring room for all of it.
UF_EXPORT int UFS_Ord10(HUFScanner scanner, char* serial) {
    return ufsim::Serial(scanner, serial);
}
UF_EXPORT int UFS_Ord13(HUFScanner scanner, int param, void* value) {
    return ufsim::SetParameter(scanner, param, value);
}
UF_EXPORT int UFS_Ord15(HUFScanner scanner, int* fingerOn) {
    return ufsim::FingerOn(scanner, fingerOn);
}
UF_EXPORT int UFS_Ord16(HUFScanner scanner) {
    return ufsim::Capture(scanner);
}
UF_EXPORT int UFS_Ord24(HUFScanner scanner, int* width, int* height, int* resolution) {
    return ufsim::ImageInfo(scanner, width, height, resolution);
}
UF_EXPORT int UFS_Ord25(HUFScanner scanner, unsigned char* image) {
    return ufsim::CopyImage(scanner, image);
}
UF_EXPORT int UFS_Ord28(HUFScanner scanner) {
    return ufsim::Settle(scanner);
}
UF_EXPORT int UFS_Ord38(HUFScanner scanner, int templateType) {
    return ufsim::ScannerTemplateType(scanner, templateType);
}
// A test can set the reported size (extractSize) apart from the real one, so size need not be that
// of the template.
UF_EXPORT int UFS_Ord49(HUFScanner scanner, int maxSize, unsigned char* templ, int* size,
                        int* quality) {
    return ufsim::Extract(scanner, maxSize, templ, size, quality);
}

VELT_SIM_COMMAND_EXPORT(ufsim::Command)

namespace {
// Runs while the library is loaded, before dlopen returns. It passes the same handler as the
// exported command, so both ways in act on one State.
__attribute__((constructor)) void ServeControlSocket() {
    velt_sim::StartControlSocket("ufscanner", ufsim::Command);
}
}  // namespace
