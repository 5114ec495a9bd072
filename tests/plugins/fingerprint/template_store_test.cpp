// The template store on its own, its buffers in a recording host's heap.
#include "template_store.h"

#include <gtest/gtest.h>

#include <string>

#include "recording_host.h"

using namespace fingerprint;

namespace {

// Byte i is seed * 7 + i cut down to a char, so seed 1 starts at 7 and seed 2 at 14 and their
// entries cannot be taken for each other. Over 384 bytes the values wrap, so NUL and high bytes
// occur too.
std::string Bytes(int seed, int n) {
    std::string s(static_cast<size_t>(n), '\0');
    for (int i = 0; i < n; ++i) s[i] = static_cast<char>(seed * 7 + i);
    return s;
}

std::string At(const LSTTemplates& store, int i) {
    const unsigned char* data = store.GetTemplateAt(i);
    return data ? std::string(reinterpret_cast<const char*>(data), store.GetSizeAt(i)) : "<none>";
}

// A host whose heap is exhausted.
class NoMemoryHost : public velt_test::RecordingHost {
  public:
    void* allocMem(int) override { return nullptr; }
};

TEST(TemplateStore, KeepsCopiesWithIdFingerAndSizeInOrder) {
    // The host is declared outside the inner block so that it outlives the store and can still be
    // asked after the store's destructor has run.
    velt_test::RecordingHost host;
    {
        LSTTemplates store(&host);
        std::string a = Bytes(1, 384), b = Bytes(2, 100);
        EXPECT_EQ(store.Add(11, 1, a.data(), 384), LSTTemplates::ADDED);
        EXPECT_EQ(store.Add(22, 7, b.data(), 100), LSTTemplates::ADDED);
        a.assign(384, 'x');  // the store holds its own copy
        ASSERT_EQ(store.Count(), 2);
        EXPECT_EQ(At(store, 0), Bytes(1, 384));
        EXPECT_EQ(At(store, 1), Bytes(2, 100));
        EXPECT_EQ(store.GetIdAt(1), 22);
        EXPECT_EQ(store.GetFingerAt(1), 7);
        EXPECT_EQ(store.GetSizeAt(0), 384);
        // Past the count, and negative indexes.
        for (int i : {2, -1, 1000}) {
            // Index 2 is the first one past the two entries.
            EXPECT_EQ(store.GetIdAt(i), -1);
            EXPECT_EQ(store.GetFingerAt(i), -1);
            EXPECT_EQ(store.GetTemplateAt(i), nullptr);
            EXPECT_EQ(store.GetSizeAt(i), 0);
        }
        EXPECT_EQ(host.OutstandingAllocations(), 2);
    }
    // The destructor frees every entry through the host.
    EXPECT_EQ(host.OutstandingAllocations(), 0);
    EXPECT_EQ(host.ForeignFrees(), 0);
}

TEST(TemplateStore, FullStoreRefusesAndClearStartsAgainFromEntryZero) {
    velt_test::RecordingHost host;
    LSTTemplates store(&host);
    const std::string t = Bytes(3, 16);
    // The id equals the index, so GetIdAt(999) below must give 999.
    for (int i = 0; i < LSTTemplates::kCapacity; ++i)
        ASSERT_EQ(store.Add(i, 0, t.data(), 16), LSTTemplates::ADDED) << i;
    // The refused entry must leave no trace: the count and the allocations both stay at 1000.
    EXPECT_EQ(store.Add(5000, 0, t.data(), 16), LSTTemplates::FULL);
    EXPECT_EQ(store.Count(), 1000);
    EXPECT_EQ(store.GetIdAt(999), 999);
    EXPECT_EQ(host.OutstandingAllocations(), 1000);

    store.Clear();
    EXPECT_EQ(store.Count(), 0);
    EXPECT_EQ(host.OutstandingAllocations(), 0);
    EXPECT_EQ(store.Add(42, 3, t.data(), 16), LSTTemplates::ADDED);
    EXPECT_EQ(store.GetIdAt(0), 42);
    EXPECT_EQ(store.GetFingerAt(0), 3);
}

TEST(TemplateStore, NothingStoredWithoutBytesOrMemory) {
    velt_test::RecordingHost host;
    LSTTemplates store(&host);
    const std::string t = Bytes(4, 8);
    // Zero length, a null pointer and a negative length are refused alike.
    EXPECT_EQ(store.Add(1, 0, t.data(), 0), LSTTemplates::EMPTY);
    EXPECT_EQ(store.Add(1, 0, nullptr, 8), LSTTemplates::EMPTY);
    EXPECT_EQ(store.Add(1, 0, t.data(), -3), LSTTemplates::EMPTY);
    EXPECT_EQ(store.Count(), 0);

    NoMemoryHost empty;
    LSTTemplates starved(&empty);
    EXPECT_EQ(starved.Add(1, 0, t.data(), 8), LSTTemplates::NO_MEMORY);
    EXPECT_EQ(starved.Count(), 0);
    // This host belongs to the first store: its three refused adds allocated nothing.
    EXPECT_EQ(host.OutstandingAllocations(), 0);
}

}  // namespace
