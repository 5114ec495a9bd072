#pragma once
// The XML library's memory for the message parsers, counted, with a budget for each parse.
//
// The library expands a message's entities and attribute values in its own buffers before any
// callback sees them, so a message's memory can only be bounded here: every allocation the
// parsers make goes through this manager, which counts the bytes alive, and while a parse is
// open an allocation that would take the parse past its budget throws the library's
// OutOfMemoryException instead. Text that the callbacks keep outside the library (a Param's
// text) is charged to the same budget, and so is work that leaves no memory behind (each
// attribute of each element, the document type's declarations and entity expansions, see
// BudgetedParser): charged bytes stay charged until the parse ends.
//
// Objects that outlive a parse (the parsers themselves, their grammar pool, buffers they keep
// for the next message) are allocated here too, so the manager must outlive every parser
// built on it. The library does not give back everything it had taken when it runs out of
// memory in the middle of a parse: the manager knows every block alive, and once every parser
// built on it is gone, FreeAll gives back what they left.
//
// Large blocks the library gives back (its reader, one for every message) are kept for its
// next ones (see SpareBlocks); a block kept is not alive.
#include <cstddef>
#include <xercesc/framework/MemoryManager.hpp>

#include "protocol/spare_blocks.h"

class ParseMemory : public xercesc::MemoryManager {
  public:
    ParseMemory() = default;
    ~ParseMemory() override { FreeAll(); }
    ParseMemory(const ParseMemory&) = delete;
    ParseMemory& operator=(const ParseMemory&) = delete;

    void* allocate(XMLSize_t size) override;
    void deallocate(void* p) override;
    // Exceptions may outlive a parser: their texts take the library's own memory.
    xercesc::MemoryManager* getExceptionMemoryManager() override;

    // Opens a parse that may take budget bytes beyond what is alive now.
    void Open(size_t budget);
    // Ends the parse: allocations are no longer limited.
    void Close();
    // A parse open while it lives.
    class OpenParse {
      public:
        OpenParse(ParseMemory& memory, size_t budget) : memory(memory) { memory.Open(budget); }
        ~OpenParse() { memory.Close(); }
        OpenParse(const OpenParse&) = delete;
        OpenParse& operator=(const OpenParse&) = delete;

      private:
        ParseMemory& memory;
    };
    // Counts bytes kept outside the library against the open parse's budget; throws
    // OutOfMemoryException past it (nothing is counted when no parse is open).
    void Charge(size_t bytes);
    // Throws OutOfMemoryException when the open parse could not take bytes more now; takes
    // nothing.
    void Require(size_t bytes);

    // While the parse is open, each allocation of size bytes (give or take the library's own
    // header of a few bytes) also charges bytes more, for the rest of the parse: what a block
    // of that size stands for beyond its own memory (the library takes one to read each
    // entity it expands). Open forgets it.
    void ChargeBlocksOf(size_t size, size_t bytes);

    // Gives back every block still alive. Only when nothing built on the manager is left.
    void FreeAll();

    // Bytes alive now: the blocks allocated here and not yet given back, with what each
    // takes beyond the bytes asked for.
    size_t Live() const { return live; }
    // The most that the last (or current) parse took beyond what was alive when it opened,
    // charged bytes included.
    size_t ParsePeak() const { return peak; }

  private:
    struct Block {
        Block* prev;
        Block* next;
    };
    void Check(size_t more);
    size_t Taken(size_t more) const;

    Block blocks{&blocks, &blocks};  // the blocks alive, in a ring
    SpareBlocks spares;
    size_t live = 0;
    bool open = false;
    size_t base = 0;     // bytes alive when the parse opened
    size_t charged = 0;  // bytes charged to the parse
    size_t limit = 0;    // what the parse may take beyond base
    size_t peak = 0;
    size_t chargedSize = 0;  // blocks of this size charge
    size_t blockCharge = 0;  // this much more
};
