#pragma once

#include <cstddef>

// The number of heap allocations (operator new) this process has made so far. Linking
// allocation_counter.cpp into a benchmark replaces the global operator new to count them.
std::size_t AllocationCount() noexcept;
