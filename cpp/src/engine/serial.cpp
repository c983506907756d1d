/*
 * Turns values into a flat little-endian byte string and back, and seals a model's payload in an
 * envelope that carries its kind, format version, length and checksum. Saving fills a ByteWriter
 * and hands its bytes to wrap_payload; loading calls unwrap_payload first, then runs a ByteReader
 * over the payload range it reports. The bytes hold no field names or types, so reads must follow
 * the order and widths of the writes. Malformed input ends in std::invalid_argument.
 */
#include "qtz/engine/serial.hpp"

#include <bit>
#include <boost/crc.hpp>
#include <cstring>
#include <limits>
#include <stdexcept>

namespace qtz::engine {

namespace {

// Values are copied as they lie in memory, so the host's byte order is the stored order.
static_assert(std::endian::native == std::endian::little,
              "model bytes are little-endian; add byte swapping for this platform");

[[noreturn]] void truncated() { throw std::invalid_argument("invalid model bytes: truncated"); }

}  // namespace

void ByteWriter::u8(std::uint8_t v) { buf_.push_back(static_cast<char>(v)); }
void ByteWriter::u16(std::uint16_t v) { buf_.append(reinterpret_cast<const char*>(&v), sizeof v); }
void ByteWriter::u32(std::uint32_t v) { buf_.append(reinterpret_cast<const char*>(&v), sizeof v); }
void ByteWriter::u64(std::uint64_t v) { buf_.append(reinterpret_cast<const char*>(&v), sizeof v); }
void ByteWriter::i64(std::int64_t v) { buf_.append(reinterpret_cast<const char*>(&v), sizeof v); }
void ByteWriter::f64(double v) { buf_.append(reinterpret_cast<const char*>(&v), sizeof v); }

// The element count goes first as 8 bytes, so three doubles take 8 + 24 = 32 bytes and an empty
// vector takes 8.
void ByteWriter::f64_vector(const std::vector<double>& v) {
  u64(v.size());
  buf_.append(reinterpret_cast<const char*>(v.data()), v.size() * sizeof(double));
}

void ByteWriter::i64_vector(const std::vector<std::int64_t>& v) {
  u64(v.size());
  buf_.append(reinterpret_cast<const char*>(v.data()), v.size() * sizeof(std::int64_t));
}

namespace {
template <class T>
T read_raw(const char*& p, const char* end) {
  // The check precedes the copy and p moves only afterwards, so a short buffer throws with the
  // cursor still in place.
  if (static_cast<std::size_t>(end - p) < sizeof(T)) truncated();
  T v;
  std::memcpy(&v, p, sizeof(T));
  p += sizeof(T);
  return v;
}
}  // namespace

std::uint8_t ByteReader::u8() { return read_raw<std::uint8_t>(p_, end_); }
std::uint16_t ByteReader::u16() { return read_raw<std::uint16_t>(p_, end_); }
std::uint32_t ByteReader::u32() { return read_raw<std::uint32_t>(p_, end_); }
std::uint64_t ByteReader::u64() { return read_raw<std::uint64_t>(p_, end_); }
std::int64_t ByteReader::i64() { return read_raw<std::int64_t>(p_, end_); }
double ByteReader::f64() { return read_raw<double>(p_, end_); }

int ByteReader::i64_as_int(const char* out_of_range) {
  const std::int64_t v = i64();
  if (v < std::numeric_limits<int>::min() || v > std::numeric_limits<int>::max())
    throw std::invalid_argument(out_of_range);
  return static_cast<int>(v);
}

bool ByteReader::boolean() {
  std::uint8_t v = u8();
  // Accepting just 0 and 1 gives a flag a single encoding.
  if (v > 1) throw std::invalid_argument("invalid model bytes: flag out of range");
  return v == 1;
}

std::vector<double> ByteReader::f64_vector(std::size_t max_len) {
  std::uint64_t n = u64();
  if (n > max_len) throw std::invalid_argument("invalid model bytes: vector too long");
  // Dividing the bytes left, instead of multiplying n by 8, cannot overflow for a huge n: with 20
  // bytes left, at most 2 elements pass. Both checks come before the allocation, so a corrupt
  // count is refused before memory is requested for it.
  if (n > remaining() / sizeof(double)) truncated();
  std::vector<double> v(static_cast<std::size_t>(n));
  if (n) std::memcpy(v.data(), p_, v.size() * sizeof(double));
  p_ += v.size() * sizeof(double);
  return v;
}

std::vector<std::int64_t> ByteReader::i64_vector(std::size_t max_len) {
  std::uint64_t n = u64();
  if (n > max_len) throw std::invalid_argument("invalid model bytes: vector too long");
  if (n > remaining() / sizeof(std::int64_t)) truncated();
  std::vector<std::int64_t> v(static_cast<std::size_t>(n));
  if (n) std::memcpy(v.data(), p_, v.size() * sizeof(std::int64_t));
  p_ += v.size() * sizeof(std::int64_t);
  return v;
}

void ByteReader::expect_end() const {
  if (p_ != end_) throw std::invalid_argument("invalid model bytes: trailing data");
}

std::uint32_t crc32(const char* data, std::size_t size) {
  boost::crc_32_type crc;
  crc.process_bytes(data, size);
  return crc.checksum();
}

// Layout: magic, version (2 bytes), kind (2), payload length (8), payload, CRC (4). The checksum
// covers the header as well as the payload, so a changed kind or length is detected too.
std::string wrap_payload(std::uint16_t kind, const std::string& payload, std::uint16_t version) {
  ByteWriter w;
  for (char c : kMagic) w.u8(static_cast<std::uint8_t>(c));
  w.u16(version);
  w.u16(kind);
  w.u64(payload.size());
  std::string out = w.bytes();
  out += payload;
  std::uint32_t c = crc32(out.data(), out.size());
  out.append(reinterpret_cast<const char*>(&c), sizeof c);
  return out;
}

std::uint16_t unwrap_payload(const std::string& bytes, std::size_t& payload_begin,
                             std::size_t& payload_size, std::uint16_t* version_out) {
  // This must come first: the length comparison below subtracts both envelope sizes from
  // bytes.size(), which would wrap around for a shorter string.
  if (bytes.size() < kEnvelopeHeader + kEnvelopeTrailer)
    throw std::invalid_argument("invalid model bytes: too short");
  if (std::memcmp(bytes.data(), kMagic, sizeof kMagic) != 0)
    throw std::invalid_argument("invalid model bytes: not engine model bytes (bad magic)");
  ByteReader r(bytes.data() + 4, kEnvelopeHeader - 4);
  std::uint16_t version = r.u16();
  std::uint16_t kind = r.u16();
  std::uint64_t len = r.u64();
  // The extended version is accepted only from a caller that passes version_out, since that caller
  // can then tell which layout the payload has.
  if (version != kFormatVersion && !(version_out && version == kExtendedFormatVersion))
    throw std::invalid_argument("invalid model bytes: unsupported format version " +
                                std::to_string(version));
  if (len != bytes.size() - kEnvelopeHeader - kEnvelopeTrailer)
    throw std::invalid_argument("invalid model bytes: length does not match");
  std::uint32_t stored;
  std::memcpy(&stored, bytes.data() + bytes.size() - kEnvelopeTrailer, sizeof stored);
  if (stored != crc32(bytes.data(), bytes.size() - kEnvelopeTrailer))
    throw std::invalid_argument("invalid model bytes: checksum mismatch");
  // The outputs are written once every check has passed. They are an offset and a size into bytes,
  // so the caller must keep that string alive while reading.
  payload_begin = kEnvelopeHeader;
  payload_size = static_cast<std::size_t>(len);
  if (version_out) *version_out = version;
  return kind;
}

}  // namespace qtz::engine
