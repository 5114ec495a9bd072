#pragma once
// The outputs a device hands to the manager's presence poll, as the tests keep them.
#include <string>

#include "scard_mgr.h"

struct PollOutputs {
    char atrHex[pcsc::CSCardmgr::kAtrHexSize] = "untouched";
    BYTE atr[pcsc::CSCardmgr::kAtrMax] = {0xEE};
    int atrLength = -7;

    // One presence poll of mgr on reader into these outputs.
    bool Poll(pcsc::CSCardmgr& mgr, const std::string& reader = "") {
        return mgr.SCardGetDeviceStatus(reader.c_str(), atrHex, atr, &atrLength);
    }
};
