#pragma once
// The calls Papilla makes into the scanner library (libUFScanner.so) and the matcher
// library (libUFMatcher.so), shared by the plug-in and the stand-in libraries. The maker's
// libraries export them by number; here each is a name: the four the logs name by their
// own names, every other one as UFS_Ord<N> / UFM_Ord<N> after its number. A status of 0 is
// success for every call whose status is looked at.
#ifdef __cplusplus
extern "C" {
#endif

typedef void* HUFScanner;
typedef void* HUFMatcher;

// ---- scanner ----
int UFS_Init(void);                                         // 1: start the library
int UFS_Ord3(void);                                         // 3: stop the library ("uninit")
int UFS_Ord6(int* count);                                   // 6: number of scanners
int UFS_Ord7(int index, HUFScanner* scanner);               // 7: scanner by index
int UFS_Ord10(HUFScanner scanner, char* serial);            // 10: serial number, 256 bytes
int UFS_Ord13(HUFScanner scanner, int param, void* value);  // 13: set a scanner parameter
int UFS_Ord15(HUFScanner scanner, int* fingerOn);           // 15: is a finger on the scanner
int UFS_Ord16(HUFScanner scanner);                          // 16: capture one image
int UFS_Ord24(HUFScanner scanner, int* width, int* height, int* resolution);  // 24: image size
int UFS_Ord25(HUFScanner scanner, unsigned char* image);  // 25: copy the image (width x height)
int UFS_Ord28(HUFScanner scanner);                    // 28: before a capture's settings, at close
int UFS_Ord38(HUFScanner scanner, int templateType);  // 38: template type
int UFS_Ord49(HUFScanner scanner, int maxSize, unsigned char* templ, int* size,
              int* quality);  // 49: extract a template

// ---- matcher ----
int UFM_Create(HUFMatcher* matcher);  // 1
int UFM_Ord2(HUFMatcher matcher);     // 2: delete the matcher
int UFM_Ord8(HUFMatcher matcher);     // 8: after a successful identification
int UFM_IdentifyInit(HUFMatcher matcher, const unsigned char* templ, int size);  // 9
int UFM_IdentifyNext(HUFMatcher matcher, const unsigned char* templ, int size,
                     int* match);                                   // 10
int UFM_Ord11(HUFMatcher matcher, unsigned char* templ, int size);  // 11: rotate in place
int UFM_Ord15(HUFMatcher matcher, int templateType);                // 15: template type

#ifdef __cplusplus
}
#endif

// Parameters of UFS_Ord13 and the template type both libraries use.
#define UF_PARAM_CORE_DETECTION 301
#define UF_PARAM_TEMPLATE_SIZE 302
#define UF_TEMPLATE_TYPE 2001
#define UF_TEMPLATE_SIZE 384
