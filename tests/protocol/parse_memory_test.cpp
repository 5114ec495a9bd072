// The XML library's memory for the parsers: what is alive is counted, an open parse cannot
// take more than its budget, and what a failed parse left behind can be given back.
#include "protocol/parse_memory.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <xercesc/util/OutOfMemoryException.hpp>

namespace {

TEST(ParseMemory, CountsTheBytesAlive) {
    ParseMemory memory;
    void* a = memory.allocate(100);
    void* b = memory.allocate(5000);
    EXPECT_GE(memory.Live(), 5100u);
    EXPECT_LT(memory.Live(), 5100u + 64);  // the allocator rounds up a little
    EXPECT_EQ(reinterpret_cast<uintptr_t>(a) % alignof(std::max_align_t), 0u);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(b) % alignof(std::max_align_t), 0u);
    memory.deallocate(b);
    EXPECT_GE(memory.Live(), 100u);
    EXPECT_LT(memory.Live(), 100u + 32);
    memory.deallocate(a);
    memory.deallocate(nullptr);
    EXPECT_EQ(memory.Live(), 0u);
}

TEST(ParseMemory, AnOpenParseStaysWithinItsBudget) {
    ParseMemory memory;
    void* before = memory.allocate(10000);  // alive before the parse: not its own
    memory.Open(1000);
    void* a = memory.allocate(600);
    EXPECT_THROW(memory.allocate(600), xercesc::OutOfMemoryException);
    size_t live = memory.Live();
    EXPECT_THROW(memory.Charge(600), xercesc::OutOfMemoryException);
    EXPECT_EQ(memory.Live(), live);  // a refused allocation takes nothing
    memory.deallocate(a);            // what the parse gives back it may take again
    void* b = memory.allocate(600);
    memory.Charge(300);  // text kept outside the library counts too
    EXPECT_THROW(memory.allocate(200), xercesc::OutOfMemoryException);
    EXPECT_GE(memory.ParsePeak(), 900u);
    EXPECT_LE(memory.ParsePeak(), 1000u);
    memory.Close();
    void* c = memory.allocate(100000);  // no limit outside a parse
    memory.deallocate(c);
    memory.deallocate(b);
    memory.deallocate(before);
    EXPECT_EQ(memory.Live(), 0u);
}

TEST(ParseMemory, EachParseHasItsOwnBudget) {
    ParseMemory memory;
    {
        ParseMemory::OpenParse open(memory, 1000);
        memory.Charge(900);
        EXPECT_THROW(memory.Charge(200), xercesc::OutOfMemoryException);
    }
    memory.Charge(1 << 20);  // closed: nothing is counted
    ParseMemory::OpenParse open(memory, 1000);
    memory.Charge(900);
    EXPECT_EQ(memory.ParsePeak(), 900u);
}

TEST(ParseMemory, RequireTakesNothing) {
    ParseMemory memory;
    memory.Require(1 << 30);  // closed: no limit
    ParseMemory::OpenParse open(memory, 1000);
    memory.Require(1000);
    EXPECT_THROW(memory.Require(1001), xercesc::OutOfMemoryException);
    EXPECT_THROW(memory.Require(SIZE_MAX), xercesc::OutOfMemoryException);
    memory.Charge(1000);  // Require took nothing
    EXPECT_THROW(memory.Require(1), xercesc::OutOfMemoryException);
}

TEST(ParseMemory, BlocksOfOneSizeChargeMoreForTheRestOfTheParse) {
    ParseMemory memory;
    memory.Open(10000);
    memory.ChargeBlocksOf(500, 2000);
    void* a = memory.allocate(500);  // 500 and 2,000 kept
    memory.deallocate(a);
    void* b = memory.allocate(508);  // the library's header before its object: the same
    memory.deallocate(b);
    void* c = memory.allocate(400);  // another size: its memory only
    memory.deallocate(c);
    EXPECT_GE(memory.ParsePeak(), 4000u);
    EXPECT_LT(memory.ParsePeak(), 4000u + 600);
    memory.allocate(500);
    memory.allocate(500);
    // A fifth 2,000 does not fit beside the two blocks alive.
    EXPECT_THROW(memory.allocate(500), xercesc::OutOfMemoryException);
    memory.Close();
    memory.Open(10000);  // a new parse forgets it
    memory.allocate(500);
    EXPECT_LT(memory.ParsePeak(), 600u);
    memory.Close();
    memory.FreeAll();
}

TEST(ParseMemory, FreeAllGivesBackWhatIsLeft) {
    ParseMemory memory;
    for (int i = 1; i <= 100; ++i) memory.allocate(i * 10);
    void* kept = memory.allocate(50);
    memory.deallocate(kept);
    EXPECT_GT(memory.Live(), 0u);
    memory.FreeAll();
    EXPECT_EQ(memory.Live(), 0u);
    // The manager still works, and blocks left at its end are given back too (the sanitizer
    // would report them).
    memory.allocate(10);
}

}  // namespace
