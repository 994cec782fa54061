// A lock-free ring between exactly one producer thread and one consumer thread: the
// station's polling loop never waits on a lock the event loop might hold.
#ifndef RS485_SPSC_RING_H
#define RS485_SPSC_RING_H

#include <array>
#include <atomic>
#include <cstddef>

namespace rs485 {

// N is a power of two, so the free-running indices wrap with a mask.
template <typename T, std::size_t N>
class SpscRing {
  static_assert(N > 0 && (N & (N - 1)) == 0);

 public:
  // Producer side: false, and nothing stored, when full.
  bool push(const T& v) {
    std::size_t t = tail_.load(std::memory_order_relaxed);
    if (t - head_.load(std::memory_order_acquire) == N) return false;
    items_[t & (N - 1)] = v;
    tail_.store(t + 1, std::memory_order_release);
    return true;
  }
  // Consumer side: the oldest item, or nullptr when empty; pop() drops it.
  const T* peek() const {
    std::size_t h = head_.load(std::memory_order_relaxed);
    if (h == tail_.load(std::memory_order_acquire)) return nullptr;
    return &items_[h & (N - 1)];
  }
  void pop() { head_.store(head_.load(std::memory_order_relaxed) + 1, std::memory_order_release); }
  // Consumer side: drops everything there is.
  void clear() { head_.store(tail_.load(std::memory_order_acquire), std::memory_order_release); }
  // Either side: a snapshot (the calling side holds its own index still).
  bool empty() const { return size() == 0; }
  std::size_t size() const {
    return tail_.load(std::memory_order_acquire) - head_.load(std::memory_order_acquire);
  }

 private:
  // Apart, so the two threads do not fight over one cache line.
  alignas(64) std::atomic<std::size_t> head_{0};
  alignas(64) std::atomic<std::size_t> tail_{0};
  std::array<T, N> items_{};
};

}  // namespace rs485

#endif
