/*
 * Loads and saves a forecasting model as one file of serialised bytes. Reading checks the kind and
 * size of the file before taking it into memory and decoding it. Writing goes to a temporary file
 * beside the target, which is flushed and then renamed over it, so a write that fails before the
 * rename leaves an earlier model in place.
 */
#include "qtz/engine/model_store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <ios>
#include <stdexcept>
#include <vector>

namespace qtz::engine {

namespace {
// Appends the system's reason from errno, so callers clear or restore errno first; zero leaves the
// reason out.
[[noreturn]] void io_fail(const std::string& what, const std::string& path) {
  throw std::ios_base::failure(what + ": " + path +
                               (errno ? std::string(" (") + std::strerror(errno) + ")" : ""));
}
// A path holding a NUL byte would name another file once handed to the system.
void check_path(const std::string& path) {
  if (path.find('\0') != std::string::npos)
    throw std::invalid_argument("embedded null byte in the stored model path");
}
}  // namespace

std::unique_ptr<ForecastingModel> read_forecasting_model(const std::string& path) {
  check_path(path);
  errno = 0;
  std::error_code ec;
  // A failed query counts as not existing here, and the open below then reports the error.
  if (std::filesystem::exists(path, ec) && !std::filesystem::is_regular_file(path, ec)) {
    errno = 0;
    io_fail("stored model is not a regular file", path);
  }
  errno = 0;
  std::ifstream in(path, std::ios::binary);
  if (!in) io_fail("cannot open stored model", path);
  in.seekg(0, std::ios::end);
  std::streamoff size = in.tellg();
  if (size < 0) io_fail("cannot read stored model", path);
  // Checked before the allocation, so that an oversized file does not claim its size in memory.
  if (static_cast<std::uint64_t>(size) > kMaxStoredModelBytes)
    throw std::invalid_argument("invalid model bytes: stored model file too large: " + path);
  in.seekg(0, std::ios::beg);
  std::string bytes(static_cast<std::size_t>(size), '\0');
  // An empty file skips the read and reaches the decoder as an empty string.
  if (size > 0 && !in.read(bytes.data(), size)) io_fail("cannot read stored model", path);
  return deserialise_model(bytes);
}

void write_forecasting_model(const ForecastingModel& model, const std::string& path) {
  check_path(path);
  const std::string bytes = model.serialise();
  std::filesystem::path target(path);
  // The same directory keeps both names on one file system, which rename needs. For models/a.bin
  // the template is models/.a.bin.tmpXXXXXX.
  std::string tmpl =
      (target.parent_path().empty() ? std::filesystem::path(".") : target.parent_path()) /
      ("." + target.filename().string() + ".tmpXXXXXX");
  // mkstemp writes the chosen name over the X characters, so it needs a writable, NUL-terminated
  // buffer.
  std::vector<char> name(tmpl.begin(), tmpl.end());
  name.push_back('\0');
  errno = 0;
  int fd = ::mkstemp(name.data());
  if (fd < 0) io_fail("cannot create a temporary file beside", path);
  const std::string tmp(name.data());
  std::size_t done = 0;
  while (done < bytes.size()) {
    // A write may take only part of the bytes; the loop goes on from `done`, and retries when a
    // signal interrupts it.
    ssize_t k = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (k < 0) {
      if (errno == EINTR) continue;
      ::close(fd);
      ::unlink(tmp.c_str());
      io_fail("cannot write stored model", path);
    }
    done += static_cast<std::size_t>(k);
  }
  // Flushed before the rename, so that the final name does not come to stand for data not yet on
  // disk.
  const bool synced = ::fsync(fd) == 0;
  // Saved because close can overwrite errno.
  const int sync_errno = errno;
  const bool closed = ::close(fd) == 0;
  if (!synced || !closed) {
    if (!synced) errno = sync_errno;
    ::unlink(tmp.c_str());
    io_fail("cannot write stored model", path);
  }
  ::chmod(tmp.c_str(), 0644);
  if (std::rename(tmp.c_str(), path.c_str()) != 0) {
    // Kept across the unlink so that the message gives the reason of the rename.
    int e = errno;
    ::unlink(tmp.c_str());
    errno = e;
    io_fail("cannot replace stored model", path);
  }
}

}  // namespace qtz::engine
