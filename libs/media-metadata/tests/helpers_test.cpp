// Small helpers of the readers: box paths, BER item lengths, index durations, DJI products, Annex B units.
#include <gtest/gtest.h>

#include "media_metadata/io.hpp"
#include "media_metadata/mp4/box.hpp"
#include "media_metadata/mp4/dvtm.hpp"
#include "media_metadata/native_thumbnail/vt_decode.hpp"
#include "media_metadata/smpte/local_set.hpp"
#include "media_metadata/smpte/mxf.hpp"

namespace mm = media_metadata;
using Bytes = std::vector<std::uint8_t>;

TEST(Helpers, BoxPathSuffixes) {
  using mm::mp4::box::BoxType;
  mm::mp4::path::BoxPath empty;
  auto p = empty.append("moov").append("trak");
  EXPECT_TRUE(p.ends_with({"trak"}));
  EXPECT_TRUE(p.ends_with({"moov", "trak"}));
  EXPECT_FALSE(p.ends_with({"moov"}));
  EXPECT_FALSE(p.ends_with({"moov", "trak", "mdia"}));
  EXPECT_TRUE(p.ends_with({}));
  EXPECT_TRUE(empty.ends_with({}));
  EXPECT_TRUE(empty.empty());
  auto odd = empty.append(BoxType(0x01020304u));
  EXPECT_TRUE(odd.ends_with({BoxType(0x01020304u)}));
  EXPECT_FALSE(odd.ends_with({BoxType(0x01020305u)}));
}

TEST(Helpers, BerItemLengths) {
  struct Case {
    Bytes in;
    std::optional<std::uint64_t> want;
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
  const Bytes truncated{0x83, 0x01, 0x02};
  mm::io::MemReader short_read(truncated);
  EXPECT_EQ(mm::smpte::mxf::read_ber_tag_len(short_read).error().kind(), mm::error::Kind::IoError);
}

TEST(Helpers, IndexDurations) {
  using mm::smpte::Data;
  using mm::smpte::DataType;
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
  EXPECT_EQ(mm::smpte::mxf::add_index_duration(INT64_MAX, seg(1)), INT64_MIN);
}

TEST(Helpers, DjiProducts) {
  namespace dv = mm::mp4::box::djmd::dvtm;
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
  EXPECT_EQ(dv::detect_product(envelope("dvtm_ac206.proto"))->kind, K::Ac203);
  EXPECT_EQ(dv::detect_product(envelope("dvtm_pp-101.proto"))->kind, K::OsmoPocket);
  EXPECT_EQ(dv::detect_product(envelope("dvtm_osmo_pocket_4.proto"))->kind, K::OsmoPocket);
  EXPECT_EQ(*dv::detect_product(envelope("dvtm_AC205.proto")), (dv::DvtmProduct{K::Other, "dvtm_AC205.proto"}));
  EXPECT_EQ(*dv::detect_product(envelope("")), (dv::DvtmProduct{K::Other, ""}));
  EXPECT_FALSE(dv::detect_product(Bytes{0xFF, 0xFF, 0xFF}));
  EXPECT_FALSE(dv::detect_product(Bytes{0x10, 0x05}));  // an envelope without clip_meta
}

TEST(Helpers, AnnexBUnits) {
  using mm::native_thumbnail::vt_decode::split_annex_b;
  auto units = [](Bytes in) {
    std::vector<Bytes> out;
    for (auto u : split_annex_b(in)) out.emplace_back(u.begin(), u.end());
    return out;
  };
  using V = std::vector<Bytes>;
  EXPECT_EQ(units({0, 0, 1, 0x67, 0xAA, 0, 0, 1, 0x68, 0xBB}), (V{{0x67, 0xAA}, {0x68, 0xBB}}));
  EXPECT_EQ(units({0, 0, 0, 1, 0x65, 1, 2}), (V{{0x65, 1, 2}}));
  EXPECT_EQ(units({0, 0, 1, 0x67, 0xAA, 0, 0, 0, 1, 0x68}), (V{{0x67, 0xAA}, {0x68}}));
  EXPECT_EQ(units({0xFF, 0, 0, 1, 9, 0x10}), (V{{9, 0x10}}));
  EXPECT_EQ(units({0, 0, 1, 0, 0, 1, 0x65}), (V{{0x65}}));
  EXPECT_EQ(units({0, 0, 1, 0x65, 0, 0}), (V{{0x65}}));
  EXPECT_EQ(units({0, 0, 1, 0, 0}), V{});
  EXPECT_EQ(units({0, 0, 1}), V{});
  EXPECT_EQ(units({0, 0}), V{});
  EXPECT_EQ(units({1, 2, 3, 4}), V{});
}
