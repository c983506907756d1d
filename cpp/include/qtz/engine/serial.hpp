#pragma once
// Binary envelope and field codec of stored engine objects (models, selectors).
//
// Layout of a stored model ("model bytes"), all integers little-endian:
//   offset 0  : magic  "QTZM" (4 bytes)
//   offset 4  : format version, uint16: kFormatVersion (1) for every object, except
//               seasonal ARIMA models, started dynamic selections and Holt-Winters
//               models with a positive floor other than 0, which write
//               kExtendedFormatVersion (2): their payloads hold fields that version 1
//               lacks (arima.hpp, dynamic_selection.hpp, holt_winters.hpp); readers
//               accept 2 for the ARIMA, ARMA, dynamic-selection and Holt-Winters kinds
//               only
//   offset 6  : object kind, uint16 (ModelKind of forecasting_model.hpp)
//   offset 8  : payload length in bytes, uint64
//   offset 16 : payload (kind-specific fields written with ByteWriter)
//   end - 4   : CRC-32 of everything before it, uint32
// Readers reject (std::invalid_argument) a wrong magic, an unknown version or kind, a
// length that does not match the byte count, a bad checksum, a payload that is
// shorter or longer than its fields, and field values out of their valid ranges.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace qtz::engine {

inline constexpr char kMagic[4] = {'Q', 'T', 'Z', 'M'};
inline constexpr std::uint16_t kFormatVersion = 1;
inline constexpr std::uint16_t kExtendedFormatVersion = 2;
inline constexpr std::size_t kEnvelopeHeader = 16;
inline constexpr std::size_t kEnvelopeTrailer = 4;

// Appends fixed-width little-endian fields.
class ByteWriter {
 public:
  void u8(std::uint8_t v);
  void u16(std::uint16_t v);
  void u32(std::uint32_t v);
  void u64(std::uint64_t v);
  void i64(std::int64_t v);
  void f64(double v);
  void boolean(bool v) { u8(v ? 1 : 0); }
  // A length (uint64) followed by the values.
  void f64_vector(const std::vector<double>& v);
  void i64_vector(const std::vector<std::int64_t>& v);
  const std::string& bytes() const { return buf_; }

 private:
  std::string buf_;
};

// Reads fields back; every read checks the remaining length and throws
// std::invalid_argument ("truncated model bytes") when it runs out.
class ByteReader {
 public:
  ByteReader(const char* data, std::size_t size, std::uint16_t version = kFormatVersion)
      : p_(data), end_(data + size), version_(version) {}
  // Format version of the envelope the fields came in.
  std::uint16_t version() const { return version_; }
  std::uint8_t u8();
  std::uint16_t u16();
  std::uint32_t u32();
  std::uint64_t u64();
  std::int64_t i64();
  double f64();
  bool boolean();  // only 0 or 1 accepted
  // An i64 field that holds an int; outside int's range it throws
  // std::invalid_argument(out_of_range).
  int i64_as_int(const char* out_of_range);
  // Vector length is checked against the remaining bytes and `max_len` first.
  std::vector<double> f64_vector(std::size_t max_len);
  std::vector<std::int64_t> i64_vector(std::size_t max_len);
  std::size_t remaining() const { return static_cast<std::size_t>(end_ - p_); }
  // Throws unless every byte has been read.
  void expect_end() const;

 private:
  const char* p_;
  const char* end_;
  std::uint16_t version_;
};

std::uint32_t crc32(const char* data, std::size_t size);

// Wraps a payload into the envelope above.
std::string wrap_payload(std::uint16_t kind, const std::string& payload,
                         std::uint16_t version = kFormatVersion);

// Checks the envelope of `bytes` and returns the kind; `payload_begin` and
// `payload_size` locate the payload inside `bytes`. Without `version` only
// kFormatVersion is accepted; with it, kFormatVersion and kExtendedFormatVersion (the
// caller judges the version against the kind) and the version is stored there.
std::uint16_t unwrap_payload(const std::string& bytes, std::size_t& payload_begin,
                             std::size_t& payload_size, std::uint16_t* version = nullptr);

}  // namespace qtz::engine
