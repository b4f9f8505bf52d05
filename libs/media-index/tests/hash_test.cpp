/*
 * Checks the sampled file hash against b3sum and against its own sampling rules. For the
 * comparison, shell tools build the hash input a second time, so a mistake in the hasher or in the
 * sampling shows up as a differing digest. The other tests do without b3sum: they pin down which
 * bytes count and how failed reads are reported.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>
#include <random>

#include "fixtures.hpp"
#include "media_index/blake3.hpp"
#include "media_index/hash.hpp"

namespace {

using namespace media_index;
namespace fs = std::filesystem;

// The seed fixes the content, so a failing size fails again on the same bytes.
void write_random(const fs::path& p, std::size_t size, unsigned seed) {
  std::mt19937 rng(seed);
  std::string bytes(size, '\0');
  for (auto& c : bytes) c = static_cast<char>(rng());
  test_support::write_file(p, bytes);
}

// b3sum of the hash input built with the shell: the length as 8 bytes little-endian, then the sample.
std::string reference(const fs::path& p, std::uintmax_t size) {
  char octal[64] = {};
  std::string printf_arg;
  for (int i = 0; i < 8; ++i) {
    // Always three octal digits, so printf cannot draw a following digit into the escape. The
    // lowest byte comes first: 131,073 is 0x020001 and gives 001, 000, 002, then five times 000.
    std::snprintf(octal, sizeof octal, "\\%03o", static_cast<unsigned>((size >> (8 * i)) & 0xff));
    printf_arg += octal;
  }
  const std::string q = test_support::shell_quote(p.string());
  std::string sample = size <= hash::kWholeFileLimit ? "cat " + q : "head -c 65536 " + q + "; tail -c 65536 " + q;
  auto r = test_support::run_shell("{ printf '" + printf_arg + "'; " + sample + "; } | b3sum --no-names");
  std::string out = r.out;
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

TEST(IdentityHash, SizesAgainstB3sum) {
  if (test_support::run_shell("command -v b3sum").status != 0) GTEST_SKIP() << "b3sum is not installed";
  test_support::TempDir dir;
  // At 131,072 bytes a head and a tail of 65,536 would just cover the file; at 131,073 they miss
  // the byte at offset 65,536.
  for (std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{131'072}, std::size_t{131'073},
                           std::size_t{10'000'000}}) {
    auto p = dir / ("f" + std::to_string(size));
    write_random(p, size, static_cast<unsigned>(size));
    auto h = hash::sampled_file_hash(p);
    ASSERT_TRUE(h) << h.error().display();
    EXPECT_EQ(h->size(), 64u);
    EXPECT_EQ(h->find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(*h, reference(p, size)) << size;
  }
}

TEST(IdentityHash, SampleRules) {
  test_support::TempDir dir;
  // The empty file hashes its eight zero length bytes alone.
  test_support::write_file(dir / "empty", "");
  blake3::Hasher zero;
  const std::uint8_t eight[8] = {};
  zero.update(eight, 8);
  EXPECT_EQ(hash::sampled_file_hash(dir / "empty").value(), zero.finalize_hex());

  // Equal length, different middles: one hash. Equal samples, other length: another.
  std::string a(300'000, 'a'), b = a;
  // The samples of a 300,000-byte file end at offset 65,535 and start again at 234,464, so this
  // byte is never read. File c has the same samples as a and differs in length alone.
  b[150'000] = 'b';
  test_support::write_file(dir / "a", a);
  test_support::write_file(dir / "b", b);
  test_support::write_file(dir / "c", a + "a");
  EXPECT_EQ(hash::sampled_file_hash(dir / "a").value(), hash::sampled_file_hash(dir / "b").value());
  EXPECT_NE(hash::sampled_file_hash(dir / "a").value(), hash::sampled_file_hash(dir / "c").value());
}

TEST(IdentityHash, FailuresAreIoErrors) {
  test_support::TempDir dir;
  auto folder = hash::sampled_file_hash(dir.path());
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().kind(), error::Error::Kind::Io);
  EXPECT_EQ(*folder.error().io_code(), std::error_code(EISDIR, std::system_category()));

  auto missing = hash::sampled_file_hash(dir / "missing");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(error::is_not_found(*missing.error().io_code()));

  // A FIFO answers at once instead of waiting for a writer.
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  EXPECT_FALSE(hash::sampled_file_hash(dir / "fifo"));

  // A file that shrinks between the two sample reads.
  write_random(dir / "shrinks", 500'000, 7);
  const auto shrinking = dir / "shrinks";
  // The file still has 500,000 bytes at the first read. Cut to 100,000, it ends before offset
  // 434,464, where the tail sample would begin.
  hash::testing::set_between_reads([&](int) { fs::resize_file(shrinking, 100'000); });
  auto shrunk = hash::sampled_file_hash(dir / "shrinks");
  // Reset before the assertions, since a failing ASSERT returns at once and would leave the hook
  // set with a dangling reference.
  hash::testing::set_between_reads(nullptr);
  ASSERT_FALSE(shrunk);
  EXPECT_EQ(shrunk.error().kind(), error::Error::Kind::Io);
  EXPECT_EQ(shrunk.error().display(), "IO error: failed to fill whole buffer");
}

}  // namespace
