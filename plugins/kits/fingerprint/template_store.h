#pragma once
// The template store of a fingerprint reader: up to 1000 templates, each with the card
// number ("Id") and finger it belongs to and its size in bytes. Filled by "SendFinger",
// emptied by "ClearFinger". The buffers live in the host's heap (allocMem / freeMem).
// Used by the driver's worker thread only; it takes no lock.
#include "velt/contract.h"

namespace fingerprint {

class LSTTemplates {
  public:
    static constexpr int kCapacity = 1000;

    enum AddResult { ADDED, FULL, NO_MEMORY, EMPTY };

    explicit LSTTemplates(VeltServer* host);
    LSTTemplates(const LSTTemplates&) = delete;
    LSTTemplates& operator=(const LSTTemplates&) = delete;
    // Frees every entry through the host.
    virtual ~LSTTemplates();

    // Appends a copy of size bytes of data with its id and finger. Nothing is stored when
    // the store is full, the host has no memory or there are no bytes.
    AddResult Add(int id, int finger, const void* data, int size);
    // Frees every entry; the count becomes 0.
    void Clear();

    int Count() const { return m_iCount; }
    // The entry's Id or Finger; -1 when i is not below the count.
    int GetIdAt(int i) const;
    int GetFingerAt(int i) const;
    // The entry's template and its size; nullptr and 0 when i is not below the count.
    const unsigned char* GetTemplateAt(int i) const;
    int GetSizeAt(int i) const;

  private:
    bool Holds(int i) const { return i >= 0 && i < m_iCount; }

    unsigned char* m_pTemplates[kCapacity];
    int m_iIds[kCapacity];
    int m_iFingers[kCapacity];
    int m_iSizes[kCapacity];
    int m_iCount = 0;
    VeltServer* m_pHost;
};

}  // namespace fingerprint
