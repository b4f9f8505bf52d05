/*
 * Turns an exported still into a small JPEG preview. The file is read into memory under a size
 * limit, decoded under a pixel limit, stripped of alpha, shrunk if its long side passes the bound,
 * and encoded in memory. The destination is touched last, by a rename, so an error in an earlier
 * step leaves an existing preview as it was.
 */
#include "tavrin/grade/image.hpp"
#include "common/file.hpp"
#include "common/pictures.hpp"
#include "common/result.hpp"

#include <stb/stb_image_write.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <system_error>
#include <vector>

namespace tavrin_app_lib::grade::image {

namespace {

// A still larger than this is no still of Resolve's (a 32K frame's PNG is under a gigabyte), and no
// picture of more pixels is decoded.
constexpr std::uint64_t kMaxStillBytes = 1ull << 30;
// Decoded pixels take four bytes each, so the limit means at most 1,000,000,000 bytes, and
// 750,000,000 for the RGB copy.
constexpr std::uint64_t kMaxStillPixels = 250'000'000;

common::Expected<std::vector<std::uint8_t>, std::string> read_still(const std::filesystem::path& source) {
  auto fd = common::open_regular_file(source);
  if (!fd) return std::unexpected(fd.error().message() + ": " + source.string());
  std::vector<std::uint8_t> bytes;
  std::uint8_t buffer[1 << 16];
  for (;;) {
    const ssize_t n = ::read(*fd, buffer, sizeof buffer);
    // A signal that interrupts the read is no error; the read is tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // The code is taken before close, which may change errno.
      const std::error_code ec(errno, std::generic_category());
      ::close(*fd);
      return std::unexpected(ec.message() + ": " + source.string());
    }
    if (n == 0) break;
    // Checked on the bytes read, before they are added, so a file that grows meanwhile is held to
    // the limit too.
    if (bytes.size() + static_cast<std::size_t>(n) > kMaxStillBytes) {
      ::close(*fd);
      return std::unexpected("the still is larger than a picture may be: " + source.string());
    }
    bytes.insert(bytes.end(), buffer, buffer + n);
  }
  ::close(*fd);
  return bytes;
}

// The JPEG writer hands over its output in pieces; context is the vector they are added to.
void append(void* context, void* data, int size) {
  auto* out = static_cast<std::vector<unsigned char>*>(context);
  const auto* p = static_cast<const unsigned char*>(data);
  out->insert(out->end(), p, p + size);
}

// Through a temporary file beside it and a rename: a failed write leaves what was there.
common::Expected<void, std::string> replace_file(const std::filesystem::path& destination, const std::vector<unsigned char>& bytes) {
  // In the destination's own folder, so the rename stays within one file system and replaces the
  // old file in one step.
  const std::filesystem::path temporary = destination.string() + ".tmp-" + std::to_string(::getpid());
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return std::unexpected(std::string("cannot write JPEG ") + destination.string());
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    // A write of nothing ends the loop too; done then falls short and the file is not renamed.
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  const bool written = done == bytes.size() && ::fsync(fd) == 0;
  // The order matters: close runs in every case, and the rename only after a full write, a sync
  // and a good close.
  if (::close(fd) != 0 || !written || std::rename(temporary.c_str(), destination.c_str()) != 0) {
    ::unlink(temporary.c_str());
    return std::unexpected(std::string("cannot write JPEG ") + destination.string());
  }
  return {};
}

}  // namespace

// A bound of 0 keeps the size, and a picture within the bound is not enlarged.
common::Expected<void, std::string> downscale_jpg(const std::filesystem::path& source,
                                               const std::filesystem::path& destination, std::uint32_t bound) {
  // The still is a file from outside: a JPEG read by libjpeg-turbo or a PNG by libpng, nothing else.
  auto bytes = read_still(source);
  if (!bytes) return std::unexpected(bytes.error());
  auto picture = common::pictures::decode(*bytes, kMaxStillPixels);
  if (!picture) return std::unexpected(picture.error());
  const int w = static_cast<int>(picture->width), h = static_cast<int>(picture->height);
  std::vector<unsigned char> rgb(static_cast<std::size_t>(w) * static_cast<std::size_t>(h) * 3);
  for (std::size_t i = 0, o = 0; o < rgb.size(); i += 4, o += 3) {
    rgb[o] = picture->pixels[i];
    rgb[o + 1] = picture->pixels[i + 1];
    rgb[o + 2] = picture->pixels[i + 2];
  }
  picture->pixels = {};
  const unsigned char* out = rgb.data();
  int ow = w, oh = h;
  std::vector<unsigned char> resized;
  if (bound > 0 && static_cast<std::uint32_t>(std::max(w, h)) > bound) {
    // For 2,048 × 1,080 and a bound of 1,440 the scale is 0.703125: the width becomes 1,440 and
    // the height 759.375, rounded to 759.
    double scale = static_cast<double>(bound) / std::max(w, h);
    ow = std::max(1, static_cast<int>(std::lround(w * scale)));
    // A very flat picture keeps one row: 10,000 × 3 at a bound of 1,000 would round to 0 rows.
    oh = std::max(1, static_cast<int>(std::lround(h * scale)));
    ow = std::min<int>(ow, static_cast<int>(bound));
    oh = std::min<int>(oh, static_cast<int>(bound));
    resized.resize(static_cast<std::size_t>(ow) * oh * 3);
    if (!common::pictures::resize(rgb.data(), w, h, 0, resized.data(), ow, oh, 0, 3, -1, common::pictures::Filter::Triangle))
      return std::unexpected(std::string("resize failed"));
    out = resized.data();
  }
  if (destination.has_parent_path()) {
    std::error_code ec;
    std::filesystem::create_directories(destination.parent_path(), ec);
    if (ec) return std::unexpected(ec.message());
  }
  std::vector<unsigned char> jpeg;
  if (!stbi_write_jpg_to_func(append, &jpeg, ow, oh, 3, out, 75) || jpeg.empty())
    return std::unexpected(std::string("cannot write JPEG ") + destination.string());
  return replace_file(destination, jpeg);
}

}  // namespace tavrin_app_lib::grade::image
