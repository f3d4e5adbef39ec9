#include "core/arena.h"

#include <algorithm>
#include <new>

namespace tessary {
namespace {

constexpr std::align_val_t kBlockAlignment{64};

ArenaBlock* new_block(uint64_t capacity) {
  auto* memory = static_cast<uint8_t*>(::operator new(capacity, kBlockAlignment));
  try {
    return new ArenaBlock{memory, capacity, 0, nullptr};
  } catch (...) {
    ::operator delete(memory, kBlockAlignment);
    throw;
  }
}

// Bumps `block` when the request fits. Written so that no sum can wrap: a
// request near 2^64 must not look small.
void* fit(ArenaBlock* block, uint64_t size, uint64_t alignment) {
  const uintptr_t start = reinterpret_cast<uintptr_t>(block->base) + block->used;
  const uintptr_t aligned = (start + (alignment - 1)) & ~uintptr_t(alignment - 1);
  const uint64_t gap = aligned - start;
  const uint64_t free_bytes = block->capacity - block->used;
  if (gap > free_bytes || size > free_bytes - gap) return nullptr;
  block->used += gap + size;
  return reinterpret_cast<void*>(aligned);
}

}  // namespace

Arena::Arena(uint64_t block_size) : default_block_size(block_size) {
  head = current = new_block(block_size);
}

Arena::~Arena() {
  ArenaBlock* block = head;
  while (block != nullptr) {
    ArenaBlock* next = block->next;
    ::operator delete(block->base, kBlockAlignment);
    delete block;
    block = next;
  }
}

void* Arena::allocate(uint64_t size, uint64_t alignment) {
  if (void* p = fit(current, size, alignment)) return p;
  for (ArenaBlock* b = current->next; b != nullptr; b = b->next) {
    if (void* p = fit(b, size, alignment)) {
      current = b;
      return p;
    }
  }
  // A request this large can never be served; do not add a block for it.
  if (size > UINT64_MAX - alignment) return nullptr;
  ArenaBlock* block = new_block(std::max(default_block_size, size + alignment));
  block->next = current->next;
  current->next = block;
  current = block;
  return fit(block, size, alignment);
}

void Arena::reset() {
  for (ArenaBlock* b = head; b != nullptr; b = b->next) b->used = 0;
  current = head;
}

}  // namespace tessary
