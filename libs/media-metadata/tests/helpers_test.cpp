// Small helpers of the readers: box paths, BER item lengths, index durations, DJI products, Annex B units.
#include <gtest/gtest.h>

#include <limits>
#include <optional>

#include "media_metadata/checked.hpp"
#include "media_metadata/io.hpp"
#include "media_metadata/mp4/box.hpp"
#include "media_metadata/mp4/dvtm.hpp"
#include "media_metadata/native_thumbnail/vt_decode.hpp"
#include "media_metadata/smpte/local_set.hpp"
#include "media_metadata/smpte/mxf.hpp"

namespace helpers_test {

namespace mm = media_metadata;
using Bytes = std::vector<std::uint8_t>;

// A path is extended by building a new one: append leaves its own object as it was, which is why
// empty still matches only the empty suffix and reports empty() after moov and trak were chained
// from it.
TEST(Helpers, BoxPathSuffixes) {
  using mm::mp4::box::BoxType;
  mm::mp4::path::BoxPath empty;
  auto p = empty.append("moov").append("trak");
  EXPECT_TRUE(p.ends_with({"trak"}));
  EXPECT_TRUE(p.ends_with({"moov", "trak"}));
  EXPECT_FALSE(p.ends_with({"moov"}));
  // A suffix longer than the path has to give false, so the lengths must be settled before
  // elements are compared from the back.
  EXPECT_FALSE(p.ends_with({"moov", "trak", "mdia"}));
  EXPECT_TRUE(p.ends_with({}));
  EXPECT_TRUE(empty.ends_with({}));
  EXPECT_TRUE(empty.empty());
  // A box type need not be four printable characters. These two differ in their last byte alone,
  // so the comparison has to cover the full 32 bits.
  auto odd = empty.append(BoxType(0x01020304u));
  EXPECT_TRUE(odd.ends_with({BoxType(0x01020304u)}));
  EXPECT_FALSE(odd.ends_with({BoxType(0x01020305u)}));
}

// A first byte below 0x80 is the length itself. Otherwise its low seven bits count the big-endian
// octets that follow: 0x82 0x01 0x00 has two, giving 1 * 256 + 0 = 256.
TEST(Helpers, BerItemLengths) {
  struct Case {
    Bytes in;
    std::optional<std::uint64_t> want;
    // Null goes with a wanted value. A failing row needs a real string, because the loop
    // dereferences it; an empty one means that the text of the error is not compared.
    const char* error;
  };
  const Case cases[] = {
      {{0x05}, 5, nullptr},
      {{0x7F}, 127, nullptr},
      {{0x81, 0xFF}, 255, nullptr},
      {{0x82, 0x01, 0x00}, 256, nullptr},
      {{0x88, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, 18446744073709551615ull, nullptr},
      {{0x89}, std::nullopt, "BER length octets cannot exceed 8, got 9"},
      {{0x80}, std::nullopt, ""},
      {{0x83, 0x01, 0x02}, std::nullopt, ""},
  };
  for (const auto& c : cases) {
    mm::io::MemReader r(c.in);
    auto got = mm::smpte::mxf::read_ber_tag_len(r);
    if (c.want) {
      ASSERT_TRUE(got);
      EXPECT_EQ(*got, *c.want);
    } else {
      ASSERT_FALSE(got);
      if (*c.error) {
        EXPECT_EQ(got.error().display(), c.error);
      }
    }
  }
  // 0x83 announces three octets and two are there. Running out of input must be reported as an I/O
  // error, which the table above does not check.
  const Bytes truncated{0x83, 0x01, 0x02};
  mm::io::MemReader short_read(truncated);
  EXPECT_EQ(mm::smpte::mxf::read_ber_tag_len(short_read).error().kind(), mm::error::Kind::IoError);
}

TEST(Helpers, IndexDurations) {
  using mm::smpte::Data;
  using mm::smpte::DataType;
  // Without a value the segment gets a UInt32 of 7 in place of a LengthType. The sum must pass
  // over it: 100 + 50 + 25 stays 175 and does not become 182.
  auto seg = [](std::optional<std::int64_t> d) {
    mm::smpte::mxf::IndexTableSegment s;
    if (d) s.index_duration = Data(DataType::LengthType, *d);
    else s.index_duration = Data(DataType::UInt32, std::uint64_t{7});
    return s;
  };
  std::int64_t total = 0;
  for (auto d : {std::optional<std::int64_t>(100), std::optional<std::int64_t>(50), std::optional<std::int64_t>(25),
                 std::optional<std::int64_t>()})
    total = mm::smpte::mxf::add_index_duration(total, seg(d));
  EXPECT_EQ(total, 175);
  // A sum past the 64-bit range wraps round to the negative end instead of stopping or failing.
  EXPECT_EQ(mm::smpte::mxf::add_index_duration(INT64_MAX, seg(1)), INT64_MIN);
}

TEST(Helpers, DjiProducts) {
  namespace dv = mm::mp4::box::djmd::dvtm;
  // Builds nested protobuf messages by hand: 0x0A opens field 1 as length-delimited, and the next
  // byte is its length. A single length byte holds at most 127, and meta is four bytes longer than
  // the name, so names must stay within 123 bytes.
  auto envelope = [](const std::string& name) {
    Bytes header{0x0A, static_cast<std::uint8_t>(name.size())};
    header.insert(header.end(), name.begin(), name.end());
    Bytes meta{0x0A, static_cast<std::uint8_t>(header.size())};
    meta.insert(meta.end(), header.begin(), header.end());
    Bytes env{0x10, 0x01, 0x0A, static_cast<std::uint8_t>(meta.size())};  // a varint field first, then clip_meta
    env.insert(env.end(), meta.begin(), meta.end());
    return env;
  };
  using K = dv::DvtmProduct::Kind;
  EXPECT_EQ(dv::detect_product(envelope("DVTM_WM260.PROTO"))->kind, K::Wm260);
  // Several file names share one kind: ac206 is reported as Ac203, and both pp-101 and
  // osmo_pocket_4 as OsmoPocket. Case does not matter for the match, as the upper-case name above
  // shows.
  EXPECT_EQ(dv::detect_product(envelope("dvtm_ac206.proto"))->kind, K::Ac203);
  EXPECT_EQ(dv::detect_product(envelope("dvtm_pp-101.proto"))->kind, K::OsmoPocket);
  EXPECT_EQ(dv::detect_product(envelope("dvtm_osmo_pocket_4.proto"))->kind, K::OsmoPocket);
  // An unlisted name is still a product, kept with its own spelling, and so is an empty name. No
  // product at all is the answer for bytes that do not parse.
  EXPECT_EQ(*dv::detect_product(envelope("dvtm_AC205.proto")), (dv::DvtmProduct{K::Other, "dvtm_AC205.proto"}));
  EXPECT_EQ(*dv::detect_product(envelope("")), (dv::DvtmProduct{K::Other, ""}));
  EXPECT_FALSE(dv::detect_product(Bytes{0xFF, 0xFF, 0xFF}));
  EXPECT_FALSE(dv::detect_product(Bytes{0x10, 0x05}));  // an envelope without clip_meta
}

TEST(Helpers, AnnexBUnits) {
  using mm::native_thumbnail::vt_decode::split_annex_b;
  // The bytes of a unit are copied out while in is still alive, so the result stays valid after
  // the lambda returns even if the units merely point into in.
  auto units = [](Bytes in) {
    std::vector<Bytes> out;
    for (auto u : split_annex_b(in)) out.emplace_back(u.begin(), u.end());
    return out;
  };
  using V = std::vector<Bytes>;
  EXPECT_EQ(units({0, 0, 1, 0x67, 0xAA, 0, 0, 1, 0x68, 0xBB}), (V{{0x67, 0xAA}, {0x68, 0xBB}}));
  EXPECT_EQ(units({0, 0, 0, 1, 0x65, 1, 2}), (V{{0x65, 1, 2}}));
  // The zero in front of 0, 0, 1 belongs to the four-byte start code and must not end up at the
  // tail of the unit 0x67 0xAA.
  EXPECT_EQ(units({0, 0, 1, 0x67, 0xAA, 0, 0, 0, 1, 0x68}), (V{{0x67, 0xAA}, {0x68}}));
  EXPECT_EQ(units({0xFF, 0, 0, 1, 9, 0x10}), (V{{9, 0x10}}));
  // Two start codes in a row enclose nothing, and no empty unit is reported for them. Trailing
  // zeros are likewise cut from the last unit in the next case.
  EXPECT_EQ(units({0, 0, 1, 0, 0, 1, 0x65}), (V{{0x65}}));
  EXPECT_EQ(units({0, 0, 1, 0x65, 0, 0}), (V{{0x65}}));
  EXPECT_EQ(units({0, 0, 1, 0, 0}), V{});
  EXPECT_EQ(units({0, 0, 1}), V{});
  EXPECT_EQ(units({0, 0}), V{});
  EXPECT_EQ(units({1, 2, 3, 4}), V{});
}

namespace {

TEST(CheckedNumbers, OutOfRangeIsNoneNeverWrappedOrClamped) {
  namespace c = mm::checked;
  constexpr std::uint64_t all_ones = std::numeric_limits<std::uint64_t>::max();
  constexpr double inf = std::numeric_limits<double>::infinity(), nan = std::numeric_limits<double>::quiet_NaN();
  // Units divided by scale are seconds, and the result is rounded to the nearest millisecond: 1001
  // / 30000 s is 33.37 ms, giving 33, while 2 / 3 s is 666.67 ms, giving 667.
  struct Ms {
    std::uint64_t units, scale;
    std::optional<std::int64_t> ms;
  } ms[] = {
      {2000, 1000, 2000},         {1001, 30000, 33},       {1, 3, 333},   {2, 3, 667},
      {all_ones, 1000, std::nullopt}, {all_ones, 0, std::nullopt}, {0, 0, std::nullopt},
      {all_ones, 1000000000, 18446744073710},  // 2^64-1 ns is in range
      {9223372036854775ull, 1, 9223372036854775000}, {9223372036854776ull, 1, std::nullopt},
  };
  for (const auto& m : ms) EXPECT_EQ(c::millis(m.units, m.scale), m.ms) << m.units << "/" << m.scale;
  // An infinite rate needs a check of its own: 240 / inf is a plain 0, which would otherwise pass
  // for a valid duration.
  struct Frames {
    double frames, fps;
    std::optional<std::int64_t> ms;
  } frames[] = {
      {240, 24, 10000}, {240, 1e-30, std::nullopt}, {240, 0, std::nullopt}, {240, -24, std::nullopt},
      {240, inf, std::nullopt}, {240, nan, std::nullopt}, {inf, 24, std::nullopt}, {-1, 24, std::nullopt},
      {1e300, 1, std::nullopt},
  };
  for (const auto& f : frames) EXPECT_EQ(c::millis_of_frames(f.frames, f.fps), f.ms) << f.frames << "@" << f.fps;
  EXPECT_EQ(c::frame_rate(30000.0 / 1001), 29.97);
  // Rounded to three decimals this is 0.000, and a rate of zero counts as no rate.
  EXPECT_EQ(c::frame_rate(0.0004), std::nullopt);
  EXPECT_EQ(c::frame_rate(nan), std::nullopt);
  EXPECT_EQ(c::frame_rate(inf), std::nullopt);
  EXPECT_EQ(c::frame_rate(-25), std::nullopt);
  EXPECT_EQ(c::frame_rate(1e308), std::nullopt);  // no finite value at three decimals
  EXPECT_EQ(c::rate_of_count(75, 3, 1), 25.0);
  EXPECT_EQ(c::rate_of_count(all_ones, 1, 1), 18446744073709551616.0);
  EXPECT_EQ(c::rate_of_count(1, 0, 25), std::nullopt);
  EXPECT_EQ(c::bits_per_second(1000, 1, 1), 8000u);
  EXPECT_EQ(c::bits_per_second(all_ones, 1, 1), std::nullopt);
  // Eight bits over an enormous duration round down to 0. That is a result in range, unlike the
  // zero duration below, which has none.
  EXPECT_EQ(c::bits_per_second(1, all_ones, 1), 0u);
  EXPECT_EQ(c::bits_per_second(1, 0, 1), std::nullopt);
  EXPECT_EQ(c::count32(4294967295ull), 4294967295u);
  EXPECT_EQ(c::count32(4294967296ull), std::nullopt);
  EXPECT_EQ(c::number<std::uint32_t>(std::int64_t{-1}), std::nullopt);
  EXPECT_EQ(c::number<std::int64_t>(9.3e18), std::nullopt);
  EXPECT_EQ(c::number<std::int64_t>(-9.3e18), std::nullopt);
  // Rounding comes before the range check: 65535.4 becomes 65535 and fits, 65535.5 becomes 65536
  // and does not.
  EXPECT_EQ(c::number<std::uint16_t>(65535.4), 65535u);
  EXPECT_EQ(c::number<std::uint16_t>(65535.5), std::nullopt);
  // The saturating pair does clamp, in contrast to the functions above: 2^32 * 2^32 is 2^64, one
  // more than fits, and gives the maximum.
  EXPECT_EQ(c::saturating_add(all_ones, 1), all_ones);
  EXPECT_EQ(c::saturating_mul(1ull << 32, 1ull << 32), all_ones);
}

}  // namespace

}  // namespace helpers_test
