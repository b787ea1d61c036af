#pragma once
// A byte vector that does not zero-fill what it grows by, for buffers that
// are written in full right after they are sized (decompression output): the
// memory of a large declared size is touched only as far as it is written.
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

namespace quven {

template <typename T>
struct DefaultInitAllocator : std::allocator<T> {
  template <typename U>
  struct rebind {
    using other = DefaultInitAllocator<U>;
  };

  DefaultInitAllocator() = default;
  template <typename U>
  DefaultInitAllocator(const DefaultInitAllocator<U>&) noexcept {}

  // resize() constructs with no value: leave the element uninitialised.
  template <typename U>
  void construct(U* p) noexcept {
    ::new (static_cast<void*>(p)) U;
  }
  template <typename U, typename... Args>
  void construct(U* p, Args&&... args) {
    std::construct_at(p, std::forward<Args>(args)...);
  }
};

using ByteBuffer = std::vector<uint8_t, DefaultInitAllocator<uint8_t>>;

}  // namespace quven
