#pragma once

#include <cstddef>
#include <vector>

#include "types.h"

namespace Velkor {

// A fixed-size cache indexed by the low bits of a key. Size must be a power of two.
// The storage lives on the heap so that a table can be a member of any object, even one on the stack.
template<class Entry, int Size>
struct HashTable {
    static_assert(Size > 0 && (Size & (Size - 1)) == 0, "HashTable size must be a power of two");

    // Returns the slot for the key; the caller checks the slot's own key for a hit.
    Entry* operator[](Key key) { return &table[std::size_t(key & Key(Size - 1))]; }

private:
    std::vector<Entry> table = std::vector<Entry>(Size);
};

} // namespace Velkor
