// Replacement global operator new/delete that count allocations (see allocation_counter.h).
#include "allocation_counter.h"

#include <atomic>
#include <cstdlib>
#include <new>

namespace {
std::atomic<std::size_t> g_allocations{0};
}  // namespace

namespace quelt::testing {
// Relaxed ordering gives the running total with no synchronization against other threads'
// allocations, so only single-threaded checks see an exact count.
std::size_t allocation_count() { return g_allocations.load(std::memory_order_relaxed); }
}  // namespace quelt::testing

void* operator new(std::size_t size) {
  // Counted before malloc, so a failed request that throws still increments the total.
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  // A zero-byte request asks malloc for one byte so it still returns a distinct non-null pointer.
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
