// Clips written by the KLV builder: camera records that ffmpeg cannot write, and damaged files.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>

#include "media_test/klv_builder.hpp"
#include "media_metadata/io.hpp"
#include "media_metadata/metadata.hpp"
#include "media_metadata/smpte/acquisition.hpp"
#include "media_metadata/smpte/mxf.hpp"
#include "common/record.hpp"

namespace synthetic_test {

using namespace media_metadata;
using namespace mm_test;

namespace {

// The reader works on the caller's bytes, which have to outlive this call; the result is a record
// of its own.
Result<metadata::Metadata> read(const Bytes& file) {
  io::MemReader r(file);
  return smpte::mxf::mxf_read_metadata(r);
}

// Builds a user-defined set whose first item, 0xE000, is a 16-byte identifier, followed by the
// given items in order. The two parameters are its 11th and 12th bytes and decide what the set is
// read as: in the test below 00 00 gives the SonyF65CameraMetadataSet section and 00 03 the
// Gyroscope one.
Bytes sony_identifier_set(std::uint8_t b11, std::uint8_t b12, std::initializer_list<std::pair<std::uint16_t, Bytes>> items) {
  LocalSetWriter w;
  w.item(0xE000, Bytes{0x06, 0x0E, 0x2B, 0x34, 0x04, 0x01, 0x01, 0x0D, 0x0E, 0x06, b11, b12, 0x01, 0x00, 0x00, 0x00});
  for (const auto& [tag, v] : items) w.item(tag, v);
  return klv(acquisition_key(0x7F), w.body);
}

TEST(SyntheticClip, SonyAcquisitionSetsBecomeTheFirstFramesRecord) {
  ClipSpec spec;
  // The raw values behind the expected texts: 24000/1001 is shown as 23.98 fps, and -150, stored
  // as the two bytes FF 6A, as -1.5 dB, so gain counts in hundredths. The recording time holds one
  // decimal digit in each half byte: 20 24 03 01 10 20 30.
  spec.anc_payload = cat({
      klv(acquisition_key(0x01), LocalSetWriter{}.item(0x8000, be(0xC000, 2)).item(0x800A, be(65535, 2)).body),
      klv(acquisition_key(0x02), LocalSetWriter{}
                                     .item(0x810E, be(5600, 2))
                                     .item(0x8106, cat({be(24000, 4), be(1001, 4)}))
                                     .item(0x8109, cat({be(1, 4), be(50, 4)}))
                                     .item(0x810A, be(static_cast<std::uint16_t>(-150), 2))
                                     .item(0x811A, Bytes{1})
                                     .item(0x8999, Bytes{0xAA})  // unknown: dropped
                                     .body),
      sony_identifier_set(0x00, 0x03, {{0xE430, Bytes{1, 2}}, {0xE431, Bytes{3, 4}}}),
      sony_identifier_set(0x00, 0x00, {{0xE101, cat({be(1, 4), be(1, 4)})}, {0xE103, be(0xA3, 2)}}),
      // No identifier: the Sony maker carries over from the sets before.
      klv(acquisition_key(0x7F), LocalSetWriter{}.item(0xE304, Bytes{0, 0x20, 0x24, 0x03, 0x01, 0x10, 0x20, 0x30}).body),
  });
  auto m = read(build_clip(spec));
  ASSERT_TRUE(m) << m.error().display();
  EXPECT_EQ(m->device->manufacturer, "Sony");
  ASSERT_TRUE(m->general.create_time);
  EXPECT_EQ(m->general.create_time->to_string(), "2024-03-01T10:20:30+00:00");
  ASSERT_TRUE(m->timed_meta);
  // The record has to survive a trip through JSON. Comparing the two texts covers each field that
  // is written, without an equality operator for the record.
  auto back = common::from_json_string<metadata::Metadata>(metadata::to_json(*m));
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(metadata::to_json(*back), metadata::to_json(*m));
  // The order of lists and keys is part of the check. The Gyroscope set comes first in the file
  // but last in the output, and it stays listed although its items list is empty. The unknown tag
  // 0x8999 leaves no trace.
  EXPECT_EQ(metadata::to_json(*m->timed_meta),
            R"J({"timecode":{"timeAddress":"01:00:00:00"},"data":{"acquisition":{)J"
            R"J("lens":[{"tag":"Iris F-Number","valueDisplay":"F4"},{"tag":"Focus Ring Position","valueDisplay":"100%"}],)J"
            R"J("camera":[{"tag":"White Balance","valueDisplay":"5600 K"},{"tag":"Capture Frame Rate","valueDisplay":"23.98 fps"},)J"
            R"J({"tag":"Shutter Speed (Time)","valueDisplay":"1/50"},{"tag":"Camera Master Gain Adjustment","valueDisplay":"-1.5 dB"},)J"
            R"J({"tag":"Rotary Shutter","valueDisplay":"used"}],)J"
            R"J("userDefinedList":[{"tag":"Recording time","valueDisplay":"2024-03-01 10:20:30"}],)J"
            R"J("udamSections":[{"name":"SonyF65CameraMetadataSet","sensorIndex":null,"items":[)J"
            R"J({"tag":"Effective Marker Coverage","valueDisplay":"1/1"},{"tag":"Camera Process Discrimination Code","valueDisplay":"00A3"}]},)J"
            R"J({"name":"Gyroscope","sensorIndex":3,"items":[]}]}}})J");
}

TEST(SyntheticClip, SystemItemTimecodeWinsOverTheComputedOne) {
  ClipSpec spec;
  spec.system_timecode = true;
  auto file = build_clip(spec);
  auto m = read(file);
  ASSERT_TRUE(m) << m.error().display();
  // The clip's own timecode still comes from the header; only the per-frame record takes the
  // system item's value. The two start an hour apart, so neither can pass for the other.
  EXPECT_EQ(m->timecode->timecode->time_address, "01:00:00:00");
  EXPECT_EQ(m->timed_meta->timecode->time_address, "02:00:00:00");
  io::MemReader r(file);
  auto info = smpte::mxf::mxf_read(r);
  ASSERT_TRUE(info);
  // Frames count from 0 and the clip has three: 2 is the last one, and 3 has to fail rather than
  // repeat it.
  auto frame2 = smpte::mxf::read_mxf_frame_timed_meta(*info, r, 2);
  ASSERT_TRUE(frame2) << frame2.error().display();
  EXPECT_EQ(frame2->timecode->time_address, "02:00:00:02");
  auto beyond = smpte::mxf::read_mxf_frame_timed_meta(*info, r, 3);
  ASSERT_FALSE(beyond);
  EXPECT_EQ(beyond.error().display(), "invalid frame number");
}

TEST(SyntheticClip, HeaderFieldsAndFallbacks) {
  auto m = read(build_clip(ClipSpec{}));
  ASSERT_TRUE(m) << m.error().display();
  // All 32 bytes of the package's identifier in upper-case hex, without separators.
  EXPECT_EQ(m->general.umid, "060A2B340101010501010D1313000000ABABABABABABABABABABABABABABABAB");
  EXPECT_EQ(m->video.codec, "Apple ProRes");
  EXPECT_EQ(m->video.codec_profile, "422 HQ");
  EXPECT_EQ(m->video.chroma_subsampling, "4:2:2");
  EXPECT_EQ(m->video.color_sampling, "YUV 4:2:2 10 bit");
  EXPECT_EQ(m->video.aspect_ratio, "16:9");
  EXPECT_EQ(m->video.frame_count, 3u);  // from the index duration
  // Milliseconds: 3 frames at 25 a second.
  EXPECT_EQ(m->general.duration, 120);
  EXPECT_EQ(m->video.bit_rate, 25u * 64 * 8);  // the first picture element, 25 times a second
}

TEST(SyntheticClip, CanonPackAndCanonUserSetFillTheRecord) {
  ClipSpec spec;
  spec.company = "CANON";
  // The blanks on both sides have to be gone from the model below.
  spec.product = "  EOS C70 ";
  spec.version = "1.0.0";
  // A count of 4, then four pairs of a one-byte id and a four-byte value, 21 bytes in all. Id 5
  // holds two 16-bit halves, 28 over 10, read as 2.8. Id 14 holds 32788 in its upper half, 20 more
  // than 32768, and is read as a tilt of 2.0.
  Bytes pairs = cat({Bytes{4}, Bytes{5}, be((28u << 16) | 10u, 4), Bytes{14}, be(32788u << 16, 4), Bytes{9},
                     be(800, 4), Bytes{12}, be(3000, 4)});
  Bytes pack_key{0x06, 0x0E, 0x2B, 0x34, 0x01, 0x01, 0x01, 0x0D, 0x0E, 0x15, 0x00, 0x01, 0x00, 0x01, 0x00, 0x00};
  // 0x83 announces three length bytes: the 00 after it and the two of the size, here 00 00 15 for
  // 21 bytes.
  spec.canon_pack = cat({Bytes{0xFF, 0xFF}, pack_key, Bytes{0x83, 0x00}, be(pairs.size(), 2), pairs});
  LocalSetWriter w;
  w.item(0xE000, Bytes{0x06, 0x0E, 0x2B, 0x34, 0x04, 0x01, 0x01, 0x0D, 0x0E, 0x15, 0x00, 0x01, 0x7F, 0x00, 0x00, 0x00})
      .item(0xE229, ascii("SN123\0\0"))
      .item(0xE22A, ascii("Firmware 1.0.2.1"))
      .item(0xE108, ascii("0000"))
      .item(0xE109, ascii("CN-E24-105mm"));
  // The second source of the record: serial number, firmware and lens come from this set, while
  // f-number, tilt and ISO come from the pack.
  spec.anc_payload = klv(acquisition_key(0x7F), w.body);
  auto m = read(build_clip(spec));
  ASSERT_TRUE(m) << m.error().display();
  const auto& d = *m->device;
  // Written "CANON" in the file; the record uses one spelling.
  EXPECT_EQ(d.manufacturer, "Canon");
  EXPECT_EQ(d.model, "EOS C70");
  EXPECT_EQ(d.serial_no, "SN123");
  EXPECT_EQ(d.firmware, "Firmware 1.0.2.1");  // replaces the identification's version
  EXPECT_EQ(d.lens_model, "CN-E24-105mm");
  EXPECT_FALSE(d.lens_serial_no);  // all zeros count as absent
  ASSERT_TRUE(m->timed_meta && m->timed_meta->data);
  // std::get throws when the variant holds another maker's type, so this line also checks that the
  // clip was recognised as Canon's.
  const auto& c = std::get<metadata::CanonTimedMeta>(*m->timed_meta->data);
  EXPECT_DOUBLE_EQ(*c.f_number, 2.8);  // the later id 12 does not replace it
  EXPECT_DOUBLE_EQ(*c.tilt, 2.0);
  EXPECT_EQ(c.iso, 800u);
  ASSERT_TRUE(c.acquisition);
  EXPECT_EQ(c.acquisition->user_defined_list.size(), 4u);
}

TEST(DamagedClip, WithoutRandomIndexPackTheHeaderPartitionIsRead) {
  // A recording cut short ends without its random index pack, or with bytes that only look like one.
  struct Case {
    const char* what;
    Bytes tail;
    std::uint8_t header_status;
  } cases[] = {
      // The last four bytes claim more than the file holds.
      {"overall length too large", klv(kFillKey, Bytes{0xFF, 0xFF, 0xFF, 0xFF}), 0x04},
      // They point at a label of another kind.
      {"another key", klv(kFillKey, be(16 + 4 + 4, 4)), 0x04},
      // They point at bytes that are no label.
      {"no label", Bytes{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 0, 0, 0, 16}, 0x04},
      // An open, incomplete header: the footer is found by its key behind 100 KB of what the card last held,
      // across the border of two scanned chunks.
      {"open header, footer before other bytes", Bytes(100 * 1024, 0x06), 0x01},
  };
  for (const auto& c : cases) {
    ClipSpec spec;
    spec.with_rip = false;
    spec.tail = c.tail;
    spec.header_status = c.header_status;
    // Gives each frame a timecode of its own, so the test can show that the essence is located and
    // not only the header read.
    spec.system_timecode = true;
    auto file = build_clip(spec);
    auto m = read(file);
    ASSERT_TRUE(m) << c.what << ": " << m.error().display();
    EXPECT_EQ(m->general.umid, "060A2B340101010501010D1313000000ABABABABABABABABABABABABABABABAB") << c.what;
    EXPECT_EQ(m->video.codec, "Apple ProRes") << c.what;
    EXPECT_EQ(m->video.frame_count, 3u) << c.what;  // the header's index
    EXPECT_EQ(m->general.duration, 120) << c.what;
    EXPECT_EQ(m->timecode->timecode->time_address, "01:00:00:00") << c.what;
    // The essence is still found: the first frame's system item.
    ASSERT_TRUE(m->timed_meta && m->timed_meta->timecode) << c.what;
    EXPECT_EQ(m->timed_meta->timecode->time_address, "02:00:00:00") << c.what;
    io::MemReader r(file);
    // Read a second time at a lower level, since the metadata record does not show which
    // partitions were found.
    auto info = smpte::mxf::mxf_read(r);
    ASSERT_TRUE(info) << c.what;
    // Header and body; the open header adds the footer found near the end.
    EXPECT_EQ(info->partitions.size(), c.header_status == 0x04 ? 2u : 3u) << c.what;
  }
  // Without a header partition at the start there is nothing to read: the file is not an MXF file.
  const std::string not_mxf = "not an MXF file: no partition pack at its start and no Random Index pack at its end";
  // Inputs with neither end of an MXF file: plain text, a plausible length at the end that leads
  // to no label, and a file shorter than one key. They have to give the same kind and text, so a
  // caller can tell "not MXF" from a damaged clip.
  struct Failure {
    const char* what;
    Bytes file;
    error::Kind kind;
    std::string text;
  } failures[] = {
      {"a text file", ascii("this is a text file, not an MXF file\n"), error::Kind::InvalidData, not_mxf},
      {"no label at the end", cat({Bytes(40, 0x20), Bytes{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 0, 0, 0, 16}}),
       error::Kind::InvalidData, not_mxf},
      {"three bytes", Bytes{0x06, 0x0E, 0x2B}, error::Kind::InvalidData, not_mxf},
  };
  for (const auto& f : failures) {
    auto m = read(f.file);
    ASSERT_FALSE(m) << f.what;
    EXPECT_EQ(m.error().kind(), f.kind) << f.what;
    EXPECT_EQ(m.error().display(), f.text) << f.what;
  }
}

TEST(SyntheticClip, PackageUidOfAnyRegistryVersionIsKept) {
  // Other MXF libraries write UMIDs of the registry version 01; a UID that is no UMID at all costs the UMID
  // and nothing else of the package.
  auto umid = [](std::uint8_t version, std::uint8_t b0) {
    // The version is the eighth byte of the label. With b0 at 0x07 the first byte no longer
    // matches, and the UID does not count as a UMID.
    return cat({Bytes{b0, 0x0A, 0x2B, 0x34, 0x01, 0x01, 0x01, version, 0x01, 0x01, 0x0F, 0x20, 0x13, 0x00, 0x00, 0x00},
                Bytes(16, 0x5C)});
  };
  std::string instance;
  // The 16 bytes of 0x5C that follow the label, as 32 hex digits.
  for (int i = 0; i < 16; ++i) instance += "5C";
  struct Case {
    const char* what;
    Bytes uid;
    std::optional<std::string> expected;
  } cases[] = {
      {"version 01", umid(0x01, 0x06), "060A2B340101010101010F2013000000" + instance},
      {"version 05", umid(0x05, 0x06), "060A2B340101010501010F2013000000" + instance},
      {"not a UMID", umid(0x05, 0x07), std::nullopt},
  };
  for (const auto& c : cases) {
    ClipSpec spec;
    spec.company = "Acme";  // its identification gives no creation date
    spec.umid = c.uid;
    auto m = read(build_clip(spec));
    ASSERT_TRUE(m) << c.what << ": " << m.error().display();
    EXPECT_EQ(m->general.umid, c.expected) << c.what;
    // As the identification has no date, this one has to come from the package. It is still there
    // when the UMID was refused, so a bad UID does not discard the rest of the set.
    ASSERT_TRUE(m->general.create_time) << c.what;
    EXPECT_EQ(m->general.create_time->to_string(), "2024-03-01T10:20:30+00:00") << c.what;
  }
}

TEST(DamagedClip, EveryTruncationFailsCleanlyOrReads) {
  ClipSpec spec;
  spec.anc_payload = klv(acquisition_key(0x01), LocalSetWriter{}.item(0x8000, be(0xC000, 2)).body);
  Bytes full = build_clip(spec);
  // Without its random index pack a prefix reads exactly when it holds the whole header metadata (up to the
  // header's index segment); the frame count is the index's, or the timecode track's without it.
  auto header_end =
      static_cast<std::size_t>(std::search(full.begin(), full.end(), kIndexKey.begin(), kIndexKey.end()) - full.begin());
  // std::search returns the end when the key is absent, which would make header_end the file size
  // and the loop below expect failure throughout.
  ASSERT_LT(header_end, full.size());
  // Starts with the empty file. The longest prefix still lacks the last byte, so the random index
  // pack's closing length is never whole and the reader has to work from the header partition.
  for (std::size_t n = 0; n < full.size(); ++n) {
    Bytes cut(full.begin(), full.begin() + static_cast<std::ptrdiff_t>(n));
    auto m = read(cut);
    // The border is exact: one byte less than the whole header metadata has to fail, and from
    // there on each length has to read.
    ASSERT_EQ(m.has_value(), n >= header_end) << n;
    if (m) {
      EXPECT_EQ(m->video.frame_count, 3u) << n;
    }
  }
  // Damage inside the file: flip every byte of the header metadata in turn.
  for (std::size_t i = 0; i < 600 && i < full.size(); ++i) {
    // A fresh copy each time, so exactly one byte is damaged. Both outcomes are accepted; the
    // point is that the read returns.
    Bytes bad = full;
    bad[i] ^= 0xFF;
    (void)read(bad);
  }
}

TEST(DamagedClip, SelfReferencesAndHugeCountsEndQuickly) {
  Bytes file = build_clip(ClipSpec{});
  struct Case {
    const char* what;
    Bytes file;
    // False unless a case says otherwise, so the cases below that leave it out have to end in an
    // error.
    bool reads = false;
  };
  std::vector<Case> cases;
  {
    // A random index pack that claims four billion entries: it cannot be read, the header partition can.
    Bytes f = file;
    Bytes rip = cat({be(0, 4), be(0, 8)});
    // Evaluated before it is appended: 16 bytes of key, 9 of length (0x88 and eight more), 12 of
    // entry and these 4 give 41. The closing length is thus correct and leads to the pack's key,
    // so the reader does meet the absurd declared length.
    put(rip, be(16 + 9 + rip.size() + 4, 4));
    put(f, cat({key_bytes(kRipKey), Bytes{0x88}, be(0xFFFFFFFFFFull, 8), rip}));
    cases.push_back({"rip count", f, true});
  }
  {
    // Every entry points at the same pack: 2^17 + 1 of them.
    Bytes f = file;
    Bytes rip;
    // 131073 entries of 12 bytes, each with offset 0, the start of the file. Following them all
    // would parse the same partition again and again; the read has to end in an error instead.
    for (int i = 0; i < (1 << 17) + 1; ++i) put(rip, cat({be(0, 4), be(0, 8)}));
    put(rip, be(16 + 4 + rip.size() + 4, 4));
    put(f, klv(kRipKey, rip));
    cases.push_back({"rip repeats", f});
  }
  {
    // A primer that claims 2^32 - 1 entries.
    Bytes f = file;
    std::size_t at = 0;
    // Finds the first primer by its key. The 16 key bytes and 4 length bytes put the entry count
    // at 20 to 23 from there; the declared length of the set stays as it was.
    for (std::size_t i = 0; i + 16 <= f.size(); ++i)
      if (std::equal(kPrimerKey.begin(), kPrimerKey.end(), f.begin() + static_cast<std::ptrdiff_t>(i))) {
        at = i;
        break;
      }
    f[at + 20] = f[at + 21] = f[at + 22] = f[at + 23] = 0xFF;
    cases.push_back({"primer count", f});
  }
  for (const auto& c : cases) {
    auto m = read(c.file);
    // Only the outcome is compared. The time shows in the run itself: work that grew with the
    // claimed counts would not finish soon.
    EXPECT_EQ(m.has_value(), c.reads) << c.what;
  }
}

// One run of bytes with its outcome: either an error text, or the number of sets read, which is
// looked at only on success.
struct Acq {
  const char* what;
  Bytes run;
  std::string error;  // empty: success
  std::size_t sets;
};

TEST(AcquisitionRun, EndsAtForeignKeysAndRejectsBadLengths) {
  Bytes lens = klv(acquisition_key(0x01), LocalSetWriter{}.item(0x8000, be(0xC000, 2)).body);
  // Filler or a foreign key after a set ends the run and keeps what was read. A set of the family
  // but of unknown kind is no error either, and adds nothing. A length that cannot be right fails
  // the whole run, with no partial list.
  Acq cases[] = {
      {"filler after a set", cat({lens, Bytes(10, 0)}), "", 1},
      {"a key of another kind", cat({lens, klv(kPictureKey, Bytes{1})}), "", 1},
      {"length beyond the run", cat({key_bytes(acquisition_key(0x01)), Bytes{0x83, 0x00, 0x10, 0x00}}),
       "acquisition set length exceeds available bytes", 0},
      {"bad item size", klv(acquisition_key(0x01), LocalSetWriter{}.item(0x8000, Bytes{1, 2, 3}).body),
       "expected 2 bytes but got 3 while parsing acquisition metadata", 0},
      {"unknown set kind", klv(acquisition_key(0x05), Bytes{}), "", 0},
  };
  for (const auto& c : cases) {
    io::MemReader r(c.run);
    auto sets = smpte::acquisition::read_acquisition_metadata_sets(r, c.run.size(), smpte::acquisition::kMakerNone);
    if (c.error.empty()) {
      ASSERT_TRUE(sets) << c.what << ": " << sets.error().display();
      EXPECT_EQ(sets->size(), c.sets) << c.what;
    } else {
      ASSERT_FALSE(sets) << c.what;
      EXPECT_EQ(sets.error().display(), c.error) << c.what;
    }
  }
  // A byte count of 17 leaves no room for a four-byte length field.
  Bytes long_len = cat({key_bytes(acquisition_key(0x01)), Bytes{0x83, 0, 0, 0}});
  io::MemReader r(long_len);
  // The count covers the 16-byte key and the 0x83 alone. The buffer holds 20 bytes, so the limit
  // has to come from the argument and not from the end of the data.
  auto sets = smpte::acquisition::read_acquisition_metadata_sets(r, 17, 0);
  ASSERT_FALSE(sets);
  EXPECT_EQ(sets.error().display(), "insufficient data for acquisition set length");
}

}  // namespace

namespace {


TEST(SyntheticClip, ArriPrivateSetsFillTheMakerRecordAndSdkInputs) {
  ClipSpec spec;
  spec.company = "ARRI";
  spec.product = "ALEXA 35";
  spec.version = "SUP 1.2";
  // The primer ties each local tag to a full label. Tags from 0x8000 up have no fixed meaning, so
  // without these entries the items below could not be recognised.
  spec.primer = {{0x8001, arri_label(2, 6, 3)}, {0x8002, arri_label(2, 6, 4)}, {0x8003, arri_label(2, 8, 2)},
                 {0x8004, arri_label(2, 18, 3)}, {0x8005, arri_label(2, 7, 1)}, {0x8006, arri_label(3, 1, 5)}};
  Bytes logc4{0x06, 0x0E, 0x2B, 0x34, 0x04, 0x01, 0x01, 0x0D, 0x0E, 0x17, 0x01, 0x02, 0x04, 0x02, 0x00, 0x00};
  // The sets hold good and bad items side by side: a width in four bytes but a height in one,
  // three parameter blocks of which only the "AIPD" ones are kept, and a second 0x8006 item of
  // three bytes after a valid one.
  spec.extra_sets = cat({
      klv(arri_set_key(6), LocalSetWriter{}.item(0x8001, be(4096, 4)).item(0x8002, Bytes{1}).body),
      klv(arri_set_key(8), LocalSetWriter{}.item(0x8003, logc4).body),
      klv(arri_set_key(18), LocalSetWriter{}
                                .item(0x8004, ascii("AIPD-1"))
                                .item(0x8004, ascii("AIPX-2"))
                                .item(0x8004, ascii("AIPD-3"))
                                .body),
      klv(arri_set_key(7), LocalSetWriter{}.item(0x8005, text16("ALEV4")).body),
      klv(arri_set_key(1), LocalSetWriter{}.item(0x8006, be(4608, 4)).item(0x8006, be(1, 3)).body),
      klv(arri_set_key(2), LocalSetWriter{}.item(0x8001, Bytes{0}).body),  // kind 2: skipped
  });
  auto file = build_clip(spec);
  auto m = read(file);
  ASSERT_TRUE(m) << m.error().display();
  EXPECT_EQ(m->device->manufacturer, "ARRI");
  // The product is stored as "ALEXA 35"; the company name is put in front.
  EXPECT_EQ(m->device->model, "ARRI ALEXA 35");
  EXPECT_EQ(m->device->firmware, "SUP 1.2");
  EXPECT_EQ(m->general.create_time->to_string(), "2024-03-01T10:20:30+00:00");
  EXPECT_EQ(m->video.gamma, "ARRI LogC4");
  ASSERT_TRUE(m->maker);
  // Throws if the maker record is of another kind, so it also confirms the variant.
  const auto& arri = std::get<metadata::ArriMeta>(*m->maker);
  EXPECT_EQ(arri.stored_width, 4096u);
  EXPECT_FALSE(arri.stored_height);  // a one-byte item is too short
  EXPECT_EQ(arri.sensor_name, "ALEV4");
  EXPECT_EQ(arri.timebase, "25/1");
  EXPECT_EQ(arri.dropframe, false);
  EXPECT_EQ(arri.clip_creation_time, "2024-03-01T10:20:30.000Z");
  EXPECT_EQ(arri.video_codec, "Apple ProRes");
  std::string json = metadata::to_json(*m);
  EXPECT_NE(json.find(R"("maker":{"arri":{"cameraModel":"ARRI ALEXA 35")"), std::string::npos) << json;
  // The JSON form reads back into the same record.
  auto back = common::from_json_string<metadata::Metadata>(json);
  // Checked before the next line dereferences it.
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(metadata::to_json(*back), json);

  io::MemReader r(file);
  // A separate pass over the same bytes: these inputs are not part of the metadata record.
  auto blobs = smpte::mxf::read_arri_sdk_blobs(r);
  ASSERT_TRUE(blobs) << blobs.error().display();
  ASSERT_EQ(blobs->image_processing_params.size(), 2u);
  // The second kept block is the third written one, so the order is that of the file and "AIPX-2"
  // was skipped without leaving a gap.
  EXPECT_EQ(blobs->image_processing_params[1], ascii("AIPD-3"));
  EXPECT_FALSE(blobs->base_image.stored_width);  // the later three-byte item empties it
  // 01:00:00:00 counted in frames: 3600 seconds at 25 a second.
  EXPECT_EQ(blobs->clip_start_frame_number, 90000);
  // The picture descriptor's width, not the 4096 of the private set.
  EXPECT_EQ(blobs->dims.stored_width, 1920u);
}

TEST(SyntheticClip, ArriSetsBeforeOrWithoutArriIdentificationAreIgnored) {
  ClipSpec spec;  // a Sony identification
  spec.primer = {{0x8001, arri_label(2, 6, 3)}};
  // The same set and primer entry as in the test before, so the differing identification decides
  // that no maker record appears.
  spec.extra_sets = klv(arri_set_key(6), LocalSetWriter{}.item(0x8001, be(4096, 4)).body);
  auto m = read(build_clip(spec));
  ASSERT_TRUE(m) << m.error().display();
  EXPECT_FALSE(m->maker);
}

}  // namespace

namespace {

TEST(DamagedClip, DeclaredLengthsDoNotSizeAllocations) {
  // An ancillary element that declares a terabyte, with packet counts far beyond the data.
  Bytes anc = cat({key_bytes(kAncKey), Bytes{0x88}, be(1ull << 40, 8), be(0xFFFF, 2), be(9, 2), Bytes{1, 4},
                   be(0xFFFF, 2), be(0xFFFFFFFF, 4), be(1, 4), Bytes{0x43, 0x05, 0, 0, 1, 2, 3}});
  // The buffer is a few dozen bytes. The read has to run into its end and report that, which it
  // can only do if it takes memory as data arrives and not by the declared terabyte.
  io::MemReader r(anc);
  auto sets = smpte::acquisition::read_anc_acquisition_element(r, 0);
  ASSERT_FALSE(sets);
  EXPECT_EQ(sets.error().kind(), error::Kind::IoError);

  // An index segment whose entry array claims four billion entries.
  Bytes seg = LocalSetWriter{}.item(0x3F0A, cat({be(0xFFFFFFFF, 4), be(11, 4), Bytes(22, 0)})).body;
  // The reader gets the bare value of the segment without key and length, so the size is passed
  // separately below. How tags and lengths are read is derived from the segment's key.
  io::MemReader r2(seg);
  auto lr = smpte::klv::tag_len_read_fn(*smpte::klv::Ul::from_bytes(kIndexKey));
  ASSERT_TRUE(lr);
  auto s = smpte::mxf::IndexTableSegment::read(r2, seg.size(), *lr);
  ASSERT_FALSE(s);
  // The two entries of 11 bytes that are present can be read; the array then ends and the third
  // one fails.
  EXPECT_EQ(s.error().display(), "failed to fill whole buffer");
}

}  // namespace

namespace {

// Start and duration are signed, and the cast keeps their bit pattern for the eight big-endian
// bytes. The rate is fixed at 25/1, and each segment carries the same instance identifier, so
// segments differ only in range and SIDs.
Bytes index_segment(std::int64_t start, std::int64_t duration, std::uint32_t index_sid, std::uint32_t body_sid) {
  return klv(kIndexKey, LocalSetWriter{}
                            .item(0x3C0A, uuid(9))
                            .item(0x3F0B, cat({be(25, 4), be(1, 4)}))
                            .item(0x3F0C, be(static_cast<std::uint64_t>(start), 8))
                            .item(0x3F0D, be(static_cast<std::uint64_t>(duration), 8))
                            .item(0x3F05, be(100, 4))
                            .item(0x3F06, be(index_sid, 4))
                            .item(0x3F07, be(body_sid, 4))
                            .body);
}

// Partitions that carry only index segments, each (index SID, segments), then a random index pack.
Bytes index_only_file(const std::vector<std::pair<std::uint32_t, Bytes>>& parts) {
  Bytes file;
  Bytes rip;
  for (const auto& [sid, segments] : parts) {
    // Taken before the pack is appended, since both the pack and its entry in the random index
    // name the position where the partition starts.
    std::uint64_t off = file.size();
    // Kind 0x02 is the header and applies to the part at offset 0; later parts are written as
    // 0x03.
    put(file, partition_pack(off == 0 ? 0x02 : 0x03, off, 0, segments.size(), sid, 1));
    put(file, segments);
    put(rip, cat({be(1, 4), be(off, 8)}));
  }
  // Key, four-byte length, the entries and this field itself: for two partitions 16 + 4 + 24 + 4 =
  // 48.
  put(rip, be(16 + 4 + rip.size() + 4, 4));
  put(file, klv(kRipKey, rip));
  return file;
}

TEST(IndexTables, PartitionsJoinIntoTables) {
  // A repeated index must not double the segments: two equal copies give one table of 2. Segments
  // that continue each other over three partitions give one table of 3. With SIDs 1, 2, 1 the
  // third partition starts a table of its own: only neighbours are joined, although its range
  // follows on from the first.
  struct Case {
    const char* what;
    std::vector<std::pair<std::uint32_t, Bytes>> parts;
    std::vector<std::size_t> segments_per_table;
  } cases[] = {
      {"a header and a footer with the same full index",
       {{2, cat({index_segment(0, 10, 2, 1), index_segment(10, 5, 2, 1)})},
        {2, cat({index_segment(0, 10, 2, 1), index_segment(10, 5, 2, 1)})}},
       {2}},
      {"body partitions with the next segments",
       {{2, index_segment(0, 10, 2, 1)}, {2, index_segment(10, 10, 2, 1)}, {2, index_segment(20, 10, 2, 1)}},
       {3}},
      {"index SIDs 1, 2, 1", {{1, index_segment(0, 10, 1, 1)}, {2, index_segment(0, 10, 2, 1)}, {1, index_segment(10, 10, 1, 1)}},
       {1, 1, 1}},
  };
  for (const auto& c : cases) {
    Bytes file = index_only_file(c.parts);
    io::MemReader r(file);
    auto info = smpte::mxf::mxf_read(r);
    ASSERT_TRUE(info) << c.what << ": " << info.error().display();
    std::vector<std::size_t> got;
    for (const auto& t : info->index_tables) got.push_back(t.segments.size());
    EXPECT_EQ(got, c.segments_per_table) << c.what;
  }
  // A segment without its body SID fails the whole read, naming the field.
  Bytes no_body = klv(kIndexKey, LocalSetWriter{}
                                     .item(0x3C0A, uuid(9))
                                     .item(0x3F0B, cat({be(25, 4), be(1, 4)}))
                                     .item(0x3F0C, be(0, 8))
                                     .item(0x3F0D, be(1, 8))
                                     .item(0x3F05, be(0, 4))
                                     .item(0x3F06, be(2, 4))
                                     .body);
  // The only partition holds this segment, and the failure is not confined to the index: no
  // partition list is returned either.
  Bytes file = index_only_file({{2, no_body}});
  io::MemReader r(file);
  auto info = smpte::mxf::mxf_read(r);
  ASSERT_FALSE(info);
  EXPECT_EQ(info.error().kind(), error::Kind::InvalidFormat);
  EXPECT_EQ(info.error().display(), "index table segment build failed: `body_sid` must be initialized");
}

TEST(SyntheticClip, IdentificationWithoutEveryFieldIsRead) {
  // Other MXF libraries leave the product UID out and pad their texts with NULs.
  ClipSpec spec;
  spec.company = "Canon";
  // The explicit length and the appended string keep the NULs in the value; a plain literal would
  // end at the first one. They have to be missing from the firmware text below.
  spec.version = std::string("1.0.1.0", 7) + std::string(3, '\0');
  spec.ident_product_uid = false;
  // A descriptive text set without its text loses only the text.
  spec.extra_sets = klv({0x06, 0x0E, 0x2B, 0x34, 0x02, 0x53, 0x01, 0x01, 0x0D, 0x01, 0x04, 0x01, 0x04, 0x02, 0x02, 0x00},
                        LocalSetWriter{}.item(0x3C0A, uuid(11)).body);
  // Missing fields are tolerated here, unlike the missing body SID in the index test above.
  auto m = read(build_clip(spec));
  ASSERT_TRUE(m) << m.error().display();
  ASSERT_TRUE(m->device);
  EXPECT_EQ(m->device->manufacturer, "Canon");
  EXPECT_EQ(m->device->model, "Camera");
  EXPECT_EQ(m->device->firmware, "1.0.1.0");
  EXPECT_EQ(m->video.width, 1920);
  EXPECT_EQ(m->video.frame_count, 3u);
}

TEST(SyntheticClip, FrameLayoutGivesTheFrameHeight) {
  // Layouts 1 and 4 store half the lines, so 540 is doubled to 1080; 0 and 3 store them all. A
  // clip without the item is treated like layout 0.
  struct Case {
    std::optional<std::uint8_t> layout;
    std::uint32_t stored_height;
    std::uint16_t height;
  } cases[] = {
      {std::nullopt, 1080, 1080}, {0, 1080, 1080},  // full frames
      {1, 540, 1080},                               // separate fields: one field is stored
      {3, 1080, 1080},                              // mixed fields: the frame is stored
      {4, 540, 1080},                               // segmented frames
  };
  for (const auto& c : cases) {
    ClipSpec spec;
    spec.frame_layout = c.layout;
    spec.stored_height = c.stored_height;
    auto m = read(build_clip(spec));
    ASSERT_TRUE(m) << m.error().display();
    // The cast prints a number instead of a character; 255 stands for a clip without a layout.
    EXPECT_EQ(m->video.height, c.height) << int(c.layout.value_or(0xFF));
    EXPECT_EQ(m->video.width, 1920);
    EXPECT_EQ(m->video.bit_depth, 10);
  }
}

}  // namespace

namespace {

// An index whose duration no 32-bit frame count holds gives no count (never the low 32 bits): the material's
// timecode track gives it.
TEST(DamagedClip, IndexDurationsOutOfRangeGiveNoCountOfTheirOwn) {
  // The largest 32-bit value is still accepted: 4294967295 frames of 40 ms are 171798691800 ms.
  // One more has low 32 bits of zero, so a narrowed count would be 0 and not the 3 expected from
  // the timecode track.
  struct Case {
    std::uint64_t index_duration;
    std::optional<std::uint32_t> frames;
    std::optional<std::int64_t> duration;
  } cases[] = {{3, 3u, 120},
               {4294967295ull, 4294967295u, 171798691800},
               {4294967296ull, 3u, 120},
               {1ull << 40, 3u, 120}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.index_duration);
    Bytes file = build_clip(ClipSpec{});
    // Tag, length 8 and the value 3, searched as a whole so that a chance match of the two tag
    // bytes is not taken for the item.
    const Bytes item = cat({be(0x3F0D, 2), be(8, 2), be(3, 8)});
    auto at = std::search(file.begin(), file.end(), item.begin(), item.end());
    ASSERT_NE(at, file.end());
    Bytes value = be(c.index_duration, 8);
    // Skips the two tag and two length bytes. The new value also has eight bytes, so no length or
    // offset elsewhere in the file needs changing.
    std::copy(value.begin(), value.end(), at + 4);
    auto m = read(file);
    ASSERT_TRUE(m) << m.error().display();
    EXPECT_EQ(m->video.frame_count, c.frames);
    EXPECT_EQ(m->general.duration, c.duration);
  }
}

}  // namespace

}  // namespace synthetic_test
