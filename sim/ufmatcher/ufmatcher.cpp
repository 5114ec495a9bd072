// The stand-in matcher library libUFMatcher.so: the maker's matcher calls, played by the
// simulation the scanner stand-in shares (uf_sim.h; its commands go through the scanner).
#include "uf_sim.h"

#define UF_EXPORT extern "C" __attribute__((visibility("default")))

UF_EXPORT int UFM_Create(HUFMatcher* matcher) {
    return ufsim::CreateMatcher(matcher);
}
UF_EXPORT int UFM_Ord2(HUFMatcher matcher) {
    return ufsim::DeleteMatcher(matcher);
}
UF_EXPORT int UFM_Ord8(HUFMatcher matcher) {
    return ufsim::IdentifyDone(matcher);
}
UF_EXPORT int UFM_IdentifyInit(HUFMatcher matcher, const unsigned char* templ, int size) {
    return ufsim::IdentifyInit(matcher, templ, size);
}
UF_EXPORT int UFM_IdentifyNext(HUFMatcher matcher, const unsigned char* templ, int size,
                               int* match) {
    return ufsim::IdentifyNext(matcher, templ, size, match);
}
#ifndef UF_WITHOUT_ROTATE
UF_EXPORT int UFM_Ord11(HUFMatcher matcher, unsigned char* templ, int size) {
    return ufsim::Rotate(matcher, templ, size);
}
#endif
UF_EXPORT int UFM_Ord15(HUFMatcher matcher, int templateType) {
    return ufsim::MatcherTemplateType(matcher, templateType);
}
