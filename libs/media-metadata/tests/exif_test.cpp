// EXIF/TIFF: values, the walker and maker notes, the tag table, formatters, entries and JPEG EXIF.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <fstream>

#include "common/log.hpp"
#include "common/record.hpp"
#include "media_metadata/exif/exif.hpp"
#include "media_metadata/exif/format.hpp"
#include "media_metadata/exif/jpeg.hpp"
#include "media_metadata/exif/tag.hpp"
#include "media_metadata/exif/tiff.hpp"
#include "media_metadata/io.hpp"
#include "media_metadata/mp4/box.hpp"
#include "media_metadata/util.hpp"
#include "media_test/tiff_builder.hpp"
#include "test_support/support.hpp"

namespace exif_test {

using namespace media_metadata;
using namespace media_metadata::exif;
using mm_test::Bytes;
using mm_test::tiff::Builder;
using tag::TagNamespace;
using tiff::DirectoryGroup;
using value::ExifValue;
using value::URational;

namespace {

// Parses bare TIFF bytes held in memory, with no JPEG segment around them, so every offset in the
// data counts from the first byte of b. The maker code selects whose maker notes the parser opens.
// Callers that leave it out pass data with no maker note in it.
Result<std::vector<tiff::Ifd>> walk(const Bytes& b, std::uint8_t maker = tiff::kMakerNone) {
  io::MemReader r(b);
  tiff::Parser p(true, maker);
  return p.parse_tiff(r);
}

// Keeps the parser's order, so a test that compares this list checks the order in which
// directories were finished as well as which ones were found.
std::vector<std::string> names(const std::vector<tiff::Ifd>& ifds) {
  std::vector<std::string> out;
  for (const auto& i : ifds) out.push_back(i.group.display());
  return out;
}

// Formatters write into a string passed in by the caller. Starting from an empty one here means
// that the result holds this formatter's output alone.
std::string fmt_with(tag::ValueFormatter f, const ExifValue& v) {
  std::string s;
  f(s, v);
  return s;
}

// ---- values

TEST(ExifValues, SlotsOffsetsAndCounts) {
  // Runs the same directory in little-endian and big-endian form. The expected values and slot
  // positions are equal in both, since byte order changes how a number is stored but not the
  // layout.
  for (bool le : {true, false}) {
    Builder b(le);
    auto ifd = b.add_ifd();
    b.entry(ifd, 1, b.longs({1}))
        .entry(ifd, 2, b.shorts({1, 65535}))
        .entry(ifd, 3, b.shorts({1, 2, 3}))
        .entry(ifd, 4, b.rationals({{1, 0}}))
        .entry(ifd, 5, b.undefined({1, 2, 3, 4}))
        .entry(ifd, 6, b.undefined(Bytes(10, 7)))
        .entry(ifd, 7, b.raw(5, 0, {}))
        .entry(ifd, 8, b.raw(1, 0, {}))
        .entry(ifd, 9, b.ascii(std::string("A\0\0B", 4)))
        .entry(ifd, 10, b.sshorts({-3}))
        .entry(ifd, 11, b.doubles({1.5}));
    auto ifds = walk(b.build());
    ASSERT_TRUE(ifds) << ifds.error().display();
    const auto& f = (*ifds)[0].fields;
    ASSERT_EQ(f.size(), 11u);
    // One LONG or two SHORTs fill the 4-byte slot exactly and are stored in the entry itself.
    // Three SHORTs take 6 bytes, so the slot then holds an offset to them.
    EXPECT_EQ(std::get<std::vector<std::uint32_t>>(f[0].value), std::vector<std::uint32_t>{1});
    EXPECT_EQ(std::get<std::vector<std::uint16_t>>(f[1].value), (std::vector<std::uint16_t>{1, 65535}));
    EXPECT_EQ(std::get<std::vector<std::uint16_t>>(f[2].value).size(), 3u);
    // A zero denominator passes through reading unchanged. Dealing with it is left to the
    // formatters, which differ in the text they give for it.
    EXPECT_EQ(std::get<std::vector<URational>>(f[3].value)[0], (URational{1, 0}));
    EXPECT_EQ(std::get<value::Undefined>(f[4].value).bytes, (Bytes{1, 2, 3, 4}));
    // Short and long undefined values both record the slot's position.
    EXPECT_EQ(std::get<value::Undefined>(f[4].value).ofs, 8u + 2 + 12 * 4 + 8);
    // The position is 78: 8 bytes of header, 2 of entry count, five 12-byte entries before this
    // one, then 8 bytes of tag, type and count. The ten data bytes lie elsewhere, yet the position
    // of the slot is what gets recorded.
    EXPECT_EQ(std::get<value::Undefined>(f[5].value).ofs, 8u + 2 + 12 * 5 + 8);
    // A count of zero is valid and gives an empty vector of the declared type, so code that reads
    // element 0 of a field must check the size first.
    EXPECT_TRUE(std::get<std::vector<URational>>(f[6].value).empty());
    EXPECT_TRUE(std::get<std::vector<std::uint8_t>>(f[7].value).empty());
    // ASCII data is split at NUL bytes. Two NULs in a row give an empty string between A and B,
    // which is kept so that later strings hold their index.
    EXPECT_EQ(std::get<std::vector<std::string>>(f[8].value), (std::vector<std::string>{"A", "", "B"}));
    EXPECT_EQ(std::get<std::vector<std::int16_t>>(f[9].value), std::vector<std::int16_t>{-3});
    EXPECT_EQ(std::get<std::vector<double>>(f[10].value), std::vector<double>{1.5});
  }
  // The same four slot bytes read in each order.
  Bytes slot{1, 0, 0, 0};
  // Each read gets a reader of its own, because reading moves the reader's position.
  io::MemReader le(slot), be(slot);
  EXPECT_EQ(std::get<std::vector<std::uint32_t>>(*value::parse_val(le, true, 4, 1))[0], 1u);
  // Read with the first byte as the highest, 01 00 00 00 is 1 * 2^24 = 16777216.
  EXPECT_EQ(std::get<std::vector<std::uint32_t>>(*value::parse_val(be, false, 4, 1))[0], 16777216u);
  io::MemReader r(slot);
  // At this level an unsupported type is an error. The directory walker treats the same condition
  // more mildly and drops just that field.
  EXPECT_EQ(value::parse_val(r, true, 11, 1).error().display(), "unsupported EXIF value type 11");
  io::MemReader z(slot);
  EXPECT_EQ(value::parse_val(z, true, 0, 1).error().display(), "unsupported EXIF value type 0");
  // An offset past the end: the unexpected-end error, never an out-of-bounds read.
  Bytes far{0xFF, 0xFF, 0, 0};
  // Ten values don't fit in the slot, so its bytes are taken as an offset: FF FF 00 00 in
  // little-endian order is 65535, far past the four bytes of data.
  io::MemReader f1(far), f2(far);
  EXPECT_EQ(value::parse_val(f1, true, 7, 10).error().display(), "unexpected end of file");
  // Which end-of-data error appears depends on the type: UNDEFINED data reports an unexpected end,
  // SHORT data a buffer that could not be filled. Both texts are pinned here.
  EXPECT_EQ(value::parse_val(f2, true, 3, 10).error().display(), "failed to fill whole buffer");

  value::DefaultValue d{value::DefaultValue::Kind::Rational};
  static constexpr URational kHalf[] = {{4, 8}, {0, 5}, {3, 3}};
  d.rationals = kHalf;
  // Table defaults are reduced to lowest terms on conversion: 4/8 becomes 1/2, 0/5 becomes 0/1 and
  // 3/3 becomes 1/1. Rationals read from a file are not reduced.
  EXPECT_EQ(std::get<std::vector<URational>>(*d.to_value()), (std::vector<URational>{{1, 2}, {0, 1}, {1, 1}}));
  // A default of kind Unstated converts to no value at all, which callers must tell apart from an
  // empty list.
  EXPECT_FALSE(value::DefaultValue{value::DefaultValue::Kind::Unstated}.to_value());
  ExifValue shorts(std::vector<std::uint16_t>{1, 65535});
  // Unsigned integer values come out through one common form whatever their stored width. A
  // rational value has no such form and gives an empty result, as the last check shows.
  auto u = shorts.iter_uint();
  ASSERT_TRUE(u);
  EXPECT_EQ(u->size(), 2u);
  EXPECT_EQ((*u)[1], 65535u);
  EXPECT_FALSE(ExifValue(std::vector<URational>{{1, 2}}).iter_uint());
}

// ---- walker

TEST(TiffWalker, ChainsHeadersAndPointers) {
  common::log::set_level(common::log::Level::Error);
  {
    Builder b;
    auto i0 = b.add_ifd();
    b.entry(i0, 256, b.shorts({1}));
    // The directory names itself as its successor. The walker must notice that it has been there,
    // or it would loop; it ends the chain quietly and returns the one directory read.
    b.next(i0, i0);
    auto ifds = walk(b.build());
    ASSERT_TRUE(ifds);
    EXPECT_EQ(names(*ifds), std::vector<std::string>{"Primary"});
  }
  {
    Builder b;
    std::vector<std::size_t> ids;
    for (int i = 0; i < 70; ++i) ids.push_back(b.add_ifd());
    // Seventy directories need 69 links, so the last one is left without a successor.
    for (int i = 0; i < 69; ++i) b.next(ids[static_cast<std::size_t>(i)], ids[static_cast<std::size_t>(i + 1)]);
    auto ifds = walk(b.build());
    ASSERT_TRUE(ifds);
    // The chain is cut at 64 directories without an error. Numbering starts at 0, so the last one
    // kept is IFD63 and the remaining six are left out.
    ASSERT_EQ(ifds->size(), 64u);
    EXPECT_EQ(ifds->back().group.display(), "IFD63");
  }
  // Offset 4 would place the first directory inside the 8-byte header, and 43 is not the TIFF
  // magic number 42. The third input ends one byte before the header is complete. The last has a
  // directory of zero entries followed by one byte where a 4-byte next pointer belongs.
  struct Case {
    Bytes file;
    std::string error;
  } cases[] = {
      {Bytes{'I', 'I', 42, 0, 4, 0, 0, 0}, "Invalid TIFF IFD0 offset: 4"},
      {Bytes{'M', 'M', 0, 43, 0, 0, 0, 8}, "Invalid TIFF header"},
      {Bytes{'I', 'I', 42, 0, 8, 0, 0}, "failed to fill whole buffer"},
      // IFD0 read, but its next pointer cannot be.
      {Bytes{'I', 'I', 42, 0, 8, 0, 0, 0, 0, 0, 1}, "failed to fill whole buffer"},
  };
  for (const auto& c : cases) EXPECT_EQ(walk(c.file).error().display(), c.error);
  {
    Builder b;
    auto i0 = b.add_ifd();
    b.entry(i0, 256, b.shorts({1}));
    // A next pointer beyond the data fails the whole walk with an I/O error, even though the first
    // directory was read in full. It is not taken as the end of the chain.
    b.next_raw(i0, 100000);
    EXPECT_EQ(walk(b.build()).error().kind(), error::Kind::IoError);
  }
  {
    Builder b;
    auto i0 = b.add_ifd(), ex = b.add_ifd(), other = b.add_ifd();
    b.pointer(i0, 34665, {ex});
    b.entry(ex, 33434, b.rationals({{1, 125}}));
    // Only the main chain may have successors. A directory reached through a pointer tag, here the
    // Exif one (34665), must end with a zero next pointer or the walk fails.
    b.next(ex, other);
    EXPECT_EQ(walk(b.build()).error().display(), "Unexpected next IFD");
  }
  {
    Builder b;
    auto i0 = b.add_ifd();
    // Tag 34853 points to the GPS directory, so its value must be usable as an offset. Text in
    // that place fails the walk instead of being kept as an ordinary field.
    b.entry(i0, 34853, b.ascii("x"));
    EXPECT_EQ(walk(b.build()).error().display(), "Invalid pointer");
  }
}

TEST(TiffWalker, TypesTheReadersDoNotReadAreDropped) {
  // A DNG converter keeps its camera profile as FLOAT: the rest of the file still reads.
  Builder b;
  auto i0 = b.add_ifd();
  b.entry(i0, 271, b.ascii("Canon"))
      .entry(i0, 50938, b.floats({0.5f, 1.5f, 2.5f}))
      .entry(i0, 1000, b.sbytes({-1, 2}))
      .entry(i0, 1001, b.raw(13, 1, b.num(8, 4)))
      .entry(i0, 1002, b.raw(99, 1, b.num(0, 4)))
      .entry(i0, 1003, b.sshorts({-5, 7}))
      .entry(i0, 272, b.ascii("EOS"));
  auto ifds = walk(b.build());
  ASSERT_TRUE(ifds) << ifds.error().display();
  const auto& f = (*ifds)[0].fields;
  // Three of the seven entries survive: the two ASCII ones and the SSHORT one. FLOAT, SBYTE, type
  // 13 and the unknown type 99 are dropped one by one, and the survivors keep their file order, so
  // a field's index need not match its entry number.
  ASSERT_EQ(f.size(), 3u);
  EXPECT_EQ(f[0].tag, 271);
  EXPECT_EQ(f[1].tag, 1003);
  EXPECT_EQ(std::get<std::vector<std::int16_t>>(f[1].value), (std::vector<std::int16_t>{-5, 7}));
  EXPECT_EQ(f[2].tag, 272);
}

// A Canon JPEG's TIFF data: IFD0 -> Exif (maker note, interop) and GPS; IFD1 with a thumbnail.
Bytes canon_tiff(bool le, const Bytes& thumbnail = {0xFF, 0xD8, 0xFF, 0xD9}) {
  Builder b(le);
  // All directories are created up front because the entries below refer to each other by these
  // ids, some of them before the target has entries of its own.
  auto i0 = b.add_ifd(), ex = b.add_ifd(), gps = b.add_ifd(), interop = b.add_ifd(), maker = b.add_ifd(),
       i1 = b.add_ifd();
  b.entry(i0, 271, b.ascii("Canon"))
      .entry(i0, 272, b.ascii("Canon EOS R5"))
      .entry(i0, 282, b.rationals({{300, 1}}))
      .entry(i0, 283, b.rationals({{300, 1}}))
      .entry(i0, 296, b.shorts({2}))
      .pointer(i0, 34665, {ex})
      .pointer(i0, 34853, {gps});
  b.entry(ex, 33434, b.rationals({{1, 125}}))
      .entry(ex, 33437, b.rationals({{28, 10}}))
      .entry(ex, 36867, b.ascii("2024:03:05 14:07:09"))
      .maker_note(ex, maker, Builder::Maker::Canon)
      .pointer(ex, 40965, {interop});
  // Each setting holds its own index, so a record split at the wrong place would show up as
  // shifted values. There are 49 of them, the number of fields that the walker test expects after
  // the split.
  std::vector<std::uint16_t> settings(49);
  for (std::size_t i = 0; i < settings.size(); ++i) settings[i] = static_cast<std::uint16_t>(i);
  // Overrides the index pattern for setting 1, the macro mode, because 2 is the value that
  // displays as "Off".
  settings[1] = 2;
  // Tag 2 in the main Canon directory has no row in the tag table. It is here so that the tests
  // can compare the conversion that skips unknown tags with the one that keeps them.
  b.entry(maker, 1, b.shorts(settings)).entry(maker, 2, b.longs({5})).entry(maker, 6, b.ascii("Canon EOS R5"));
  b.entry(gps, 1, b.ascii("N")).entry(gps, 2, b.rationals({{35, 1}, {30, 1}, {1234, 100}}));
  b.entry(interop, 1, b.ascii("R98"));
  // Tags 513 and 514 hold the offset and length of a JPEG thumbnail. The block is handed over by
  // id, and the builder turns it into those two numbers.
  auto thumb = b.add_block(thumbnail);
  b.blocks(i1, 513, 514, {thumb});
  // Linking i1 after i0 makes it the second directory of the main chain, which is the one named
  // "Thumbnail".
  b.next(i0, i1);
  return b.build();
}

TEST(TiffWalker, CanonJpegDirectoriesInCompletionOrder) {
  for (bool le : {true, false}) {
    auto jpeg = mm_test::tiff::jpeg_with_exif(canon_tiff(le));
    io::MemReader r(jpeg);
    // This variant returns the thumbnail together with the directories, while parse_jpeg returns
    // the directories alone.
    auto ex = jpeg::parse_jpeg_impl(r, tiff::kMakerCanon, true);
    ASSERT_TRUE(ex) << ex.error().display();
    // A directory is added to the result once all its entries are done, so those it points to come
    // first. The maker note and interoperability directories are finished while the Exif one is
    // still being read, and Exif and GPS both precede the primary directory that points to them.
    EXPECT_EQ(names(ex->ifds), (std::vector<std::string>{"Maker IFD", "Interoperability IFD", "Exif IFD", "GPS IFD",
                                                         "Primary", "Thumbnail"}));
    // The camera-settings record is split into 49 fields tagged by index; the record itself is gone.
    const auto& maker = ex->ifds[0].fields;
    std::size_t settings = 0;
    for (const auto& f : maker) {
      EXPECT_FALSE(f.ns == TagNamespace::Canon && f.tag == 1);
      if (f.ns == TagNamespace::CanonCameraSettings) ++settings;
    }
    EXPECT_EQ(settings, 49u);
    ASSERT_TRUE(ex->thumbnail);
    EXPECT_EQ(*ex->thumbnail, (Bytes{0xFF, 0xD8, 0xFF, 0xD9}));

    auto dirs = directories_from_ifds(ex->ifds);
    auto value_of = [&](const std::string& dir, const std::string& key) {
      for (const auto& d : dirs)
        if (d.name.display() == dir)
          for (const auto& e : d.entries)
            if (e.key == key) return e.value;
      return std::string("<none>");
    };
    EXPECT_EQ(value_of("Exif IFD", "ExposureTime"), "1/125 s");
    EXPECT_EQ(value_of("Exif IFD", "FNumber"), "f/2.8");
    // The text joins two fields: 300/1 from tag 282 and the unit from tag 296, where 2 means
    // inches. The GPS latitude below takes its "N" from a neighbouring field in the same way.
    EXPECT_EQ(value_of("Primary", "XResolution"), "300 pixels per inch");
    EXPECT_EQ(value_of("GPS IFD", "GPSLatitude"), "35 deg 30 min 12.34 sec N");
    EXPECT_EQ(value_of("Maker IFD", "Macro"), "Off");
    EXPECT_EQ(value_of("Exif IFD", "DateTimeOriginal"), "2024-03-05 14:07:09");
    // Canon tag 2 is not in the table: left out here, kept by the lossless conversion.
    const tiff::Field* t2 = nullptr;
    for (const auto& f : maker)
      if (f.ns == TagNamespace::Canon && f.tag == 2) t2 = &f;
    ASSERT_TRUE(t2);
    // The fields of the whole directory are passed along with the field, as a unit may have to be
    // looked up among its neighbours.
    auto e = to_entry_lossless(*t2, maker);
    // With no table row, the key is built from the namespace and the id as four hex digits, the
    // description stays empty and the value goes through the default formatter.
    EXPECT_EQ(e.key, "Tag(Canon, 0x0002)");
    EXPECT_EQ(e.description, "");
    EXPECT_EQ(e.value, "5");
  }
  // Without the Canon maker code the maker note is dropped.
  auto bytes = mm_test::tiff::jpeg_with_exif(canon_tiff(true));
  io::MemReader r(bytes);
  auto plain = jpeg::parse_jpeg(r);
  ASSERT_TRUE(plain);
  EXPECT_EQ(names(*plain), (std::vector<std::string>{"Interoperability IFD", "Exif IFD", "GPS IFD", "Primary",
                                                     "Thumbnail"}));
}

TEST(TiffWalker, MakerNotes) {
  // Fujifilm: offsets count from the note; the note sits deep in the file.
  Builder b;
  auto i0 = b.add_ifd(), ex = b.add_ifd(), fuji = b.add_ifd();
  // The padding moves the data well away from the start of the file. An offset resolved from the
  // wrong base would then land on other bytes and not match by luck.
  b.add_block(Bytes(3000, 0));
  b.pointer(i0, 34665, {ex});
  b.entry(ex, 33434, b.rationals({{1, 60}})).maker_note(ex, fuji, Builder::Maker::Fujifilm);
  b.entry(fuji, 0, b.undefined({'0', '1', '3', '0'}))
      .entry(fuji, 4097, b.shorts({130}))
      .entry(fuji, 16, b.ascii("FFDT22 serial number"));
  auto ifds = walk(b.build(), tiff::kMakerFujifilm);
  ASSERT_TRUE(ifds) << ifds.error().display();
  ASSERT_EQ(ifds->front().group.display(), "Maker IFD");
  auto dirs = directories_from_ifds(*ifds);
  EXPECT_EQ(dirs.front().entries[1].value, "1 (medium soft)");
  // This is the entry that tests the offset base: 20 characters don't fit in the 4-byte slot, so
  // they are found through an offset counted from the note. The value of entry 1 sits in its slot
  // and would read correctly either way.
  EXPECT_EQ(dirs.front().entries[2].value, "FFDT22 serial number");

  // A Fujifilm note that is not UNDEFINED fails the walk.
  Builder a;
  auto a0 = a.add_ifd(), aex = a.add_ifd();
  a.pointer(a0, 34665, {aex});
  a.entry(aex, 37500, a.ascii("FUJIFILM note"));
  EXPECT_EQ(walk(a.build(), tiff::kMakerFujifilm).error().display(), "maker note pointer is not undefined data");
  // Canon records of other types: a LONG record is split, a RATIONAL one dropped.
  Builder c;
  auto c0 = c.add_ifd(), cex = c.add_ifd(), cm = c.add_ifd();
  c.pointer(c0, 34665, {cex});
  c.maker_note(cex, cm, Builder::Maker::Canon);
  // The LONG record at tag 4 has two values and becomes two fields tagged 0 and 1. The RATIONAL
  // record at tag 160 adds nothing, and tag 16 is no record and stays whole, so three fields are
  // expected.
  c.entry(cm, 4, c.longs({7, 8})).entry(cm, 160, c.rationals({{1, 2}})).entry(cm, 16, c.longs({0x80000000}));
  auto cifds = walk(c.build(), tiff::kMakerCanon);
  ASSERT_TRUE(cifds);
  const auto& f = cifds->front().fields;
  ASSERT_EQ(f.size(), 3u);
  EXPECT_EQ(f[0].ns, TagNamespace::CanonShotInfo);
  EXPECT_EQ(f[1].tag, 1);
  EXPECT_EQ(f[2].tag, 16);
  // Panasonic: the directory starts after the 12-byte header.
  Builder p;
  auto p0 = p.add_ifd(), pex = p.add_ifd(), pm = p.add_ifd();
  p.pointer(p0, 34665, {pex});
  p.maker_note(pex, pm, Builder::Maker::Panasonic);
  // Five bytes force the first value out of its slot, which also tests the offset base. The
  // formatter shows the first four, giving 0.1.2.3. The second value is in tenths, so 455 reads as
  // 45.5.
  p.entry(pm, 2, p.undefined({0, 1, 2, 3, 4})).entry(pm, 144, p.shorts({455}));
  auto pifds = walk(p.build(), tiff::kMakerPanasonic);
  ASSERT_TRUE(pifds);
  auto pdirs = directories_from_ifds(*pifds);
  EXPECT_EQ(pdirs.front().entries[0].value, "0.1.2.3");
  EXPECT_EQ(pdirs.front().entries[1].value, "45.5");
}

TEST(TiffWalker, SubIfdsAndOverlappingValuesAreBounded) {
  Builder b;
  auto i0 = b.add_ifd(), s0 = b.add_ifd(), s1 = b.add_ifd();
  // The second sub-directory is listed twice on purpose. Unlike a loop in the main chain, the
  // repeat is read again and gets a name of its own, SubIFD2, because the number follows the
  // position in the pointer list.
  b.entry(i0, 254, b.longs({1})).pointer(i0, 330, {s0, s1, s1});
  b.entry(s0, 254, b.longs({0})).entry(s1, 254, b.longs({1}));
  auto ifds = walk(b.build());
  ASSERT_TRUE(ifds);
  EXPECT_EQ(names(*ifds), (std::vector<std::string>{"SubIFD0", "SubIFD1", "SubIFD2", "Primary"}));
  // Hundreds of entries pointing at the same large value: refused instead of multiplying memory.
  Builder bomb2;
  auto d2 = bomb2.add_ifd();
  bomb2.add_block(Bytes(200000, 1));
  // Each entry claims 200,000 single bytes, which adds up to 40,000,000 bytes from a file of
  // roughly 202,000. The limit of twice the data size, about 404,000, allows two such values and
  // is passed by the third.
  for (std::uint16_t t = 0; t < 200; ++t) bomb2.entry(d2, t, bomb2.raw(1, 200000, Bytes(4, 0)));
  Bytes f2 = bomb2.build();
  // Point each value at the block (the builder wrote zero offsets).
  std::uint32_t block_at = static_cast<std::uint32_t>(f2.size() - 200000);
  for (std::size_t k = 0; k < 200; ++k) {
    // Finds the value slot of entry k: header, entry count, k entries of 12 bytes, then 8 bytes of
    // tag, type and count. That gives 18 for the first entry and 30 for the second.
    std::size_t slot = 8 + 2 + 12 * k + 8;
    // Copies the offset in the byte order of the host, so this holds while the host and the built
    // file use the same order.
    std::memcpy(f2.data() + slot, &block_at, 4);
  }
  auto refused = walk(f2);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), "TIFF field values exceed twice the size of the data");
}

// ---- tag table and formatters

TEST(TagTable, LookupsAndRowCounts) {
  // A tag is identified by id and namespace together. Id 256 exists under Tiff but not under Exif,
  // and id 2 names different tags under Interop, Gps and Panasonic, so a lookup must not fall back
  // to another namespace.
  auto* w = tag::get_tag_info(256, TagNamespace::Tiff);
  ASSERT_TRUE(w);
  EXPECT_EQ(w->name, "ImageWidth");
  EXPECT_EQ(w->description, "Image width");
  EXPECT_EQ(w->unit.size(), 2u);
  EXPECT_FALSE(tag::get_tag_info(256, TagNamespace::Exif));
  EXPECT_EQ(tag::get_tag_info(2, TagNamespace::Interop)->name, "InteroperabilityVersion");
  EXPECT_EQ(tag::get_tag_info(2, TagNamespace::Gps)->name, "GPSLatitude");
  EXPECT_FALSE(tag::get_tag_info(4098, TagNamespace::Gps));
  EXPECT_EQ(tag::get_tag_info(1, TagNamespace::CanonCameraSettings)->description, "Macro mode");
  EXPECT_EQ(tag::get_tag_info(1, TagNamespace::CanonShotInfo)->name, "AutoISO");
  EXPECT_EQ(tag::get_tag_info(2, TagNamespace::Panasonic)->name, "FirmwareVersion");
  EXPECT_FALSE(tag::get_tag_info(2, TagNamespace::Fuji));
  EXPECT_EQ(tag::get_tag_info(0, TagNamespace::Fuji)->name, "Version");
  // A row may have an empty description, so an empty text does not mean that the tag is unknown. A
  // null result from the lookup does.
  EXPECT_EQ(tag::get_tag_info(190, TagNamespace::Panasonic)->description, "");
  EXPECT_EQ(tag::get_tag_info(529, TagNamespace::Tiff)->name, "YCbCrCoefficients");
  EXPECT_EQ(tag::get_tag_info(531, TagNamespace::Tiff)->name, "YCbCrPositioning");
  // Exact row counts catch a row that is lost, doubled or filed under the wrong namespace. Adding
  // a row means raising the count of its namespace here and the total below.
  const std::pair<TagNamespace, std::size_t> counts[] = {
      {TagNamespace::Tiff, 91},         {TagNamespace::Exif, 82},
      {TagNamespace::Gps, 32},          {TagNamespace::Interop, 5},
      {TagNamespace::Canon, 14},        {TagNamespace::CanonCameraSettings, 23},
      {TagNamespace::CanonShotInfo, 19}, {TagNamespace::CanonFileInfo, 7},
      {TagNamespace::CanonProcessingInfo, 5}, {TagNamespace::CanonSensorInfo, 6},
      {TagNamespace::CanonHDRInfo, 2},  {TagNamespace::CanonLogInfo, 7},
      {TagNamespace::Fuji, 32},         {TagNamespace::Nikon, 0},
      {TagNamespace::Panasonic, 77}};
  std::size_t total = 0;
  for (auto [ns, n] : counts) {
    EXPECT_EQ(tag::row_count(ns), n) << tag::namespace_name(ns);
    total += n;
  }
  EXPECT_EQ(total, 402u);
  // Samples every seventh id, since Nikon has no rows. The counter is 32 bits wide because a
  // 16-bit one would wrap before reaching 65536 and the loop would not end.
  for (std::uint32_t id = 0; id < 65536; id += 7) EXPECT_FALSE(tag::get_tag_info(static_cast<std::uint16_t>(id), TagNamespace::Nikon));
  EXPECT_EQ(fmt::format("{:>20}", tag::Tag{TagNamespace::Exif, 33434}), "ExposureTime");
  // Width is applied to unknown tags but not to known ones. "Tag(Gps, 32)" has 12 characters and
  // gets two spaces to reach 14, while "ExposureTime" above stays unpadded at width 20. The id is
  // decimal here and hexadecimal in the lossless keys.
  EXPECT_EQ(fmt::format("{:>14}", tag::Tag{TagNamespace::Gps, 32}), "  Tag(Gps, 32)");
  // This call sees no neighbouring fields and adds no unit, so the result is "1/125" and not
  // "1/125 s". Tags without a row use the default formatter, as the next check shows.
  EXPECT_EQ(tag::display_value({TagNamespace::Exif, 33434}, ExifValue(std::vector<URational>{{1, 125}})), "1/125");
  EXPECT_EQ(tag::display_value({TagNamespace::Gps, 32}, ExifValue(std::vector<std::uint16_t>{1, 2})), "1, 2");
  EXPECT_EQ(to_entry_lossless({ExifValue(std::vector<std::uint8_t>{1}), 0xabcd, TagNamespace::Exif}, {}).key,
            "Tag(Exif, 0xabcd)");
  EXPECT_EQ(to_entry_lossless({ExifValue(std::vector<std::uint8_t>{1}), 32, TagNamespace::Gps}, {}).key,
            "Tag(Gps, 0x0020)");
}

TEST(TagTable, UnitTemplates) {
  auto field = [](std::uint16_t tag, TagNamespace ns, ExifValue v) { return tiff::Field{std::move(v), tag, ns}; };
  std::vector<tiff::Field> dir{field(282, TagNamespace::Tiff, ExifValue(std::vector<URational>{{300, 1}}))};
  EXPECT_EQ(display_value_unit(dir[0], dir), "300 pixels per inch");  // ResolutionUnit from its default
  // A resolution unit of 3 means centimetres. If the earlier of the two unit fields were used, the
  // text below could not say "per inch".
  dir.push_back(field(296, TagNamespace::Tiff, ExifValue(std::vector<std::uint16_t>{3})));
  dir.push_back(field(296, TagNamespace::Tiff, ExifValue(std::vector<std::uint16_t>{2})));
  EXPECT_EQ(display_value_unit(dir[0], dir), "300 pixels per inch");  // the later field wins
  std::vector<tiff::Field> gps{field(2, TagNamespace::Gps, ExifValue(std::vector<URational>{{35, 1}, {30, 1}, {1234, 100}}))};
  // A missing neighbour with no default to fall back on is named in brackets inside the text, and
  // the rest of the value is still shown.
  EXPECT_EQ(display_value_unit(gps[0], gps), "35 deg 30 min 12.34 sec [GPSLatitudeRef missing]");
  // Markers give no value: PixelYDimension's default stands for nothing.
  std::vector<tiff::Field> flash{field(37385, TagNamespace::Exif, ExifValue(std::vector<std::uint16_t>{0x59}))};
  // 0x59 is 64 + 16 + 8 + 1: bit 0 says fired, bits 1 and 2 are clear for no return detection,
  // bits 3 and 4 together mean auto, and bit 6 is red-eye reduction.
  EXPECT_EQ(display_value_unit(flash[0], flash), "fired, no return light detection function, auto, red-eye reduction");
}

TEST(Formatters, SharedAndStructured) {
  using namespace format;
  using V = ExifValue;
  // These helpers fix the stored type of each sample. The type matters because formatters choose
  // their path by it, and a type they don't handle often falls back to the default or a reserved
  // text.
  auto U = [](std::initializer_list<std::uint8_t> b) { return V(value::Undefined{Bytes(b), 0}); };
  auto R = [](std::vector<URational> r) { return V(std::move(r)); };
  auto S = [](std::vector<std::uint16_t> s) { return V(std::move(s)); };
  auto A = [](std::vector<std::string> a) { return V(std::move(a)); };
  // The default formatter leaves out a denominator of 1 but does not reduce, so 300/100 stays as
  // it is. The decimal one rounds to six places and drops trailing zeros: 1/3000000 becomes 0,
  // 99999995/100000000 becomes 1, and a zero denominator gives 0.
  struct Case {
    // Exposure times below one second become 1/x, where x is the denominator divided by the
    // numerator: 10/1300 gives 1/130 and 2/3 gives 1/1.5. Whole seconds print plainly, and a zero
    // on either side gives 0.
    tag::ValueFormatter f;
    // Time codes come in groups of eight bytes holding frames, seconds, minutes and hours as two
    // decimal digits each, so 4, 3, 2, 1 reads 01:02:03:04. In 0x44 the 0x40 bit marks drop-frame
    // and turns the last separator into a semicolon. A final group of four bytes is still shown,
    // and a group of zeros gives nothing.
    V v;
    std::string want;
  } cases[] = {
      {display_default, R({{72, 1}, {300, 100}, {0, 10}}), "72, 300/100, 0/10"},
      {display_default, U({0x01, 0xab}), "0x01ab"},
      {display_default, U({}), "0x"},
      {display_default, S({}), ""},
      {display_default, V(std::vector<double>{1.5, 2}), "1.5, 2"},
      {display_default, V(std::vector<value::SRational>{{-1, 3}}), "-1/3"},
      {display_default, A({"Canon  ", "EOS"}), "Canon, EOS"},
      {display_decimal, R({{1, 3000000}, {5, 0}}), "0, 0"},
      {display_decimal, R({{123456789, 1000}}), "123456.789"},
      {display_decimal, R({{1, 1000000}, {1, 3}, {99999995, 100000000}}), "0.000001, 0.333333, 1"},
      {display_decimal, S({4}), "4"},
      {display_contrast, V(std::vector<std::int16_t>{1}), "[reserved contrast processing 1]"},
      {display_contrast, S({}), "[reserved contrast processing ]"},
      {display_color_space, V(std::vector<std::uint32_t>{65535}), "uncalibrated"},
      {display_planar_configuration, V(std::vector<std::uint32_t>{65537}), "[reserved planar configuration 65537]"},
      {display_gps_speed_ref, A({"k"}), "[reserved GPS speed ref k]"},
      {display_gps_speed_ref, A({"KM"}), "[reserved GPS speed ref KM]"},
      {display_gps_ref_letter, A({"N"}), "N"},
      {display_gps_ref_letter, A({"n"}), "n"},
      {display_text, U({'A', 'S', 'C', 'I', 'I', 0, 0, 0, 'G', 'P', 'S', 0, 0}), std::string("ASCII\0\0\0GPS", 11)},
      {display_file_source, U({}), "[reserved file source 0x]"},
      {display_datetime, A({"2024:03:05 14:07:09"}), "2024-03-05 14:07:09"},
      {display_datetime, A({"    :  :     :  :  "}), "unknown"},
      {display_datetime, S({7}), "7"},
      {display_exposure_time, R({{1, 125}}), "1/125"},
      {display_exposure_time, R({{10, 1300}}), "1/130"},
      {display_exposure_time, R({{2, 3}}), "1/1.5"},
      {display_exposure_time, R({{5, 1}}), "5"},
      {display_exposure_time, R({{3, 0}}), "0"},
      {display_exposure_time, R({{0, 1}}), "0"},
      {display_time_codes, V(std::vector<std::uint8_t>{4, 3, 2, 1, 0, 0, 0, 0}), "01:02:03:04"},
      {display_time_codes, V(std::vector<std::uint8_t>{0x44, 3, 2, 1, 0, 0, 0, 0, 0x12, 0, 0, 0x10}),
       "01:02:03;04, 10:00:00:12"},
      {display_time_codes, V(std::vector<std::uint8_t>(8, 0)), ""},
      {display_exif_version, U({'0', '2', '3', '2'}), "2.32"},
      {display_exif_version, U({'0', '2', '3', '0'}), "2.3"},
      {display_exif_version, U({'0', '2', 'x', '1'}), "0x30327831"},
      {display_interop_version, U({'0', '1', '0', '0'}), "1.00"},
      {display_user_comment, U({'A', 'S', 'C', 'I', 'I', 0, 0, 0, 'h', 'i'}), ""},
      {display_user_comment, U({'U', 'N', 'I', 'C', 'O', 'D', 'E', 0, 'x'}), "0x554e49434f44450078"},
      {display_aperture_value, R({{2000, 1}}), "Infinity"},
      {display_aperture_value, R({}), "unknown"},
      {display_lens_specification, R({{0, 0}, {0, 0}, {0, 0}, {0, 0}}), "0-0 mm, f/0-0"},
      {display_lens_specification, R({{18, 1}, {55, 1}, {35, 10}, {56, 10}}), "18-55 mm, f/3.5-5.6"},
      {display_subject_area, S({1, 2, 3, 4, 5}), "rectangle (x=1, y=2, w=3, h=4)"},
      {display_subject_area, S({7}), "7"},
      {display_measured_value, R({{1, 4294967295u}}), "unknown"},
      {display_measured_value, V(std::vector<value::SRational>{{-15, 10}}), "-1.5"},
      {display_measured_value, V(std::vector<value::SRational>{{-1, 3}}), "-0.3333333333333333"},
      {display_gps_date, A({"2024:03:05"}), "2024-03-05"},
      {display_gps_date, A({"2024:3:05x"}), "2024:3:05x"},
      {display_gps_time, R({{7, 1}, {5, 1}, {35, 10}}), "07:05:03.5"},
      {display_flash, S({0x59}), "fired, no return light detection function, auto, red-eye reduction"},
      {display_components_configuration, U({1, 2, 3, 0}), "YCbCr_"},
      {display_dng_version, V(std::vector<std::uint8_t>{1, 4, 0, 0}), "1.4.0.0"},
      {display_dng_version, V(std::vector<std::uint8_t>{1, 4, 0, 0, 0}), "1, 4, 0, 0, 0"},
      {display_xmp, V(std::vector<std::uint8_t>(1834)), "1834 bytes XML"},
      {display_ycbcr_subsampling, S({2, 2}), "half horizontally, half vertically (4:2:0)"},
  };
  // The expected text is also the failure message, which tells which row of the table failed.
  for (const auto& c : cases) EXPECT_EQ(fmt_with(c.f, c.v), c.want) << c.want;

  // Builds an opcode list in big-endian form: a 4-byte count, then for each opcode a 16-byte
  // header that ends in the parameter size, followed by the parameters. The declared count is
  // passed separately so that it can disagree with the real one.
  auto opcodes = [](std::vector<std::pair<std::uint32_t, std::uint32_t>> ops, std::uint32_t declared, int trailing) {
    Bytes b = mm_test::be(declared, 4);
    for (auto [id, params] : ops) {
      mm_test::put(b, mm_test::cat({mm_test::be(id, 4), mm_test::be(1, 4), mm_test::be(0, 4), mm_test::be(params, 4)}));
      mm_test::put(b, Bytes(params, 0));
    }
    mm_test::put(b, Bytes(static_cast<std::size_t>(trailing), 0));
    return V(std::move(b));
  };
  EXPECT_EQ(fmt_with(display_opcode_list, opcodes({{1, 4}, {9, 0}}, 2, 0)), "WarpRectilinear, GainMap");
  // Three opcodes are declared but two are present, so the names are given up for the byte size: 4
  // + (16 + 4) + 16 = 40. Leftover bytes have the same effect in the next check: 4 + 20 + 2 = 26.
  EXPECT_EQ(fmt_with(display_opcode_list, opcodes({{1, 4}, {9, 0}}, 3, 0)), "40 bytes");
  EXPECT_EQ(fmt_with(display_opcode_list, opcodes({{1, 4}}, 1, 2)), "26 bytes");
  // 64 opcodes is the largest list shown by name, with ids that have no name printed as Unknown.
  // One more gives the size instead: 4 + 65 * 16 = 1044.
  std::vector<std::pair<std::uint32_t, std::uint32_t>> many(64, {99, 0});
  EXPECT_EQ(fmt_with(display_opcode_list, opcodes(many, 64, 0)).substr(0, 16), "Unknown, Unknown");
  many.push_back({99, 0});
  EXPECT_EQ(fmt_with(display_opcode_list, opcodes(many, 65, 0)), "1044 bytes");
}

TEST(Formatters, MakerNotes) {
  using namespace format;
  using V = ExifValue;
  auto S = [](std::vector<std::uint16_t> s) { return V(std::move(s)); };
  auto L = [](std::vector<std::uint32_t> s) { return V(std::move(s)); };
  // Canon apertures are exposure steps in 1/32 units and the f-number is 2^(step/2): 96 is 3
  // steps, 2^1.5 = 2.83, shown as F2.8. The 16-bit value is taken as signed, so the stored form of
  // -32 is -1 step and gives F0.71.
  struct Case {
    // Flag bits share a word with the number in some Canon fields. ISO 19584 is 0x4C80: without
    // the 0x4000 flag, 0x0C80 is 3200. Self-timer 16404 is 0x4014, where the flag adds "Custom"
    // and 0x14 is 20 tenths, or 2 s.
    tag::ValueFormatter f;
    // Offsets and signs matter for small readings. Camera temperature is stored plus 128, so 128
    // shows as 0, while 65535 is read as -1 and shows as -129. Fujifilm tone is divided by -16, so
    // -16 becomes +1 and 8 becomes -0.5.
    V v;
    // Panasonic's time since power on counts hundredths of a second: 12345 is 123.45 s, or
    // 00:02:03.450. Hours are not wrapped at 24, so the largest 32-bit count prints 11930 hours.
    std::string want;
  } cases[] = {
      {display_canon_macro, S({5}), "[reserved macro 5]"},
      {display_canon_quality, L({3}), "[reserved quality 3]"},
      {display_canon_image_size, S({136}), "3840Xim2160 Movie"},
      {display_canon_rf_lens_type, S({326}), "Canon RF 24mm F1.4 L VCM"},
      {display_canon_rf_lens_type, S({322}), "[reserved rf lens type 322]"},
      {display_canon_easy_mode, S({265}), "Low Light 2"},
      {display_canon_aperture, S({96}), "F2.8"},
      {display_canon_aperture, S({104}), "F3.1"},
      {display_canon_aperture, S({108}), "F3.2"},
      {display_canon_aperture, S({1}), "F1.0"},
      {display_canon_aperture, S({static_cast<std::uint16_t>(-32)}), "F0.71"},
      {display_canon_aperture, S({static_cast<std::uint16_t>(-83)}), "F0.41"},
      {display_canon_aperture, S({static_cast<std::uint16_t>(-84)}), "n/a"},
      {display_canon_aperture, S({489}), "F200"},
      {display_canon_aperture, S({490}), "n/a"},
      {display_canon_aperture, L({96}), "n/a"},
      {display_canon_target_exposure_time, S({64}), "1/4 s"},
      {display_canon_target_exposure_time, S({63}), "0.3 s"},
      {display_canon_target_exposure_time, S({static_cast<std::uint16_t>(-32)}), "2.0 s"},
      {display_canon_target_exposure_time, S({168}), "1/37 s"},
      {display_canon_target_exposure_time, S({2000}), "n/a"},
      {display_canon_exposure_compensation, L({12}), ""},
      {display_canon_exposure_compensation, S({65524}), "-0.3333333333333333"},
      {display_canon_iso_setting, S({32767}), ""},
      {display_canon_iso_setting, S({21}), ""},
      {display_canon_iso_setting, L({81920}), "0"},
      {display_canon_iso_setting, S({19584}), "3200"},
      {display_canon_selftimer, L({65536}), "0 s"},
      {display_canon_selftimer, V(std::vector<std::string>{"x"}), "Off"},
      {display_canon_selftimer, S({16404}), "2 s, Custom"},
      {display_canon_subject_distance, S({150}), "1.5 m"},
      {display_canon_subject_distance, S({125}), "1.2 m"},
      {display_canon_subject_distance, S({65535}), "Infinite"},
      {display_canon_subject_distance, V(std::vector<std::int16_t>{1}), "[reserved subject distance 1]"},
      {display_canon_focus_distance, V(std::vector<std::uint8_t>{255}), "2.55 m"},
      {display_canon_focus_distance, L({65536}), "655.36 m"},
      {display_canon_camera_temperature, S({128}), "0 \u2103"},
      {display_canon_camera_temperature, S({0}), "--"},
      {display_canon_camera_temperature, L({150}), "--"},
      {display_canon_camera_temperature, S({65535}), "-129 \u2103"},
      {display_canon_measured_ev2, S({49}), "0.12"},
      {display_canon_auto_iso, S({32556}), "inf"},
      {display_canon_iso_used, S({160}), "100"},
      {display_canon_battery_type, V(value::Undefined{Bytes(75, 0), 0}), ""},
      {display_canon_log_setting, S({32767}), "32767"},
      {display_canon_log_setting, L({2147483647}), ""},
      {display_canon_log_setting, L({4294967295u}), "-1"},
      {display_canon_processing_sharpness, S({0, 3, 65535}), "0, 3, -1"},
      {display_canon_flash_details, S({9}), "Manual, E-TTL"},
      {display_canon_flash_details, S({8320}), "2nd-curtain sync used, Internal flash"},
      {display_canon_picture_setting, S({65535}), "Low"},
      {display_canon_image_unique_id, V(std::vector<std::uint8_t>{0, 1, 0xab, 0xff}), "0001abff"},
      {display_fuji_tone, V(std::vector<std::int16_t>{-16}), "+1"},
      {display_fuji_tone, V(std::vector<std::int32_t>{8}), "-0.5"},
      {display_fuji_tone, S({0}), "[reserved shadow and highlight tone 0]"},
      {display_fuji_grain_effect_roughness, V(std::vector<std::int16_t>{32}), "Weak"},
      {display_fuji_focus_mode, S({65535}), "Movie"},
      {display_fuji_focus_mode, V(std::vector<std::uint8_t>{255}), "[reserved focus mode 255]"},
      {display_fuji_flash_mode, S({59680}), "High Speed Sync (HSS)"},
      {display_fuji_image_stabilization, S({1}), "[reserved image stabilization 1]"},
      {display_fuji_image_stabilization, L({258, 2, 70000}), "IBIS/OIS + DIS; On (mode 2, shooting only); 70000"},
      {display_fuji_image_stabilization, S({7, 9}), "7; 9"},
      {display_panasonic_af_mode, V(std::vector<std::uint8_t>{0x00, 0xe1}), "225-area"},
      {display_panasonic_af_mode, V(std::vector<std::uint8_t>{0x10}), "Normal?"},
      {display_panasonic_pitch_angle, S({0}), "-0.0"},
      {display_panasonic_pitch_angle, S({65526}), "1.0"},
      {display_panasonic_roll_angle, S({65535}), "-0.1"},
      {display_panasonic_time_since_power_on, L({12345}), "00:02:03.450"},
      {display_panasonic_time_since_power_on, L({4294967295u}), "11930:27:52.950"},
      {display_panasonic_video_burst_mode, S({0}), "Unknown (0)"},
      {display_panasonic_scene_mode, S({0}), "Off"},
      {display_panasonic_scene_mode, S({38}), "[reserved shooting mode 38]"},
      {display_panasonic_filter_effect, V(std::vector<URational>{{5, 0}}), "off"},
      {display_panasonic_focus_bracket, L({4294967295u}), "-1"},
      {display_panasonic_post_focus_merging, L({0, 0}), "Post Focus Auto Merging or None"},
      {display_panasonic_clear_retouch_value, V(std::vector<URational>{{0, 0}}), "undef"},
  };
  for (const auto& c : cases) EXPECT_EQ(fmt_with(c.f, c.v), c.want) << c.want;
  // The low five bits are 1/32 steps, but some patterns stand for thirds. 168 has its own rule:
  // 160 plus 20/3, divided by 32, is 5.2083 and not 5.25. This is why the exposure time for 168
  // reads 1/37 s and not 1/38 s.
  EXPECT_EQ(format::canon_ev(168), 5.208333333333333);
  // One unit higher, the plain rule applies again: 169 / 32 = 5.28125.
  EXPECT_EQ(format::canon_ev(169), 5.28125);
  // The sign is set aside first. 44 is 32 + 12, and a remainder of 12 stands for a third of a
  // step, so the result is -(1 + 1/3).
  EXPECT_EQ(format::canon_ev(-44), -1.3333333333333333);
  // 76 bytes is enough for the formatter to show a name, while the 75-byte sample in the table
  // gives an empty text. The name starts at byte 4 and ends at the first zero byte.
  Bytes battery(76, 0);
  std::memcpy(battery.data() + 4, "LP-E6NH", 7);
  EXPECT_EQ(fmt_with(format::display_canon_battery_type, V(value::Undefined{battery, 0})), "LP-E6NH");
  // The text is cut to 512 characters, and the added note gives the length before cutting, 513. A
  // text of exactly 512 is returned unchanged, without the note.
  EXPECT_EQ(util::truncate_long_text(std::string(513, 'a')), std::string(512, 'a') + "…（已截断，共 513 字符）");
  EXPECT_EQ(util::truncate_long_text(std::string(512, 'a')), std::string(512, 'a'));
}

// ---- JPEG

TEST(JpegExif, SegmentRules) {
  // The APP1 length counts its own two bytes and the six-byte Exif header, so 8 is the smallest
  // valid value. 7 is refused as too short, 8 leaves no TIFF data and fails in the TIFF parser,
  // and 80 promises 72 bytes where one is present. The first row shows that another segment ahead
  // of APP1 is refused.
  struct Case {
    Bytes data;
    std::string error;
  } cases[] = {
      {Bytes{0xFF, 0xD8, 0xFF, 0xE0, 0, 16}, "Not Valid JPEG Format"},
      {mm_test::cat({Bytes{0xFF, 0xD8, 0xFF, 0xE1, 0, 20}, mm_test::ascii("Exif"), Bytes{1, 0}}), "Not Valid EXIF Header"},
      {mm_test::cat({Bytes{0xFF, 0xD8, 0xFF, 0xE1, 0, 7}, mm_test::ascii("Exif"), Bytes{0, 0}}), "EXIF APP1 段短于头部"},
      {mm_test::cat({Bytes{0xFF, 0xD8, 0xFF, 0xE1, 0, 8}, mm_test::ascii("Exif"), Bytes{0, 0}}), "failed to fill whole buffer"},
      {mm_test::cat({Bytes{0xFF, 0xD8, 0xFF, 0xE1, 0, 80}, mm_test::ascii("Exif"), Bytes{0, 0, 1}}), "unexpected end of file"},
      {Bytes{0xFF, 0xD8}, "failed to fill whole buffer"},
  };
  for (const auto& c : cases) {
    io::MemReader r(c.data);
    EXPECT_EQ(jpeg::parse_jpeg(r).error().display(), c.error);
  }
  // IFD1 thumbnails: bounds and the FF D8 start.
  auto thumb_of = [](const Bytes& t) {
    auto tiff_data = canon_tiff(true, t);
    io::MemReader r(tiff_data);
    auto ifds = tiff::Parser().parse_tiff(r);
    return jpeg::extract_ifd1_thumbnail(tiff_data, *ifds);
  };
  // Exactly 1,000,000 bytes is the largest thumbnail accepted, and the one byte added below makes
  // it too large. The first two bytes must be FF D8, so the last check fails although its size is
  // fine.
  Bytes ok(1000000, 0);
  ok[0] = 0xFF;
  ok[1] = 0xD8;
  EXPECT_TRUE(thumb_of(ok));
  ok.push_back(0);
  EXPECT_FALSE(thumb_of(ok));
  EXPECT_FALSE(thumb_of(Bytes{0xFF, 0xD9, 0, 0}));
}

// Needs ffmpeg and exiftool on the path. If either cannot be run the test fails; it is not
// skipped.
TEST(JpegExif, AgreesWithExiftoolOnAnFfmpegJpeg) {
  test_support::TempDir dir;
  auto jpg = dir / "photo.jpg";
  std::string make = "ffmpeg -nostdin -v error -y -f lavfi -i testsrc=size=64x48 -frames:v 1 '" + jpg.string() + "'";
  ASSERT_EQ(std::system(make.c_str()), 0);
  // Removing the JFIF data matters: it sits in a segment ahead of the Exif one, and the parser
  // accepts a file only when APP1 comes directly after the start marker.
  std::string tag = "exiftool -q -overwrite_original -JFIF:all= -Make=Canon '-Model=Canon EOS R5' -ExposureTime=1/125 "
                    "-FNumber=2.8 -ISO=400 -XResolution=300 -YResolution=300 -ResolutionUnit=inches "
                    "-GPSLatitude=35.503428 -GPSLatitudeRef=N '-DateTimeOriginal=2024:03:05 14:07:09' '" +
                    jpg.string() + "'";
  ASSERT_EQ(std::system(tag.c_str()), 0);
  auto file = io::FileReader::open(jpg);
  ASSERT_TRUE(file);
  auto ifds = jpeg::parse_jpeg(*file, tiff::kMakerCanon);
  ASSERT_TRUE(ifds) << ifds.error().display();
  // exiftool's numbers, not its texts.
  std::string json = test_support::run_shell("exiftool -j -n -G1 '" + jpg.string() + "'").out;
  auto j = nlohmann::json::parse(json)[0];
  auto dirs = directories_from_ifds(*ifds);
  // Searches all directories and returns the first match, so it suits keys that occur once in this
  // photo.
  auto find = [&](const std::string& key) -> std::string {
    for (const auto& d : dirs)
      for (const auto& e : d.entries)
        if (e.key == key) return e.value;
    return "<none>";
  };
  EXPECT_EQ(find("Make"), j["IFD0:Make"].get<std::string>());
  EXPECT_EQ(find("Model"), j["IFD0:Model"].get<std::string>());
  EXPECT_EQ(find("ExposureTime"), "1/125 s");
  // Checks exiftool's own reading as well, so a wrong tag written during setup is not mistaken for
  // a parser error.
  EXPECT_DOUBLE_EQ(j["ExifIFD:ExposureTime"].get<double>(), 1.0 / 125);
  EXPECT_EQ(find("FNumber"), fmt::format("f/{}", j["ExifIFD:FNumber"].get<double>()));
  // The two sides name the same tag differently: exiftool says ISO, the tag table here
  // PhotographicSensitivity.
  EXPECT_EQ(find("PhotographicSensitivity"), std::to_string(j["ExifIFD:ISO"].get<int>()));
  EXPECT_EQ(find("XResolution"), fmt::format("{} pixels per inch", j["IFD0:XResolution"].get<int>()));
  // 35.503428 degrees leaves 0.503428 * 60 = 30.20568 minutes, and 0.20568 * 60 = 12.3408 seconds.
  // The next line reverses this, with a small tolerance because the parts are stored as fractions.
  EXPECT_EQ(find("GPSLatitude"), "35 deg 30 min 12.3408 sec N");
  EXPECT_NEAR(j["GPS:GPSLatitude"].get<double>(), 35 + 30 / 60.0 + 12.3408 / 3600, 1e-6);
  EXPECT_EQ(find("DateTimeOriginal"), "2024-03-05 14:07:09");
}

TEST(FileTypeBox, Builder) {
  mp4::box::FileTypeBoxBuilder b;
  // build() reports the first field not yet set, in the order checked here. Each step sets one
  // field and moves the error on to the next.
  EXPECT_EQ(b.build().error().field, "major_brand");
  b.major_brand = 1;
  EXPECT_EQ(b.build().error().field, "minor_version");
  b.minor_version = 2;
  EXPECT_EQ(b.build().error().field, "compatible_brands");
  // Sets the list but leaves it empty. The builder tells this apart from a list that was not set,
  // and accepts it.
  b.compatible_brands.emplace();
  auto f = b.build();
  ASSERT_TRUE(f);
  EXPECT_TRUE(f->compatible_brands.empty());
}

TEST(ExifRecords, JsonForm) {
  ExifMeta m;
  // The value contains quotes and a newline so that escaping is tested too.
  m.directories.push_back({{DirectoryGroup::SubIfd, 1}, {{"K", "D", "say \"hi\"\n"}}});
  // Main directories 0 and 1 have names of their own, Primary and Thumbnail. Index 2 is the first
  // to use the numbered form, IFD2.
  m.directories.push_back({{DirectoryGroup::MainIfd, 2}, {}});
  auto text = common::to_json_string(m);
  // Compares the exact text, so key order and the lack of spaces are part of the format. The
  // directory name is written as its display text, not as a group and a number.
  EXPECT_EQ(text,
            R"({"directories":[{"name":"SubIFD1","entries":[{"key":"K","description":"D","value":"say \"hi\"\n"}]},)"
            R"({"name":"IFD2","entries":[]}]})");
  auto back = common::from_json_string<ExifMeta>(text);
  ASSERT_TRUE(back);
  // Reading must turn the text "SubIFD1" back into its group and index, so a change to the display
  // names also changes which stored JSON can be read.
  EXPECT_EQ(back->directories[0].name, (DirectoryGroup{DirectoryGroup::SubIfd, 1}));
}

}  // namespace

}  // namespace exif_test
