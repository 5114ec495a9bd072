/*
 * Keeps templates in parallel arrays, where one index addresses the buffer, id, finger and size of
 * an entry. Slots 0 to m_iCount - 1 are filled without gaps: entries are only appended, and they
 * are removed all together. The store owns its buffers and returns them to the host that allocated
 * them, so the host must outlive it.
 */
#include "template_store.h"

#include <cstring>

namespace fingerprint {

LSTTemplates::LSTTemplates(VeltServer* host) : m_pHost(host) {
    memset(m_pTemplates, 0, sizeof m_pTemplates);
    memset(m_iIds, 0, sizeof m_iIds);
    memset(m_iFingers, 0, sizeof m_iFingers);
    memset(m_iSizes, 0, sizeof m_iSizes);
}

LSTTemplates::~LSTTemplates() {
    Clear();
}

LSTTemplates::AddResult LSTTemplates::Add(int id, int finger, const void* data, int size) {
    if (!data || size <= 0) return EMPTY;
    if (m_iCount >= kCapacity) return FULL;
    void* copy = m_pHost ? m_pHost->allocMem(size) : nullptr;
    // Tested before any array is written, so a failed allocation leaves the store as it was.
    if (!copy) return NO_MEMORY;
    memcpy(copy, data, static_cast<size_t>(size));
    m_pTemplates[m_iCount] = static_cast<unsigned char*>(copy);
    m_iIds[m_iCount] = id;
    m_iFingers[m_iCount] = finger;
    m_iSizes[m_iCount] = size;
    ++m_iCount;
    return ADDED;
}

void LSTTemplates::Clear() {
    for (int i = 0; i < m_iCount; ++i) {
        if (m_pTemplates[i] && m_pHost) m_pHost->freeMem(m_pTemplates[i]);
        m_pTemplates[i] = nullptr;
        m_iIds[i] = 0;
        m_iFingers[i] = 0;
        m_iSizes[i] = 0;
    }
    m_iCount = 0;
}

int LSTTemplates::GetIdAt(int i) const {
    return Holds(i) ? m_iIds[i] : -1;
}

int LSTTemplates::GetFingerAt(int i) const {
    return Holds(i) ? m_iFingers[i] : -1;
}

// The pointer still belongs to the store and dangles after Clear.
const unsigned char* LSTTemplates::GetTemplateAt(int i) const {
    return Holds(i) ? m_pTemplates[i] : nullptr;
}

int LSTTemplates::GetSizeAt(int i) const {
    return Holds(i) ? m_iSizes[i] : 0;
}

}  // namespace fingerprint
