#pragma once
// The element types the window kernels are built for: every integer width, signed and
// unsigned, and both floating-point widths. QTZ_WINDOW_FOR_EACH_TYPE(M) expands M(T) once each.

#include <cstdint>

#define QTZ_WINDOW_FOR_EACH_TYPE(M) \
  M(std::int8_t)                    \
  M(std::int16_t)                   \
  M(std::int32_t)                   \
  M(std::int64_t)                   \
  M(std::uint8_t)                   \
  M(std::uint16_t)                  \
  M(std::uint32_t)                  \
  M(std::uint64_t)                  \
  M(float)                          \
  M(double)
