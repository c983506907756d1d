#pragma once
// The one CPU dispatch of the core: the width of the widest vectors of doubles the
// processor has, for the kernels that come in forms of several widths (the Holt-Winters
// fit's lanes, the tall least squares). Each of those kernels gives the same result, to the
// bit, at every width (its reductions keep an order that does not depend on the width, and
// the core is built without contraction into fused multiply-adds), so a build gives the same
// results on every processor it runs on. cap_lanes() holds the whole process to narrower
// vectors, so that a test can compare the widths on one machine.
#include <algorithm>
#include <atomic>
#include <stdexcept>

#if defined(__x86_64__) && defined(__GNUC__)
// Kernels may define forms for AVX2 (4 lanes) and AVX-512F (8 lanes) with
// __attribute__((target(...))), run where lanes() allows them.
#define QTZ_SIMD_X86 1
#endif

namespace qtz::simd {

namespace detail {
inline std::atomic<int>& lane_cap() {
  static std::atomic<int> cap{8};
  return cap;
}
}  // namespace detail

// The lanes of the widest vectors of doubles the processor has: 8 (AVX-512F), 4 (AVX2) or 2
// (the width every x86-64 and ARM64 processor has). Tested once.
inline int detected_lanes() {
#ifdef QTZ_SIMD_X86
  static const int lanes = __builtin_cpu_supports("avx512f") ? 8
                           : __builtin_cpu_supports("avx2")  ? 4
                                                             : 2;
  return lanes;
#else
  return 2;
#endif
}

// The lanes a kernel may use: detected_lanes(), at most the cap.
inline int lanes() {
  return std::min(detected_lanes(), detail::lane_cap().load(std::memory_order_relaxed));
}

// Caps lanes() at `lanes` (2, 4 or 8) for the whole process; returns the cap it replaces.
inline int cap_lanes(int lanes) {
  if (lanes != 2 && lanes != 4 && lanes != 8)
    throw std::invalid_argument("cap_lanes: lanes must be 2, 4 or 8");
  return detail::lane_cap().exchange(lanes, std::memory_order_relaxed);
}

}  // namespace qtz::simd
