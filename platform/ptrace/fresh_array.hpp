// An array whose storage is taken but not touched: the threads that fill it
// make its elements, each in its own part, so that the kernel's zeroing of
// the fresh pages (most of the cost of a large array filled once) is shared
// out among them rather than done by one thread before the work starts.
// Elements must be trivially destructible; an element read before it is made
// holds whatever was there.
#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <type_traits>
#include <utility>

namespace brenk {

template <class T>
class FreshArray {
  static_assert(std::is_trivially_destructible_v<T>);

 public:
  FreshArray() = default;
  explicit FreshArray(std::size_t size)
      : storage_(size == 0 ? nullptr : std::allocator<T>().allocate(size)), size_(size) {}
  FreshArray(FreshArray&& other) noexcept
      : storage_(std::exchange(other.storage_, nullptr)), size_(std::exchange(other.size_, 0)) {}
  FreshArray& operator=(FreshArray&& other) noexcept {
    std::swap(storage_, other.storage_);
    std::swap(size_, other.size_);
    return *this;
  }
  ~FreshArray() {
    if (storage_) std::allocator<T>().deallocate(storage_, size_);
  }

  // Makes element `i` from `args`.
  template <class... Args>
  T& make(std::size_t i, Args&&... args) {
    return *std::construct_at(storage_ + i, std::forward<Args>(args)...);
  }

  T& operator[](std::size_t i) { return storage_[i]; }
  const T& operator[](std::size_t i) const { return storage_[i]; }
  std::size_t size() const { return size_; }
  T* data() { return storage_; }
  const T* data() const { return storage_; }
  T* begin() { return storage_; }
  T* end() { return storage_ + size_; }
  const T* begin() const { return storage_; }
  const T* end() const { return storage_ + size_; }
  operator std::span<T>() { return {storage_, size_}; }
  operator std::span<const T>() const { return {storage_, size_}; }

 private:
  T* storage_ = nullptr;
  std::size_t size_ = 0;
};

}  // namespace brenk
