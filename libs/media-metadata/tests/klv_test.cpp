// The KLV layer, typed values, local sets and the name tables, case by case.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "media_test/klv_builder.hpp"
#include "media_metadata/metadata.hpp"
#include "media_metadata/smpte/acquisition.hpp"
#include "media_metadata/smpte/header.hpp"
#include "media_metadata/smpte/metadata_visitor.hpp"
#include "media_metadata/smpte/mxf.hpp"

namespace klv_test {

using namespace media_metadata;
using namespace media_metadata::smpte;
using mm_test::Bytes;

namespace {

Bytes uuid_bytes(std::uint8_t seed) { return mm_test::uuid(seed); }

// Folds a result into one string, so that a table can hold success and failure in the same column
// and a failed check prints the actual error.
template <class T>
std::string err(const Result<T>& r) {
  return r ? std::string("<ok>") : r.error().display();
}

// Besides the short and long forms this covers 0x80, the indefinite form of BER, which is refused
// because a KLV value needs a known length. An empty error column stands for success, and the
// value is compared in that case alone.
TEST(Ber, LengthForms) {
  struct Case {
    Bytes in;
    std::string error;
    std::uint64_t value;
  } cases[] = {
      {{0x00}, "", 0},
      {{0x7F}, "", 127},
      {{0x81, 0xFF}, "", 255},
      {{0x83, 0x01, 0x00, 0x00}, "", 65536},
      {{0x88, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFE}, "", 0xFFFFFFFFFFFFFFFEull},
      {{0x89}, "BER length octets cannot exceed 8, got 9", 0},
      {{0x80}, "BER long-form length without length octets", 0},
      {{0x82, 0x01}, "failed to fill whole buffer", 0},
  };
  for (const auto& c : cases) {
    io::MemReader r(c.in);
    auto l = klv::BerLen::read(r);
    EXPECT_EQ(err(l), c.error.empty() ? "<ok>" : c.error);
    if (l) {
      EXPECT_EQ(l->length(), c.value);
    }
  }
}

TEST(Ul, PrefixDisplayAndKeyTable) {
  // The fourth byte is 0x35 where a label has 0x34, so reading must fail on the prefix although
  // all sixteen bytes are there.
  Bytes bad{0x06, 0x0E, 0x2B, 0x35, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  io::MemReader r(bad);
  EXPECT_EQ(err(klv::Ul::read(r)), "Not a valid SMPTE Universal Label");
  auto primer = klv::Ul::from_bytes(mm_test::kPrimerKey);
  ASSERT_TRUE(primer);
  // The text form is lower-case hex in four groups of four bytes. Other tests compare error texts
  // and codec names that contain it, so a change here shows up there too.
  EXPECT_EQ(primer->to_string(), "060e2b34.02050101.0d010201.01050100");

  using K = klv::KeyEnum;
  // A key can answer to more than one kind: the same partition key is a PartitionPack and a
  // FooterPartitionPack, but not a HeaderPartitionPack. Callers that test for several kinds
  // therefore depend on the order in which they ask.
  struct Case {
    mm_test::Key key;
    K kind;
    bool match;
  } cases[] = {
      {mm_test::partition_key(0x04, 0x04), K::PartitionPack, true},
      {mm_test::partition_key(0x04, 0x04), K::FooterPartitionPack, true},
      {mm_test::partition_key(0x04, 0x04), K::HeaderPartitionPack, false},
      {mm_test::kFillKey, K::FillItem, true},
      {{0x06, 0x0E, 0x2B, 0x34, 0x02, 0x13, 0x01, 0x01, 0x0D, 0x01, 0x02, 0x01, 0x01, 0x10, 0x01, 0x00}, K::IndexSegment, true},
      {mm_test::acquisition_key(0x7F), K::AcquisitionSet, true},
      {mm_test::kPictureKey, K::AncDataElement, false},
  };
  for (const auto& c : cases) EXPECT_EQ(klv::check_klv_key_is(c.key, c.kind), c.match) << static_cast<int>(c.kind);
}

TEST(Ul, FillItemSkip) {
  // The fill item takes 16 bytes of key, 4 of length and 5 of value, so the reader must stand at
  // 25, where the primer key begins.
  Bytes after_fill = mm_test::cat({mm_test::klv(mm_test::kFillKey, Bytes(5, 0)), mm_test::key_bytes(mm_test::kPrimerKey)});
  io::MemReader r(after_fill);
  klv::maybe_klv_fill_item(r);
  EXPECT_EQ(r.position(), 16u + 4 + 5);
  klv::maybe_klv_fill_item(r);  // not a fill item: stays
  // To recognise a fill item the key has to be read first. When it is something else the reader
  // must go back, or the next read would start inside the key.
  EXPECT_EQ(r.position(), 16u + 4 + 5);
}

// A len of 0 stands for the size of b, so a declared length of zero cannot be asked for here.
// Passing a larger len imitates a value that is cut short.
Result<Data> decode(DataType t, const Bytes& b, std::uint32_t len = 0) {
  io::MemReader r(b);
  return Data::read_with_length(r, t, len ? len : static_cast<std::uint32_t>(b.size()));
}

TEST(Data, TypedValues) {
  // Any non-zero byte tested here counts as true, not just 1.
  EXPECT_EQ(decode(DataType::Boolean, {0x02})->boolean(), true);
  auto rational = decode(DataType::Rational, mm_test::cat({mm_test::be(25, 4), mm_test::be(0, 4)}));
  ASSERT_TRUE(rational);
  // A zero denominator is decoded without an error, so code that divides by it has to check first.
  EXPECT_EQ(rational->rational()->den, 0);
  EXPECT_EQ(err(decode(DataType::Timestamp, mm_test::timestamp(2024, 2, 30, 0, 0, 0))),
            "invalid SMPTE timestamp 2024-02-30 00:00:00");
  Bytes leap = mm_test::timestamp(2023, 12, 31, 23, 59, 59);
  // The last byte counts units of 4 ms, so 0xFF means 1020 ms. More than a full second is accepted
  // as a leap second at second 59 and refused at second 58, which the change to leap[6] shows.
  leap[7] = 0xFF;
  EXPECT_EQ(err(decode(DataType::Timestamp, leap)), "<ok>");
  leap[6] = 58;
  EXPECT_EQ(err(decode(DataType::Timestamp, leap)), "invalid SMPTE timestamp 2023-12-31 23:59:58");
  EXPECT_TRUE(decode(DataType::Timestamp, Bytes(8, 0)));  // the unknown date
  // The odd fifth byte cannot form a UTF-16 unit and is dropped. A whole zero unit is kept, as the
  // next line shows; its expected string needs an explicit length because it contains a NUL.
  EXPECT_EQ(*decode(DataType::UTF16String, {0x00, 0x41, 0x00, 0x42, 0x00})->string(), "AB");
  EXPECT_EQ(*decode(DataType::UTF16String, {0x00, 0x41, 0x00, 0x00})->string(), std::string("A\0", 2));
  // The invalid byte becomes U+FFFD, which is EF BF BD in UTF-8. The literal is split so that the
  // B is not taken as another hex digit of the escape.
  EXPECT_EQ(*decode(DataType::UTF8String, {0x41, 0xFF, 0x42})->string(), "A\xEF\xBF\xBD" "B");
  EXPECT_EQ(err(decode(DataType::UTF8String, {1, 2, 3, 4}, 10)), "UTF8String 声明 10 字节但只读到 4");
  // read_defined is given no length, so a type whose size depends on one, such as a string, has to
  // be refused.
  io::MemReader r(Bytes{});
  EXPECT_EQ(err(Data::read_defined(r, DataType::UTF16String)), "unsupported SMPTE data type UTF16String");
  EXPECT_TRUE(decode(DataType::PackageIDType, Bytes(32, 0))->package_id()->zero);
  Bytes umid(32, 0);
  // These ten bytes are the UMID header that a non-zero package ID must start with. Changing its
  // second byte is enough for the error below, while 32 zero bytes are accepted and flagged as
  // zero.
  std::copy_n(Bytes{0x06, 0x0A, 0x2B, 0x34, 0x01, 0x01, 0x01, 0x05, 0x01, 0x01}.begin(), 10, umid.begin());
  EXPECT_FALSE(decode(DataType::PackageIDType, umid)->package_id()->zero);
  umid[1] = 0x0E;
  EXPECT_EQ(err(decode(DataType::PackageIDType, umid)), "Invalid PackageID UMID header");
  // The first byte has its top bit set, which marks an AUID stored with its halves swapped: the
  // last eight bytes come first in the text.
  auto uuid = decode(DataType::AUID, {0x80, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 1, 2, 3, 4, 5, 6, 7, 8});
  EXPECT_EQ(uuid_text(uuid->auid()->bytes), "01020304-0506-0708-8011-223344556677");
  // The batch header gives a count of 3 and an item size of 99. The size is not used to step
  // through the items, which are still read as 16 bytes apiece. The set drops the repeated ID and
  // keeps 2, the array keeps 3.
  Bytes three = mm_test::cat({mm_test::be(3, 4), mm_test::be(99, 4), uuid_bytes(1), uuid_bytes(1), uuid_bytes(2)});
  EXPECT_EQ(std::get<std::vector<AUID>>(decode(DataType::AUIDSet, three)->storage()).size(), 2u);
  EXPECT_EQ(std::get<std::vector<AUID>>(decode(DataType::AUIDArray, three)->storage()).size(), 3u);
  EXPECT_EQ(*decode(DataType::UInt8, {7})->uint_val(), 7u);
  // The accessors do not convert between types: a signed 7 is no uint value, and a UInt16 is no
  // uint32 value, even though both numbers would fit.
  EXPECT_EQ(err(decode(DataType::Int8, {7})->uint_val()), "uint value");
  EXPECT_EQ(err(decode(DataType::UInt16, {0, 7})->uint32_val()), "invalid uint32 value");
}

// The designator, the sixth byte of the key, tells how items are laid out. Its top three bits
// choose the length field: 0 is BER, 2 is two bytes, 3 is four bytes. The next two choose the tag:
// 0 is one byte, 1 is a BER OID, 2 is two bytes. So 0x53, binary 010 10 011, has two-byte lengths
// and two-byte tags, and 0x93 has the length selector 4, which is refused.
TEST(LocalSet, RegistryDesignators) {
  auto key = [](std::uint8_t rd) {
    return *klv::Ul::from_bytes({0x06, 0x0E, 0x2B, 0x34, 0x02, rd, 0x01, 0x01, 0x0D, 0x01, 0x01, 0x01, 0x01, 0x01, 0x2F, 0});
  };
  struct Case {
    std::uint8_t rd;
    Bytes value;
    std::string error;
    std::size_t items;
  } cases[] = {
      {0x53, {0x3C, 0x0A, 0x00, 0x01, 0xAA}, "", 1},
      {0x13, {0x3C, 0x0A, 0x01, 0xAA}, "", 1},
      {0x03, {0x0A, 0x01, 0xAA}, "", 1},
      {0x73, {0x3C, 0x0A, 0, 0, 0, 1, 0xAA}, "", 1},
      {0x0B, {0x3C, 0x0A}, "ASN.1 OID BER tag encoding not supported", 0},
      {0x93, {0x3C, 0x0A, 0x01}, "unsupported KLV length size selector 4 (registry designator 0x93)", 0},
      {0x53, {0x3C, 0x0A, 0x00, 0x09, 0xAA}, "KLV local item 声明 9 字节但只读到 1", 0},
  };
  for (const auto& c : cases) {
    // The set's length is the full size of the value here, so an error comes from the item's own
    // layout or from the end of the input, not from the set's boundary.
    io::MemReader r(c.value);
    auto set = klv::LocalSet::read(r, key(c.rd), c.value.size());
    EXPECT_EQ(err(set), c.error.empty() ? "<ok>" : c.error) << int(c.rd);
    if (set) {
      EXPECT_EQ(set->items().size(), c.items);
    }
  }
  // An item that runs three bytes past the set's end.
  Bytes over{0x3C, 0x0A, 0x00, 0x04, 1, 2, 3, 4};
  io::MemReader r(over);
  EXPECT_EQ(err(klv::LocalSet::read(r, key(0x53), 5)), "Local Set length mismatch: expected end at 5, got 8");
  // 0x63 would pair four-byte lengths with one-byte tags. Both selectors are known by themselves,
  // but the combination is not supported.
  EXPECT_EQ(err(klv::tag_len_read_fn(key(0x63))), "unsupported MXF local set registry designator 0x63");
}

TEST(LocalSet, PrimerAndLookups) {
  // The entry length is checked even though the count is 0, so a primer without entries can still
  // fail.
  Bytes bad = mm_test::cat({mm_test::be(0, 4), mm_test::be(20, 4)});
  io::MemReader r(bad);
  EXPECT_EQ(err(klv::Primer::read(r)), "Primer entry length should be 18, got 20");
  Bytes avc_level_ul{0x06, 0x0E, 0x2B, 0x34, 0x01, 0x01, 0x01, 0x0E, 0x04, 0x01, 0x06, 0x06, 0x01, 0x0D, 0x00, 0x00};
  // Both entries carry the tag 0x8001. An entry is 18 bytes long: 2 for the tag and 16 for the
  // label.
  Bytes twice = mm_test::cat({mm_test::be(2, 4), mm_test::be(18, 4), mm_test::be(0x8001, 2), Bytes(16, 0x80),
                              mm_test::be(0x8001, 2), avc_level_ul});
  io::MemReader r2(twice);
  auto primer = klv::Primer::read(r2);
  ASSERT_TRUE(primer);
  EXPECT_EQ(primer->size(), 1u);  // the second label wins
  klv::LocalSet set(*klv::Ul::from_bytes(mm_test::structural_key(0x6E)));
  set.items().push_back({{41}, 1, 0x8001});
  set.items().push_back({{9}, 1, 0x8002});  // not in the primer
  // The name leads to a label, the label to the tag 0x8001 through the primer, and the tag to the
  // item. It finds 41 because the later label replaced the earlier one.
  EXPECT_EQ(*(*set.get_data_by_name("avc_level", *primer))->uint8_val(), 41);
  // The item is in the set, but without a primer entry its tag has no meaning. That is an empty
  // answer and not an error; the lookup for required fields below turns absence into one.
  EXPECT_FALSE(*set.get_data(0x8002, *primer));
  EXPECT_EQ(err(set.get_required_data_by_name("instance_uid", *primer)), "Missing required field: instance_uid");

  EXPECT_STREQ(local_sets::static_tag_info(0x3C0A)->name, "instance_uid");
  EXPECT_EQ(local_sets::static_tag_info(0x3C07), nullptr);
  EXPECT_EQ(local_sets::field_name_to_tag("drop_frame"), 0x1503);
  // avc_level has no fixed tag, just a label, so it can be found through a file's primer alone.
  // drop_frame has a fixed tag. Names are matched with their exact case.
  EXPECT_FALSE(local_sets::field_name_to_tag("avc_level"));
  EXPECT_TRUE(local_sets::field_name_to_ul("avc_level"));
  EXPECT_FALSE(local_sets::field_name_to_tag("Instance_UID"));
}

TEST(HeaderSets, Classification) {
  // b12 stands last so that it can have a default, yet it fills the eleventh byte, ahead of b13.
  // The default of 1 gives the structural sets; the last three rows pass 4.
  auto key = [](std::uint8_t rd, std::uint8_t b13, std::uint8_t b14, std::uint8_t b15, std::uint8_t b16, std::uint8_t b12 = 1) {
    return *klv::Ul::from_bytes({0x06, 0x0E, 0x2B, 0x34, 0x02, rd, 0x01, 0x01, 0x0D, 0x01, b12, 0x01, b13, b14, b15, b16});
  };
  struct Case {
    klv::Ul key;
    std::string expect;
  } cases[] = {
      {key(0x53, 1, 1, 0x2F, 0), "Preface"},
      {key(0x13, 1, 1, 0x2F, 0), "Preface"},
      {key(0x7F, 1, 1, 0x2F, 0), "Unsupported registry designator 0x7f in metadata set UL: 060e2b34.027f0101.0d010101.01012f00"},
      {key(0x53, 1, 1, 0x81, 1), "HEVCSubDescriptor"},
      {key(0x53, 1, 1, 0x81, 0), "not supported structural metadata set"},
      {key(0x53, 1, 1, 0x48, 0), "WAVEPCMDescriptor"},
      {key(0x53, 1, 1, 0x5B, 0), "not supported structural metadata set"},
      {key(0x53, 5, 0, 0, 0, 4), "unsupported MXF set kind discriminator 0x05"},
      {key(0x53, 4, 2, 2, 0, 4), "UTF8TextBasedSet"},
      {key(0x53, 4, 1, 2, 0, 4), "not supported descriptive metadata set"},
  };
  // Failures and names share one column. The designator is judged as well as the set: 0x53 and
  // 0x13 both give Preface, while 0x7F on the same set is an error that quotes the full label.
  for (const auto& c : cases) {
    auto s = get_header_metadata_set(c.key);
    EXPECT_EQ(s ? std::string(header_set_name(*s)) : s.error().display(), c.expect);
  }
}

TEST(Timecode, FromFrameCounts) {
  // In flags, 1 is drop frame and 2 wraps at 24 hours. At 30 fps drop frame skips the numbers 00
  // and 01 in every minute except each tenth, so frame 1800 shows as 00:01:00;02 and ten minutes
  // are 18000 - 18 = 17982 frames. 2160000 frames at 25 fps are a full day: 00:00:00:00 with the
  // wrap, 24:00:00:00 without. At 24 fps the flag changes the separator and skips nothing.
  struct Case {
    std::uint32_t n, flags, rate;
    std::string text;
  } cases[] = {
      {0, 2, 25, "00:00:00:00"},          {90000, 2, 25, "01:00:00:00"},      {90024, 2, 25, "01:00:00:24"},
      {17982, 3, 30, "00:10:00;00"},      {1800, 3, 30, "00:01:00;02"},       {2160000, 2, 25, "00:00:00:00"},
      {2160000, 0, 25, "24:00:00:00"},    {125, 2, 120, "00:00:01:005"},      {48, 3, 24, "00:00:02;00"},
      {4294967295u, 2, 25, "09:51:31:20"}, {107892, 3, 60, "00:30:00;00"},
  };
  for (const auto& c : cases) EXPECT_EQ(metadata::Timecode::make(c.n, c.flags, c.rate)->time_address, c.text) << c.n;
  EXPECT_FALSE(metadata::Timecode::make(1, 0, 0));
  // Of the three semicolons just the one before the frames is kept, since that is the place where
  // drop frame is marked. Short fields are padded to two digits, and fewer than four fields give
  // no timecode.
  EXPECT_EQ(metadata::Timecode::from_string("10;00;00;12")->time_address, "10:00:00;12");
  EXPECT_EQ(metadata::Timecode::from_string("1:2:3:4")->time_address, "01:02:03:04");
  EXPECT_FALSE(metadata::Timecode::from_string("1:2:3"));
  EXPECT_EQ(metadata::Timecode::from_sony_timed_meta(1, 2, 3, 4, 30).time_address, "01:02:03;04");
}

TEST(Timecode, ComponentChecks) {
  TimecodeComponent tc;
  // The start of -1 is taken as an unsigned 32-bit number, 4294967295. At 25 fps that is 171798691
  // seconds and 20 frames, which wraps to the 09:51:31:20 expected below.
  tc.start_timecode = Data(DataType::PositionType, std::int64_t{-1});
  tc.rounded_timecode_base = Data(DataType::UInt16, std::uint64_t{25});
  tc.drop_frame = Data(DataType::UInt8, std::uint64_t{1});
  // A UInt8 of 1 is not accepted in place of a Boolean: the type is checked, not the truth of the
  // number.
  EXPECT_EQ(err(mxf::calc_timecode(tc, 0)), "timecode drop_frame is not a boolean: UInt8(1)");
  tc.drop_frame = Data(DataType::Boolean, false);
  EXPECT_EQ(mxf::calc_timecode(tc, 0)->time_address, "09:51:31:20");
  // The base is the divisor for frames and seconds, so zero must fail before any division takes
  // place.
  tc.rounded_timecode_base = Data(DataType::UInt16, std::uint64_t{0});
  EXPECT_FALSE(mxf::calc_timecode(tc, 0));
}

TEST(PictureNames, CodingLabels) {
  // Puts the tail behind eight fixed bytes of a sixteen-byte label. A tail may have at most eight
  // bytes, as a longer one would be copied past the end.
  auto label = [](std::initializer_list<std::uint8_t> tail) {
    Bytes16 l{0x06, 0x0E, 0x2B, 0x34, 0x04, 0x01, 0x01, 0x0D};
    std::copy(tail.begin(), tail.end(), l.begin() + 8);
    return l;
  };
  struct Case {
    Bytes16 l;
    std::string name;
  } cases[] = {
      {label({0x04, 0x01, 0x02, 0x02, 0x03, 0x06, 0x04, 0x00}), "Apple ProRes 422 HQ"},
      {label({0x04, 0x01, 0x02, 0x02, 0x03, 0x06, 0x07, 0x00}), "Apple ProRes (0x07)"},
      {label({0x04, 0x01, 0x02, 0x02, 0x01, 0x32, 0x21, 0x00}), "H.264 (High 10 Intra)"},
      {label({0x04, 0x01, 0x02, 0x02, 0x01, 0x32, 0x61, 0x00}), "H.264 (0x3261)"},
      {label({0x04, 0x01, 0x02, 0x02, 0x01, 0x41, 0x50, 0x00}), "H.265 (0x4150)"},
      {label({0x04, 0x01, 0x02, 0x02, 0x01, 0x02, 0x01, 0x00}), "MPEG-2"},
      {label({0x04, 0x01, 0x02, 0x02, 0x01, 0x04, 0x03, 0x00}), "MPEG-2"},  // 422P@HL (XDCAM HD422)
      {label({0x04, 0x01, 0x02, 0x02, 0x01, 0x03, 0x03, 0x00}), "MPEG-2"},  // MP@HL
      {label({0x04, 0x01, 0x02, 0x01, 0x02, 0x01, 0x02, 0x02}), "ARRIRAW HDE"},
      {label({0x04, 0x01, 0x02, 0x02, 0x03, 0x0A, 0x02, 0x00}), "ARRICORE (VBE Standard)"},
      {label({0x04, 0x01, 0x02, 0x02, 0x7F, 0x00, 0x00, 0x00}), "060e2b34.0401010d.04010202.7f000000"},
      // VC-3: byte 14 is the compression ID less 1234; DNxHR by its profile, DNxHD whatever its ID.
      {label({0x04, 0x01, 0x02, 0x02, 0x71, 0x24, 0x00, 0x00}), "DNxHR 444"},
      {label({0x04, 0x01, 0x02, 0x02, 0x71, 0x28, 0x00, 0x00}), "DNxHR LB"},
      {label({0x04, 0x01, 0x02, 0x02, 0x71, 0x13, 0x00, 0x00}), "DNxHD"},
      {label({0x04, 0x01, 0x02, 0x02, 0x71, 0x29, 0x00, 0x00}), "DNxHD"},
      {label({0x04, 0x01, 0x02, 0x02, 0x71, 0x00, 0x00, 0x00}), "DNxHD"},
  };
  // An unknown variant of a known family keeps the family name and shows its code, as in H.264
  // (0x3261). A label outside the known families comes back as its dotted hex text, so the codec
  // is never left blank.
  for (const auto& c : cases) EXPECT_EQ(metadata_visitor::picture_coding_name(c.l), c.name);

  using P = std::pair<std::string, std::optional<std::string>>;
  // The profile is split off either at a bracket, which is removed, or after a known codec name,
  // so that Apple ProRes 422 HQ is not cut at its first space.
  EXPECT_EQ(metadata_visitor::split_codec_name("AVC (H.264)"), P("AVC", "H.264"));
  EXPECT_EQ(metadata_visitor::split_codec_name("Apple ProRes 422 HQ"), P("Apple ProRes", "422 HQ"));
  EXPECT_EQ(metadata_visitor::split_codec_name("Apple ProRes (0x07)"), P("Apple ProRes", "0x07"));
  EXPECT_EQ(metadata_visitor::split_codec_name("X-OCN"), P("X-OCN", std::nullopt));
  EXPECT_EQ(metadata_visitor::split_codec_name("DNxHR HQX"), P("DNxHR", "HQX"));

  // DNxHD's bit-rate class: a rate and its 1000/1001 share one, a rate without a class or an ID without
  // one (4:4:4's 1256, one past the table) gives none.
  struct Class {
    // These are full compression IDs, where the label carries the ID less 1234: the byte 0x13 in
    // the table above is 19 and stands for 1253.
    std::uint32_t id;
    std::optional<double> rate;
    std::optional<std::string> profile;
  } classes[] = {{1253, 25.0, "36"},           {1253, 24000.0 / 1001, "36"}, {1253, 24.0, "36"},
                 {1253, 30000.0 / 1001, "45"}, {1253, 30.0, "45"},           {1237, 24.0, "116"},
                 {1235, 50.0, "365x"},         {1235, 60.0, std::nullopt},   {1250, 60000.0 / 1001, "220x"},
                 {1253, 48.0, std::nullopt},   {1253, std::nullopt, std::nullopt}, {1256, 25.0, std::nullopt},
                 {1275, 25.0, std::nullopt}};
  for (const auto& c : classes) {
    const auto name = metadata_visitor::vc3_name(c.id, c.rate);
    EXPECT_EQ(name.codec, "DNxHD") << c.id;
    EXPECT_EQ(name.profile, c.profile) << c.id << " at " << c.rate.value_or(0);
  }
  // For these two IDs the profile follows from the ID alone, so the missing rate of the second one
  // does no harm.
  EXPECT_EQ(metadata_visitor::vc3_name(1272, 25.0).profile, "HQ");
  EXPECT_EQ(metadata_visitor::vc3_name(1273, std::nullopt).profile, "SQ");

  EXPECT_EQ(metadata_visitor::transfer_characteristic_name(label({0x04, 0x01, 0x01, 0x01, 0x01, 0x0A})), "SMPTE ST 2084 (PQ)");
  // An unlisted transfer characteristic gives no name at all, whereas an unknown picture coding
  // label falls back to its hex text.
  EXPECT_FALSE(metadata_visitor::transfer_characteristic_name(label({0x04, 0x01, 0x01, 0x01, 0x01, 0x09})));
  EXPECT_EQ(metadata_visitor::transfer_characteristic_name(label({0x0E, 0x15, 0x01, 0x01, 0x01, 0x03})), "Canon Log 3");
  EXPECT_EQ(metadata_visitor::color_primaries_name(label({0x0E, 0x15, 0x00})), "Cinema Gamut");
  EXPECT_EQ(metadata_visitor::color_primaries_name(label({0x0E, 0x17, 0x01, 0x02, 0x03, 0x02})), "ARRI Wide Gamut 4");

  // The arguments are level, profile and constraint flags. Level 11 with the flag 0x10 is 1b in
  // profile 77 but plain 1.1 in profile 100, where the flag has another meaning. Other levels are
  // ten times the number shown, so 40 gives 4.0.
  EXPECT_EQ(metadata_visitor::avc_level_text(9, 66, 0), "1b");
  EXPECT_EQ(metadata_visitor::avc_level_text(11, 77, 0x10), "1b");
  EXPECT_EQ(metadata_visitor::avc_level_text(11, 100, 0x10), "1.1");
  EXPECT_EQ(metadata_visitor::avc_level_text(40, 100, 0), "4.0");
  EXPECT_FALSE(metadata_visitor::avc_level_text(0, 100, 0));
}

TEST(Acquisition, ItemDecodingAndDisplay) {
  using K = acquisition::AcquisitionMetadataSetKind;
  // The iris rows follow 2^(8 * (1 - x / 65536)): 0xE000 is 7/8 of the range, leaving 2^1 = F2,
  // and 0x6001 gives about 2^5 = F32.0. One step lower, 0x6000 is reported as closed. The focus
  // ring is a share of 65535, not 65536, hence 50.001% for 32768.
  struct Case {
    K kind;
    // A tag has a meaning within its kind alone: 0x8000 is the iris in a LensUnit, but in a
    // CameraUnit it is unknown and shown as hex.
    std::uint16_t tag;
    // Distances pack a signed 4-bit power of ten above a 12-bit number. 0x1FA0 is 4000 * 10^1 =
    // 40000 m; 0xE1F4 is 500 * 10^-2 = 5 m, shown as 5000.0 mm. The shutter angle is in sixtieths
    // of a degree: 10800 / 60 = 180.
    Bytes bytes;
    // Decides how user-defined tags are read: 0xE108 is a lens serial number for 1 and raw hex for
    // 2. That serial loses its leading space and ends at the first NUL, so the 0x42 behind it is
    // not shown.
    std::uint8_t maker;
    std::string shown;  // the JSON of the item, or the error text
  } cases[] = {
      {K::LensUnit, 0x8000, mm_test::be(0x6000, 2), 2, R"J({"tag":"Iris F-Number","valueDisplay":"Closed"})J"},
      {K::LensUnit, 0x8000, mm_test::be(0x6001, 2), 2, R"J({"tag":"Iris F-Number","valueDisplay":"F32.0"})J"},
      {K::LensUnit, 0x8000, mm_test::be(0xE000, 2), 2, R"J({"tag":"Iris F-Number","valueDisplay":"F2"})J"},
      {K::LensUnit, 0x8008, mm_test::be(0xFFFF, 2), 2, R"J({"tag":"Iris T-Number","valueDisplay":"T1.0"})J"},
      {K::LensUnit, 0x800A, mm_test::be(32768, 2), 2, R"J({"tag":"Focus Ring Position","valueDisplay":"50.001%"})J"},
      {K::LensUnit, 0x8001, {0x1F, 0xA0}, 2, R"J({"tag":"Focus Position From Image Plane","valueDisplay":"40000.00 m"})J"},
      {K::LensUnit, 0x8005, {0xE1, 0xF4}, 2, R"J({"tag":"Lens Zoom Actual Focal Length","valueDisplay":"5000.0 mm"})J"},
      {K::LensUnit, 0x8007, {0x41, 0x42, 0, 0}, 2, R"J({"tag":"Lens Attributes","valueDisplay":"AB"})J"},
      {K::CameraUnit, 0x8000, mm_test::be(1, 2), 2, R"J({"tag":"0x8000","valueDisplay":"0001"})J"},
      {K::CameraUnit, 0x8106, mm_test::cat({mm_test::be(30000, 4), mm_test::be(1001, 4)}), 2,
       R"J({"tag":"Capture Frame Rate","valueDisplay":"29.97 fps"})J"},
      {K::CameraUnit, 0x8109, mm_test::cat({mm_test::be(1, 4), mm_test::be(4, 4)}), 2,
       "{\"tag\":\"Shutter Speed (Time)\",\"valueDisplay\":\"0.25\u2033\"}"},
      {K::CameraUnit, 0x8108, mm_test::be(10800, 4), 2, R"J({"tag":"Shutter Speed (Angle)","valueDisplay":"180.00deg"})J"},
      {K::CameraUnit, 0x810F, mm_test::be(static_cast<std::uint16_t>(-5), 2), 2,
       R"J({"tag":"Camera Master Black Level","valueDisplay":"-5"})J"},
      {K::CameraUnit, 0x811D, {7}, 2, R"J({"tag":"Image Scan Direction","valueDisplay":"Illegal direction"})J"},
      {K::CameraUnit, 0x8120, {255}, 2, R"J({"tag":"Luminance Code Range","valueDisplay":"Reserved"})J"},
      {K::CameraUnit, 0x811A, {2}, 2, R"J({"tag":"Rotary Shutter","valueDisplay":"used"})J"},
      {K::CameraUnit, 0x811B, {2}, 2, R"J({"tag":"Optical AntiAliasing Filter","valueDisplay":2})J"},
      {K::CameraUnit, 0x8111, mm_test::cat({mm_test::be(24, 4), mm_test::be(1, 4)}), 2,
       R"J({"tag":"Camera Knee Slope","valueDisplay":"24/1"})J"},
      {K::CameraUnit, 0x8111, Bytes(9, 0), 2, "expected 4 bytes but got 5 while parsing acquisition metadata"},
      {K::CameraUnit, 0x8118, Bytes(79, 0), 2, "failed to fill whole buffer"},
      {K::CameraUnit, 0x8101, {}, 2, "empty payload for AutoFocusSensingAreaSettingType acquisition tag"},
      {K::UserDefined, 0xE108, {1}, 2, R"J({"tag":"0xE108","valueDisplay":"01"})J"},
      {K::UserDefined, 0xE108, {0x20, 0x41, 0x00, 0x42}, 1, R"J({"tag":"Lens Serial Number","valueDisplay":"A"})J"},
      {K::UserDefined, 0xE010, {1, 2, 5}, 2, R"J({"tag":"UDAM Set Version","valueDisplay":"1.2"})J"},
      {K::UserDefined, 0xE303, {}, 0, "empty lighting preset payload"},
      {K::UserDefined, 0xE40D, {0xFF, 0xFF, 0xFF, 0xFF}, 0, R"J({"tag":"Exposure Time","valueDisplay":"-0.001 ms"})J"},
      {K::UserDefined, 0xE227, {0, 0, 9, 0, 0x07, 0xE8, 3, 1, 10, 20, 30}, 1,
       R"J({"tag":"Recording Date/Time","valueDisplay":"2024-03-01 10:20:30 UTC+09:00"})J"},
      {K::UserDefined, 0xE227, {0, 0, 0, 0, 0x07, 0xE8, 13, 1, 10, 20, 30}, 1,
       R"J({"tag":"Recording Date/Time","valueDisplay":"0000000007e80d010a141e"})J"},
  };
  for (const auto& c : cases) {
    // A payload of the wrong size is an error: of nine bytes for a rational, the numerator takes 4
    // and 5 are left for the denominator. A well-sized but impossible value is not: month 13 in a
    // recording date falls back to hex.
    auto p = acquisition::parse_acquisition_metadata(c.kind, c.tag, c.bytes, c.maker);
    EXPECT_EQ(p ? metadata::to_json(p->item) : p.error().display(), c.shown) << std::hex << c.tag;
  }
}

TEST(Acquisition, MakersAndSections) {
  // The answer rests on the start of the identifier, and 2 is the result when nothing matches.
  // That includes the fourth line, which starts like the first but has 30 digits instead of 32.
  EXPECT_EQ(acquisition::detect_udam_manufacturer("060e2b340401010d0e06000000000000"), 0);
  EXPECT_EQ(acquisition::detect_udam_manufacturer("060e2b340401010d0e15000000000000"), 1);
  EXPECT_EQ(acquisition::detect_udam_manufacturer("060e2b340401010d0e17000000000000"), 2);
  EXPECT_EQ(acquisition::detect_udam_manufacturer("060e2b340401010d0e060000000000"), 2);
  EXPECT_EQ(acquisition::detect_udam_manufacturer("80110800460000000000000000000000"), 0);
  EXPECT_EQ(acquisition::detect_udam_manufacturer("80110800470000000000000000000000"), 2);
  EXPECT_EQ(acquisition::detect_udam_manufacturer("7f0e2b340401010d0e06000000000000"), 2);
  using S = acquisition::UdamSection;
  // Without an identifier the section is inferred from its tags, and a tag from elsewhere, such as
  // 0xE010, spoils the match. With one, the index comes from its last byte, here 03, provided that
  // the maker is 0.
  EXPECT_EQ(acquisition::sony_udam_section(0, "", {0xE101, 0xE102, 0xE10F}), (S{S::Kind::F65Camera, 0}));
  EXPECT_FALSE(acquisition::sony_udam_section(0, "", {0xE101, 0xE010}));
  EXPECT_EQ(acquisition::sony_udam_section(0, "060e2b340401010d0e060003", {0xE430}), (S{S::Kind::Indexed, 3}));
  EXPECT_FALSE(acquisition::sony_udam_section(1, "060e2b340401010d0e060003", {0xE430}));
  // The digits are packed two to a byte, so 0x20 0x24 reads as 2024 and not as 32 and 36. The
  // first byte is not part of the time. A month of 0x13 is thirteen and gives nothing, as does a
  // record one byte short.
  Bytes rec{0, 0x20, 0x24, 0x03, 0x01, 0x10, 0x20, 0x30};
  EXPECT_EQ(acquisition::decode_recording_time(rec), "2024-03-01 10:20:30");
  rec[3] = 0x13;
  EXPECT_FALSE(acquisition::decode_recording_time(rec));
  EXPECT_FALSE(acquisition::decode_recording_time(Bytes{0, 0x20, 0x24, 0x03, 0x01, 0x10, 0x20}));
}

TEST(Canon, PackPairsAndConversion) {
  Bytes key{0x06, 0x0E, 0x2B, 0x34, 0x01, 0x01, 0x01, 0x0D, 0x0E, 0x15, 0x00, 0x01, 0x00, 0x01, 0x00, 0x00};
  // After the leading 3 come pairs of a one-byte id and a four-byte value. The declared 11 bytes
  // hold that first byte and two pairs, 1 + 2 * 5, so parsing must stop at the declared length
  // although more bytes follow.
  Bytes pairs = mm_test::cat({Bytes{3}, Bytes{1}, mm_test::be(500u << 16, 4), Bytes{17}, mm_test::be(350, 4), Bytes{14},
                              mm_test::be(0xFFFFu << 16, 4)});
  Bytes pack = mm_test::cat({key, Bytes{0x83, 0x00}, mm_test::be(11, 2), pairs});
  auto list = mxf::parse_canon_mxf_pack(pack);
  ASSERT_EQ(list.size(), 2u);  // the third pair ends beyond a value of 11 bytes
  auto c = mxf::canon_mxf_pack_to_timed_meta(list);
  // The value 350 under id 17 is in tenths, giving 35.0.
  EXPECT_DOUBLE_EQ(*c.focal_length_35mm, 35.0);  // id 17 replaces id 1
  auto alone = mxf::canon_mxf_pack_to_timed_meta({{12, 3000}});
  EXPECT_DOUBLE_EQ(*alone.f_number, 8.0);
  // The tilt is in the upper 16 bits: 32748 lies 20 below 32768, which is -2.0 in tenths. The
  // value with all bits set under id 5 yields no f-number.
  auto neg = mxf::canon_mxf_pack_to_timed_meta({{14, 32748u << 16}, {5, 0xFFFFFFFF}});
  EXPECT_DOUBLE_EQ(*neg.tilt, -2.0);
  EXPECT_FALSE(neg.f_number);
  // A key with no length behind it gives an empty list and no error.
  EXPECT_TRUE(mxf::parse_canon_mxf_pack(Bytes(key.begin(), key.end())).empty());
}

TEST(Record, EmptyAndFullJson) {
  metadata::Metadata m;
  // An empty record still writes its keys, with null for what is unknown and empty arrays for
  // image and tracks. The order of the keys is part of the comparison.
  EXPECT_EQ(metadata::to_json(m),
            R"J({"general":{"file":null,"format":null,"umid":null,"duration":null,"createTime":null},)J"
            R"J("production":null,"audio":null,"video":{"codec":null,"codecProfile":null,"codecLevel":null,)J"
            R"J("chromaSubsampling":null,"bitRate":null,"width":null,"height":null,"aspectRatio":null,"bitDepth":null,)J"
            R"J("frameCount":null,"frameRate":null,"colorGamut":null,"gamma":null,"colorSampling":null,"rotation":null,)J"
            R"J("tracks":[]},"image":[],"timecode":null,"device":null,"exif":null,"timedMeta":null,"maker":null})J");
  m.timecode = metadata::TimecodeDescription{25.0, metadata::Timecode::make(90000, 0, 25), std::nullopt};
  // JSON has no way to write NaN, so it must come out as null for the text to remain parseable.
  m.video.frame_rate = std::nan("");
  std::string j = metadata::to_json(m);
  EXPECT_NE(j.find(R"J("timecode":{"frame_rate":25.0,"timecode":{"timeAddress":"01:00:00:00"}})J"), std::string::npos);
  EXPECT_NE(j.find(R"J("frameRate":null)J"), std::string::npos);

  metadata::Datetime d{metadata::Datetime::Kind::WithOffset, 2024, 5, 1, 10, 0, 0, 0, 8 * 3600};
  EXPECT_EQ(metadata::to_json(d), "\"2024-05-01T10:00:00+08:00\"");
  d.nanosecond = 250000000;
  // An offset of zero is written as +00:00 and not as Z. The fraction appears only when there is
  // one: 250000000 ns gives .250, and the earlier text has none.
  d.offset_seconds = 0;
  EXPECT_EQ(metadata::to_json(d), "\"2024-05-01T10:00:00.250+00:00\"");
  // The kind decides what is written. Offset and time keep their values in d and are simply left
  // out of the text.
  d.kind = metadata::Datetime::Kind::WithoutOffset;
  EXPECT_EQ(metadata::to_json(d), "\"2024-05-01T10:00:00.250\"");
  d.kind = metadata::Datetime::Kind::DateOnly;
  EXPECT_EQ(metadata::to_json(d), "\"2024-05-01\"");
  metadata::TimedMeta canon;
  canon.data = metadata::CanonTimedMeta{};
  // Searching backwards from position 0 can match nowhere but at the start, so this is a check of
  // the prefix that leaves the remaining fields open.
  EXPECT_EQ(metadata::to_json(canon).rfind(R"J({"timecode":null,"data":{"canon":{"datetime":null,)J", 0), 0u);
}

TEST(ByteReaders, DeclaredLengthsAreNotTrusted) {
  Bytes ten(10, 7);
  io::MemReader r(ten);
  auto all = io::read_declared(r, 4294967295u);
  ASSERT_TRUE(all);
  EXPECT_EQ(all->size(), 10u);
  // The buffer has to grow with the bytes that arrive. Reserving the declared 4294967295 bytes up
  // front would take about 4 GiB for ten bytes of input.
  EXPECT_LT(all->capacity(), 1u << 20);
  io::MemReader r2(ten);
  // The exact variant treats a short source as an error, where read_declared returns what it got.
  EXPECT_EQ(err(io::read_declared_exact(r2, 11)), "unexpected end of file");
  Bytes two{0xFF, 0xFE};
  io::MemReader r3(two);
  EXPECT_EQ(*io::be_i16(r3), -2);
}

TEST(ByteReaders, DeclaredReadsKeepEveryByteAcrossBufferSteps) {
  // {bytes in the source, length asked}: within a step, at and across its edge, short sources.
  const std::pair<std::size_t, std::uint64_t> cases[] = {
      {0, 0}, {5, 0}, {1, 1}, {65536, 65536}, {65537, 65537}, {200000, 150000}, {100000, 200000}, {131072, 131073}};
  for (auto [size, asked] : cases) {
    Bytes src(size);
    // i * 31 alone repeats every 256 bytes, so a block copied from the wrong 64 KiB step would
    // look right. Adding i / 251 breaks the repeat: byte 0 is 0, while byte 65536 is 261 mod 256 =
    // 5.
    for (std::size_t i = 0; i < size; ++i) src[i] = static_cast<std::uint8_t>(i * 31 + i / 251);
    io::MemReader r(src);
    auto got = io::read_declared(r, asked);
    ASSERT_TRUE(got) << size << " " << asked;
    // The shorter of the two decides: 100000 of 200000 asked for, and 150000 out of 200000
    // present.
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(size, asked));
    ASSERT_EQ(got->size(), want) << size << " " << asked;
    EXPECT_TRUE(std::equal(got->begin(), got->end(), src.begin())) << size << " " << asked;
    // The reader must stop right behind the bytes it returned. If it read ahead in whole steps,
    // the next item would be parsed from the wrong place.
    EXPECT_EQ(r.position(), want) << size << " " << asked;
  }
}

}  // namespace

}  // namespace klv_test
