// Large blocks given back to the parsers' memory are handed out again for about the same
// size, kept out of what is counted alive, poisoned while kept (under AddressSanitizer) and
// given back to the heap in the end.
#include "protocol/spare_blocks.h"

#include <gtest/gtest.h>
#include <malloc.h>

#include <cstdlib>
#include <cstring>
#include <xercesc/util/OutOfMemoryException.hpp>

#include "protocol/parse_memory.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VELT_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define VELT_ASAN 1
#endif
#ifdef VELT_ASAN
#include <sanitizer/asan_interface.h>
#endif

namespace {

const size_t kReader = 164040;  // the XML library's reader

bool Poisoned(const void* p) {
#ifdef VELT_ASAN
    return __asan_address_is_poisoned(p) != 0;
#else
    (void)p;
    return false;
#endif
}

TEST(SpareBlocks, ABlockKeptIsHandedOutForAboutItsSizeOnly) {
    // Sizes asked for, against the block's usable size.
    struct Case {
        const char* what;
        size_t (*asked)(size_t usable);
        bool handedOut;
    } cases[] = {
        {"all of it", [](size_t u) { return u; }, true},
        {"a little less", [](size_t u) { return u - u / 16; }, true},
        {"one byte more", [](size_t u) { return u + 1; }, false},
        {"half of it", [](size_t u) { return u / 2; }, false},
        {"a small block", [](size_t) { return size_t{1000}; }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SpareBlocks spares;
        void* block = std::malloc(kReader);
        size_t asked = c.asked(malloc_usable_size(block));
        ASSERT_TRUE(spares.Keep(block));
        void* again = spares.Take(asked);
        EXPECT_EQ(again != nullptr, c.handedOut);
        if (!again) continue;
        EXPECT_EQ(again, block);
        memset(again, 1, asked);                 // all of it the caller's again
        EXPECT_EQ(spares.Take(asked), nullptr);  // handed out once
        std::free(again);
    }
}

TEST(SpareBlocks, KeepsAFewLargeBlocksAndPoisonsThem) {
    SpareBlocks spares;
    void* small = std::malloc(SpareBlocks::kLarge / 2);
    EXPECT_FALSE(spares.Keep(small));
    std::free(small);
    void* blocks[SpareBlocks::kMostKept + 1];
    for (void*& b : blocks) b = std::malloc(kReader);
    for (size_t i = 0; i < SpareBlocks::kMostKept; ++i) EXPECT_TRUE(spares.Keep(blocks[i]));
    EXPECT_FALSE(spares.Keep(blocks[SpareBlocks::kMostKept]));  // enough kept already
    std::free(blocks[SpareBlocks::kMostKept]);
#ifdef VELT_ASAN
    EXPECT_TRUE(Poisoned(blocks[0]));
    EXPECT_TRUE(Poisoned(static_cast<char*>(blocks[1]) + kReader - 1));
#endif
    // Handed out for fewer bytes: the rest stays poisoned.
    char* again = static_cast<char*>(spares.Take(kReader - 100));
    ASSERT_NE(again, nullptr);
    EXPECT_FALSE(Poisoned(again));
    EXPECT_FALSE(Poisoned(again + kReader - 101));
#ifdef VELT_ASAN
    EXPECT_TRUE(Poisoned(again + kReader - 100));
#endif
    std::free(again);
    // The one still kept goes back to the heap with the keeper (the leak check would report
    // it otherwise).
}

TEST(SpareBlocks, TheParsersMemoryReusesItsLargeBlocksWithoutCountingThemAlive) {
    ParseMemory memory;
    void* small = memory.allocate(100);
    size_t before = memory.Live();
    void* reader = memory.allocate(kReader);
    EXPECT_GE(memory.Live(), before + kReader);
    memory.deallocate(reader);
    EXPECT_EQ(memory.Live(), before);
    {
        // A block handed out again counts against a parse's budget as a new one does.
        ParseMemory::OpenParse open(memory, kReader / 2);
        EXPECT_THROW(memory.allocate(kReader), xercesc::OutOfMemoryException);
        EXPECT_EQ(memory.Live(), before);
    }
    EXPECT_EQ(memory.allocate(kReader), reader);
    EXPECT_GE(memory.Live(), before + kReader);
    memory.deallocate(reader);
    memory.deallocate(small);
    EXPECT_EQ(memory.Live(), 0u);
}

}  // namespace
