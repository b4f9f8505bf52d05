// Per-frame camera records of DJI (DVTM), GoPro (GPMF), Canon (CTMD, cndm) and Insta360 (trailer): the decoders,
// the clip-level reader and the sessions over files written with the box writer.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <fstream>

#include "common/json.hpp"
#include "common/record.hpp"
#include "fixtures.hpp"
#include "media_metadata/maker_formats/canon.hpp"
#include "media_metadata/maker_formats/dji.hpp"
#include "media_metadata/metadata.hpp"
#include "media_metadata/mp4/mp4.hpp"
#include "media_metadata/session.hpp"
#include "media_metadata/thumbnail_norm.hpp"
#include "media_test/box_writer.hpp"
#include "test_support/support.hpp"

namespace maker_formats_test {

using namespace media_metadata;
using namespace mm_test;
namespace dvtm = media_metadata::mp4::box::djmd::dvtm;
namespace gp = media_metadata::maker_formats::gopro;

namespace {

// ---- a protobuf writer for the samples

Bytes varint(std::uint64_t v) {
  // Low seven bits go first, and the do-while makes zero come out as one 0x00 byte instead of
  // nothing. 3164 gives DC 18: its low group 0x5C with the continuation bit, then 24.
  Bytes b;
  do {
    std::uint8_t c = v & 0x7F;
    v >>= 7;
    // v has been shifted already, so testing it here tells whether another byte follows.
    b.push_back(static_cast<std::uint8_t>(c | (v ? 0x80 : 0)));
  } while (v);
  return b;
}
// The three low bits hold the wire type and the rest the field number, so field 3 with wire type 2
// is 0x1A. Widening to 64 bits first keeps the top bits of a large field number through the shift.
Bytes key(std::uint32_t field, unsigned wire) { return varint((static_cast<std::uint64_t>(field) << 3) | wire); }
Bytes pv(std::uint32_t f, std::uint64_t v) { return cat({key(f, 0), varint(v)}); }
// Sign extension to 64 bits comes before the unsigned cast, so a negative value takes ten varint
// bytes while a non-negative one is written just as pv writes it.
Bytes pi(std::uint32_t f, std::int32_t v) { return pv(f, static_cast<std::uint64_t>(static_cast<std::int64_t>(v))); }
// Wire type 5. Shifting the bits out byte by byte gives little-endian order whatever the host
// uses.
Bytes pf(std::uint32_t f, float v) {
  std::uint32_t bits = std::bit_cast<std::uint32_t>(v);
  return cat({key(f, 5), Bytes{static_cast<std::uint8_t>(bits), static_cast<std::uint8_t>(bits >> 8),
                               static_cast<std::uint8_t>(bits >> 16), static_cast<std::uint8_t>(bits >> 24)}});
}
// Wire type 1: the same low-byte-first layout as pf, eight bytes long.
Bytes pd(std::uint32_t f, double v) {
  std::uint64_t bits = std::bit_cast<std::uint64_t>(v);
  Bytes b = key(f, 1);
  for (int i = 0; i < 8; ++i) b.push_back(static_cast<std::uint8_t>(bits >> (8 * i)));
  return b;
}
// The length counts only the bytes of m, not the key or itself. Strings, packed lists and nested
// messages share this framing, so nesting calls builds a message from the inside out.
Bytes pm(std::uint32_t f, const Bytes& m) { return cat({key(f, 2), varint(m.size()), m}); }
Bytes ps(std::uint32_t f, const std::string& s) { return pm(f, ascii(s)); }
// One key and one length cover the whole list: {1, 3164} becomes a three-byte payload, 01 DC 18.
// An empty list still writes the field, with length 0.
Bytes packed(std::uint32_t f, std::initializer_list<std::int64_t> v) {
  Bytes in;
  for (auto x : v) put(in, varint(static_cast<std::uint64_t>(x)));
  return pm(f, in);
}

Bytes clip_meta(const std::string& proto, const std::string& product = "DJI Mavic 4 Pro") {
  // Field 1 appears at three depths: the clip message of the sample, the header inside it, and the
  // proto file name inside that. Field 5 is the text that comes back as the serial number and
  // field 10 the product name.
  return pm(1, pm(1, cat({ps(1, proto), ps(5, "1581F8PJ"), ps(6, "01.00.0300"), ps(10, product)})));
}

// Builds a whole sample in which only the timestamp varies, so a frame can be told from its
// neighbours by time alone. The ISO of 99.5 is chosen to show rounding.
Bytes mavic4_frame(std::uint64_t time_us) {
  Bytes camera = cat({pm(3, pf(1, 99.5f)), pm(4, packed(1, {1, 3164})), pm(5, packed(1, {28, 10})),
                      pm(6, pf(1, 1.0f)), pm(7, pv(1, 5600)), pm(11, packed(1, {24, 1}))});
  // Angles are in tenths of a degree, in the order pitch, roll, yaw, so -1234 reads back as
  // -123.4. Altitudes are in thousandths: 52900 gives 52.9 and 20900.0 gives 20.9.
  Bytes drone = cat({pm(2, cat({pf(1, 1.5f), pf(2, -0.5f), pf(3, 0.25f)})),
                     pm(3, cat({pi(1, -50), pi(2, 12), pi(3, -1234)})),
                     pm(4, cat({pm(1, cat({pd(2, 22.5431), pd(3, 113.9412)})), pi(2, 52900)})),
                     pm(5, cat({pf(1, 20900.0f), pv(2, 0)}))});
  Bytes imu = pm(4, cat({pf(1, 0.5f), pf(2, 0.5f), pf(3, -0.5f), pf(4, 0.5f)}));
  // The frame message puts its header in field 1, and the timestamp is field 2 of that header.
  // Camera, drone and IMU data sit beside the header, not inside it.
  return cat({clip_meta("dvtm_Mavic4.proto"),
              pm(3, cat({pm(1, cat({pv(1, 1), pv(2, time_us)})), pm(2, camera), pm(4, drone), pm(5, imu)}))});
}

// The sample entry code is what tells the formats apart here: djmd, gpmd or CTMD, under the same
// "meta" handler and entry body.
TrackSpec meta_track(const std::string& entry, std::vector<Bytes> samples, std::uint32_t id = 2) {
  TrackSpec t;
  t.handler = "meta";
  t.entry = entry;
  t.entry_body = meta_entry_body();
  t.samples = std::move(samples);
  t.id = id;
  return t;
}
// The eight zero bytes stand for a coded frame and are not a real picture. Callers pass the same
// count as they have metadata samples, so the frames pair up one to one.
TrackSpec video_track(std::size_t frames) {
  TrackSpec v;
  v.samples.assign(frames, Bytes(8, 0));
  return v;
}

std::filesystem::path write_file(const std::string& name, const Bytes& bytes) {
  auto p = temp_dir() / name;
  // The stream is a temporary, so it is flushed and closed at the end of this statement, before
  // the path is handed to a reader.
  std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                           static_cast<std::streamsize>(bytes.size()));
  return p;
}

std::string json_of(const auto& v) { return common::to_json_string(v); }

}  // namespace

// ---- DVTM decoder

TEST(Dvtm, WireRulesAndErrors) {
  // Repeated numbers may come packed in one field or as separate fields with their own keys. Both
  // spellings must decode to the same list in the same order.
  const auto& exposure = *maker_formats::dji::pb::message_named("ExposureTime");
  auto a = maker_formats::dji::pb::decode(exposure, packed(1, {1, 3164}));
  auto b = maker_formats::dji::pb::decode(exposure, cat({pv(1, 1), pv(1, 3164)}));
  ASSERT_TRUE(a && b);
  EXPECT_EQ(std::vector<std::int64_t>(a->list(1).begin(), a->list(1).end()), (std::vector<std::int64_t>{1, 3164}));
  EXPECT_EQ(std::vector<std::int64_t>(b->list(1).begin(), b->list(1).end()), (std::vector<std::int64_t>{1, 3164}));

  // A negative int32 is a 10-byte varint.
  auto euler = maker_formats::dji::pb::decode(*maker_formats::dji::pb::message_named("EulerAngle"), pi(3, -1234));
  ASSERT_TRUE(euler);
  // One key byte plus ten varint bytes. A shorter encoding would mean the sign had not been
  // extended to 64 bits.
  EXPECT_EQ(pi(3, -1234).size(), 11u);
  EXPECT_EQ(euler->i32(3), -1234);

  // A second camera merges: its iso replaces, its exposure elements append.
  Bytes frame = cat({pm(2, cat({pm(3, pf(1, 100)), pm(4, packed(1, {1, 50}))})),
                     pm(2, cat({pm(3, pf(1, 200)), pm(4, packed(1, {7}))}))});
  auto merged = maker_formats::dji::pb::decode(*maker_formats::dji::pb::message_named("Neo2FrameMeta"), frame);
  ASSERT_TRUE(merged);
  EXPECT_EQ(merged->msg(2)->msg(3)->f32(1), 200.0f);
  // Two exposure elements come from the first camera and one from the second.
  EXPECT_EQ(merged->msg(2)->msg(4)->list(1).size(), 3u);

  // Undeclared fields (Accelerometer field 1) are skipped; a sample without frame_meta decodes.
  auto acc = maker_formats::dji::pb::decode(*maker_formats::dji::pb::message_named("Accelerometer"), cat({pf(1, 9), pf(4, -1)}));
  ASSERT_TRUE(acc);
  EXPECT_EQ(acc->f32(4), -1.0f);
  auto only_clip = dvtm::decode_neo2(clip_meta("dvtm_neo2.proto"));
  ASSERT_TRUE(only_clip);
  // An absent message is a null pointer, which differs from a message that is present but empty.
  EXPECT_EQ(only_clip->msg(3), nullptr);

  // Error texts name the innermost field first and add the enclosing ones behind it. A failure
  // while reading a top-level key, such as the lone 0x80, has no field to name. Byte 0x07 has both
  // wire type 7 and field number 0, and the expected text shows that the wire type is judged
  // first; 0x00 has a valid wire type and so reaches the field number check.
  struct Case {
    Bytes bytes;
    const char* text;
  } cases[] = {
      {Bytes{0x80}, "failed to decode Protobuf message: invalid varint"},
      {pm(3, pm(1, Bytes{0x10, 0xFF})),
       "failed to decode Protobuf message: FrameMetaHeader.frame_timestamp: Neo2FrameMeta.header: Neo2Meta.frame_meta: "
       "invalid varint"},
      {cat({key(3, 2), varint(50), Bytes{1}}), "failed to decode Protobuf message: Neo2Meta.frame_meta: buffer underflow"},
      {Bytes{0x07}, "failed to decode Protobuf message: invalid wire type value: 7"},
      {Bytes{0x00}, "failed to decode Protobuf message: invalid tag value: 0"},
      {pv(3, 1), "failed to decode Protobuf message: Neo2Meta.frame_meta: invalid wire type: Varint (expected "
                 "LengthDelimited)"},
      {pm(1, pm(1, cat({key(1, 2), varint(1), Bytes{0xFF}}))),
       "failed to decode Protobuf message: ClipMetaHeader.proto_file_name: ClipMeta.clip_meta_header: "
       "Neo2Meta.clip_meta: invalid string value: data is not UTF-8 encoded"},
      {key(9, 4), "failed to decode Protobuf message: unexpected end group tag"},
  };
  for (const auto& c : cases) {
    auto r = dvtm::decode_neo2(c.bytes);
    // A case that decodes has no error to read, so the test stops here and prints the text it
    // expected.
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().text(), c.text);
  }

  // 100 nested groups pass, 101 reach the budget.
  auto groups = [](int n) {
    // Opens n groups inside one another and then closes them. They share one field number, so each
    // end key matches the group that is open at that point.
    Bytes b;
    for (int i = 0; i < n; ++i) put(b, key(20, 3));
    for (int i = 0; i < n; ++i) put(b, key(20, 4));
    return b;
  };
  EXPECT_TRUE(dvtm::decode_neo2(groups(100)));
  auto deep = dvtm::decode_neo2(groups(101));
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().text(), "failed to decode Protobuf message: recursion limit reached");
}

TEST(Dvtm, ConverterRules) {
  auto mavic = maker_formats::dji::dvtm_mavic4_timed_meta(mavic4_frame(40000));
  ASSERT_TRUE(mavic) << mavic.error().display();
  const auto& d = std::get<metadata::DJITimedMeta>(*mavic->data);
  // Comparing the whole text pins key order, number formatting and the nulls, so adding or moving
  // a member of the record changes this expectation. Pairs become quotients for the aperture, {28,
  // 10} to 2.8, and the focal length, {24, 1} to 24.0, but the shutter speed stays a pair.
  EXPECT_EQ(json_of(d),
            R"({"gimbalYawDegree":null,"gimbalPitchDegree":null,"gimbalRollDegree":null,)"
            R"("gimbalQuaternion":[0.5,0.5,-0.5,0.5],"flightYawDegree":-123.4,"flightPitchDegree":-5.0,)"
            R"("flightRollDegree":1.2,"relativeAltitude":20.9,"absoluteAltitude":52.9,"gpsLatitude":22.5431,)"
            R"("gpsLongitude":113.9412,"speedX":1.5,"speedY":-0.5,"speedZ":0.25,"iso":100,"shutterSpeed":[1,3164],)"
            R"("aperture":2.8,"digitalZoom":1.0,"accelerometerG":null,"sensorTemperatureC":null,"focalLengthMm":24.0,)"
            R"("shutterAngleDegree":null,"whiteBalanceCct":5600,"ndDensity":null,"timecode":null,"colorMode":null,)"
            R"("cameraSerialNo":null,"sharpness":null,"noiseReduction":null,"frameTime":40000,"flags":null,)"
            R"("rawEntries":null})");

  auto iso_of = [](float v) {
    Bytes s = cat({clip_meta("dvtm_neo2.proto"), pm(3, pm(2, pm(3, pf(1, v))))});
    auto t = maker_formats::dji::dvtm_neo2_timed_meta(s);
    return std::get<metadata::DJITimedMeta>(*t->data).iso;
  };
  // The ISO is rounded to the nearest whole number and then held within 16 bits. Saturating
  // matters: 70000 would otherwise wrap to 4464.
  EXPECT_EQ(iso_of(99.5f), 100);
  EXPECT_EQ(iso_of(70000.0f), 65535);
  EXPECT_EQ(iso_of(-3.0f), 0);
  // NaN compares false with both limits, so clamping alone would not settle it; the expected
  // result is 0.
  EXPECT_EQ(iso_of(NAN), 0);

  // An empty drone argument leaves field 4 out of the frame, whereas an empty camera is still
  // written as a message of length 0. The record is returned by value, because t ends with the
  // call.
  auto neo2 = [](const Bytes& camera, const Bytes& drone = {}) {
    Bytes frame = pm(2, camera);
    if (!drone.empty()) put(frame, pm(4, drone));
    auto t = maker_formats::dji::dvtm_neo2_timed_meta(cat({clip_meta("dvtm_neo2.proto"), pm(3, frame)}));
    return std::get<metadata::DJITimedMeta>(*t->data);
  };
  using Pair = std::tuple<std::uint32_t, std::uint32_t>;
  // The first two elements form the fraction and the extra 7 is ignored. A lone element, or a zero
  // on either side, gives no shutter speed at all.
  EXPECT_EQ(neo2(pm(4, packed(1, {1, 50, 7}))).shutter_speed, (Pair{1, 50}));
  EXPECT_FALSE(neo2(pm(4, packed(1, {1}))).shutter_speed);
  EXPECT_FALSE(neo2(pm(4, packed(1, {0, 50}))).shutter_speed);
  EXPECT_FALSE(neo2(pm(4, packed(1, {1, 0}))).shutter_speed);
  // The aperture is a quotient of two elements, so a zero or missing denominator leaves it empty.
  EXPECT_FALSE(neo2(pm(14, packed(1, {28, 0}))).aperture);
  EXPECT_FALSE(neo2(pm(14, packed(1, {28}))).aperture);
  // The coordinates message is present but holds nothing, so latitude and longitude read as 0.
  // That counts as having no position, and the altitude of 52900 is dropped along with it.
  auto zero_gps = neo2(Bytes{}, pm(4, cat({pm(1, Bytes{}), pi(2, 52900)})));
  EXPECT_FALSE(zero_gps.gps_latitude || zero_gps.gps_longitude || zero_gps.absolute_altitude);

  // Accelerometer: Oq101 drops an all-zero reading, Ac203 keeps it.
  Bytes zero_acc = pm(3, pm(2, pm(10, Bytes{})));
  // With no fields on the wire, the three axes read as 0, so the same bytes exercise both
  // converters.
  auto oq = maker_formats::dji::dvtm_oq101_timed_meta(cat({clip_meta("dvtm_oq101.proto"), zero_acc}));
  auto ac = maker_formats::dji::dvtm_ac203_timed_meta(cat({clip_meta("dvtm_ac203.proto"), zero_acc}));
  EXPECT_FALSE(std::get<metadata::DJITimedMeta>(*oq->data).accelerometer_g);
  EXPECT_EQ(std::get<metadata::DJITimedMeta>(*ac->data).accelerometer_g, (std::vector<float>{0, 0, 0}));

  // Oq101 without frame_meta: only the colour mode of its stream settings.
  auto colour = maker_formats::dji::dvtm_oq101_timed_meta(cat({clip_meta("dvtm_oq101.proto"), pm(2, pm(4, pi(1, 19)))}));
  EXPECT_EQ(std::get<metadata::DJITimedMeta>(*colour->data).color_mode, "D-Log M");
  // A number without a known name still gets a label that carries the number, so the raw value is
  // not lost.
  EXPECT_EQ(dvtm::ColorModeType::from_raw(7).label(), "色彩模式 7");

  // Hg4181: the ND density only when enabled; Fc4280: an empty timecode text leaves both fields empty.
  auto hg = maker_formats::dji::dvtm_hg4181_timed_meta(
      cat({clip_meta("dvtm_hg4181.proto"), pm(3, pm(2, pm(9, cat({pv(1, 0), pf(2, 0.9f)}))))}));
  // The density 0.9 is in the sample, but the switch in field 1 is 0.
  EXPECT_FALSE(std::get<metadata::DJITimedMeta>(*hg->data).nd_density);
  auto fc = maker_formats::dji::dvtm_fc4280_timed_meta(
      cat({clip_meta("dvtm_fc4280.proto"), pm(3, pm(2, pm(19, cat({ps(2, ""), pv(3, 2)}))))}));
  const auto& f = std::get<metadata::DJITimedMeta>(*fc->data);
  // Sub-frame 2 is present in the sample and is discarded together with the empty text.
  EXPECT_FALSE(f.timecode || f.timecode_sub_frame);

  // Stream tuning never replaces a value already in the record.
  metadata::DJITimedMeta rec;
  // The colour mode is set beforehand and the sharpness is not, so one call shows both sides: an
  // existing value is kept and an empty one is filled.
  rec.color_mode = "D-Log";
  dvtm::DvtmStreamTuning t;
  t.color_mode = dvtm::ColorModeType::from_raw(0);
  t.sharpness = 2;
  rec = maker_formats::dji::apply_stream_tuning(rec, t);
  EXPECT_EQ(rec.color_mode, "D-Log");
  EXPECT_EQ(rec.sharpness, 2.0f);
}

TEST(Dvtm, ClipAndFramesOfAMavic4File) {
  // The frame before the stray byte is complete, yet the sample must fail as a whole instead of
  // yielding the fields read so far.
  Bytes corrupt = cat({mavic4_frame(80000), Bytes{0x80}});  // a key cut short
  // The broken sample comes last: clip parsing has to succeed in spite of it, and only frame 2 of
  // the session may report it.
  MovieSpec spec{.tracks = {video_track(3), meta_track("djmd", {mavic4_frame(0), mavic4_frame(40000), corrupt})}};
  auto path = write_file("mavic4.mp4", build_movie(spec));
  auto m = metadata::Metadata::parse(path);
  ASSERT_TRUE(m) << m.error().display();
  // The product name in the sample is "DJI Mavic 4 Pro"; the maker's prefix is stripped for the
  // model.
  EXPECT_EQ(m->device->model, "Mavic 4 Pro");
  EXPECT_EQ(m->device->serial_no, "1581F8PJ");
  std::string data = json_of(*m->timed_meta->data);
  auto v = common::json::parse(data);
  ASSERT_TRUE(v);
  const auto* dji = v->find("dJI");
  ASSERT_TRUE(dji);
  // Keys without a value are written as null and not left out, so the count does not depend on
  // what the drone recorded.
  EXPECT_EQ(dji->as_object().size(), 32u);
  EXPECT_NE(data.find(R"("aperture":2.8)"), std::string::npos);
  EXPECT_NE(data.find(R"("flightYawDegree":-123.4)"), std::string::npos);
  EXPECT_NE(data.find(R"("gimbalYawDegree":null)"), std::string::npos);

  auto s = session::open_timed_meta_session(path);
  // Frames are numbered from 0, so 1 is the sample stamped 40000.
  auto f1 = s->frame(1);
  ASSERT_TRUE(f1) << f1.error().display();
  EXPECT_EQ(std::get<metadata::DJITimedMeta>(*f1->data).frame_time, 40000u);
  auto f2 = s->frame(2);
  ASSERT_FALSE(f2);
  // The prefix names the format that failed and is followed by the decoder's own text, whose
  // ending is left open here.
  EXPECT_TRUE(f2.error().display().starts_with("DVTM mavic4 decode: failed to decode Protobuf message: "))
      << f2.error().display();
}

// ---- GPMF

namespace {
// An eight-byte header (key, type, structure size, big-endian repeat) is followed by the payload
// and zero padding to a multiple of four: three payload bytes make a 12-byte item. Size and repeat
// are taken as given and not derived from the payload, which lets a test claim sizes that do not
// fit.
Bytes gpmf_item(const std::string& k, char type, std::uint8_t size, std::uint16_t repeat, const Bytes& payload) {
  Bytes b = cat({ascii(k), Bytes{static_cast<std::uint8_t>(type), size}, be(repeat, 2), payload});
  while (b.size() % 4) b.push_back(0);
  return b;
}
Bytes gpmf_nested(const std::string& k, const Bytes& children) {
  // Type 0 marks a container. With structure size 1 the repeat count is simply the byte length of
  // the children, so they must fit in 16 bits. The children are padded already and need no padding
  // here.
  return cat({ascii(k), Bytes{0, 1}, be(children.size(), 2), children});
}
std::string text_of_stream(const Bytes& b) {
  auto items = gp::parse_gpmf_items(b);
  if (items.empty()) return "<none>";
  return gp::GpmfTag::display(items[0].key, items[0].value);
}
Bytes camera_gpmf() {
  // The model ends in a space that must be trimmed. The date is in seconds, 1684332202 being
  // 14:03:22 on 17 May 2023, and the zone is in minutes, 120 being two hours.
  return gpmf_nested("DEVC", cat({gpmf_item("DVNM", 'c', 6, 1, ascii("Camera")),
                                  gpmf_item("MINF", 'c', 13, 1, ascii("HERO12 Black ")),
                                  gpmf_item("CASN", 'c', 8, 1, ascii("C3501324")),
                                  gpmf_item("FMWR", 'c', 9, 1, ascii("H23.01.01")),
                                  gpmf_item("PTCL", 'c', 3, 1, ascii("LOG")),
                                  gpmf_item("CDAT", 'J', 8, 1, be(1684332202, 8)),
                                  gpmf_item("TZON", 's', 2, 1, be(120, 2))}));
}
Bytes telemetry(std::uint16_t iso) {
  // The labels and the scale come before the reading they describe. The scale of 1 leaves the ISO
  // as written.
  return gpmf_nested("DEVC", gpmf_nested("STRM", cat({gpmf_item("STNM", 'c', 3, 1, ascii("ISO")),
                                                       gpmf_item("SCAL", 's', 2, 1, be(1, 2)),
                                                       gpmf_item("ISOE", 'S', 2, 1, be(iso, 2))})));
}
}  // namespace

TEST(Gpmf, LayoutTextsAndCameraInfo) {
  // Four bytes are only half a header, so they end the parse just as an empty stream does.
  EXPECT_TRUE(gp::parse_gpmf_items(Bytes(4, 0)).empty());
  EXPECT_TRUE(gp::parse_gpmf_items(Bytes{}).empty());
  auto bad_key = gp::parse_gpmf_items(cat({Bytes{0xFF, 0xFE, 0xFD, 0xFC}, Bytes{'B', 1}, be(1, 2), Bytes{5, 0, 0, 0}}));
  ASSERT_EQ(bad_key.size(), 1u);
  // A key that is not valid text does not lose the item; it is only shown as "null".
  EXPECT_EQ(gp::GpmfTag::get_key(bad_key[0].key), "null");

  // Structure size and repeat decide the grouping: four bytes as 2 x 2 give bracketed pairs, while
  // three bytes as 1 x 3 or 3 x 1 give a flat list. A frame rate is divided only when it comes as
  // two samples, 30000 / 1001 to 29.97; as one eight-byte sample it stays a list. Zone offsets are
  // minutes, so 330 is 5 x 60 + 30. A zero fraction of a second is left out of the time, and an
  // orientation is looked up with its case kept.
  struct Case {
    Bytes stream;
    const char* text;
  } cases[] = {
      {gpmf_item("STNM", 'c', 4, 1, ascii(std::string("ABC\0", 4))), "ABC"},
      {gpmf_item("STNM", 'c', 1, 4, ascii(std::string("LOG\0", 4))), "LOG"},
      {gpmf_item("ISOE", 'B', 2, 2, Bytes{1, 2, 3, 4}), "[ 1, 2 ], [ 3, 4 ]"},
      {gpmf_item("ISOE", 'B', 1, 3, Bytes{1, 2, 3}), "1, 2, 3"},
      {gpmf_item("ISOE", 'B', 3, 1, Bytes{1, 2, 3}), "1, 2, 3"},
      {gpmf_item("GPSU", 'U', 16, 1, ascii("230517140322.250")), "2023-05-17 14:03:22.250 UTC"},
      {gpmf_item("GPSU", 'U', 16, 1, ascii("700101000000.000")), "1970-01-01 00:00:00 UTC"},
      {gpmf_item("TZON", 's', 2, 1, be(0, 2)), "+00:00"},
      {gpmf_item("TZON", 's', 2, 1, be(330, 2)), "+05:30"},
      {gpmf_item("TZON", 's', 2, 1, be(static_cast<std::uint16_t>(-300), 2)), "-05:00"},
      {gpmf_item("OREN", 'c', 1, 1, ascii("u")), "u"},
      {gpmf_item("OREN", 'c', 1, 1, ascii("U")), "up"},
      {gpmf_item("VFPS", 'L', 4, 2, cat({be(30000, 4), be(1001, 4)})), "29.97"},
      {gpmf_item("VFPS", 'L', 4, 2, cat({be(30, 4), be(1, 4)})), "30"},
      {gpmf_item("VFPS", 'L', 8, 1, cat({be(30000, 4), be(1001, 4)})), "30000, 1001"},
      {gpmf_item("VERS", 'B', 3, 1, Bytes{1, 1, 0}), "1.1.0"},
      {gpmf_item("CDAT", 'J', 8, 1, be(1684332202, 8)), "2023-05-17 14:03:22"},
      {gpmf_item("TMPC", 'f', 4, 1, be(std::bit_cast<std::uint32_t>(30.0f), 4)), "30"},
      // A U32 item of structure size 6: one element per sample, the padding counted from 6 × repeat.
      {cat({ascii("ISOE"), Bytes{'L', 6}, be(1, 2), be(7, 4), Bytes{9, 9}, Bytes{0, 0}}), "7"},
      {cat({gpmf_item("TYPE", 'c', 3, 1, ascii("fLs")),
            gpmf_item("ISOE", '?', 10, 2, cat({be(std::bit_cast<std::uint32_t>(1.5f), 4), be(2, 4), be(3, 2),
                                              be(std::bit_cast<std::uint32_t>(4.0f), 4), be(5, 4), be(6, 2)}))}),
       "<type>"},
  };
  for (const auto& c : cases) {
    // This text is a marker, not an expected output: the stream holds two items and the second is
    // the one to check. TYPE "fLs" describes 4 + 4 + 2 bytes, which matches the structure size of
    // 10.
    if (std::string(c.text) == "<type>") {
      auto items = gp::parse_gpmf_items(c.stream);
      ASSERT_EQ(items.size(), 2u);
      EXPECT_EQ(items[1].value.kind, gp::GpmfValue::Kind::Complex);
      EXPECT_EQ(gp::gpmf_value_text(items[1].value), "[ 1.5, 2, 3 ], [ 4, 5, 6 ]");
      continue;
    }
    EXPECT_EQ(text_of_stream(c.stream), c.text);
  }
  // A complex item without TYPE ends the parse.
  EXPECT_TRUE(gp::parse_gpmf_items(gpmf_item("ISOE", '?', 4, 1, Bytes(4, 0))).empty());
  // An item too small for its element width costs nothing however many samples it claims.
  auto empty_samples = gp::parse_gpmf_items(gpmf_item("ISOE", 'L', 2, 65535, Bytes(131072, 0)));
  // 65535 samples of 2 bytes are 131070 bytes, which padding brings to the 131072 supplied. Two
  // bytes cannot hold a four-byte number, so the count is kept but no elements are built.
  ASSERT_EQ(empty_samples.size(), 1u);
  EXPECT_EQ(empty_samples[0].value.samples, 65535u);
  EXPECT_TRUE(empty_samples[0].value.elements.empty());
  // Nine nested levels: the eighth gets no children and its payload is read as items of the level above.
  Bytes deep = gpmf_item("ISOE", 'B', 1, 1, Bytes{1});
  // Wraps from the inside out, so the item made above ends up at the deepest level.
  for (int i = 0; i < 9; ++i) deep = gpmf_nested("DEVC", deep);
  EXPECT_EQ(gp::parse_gpmf_items(deep).size(), 1u);

  // The scale does not divide the value; it sets how many decimals are shown: 1000 allows three,
  // so 0.12345 becomes 0.123. Trailing zeros are dropped, and a scale below 1, zero included,
  // shows none.
  EXPECT_EQ(gp::format_scaled_value(NAN, 10), "NaN");
  EXPECT_EQ(gp::format_scaled_value(0.12345, 1000), "0.123");
  EXPECT_EQ(gp::format_scaled_value(12.5, 100), "12.5");
  EXPECT_EQ(gp::format_scaled_value(250, 0.5), "250");
  EXPECT_EQ(gp::format_scaled_value(3, 0), "3");
  EXPECT_EQ(gp::GpmfTag::get_key(gp::fourcc("CINF")), "Internal IDs");
  // Lookup is case-sensitive, and a key without a name is returned as it is.
  EXPECT_EQ(gp::GpmfTag::get_key(gp::fourcc("gps5")), "gps5");

  auto info = gp::gpmf_camera_info(gp::GPMF{gp::parse_gpmf_items(camera_gpmf())});
  EXPECT_EQ(info.model, "HERO12 Black");
  EXPECT_EQ(info.serial, "C3501324");
  EXPECT_EQ(info.log_gamma, "GP-Log");
  ASSERT_TRUE(info.created);
  // The stored seconds already count local time: the clock reading stays 14:03:22 and the zone is
  // attached to it, not added to it.
  EXPECT_EQ(info.created->to_string(), "2023-05-17T14:03:22+02:00");
  auto no_zone = gp::gpmf_camera_info(
      gp::GPMF{gp::parse_gpmf_items(gpmf_nested("DEVC", gpmf_item("CDAT", 'J', 8, 1, be(1684332202, 8))))});
  // Without a zone the local time cannot be placed, so no date is given.
  EXPECT_FALSE(no_zone.created);
  // The farthest seconds a file can hold (signed and unsigned) give no date, and no overflow on the way.
  for (auto [type, raw] : {std::pair{'j', 0x8000000000000000ull}, std::pair{'J', 0xFFFFFFFFFFFFFFFFull}}) {
    // Read as 'j' the first value is -2^63, and read as 'J' the second is 2^64 - 1. A zone of 0 is
    // supplied so that a missing zone cannot be what removes the date.
    auto far = gp::gpmf_camera_info(gp::GPMF{gp::parse_gpmf_items(gpmf_nested(
        "DEVC", cat({gpmf_item("CDAT", type, 8, 1, be(raw, 8)), gpmf_item("TZON", 's', 2, 1, be(0, 2))})))});
    EXPECT_FALSE(far.created) << type;
  }
}

TEST(Gpmf, GoProFileAndFrames) {
  // Camera identity sits in the GPMF box of the user data and the readings in the gpmd track. The
  // ISO doubles from frame to frame, so the value alone tells which sample was read.
  MovieSpec spec{.tracks = {video_track(4), meta_track("gpmd", {telemetry(100), telemetry(200), telemetry(400),
                                                                telemetry(800)})},
                 .udta = box("GPMF", camera_gpmf())};
  auto path = write_file("gopro.mp4", build_movie(spec));
  auto m = metadata::Metadata::parse(path);
  ASSERT_TRUE(m) << m.error().display();
  EXPECT_EQ(m->device->manufacturer, "GoPro");
  EXPECT_EQ(m->device->model, "HERO12 Black");
  ASSERT_TRUE(m->general.create_time);
  EXPECT_EQ(m->general.create_time->to_string(), "2023-05-17T14:03:22+02:00");
  auto s = session::open_timed_meta_session(path);
  auto f3 = s->frame(3);
  ASSERT_TRUE(f3) << f3.error().display();
  // The reading is stored as display text, hence the quotes around the number.
  EXPECT_NE(json_of(*f3->data).find(R"("value":"800")"), std::string::npos) << json_of(*f3->data);
}

// ---- Canon

namespace {
Bytes exposure(std::uint16_t sn, std::uint16_t sd, std::optional<std::uint8_t> form) {
  // The f-number is 28 / 10, followed by the shutter pair and the ISO. The top bit of the ISO word
  // must be masked off: 0x80000320 without it is 0x320, or 800.
  Bytes p = cat({le(28, 2), le(10, 2), le(sn, 2), le(sd, 2), le(0x80000320, 4)});
  // The thirteen zero bytes put the form byte at offset 25 of the payload. Without them the
  // payload ends after the ISO, and the reader has to judge the shutter pair by its values.
  if (form) put(p, cat({Bytes(13, 0), Bytes{*form}}));
  return ctmd_record(5, p);
}
// A TIFF payload holding an EXIF IFD with one SHORT entry.
Bytes exif_sub(std::uint16_t tag, std::uint16_t value, bool big_endian = false) {
  auto w16 = [&](std::uint16_t v) { return big_endian ? be(v, 2) : le(v, 2); };
  auto w32 = [&](std::uint32_t v) { return big_endian ? be(v, 4) : le(v, 4); };
  // The header points to an IFD at offset 8 with one entry: type 3 (SHORT), count 1, and the value
  // padded to four bytes. The final zero means that no further IFD follows.
  Bytes tiff = cat({ascii(big_endian ? "MM" : "II"), w16(42), w32(8), w16(1), w16(tag), w16(3), w32(1), w16(value),
                    Bytes(2, 0), w32(0)});
  // The length and tag in front stay little-endian even when the TIFF inside is big-endian. The
  // length includes these eight bytes, so the 26-byte TIFF is announced as 34. Tag 34665 is the
  // EXIF IFD pointer.
  return cat({le(tiff.size() + 8, 4), le(34665, 4), tiff});
}
Result<maker_formats::canon::CanonCTMD> ctmd(const Bytes& sample) {
  io::MemReader r(sample);
  return maker_formats::canon::read_canon_ctmd(r, static_cast<std::uint32_t>(sample.size()), 0);
}
}  // namespace

TEST(Ctmd, RecordsAndExifMerging) {
  auto empty = ctmd({});
  ASSERT_TRUE(empty);
  // A sample without records is not an error; it gives the same output as a default record.
  EXPECT_EQ(json_of(maker_formats::canon::to_canon_timed_meta(*empty)), json_of(metadata::CanonTimedMeta{}));

  using Pair = std::tuple<std::uint32_t, std::uint32_t>;
  auto speed = ctmd(exposure(1, 50, std::nullopt));
  // With no form byte, 1/50 is taken as a time and 1728/10 as an angle of 172.8 degrees. The form
  // byte overrides that judgement: 1 keeps 2/1 as a time, and 2 turns 1/2 into an angle of 0.5.
  EXPECT_EQ(speed->shutter_speed, (Pair{1, 50}));
  EXPECT_EQ(speed->iso, 800u);
  EXPECT_DOUBLE_EQ(*speed->f_number, 2.8);
  EXPECT_DOUBLE_EQ(*ctmd(exposure(1728, 10, std::nullopt))->shutter_angle, 172.8);
  EXPECT_EQ(ctmd(exposure(2, 1, 1))->shutter_speed, (Pair{2, 1}));
  EXPECT_DOUBLE_EQ(*ctmd(exposure(1, 2, 2))->shutter_angle, 0.5);

  // A record of size 8 ends the sample; earlier values stay.
  auto cut = ctmd(cat({ctmd_record(4, cat({le(50, 2), le(1, 2)})), le(8, 4), Bytes(4, 0)}));
  EXPECT_DOUBLE_EQ(*cut->focal_length, 50.0);
  // A short exposure record holds only the f-number: the rest stays as it was.
  auto short5 = ctmd(cat({exposure(1, 50, std::nullopt), ctmd_record(5, cat({le(40, 2), le(10, 2)}))}));
  EXPECT_DOUBLE_EQ(*short5->f_number, 4.0);
  EXPECT_EQ(short5->shutter_speed, (Pair{1, 50}));

  auto colour = ctmd(cat({ctmd_record(6, cat({Bytes{3, 6}, Bytes(2, 0), le(5600, 2), Bytes(2, 0)})),
                          ctmd_record(6, cat({Bytes{9, 6}, Bytes(2, 0), le(0xFFFF, 2), Bytes(2, 0)}))}));
  // The first byte is the gamut and the second the gamma. The unknown gamut 9 in the later record
  // clears the earlier one, while 0xFFFF as colour temperature leaves the 5600 read before.
  EXPECT_FALSE(colour->gamut);
  EXPECT_EQ(colour->gamma, "Canon Log 3");
  EXPECT_EQ(colour->color_temperature, 5600);

  auto time = ctmd(ctmd_record(1, cat({Bytes(2, 0), le(2023, 2), Bytes{13, 17, 14, 3, 22}, Bytes(3, 0)})));
  // The month byte is 13, so no date is built from the record.
  EXPECT_FALSE(time->datetime);
  auto bits = ctmd(ctmd_record(2, Bytes{0x01, 0xAB, 0x00, 0x7F}));
  // The four bytes are written as hex in file order, with leading zeros kept.
  EXPECT_EQ(bits->user_bit, "01AB007F");

  // Two EXIF containers give one "Exif IFD" with both entries; a sub-record claiming 4 bytes stops its container.
  auto merged = ctmd(cat({ctmd_record(7, cat({exif_sub(0x8827, 800), le(4, 4), le(1, 4)})),
                          ctmd_record(7, exif_sub(0x9204, 3, true))}));
  ASSERT_TRUE(merged->exif);
  // The second container is big-endian and the first little-endian, so byte order has to be taken
  // from each TIFF header before the entries are joined.
  ASSERT_EQ(merged->exif->size(), 1u);
  EXPECT_EQ(merged->exif->front().group.display(), "Exif IFD");
  EXPECT_EQ(merged->exif->front().fields.size(), 2u);

  // One byte below the header size and exactly on it: a sample holding nothing but the 28-byte
  // header is accepted.
  const Bytes zeros27(27, 0), zeros28(28, 0);
  io::MemReader r(zeros27);
  auto short_cndm = maker_formats::canon::read_canon_cndm(r, 27, 0);
  ASSERT_FALSE(short_cndm);
  EXPECT_EQ(short_cndm.error().display(), "sample_size 27 小于 28 字节头部");
  io::MemReader r28(zeros28);
  EXPECT_TRUE(maker_formats::canon::read_canon_cndm(r28, 28, 0));
}

TEST(Ctmd, ClipGammaFromTheFirstSample) {
  Bytes sample = cat({exposure(1, 50, std::nullopt), ctmd_record(6, cat({Bytes{3, 6}, Bytes(2, 0), le(5600, 2), Bytes(2, 0)}))});
  MovieSpec spec{.tracks = {video_track(2), meta_track("CTMD", {sample, sample})}};
  auto path = write_file("canon.crm", build_movie(spec));
  io::FileReader f = *io::FileReader::open(path);
  auto m = mp4::mp4_read_metadata(f, false);
  ASSERT_TRUE(m) << m.error().display();
  EXPECT_EQ(m->video.gamma, "Canon Log 3");
  EXPECT_EQ(m->video.color_gamut, "Cinema Gamut");
  // Index 1 is the second sample, so this read does not lean on the one that supplied the clip
  // values.
  auto frame = session::read_canon_frame_timed_meta(path, 1);
  ASSERT_TRUE(frame);
  EXPECT_EQ(std::get<metadata::CanonTimedMeta>(*frame->data).iso, 800u);
}

// ---- Insta360

namespace {
Bytes trailer(const Bytes& meta, const Bytes& picture, const std::vector<std::pair<std::uint8_t, Bytes>>& extra = {}) {
  // Record 1 is written first even when its bytes are empty, and record 2 only when there is a
  // picture. The extras may repeat an id, which gives the tests duplicates.
  std::vector<std::pair<std::uint8_t, Bytes>> records = {{1, meta}};
  if (!picture.empty()) records.push_back({2, picture});
  for (const auto& e : extra) records.push_back(e);
  Bytes body, index;
  for (const auto& [id, bytes] : records) {
    // An entry takes ten bytes: id, zero, size and offset. The offset is the body size so far, so
    // the entry must be written before the record is appended.
    put(index, cat({Bytes{id, 0}, le(bytes.size(), 4), le(body.size(), 4)}));
    put(body, bytes);
  }
  // The index is followed by its own six-byte entry, with id 0 and the index size. Readers find it
  // by working backwards from the end of the file.
  Bytes tail = cat({body, index, Bytes{0, 0}, le(index.size(), 4)});
  // 72 is the footer: 32 zero bytes, the total, four more bytes and a 32-character signature. The
  // total therefore covers the whole trailer, footer included.
  std::uint32_t total = static_cast<std::uint32_t>(tail.size() + 72);
  return cat({tail, Bytes(32, 0), le(total, 4), Bytes(4, 0), ascii("8db42d694ccc418790edff439fe026bf")});
}
Bytes insta_meta() {
  // The spaces around the serial number test trimming. Local time is written as decimal digits,
  // 14:03:22, and the UTC value in milliseconds is 12:03:22 on the same day; the gap of 7200
  // seconds is where the +02:00 comes from.
  return cat({ps(1, "  SN123 "), ps(2, "X4"), ps(3, "v1.0"), pv(7, 20230517140322ull), ps(22, "I_Log"),
              pm(26, ps(3, "/DCIM/Camera01/VID_1.insv")), pv(36, 1684325002000ull)});
}
Bytes nv12_record(std::uint32_t w, std::uint32_t h) {
  // The header is 40 bytes, with width and height at offsets 16 and 20. A full luma plane and a
  // chroma plane of half its size follow, so a 4 x 2 picture takes 40 + 8 + 4 bytes. The value 128
  // throughout gives plain grey.
  Bytes rec = cat({Bytes(16, 0), le(w, 4), le(h, 4), Bytes(16, 0)});
  Bytes y(static_cast<std::size_t>(w) * h, 128), uv(static_cast<std::size_t>(w) * h / 2, 128);
  return cat({rec, y, uv});
}
Bytes frames_record(std::initializer_list<std::pair<std::uint64_t, double>> v) {
  Bytes b;
  // Sixteen bytes per entry: the time in microseconds, then the exposure in seconds as the bits of
  // a double.
  for (auto [t, s] : v) put(b, cat({le(t, 8), le(std::bit_cast<std::uint64_t>(s), 8)}));
  return b;
}
Bytes aaa_record(std::initializer_list<std::pair<std::uint32_t, std::uint32_t>> v) {
  Bytes b;
  // Entries are 48 bytes: a time in milliseconds, and at offset 16 a gain word. ISO 100 is 64
  // units stored from bit 19 up, so 400 is written as 256 and 800 as 512, both without a
  // remainder.
  for (auto [t, iso] : v) put(b, cat({le(t, 4), Bytes(12, 0), le((iso * 64 / 100) << 19, 4), Bytes(28, 0)}));
  return b;
}
}  // namespace

TEST(Insta360, TrailerIndexAndMetadata) {
  auto t = maker_formats::insta360::parse_metadata_record(insta_meta());
  EXPECT_EQ(t.serial_number, "SN123");
  EXPECT_EQ(t.log_gamma(), "i-log");
  EXPECT_EQ(t.created_at()->to_string(), "2023-05-17T14:03:22");
  EXPECT_EQ(t.created_at_with_offset()->to_string(), "2023-05-17T14:03:22+02:00");
  t.utc_time_ms = 1684325000000ull;
  // The UTC value is now two seconds off, a gap of 7202 seconds, and the offset must still come
  // out as a whole two hours.
  EXPECT_EQ(t.created_at_with_offset()->offset_seconds, 7200);
  t.utc_time_ms = 1684332202000ull;
  // Equal clocks give an offset of zero, which is not the same as having no offset.
  EXPECT_EQ(t.created_at_with_offset()->offset_seconds, 0);
  // 30 February: the digits parse, but the date does not exist.
  t.local_time = 20230230140322ull;
  EXPECT_FALSE(t.created_at());
  // The last occurrence of a field wins, even when trimming leaves nothing of it; the earlier "SN"
  // does not come back.
  EXPECT_FALSE(maker_formats::insta360::parse_metadata_record(cat({ps(1, "SN"), ps(1, "  ")})).serial_number);

  auto index_of = [](const Bytes& file) {
    io::MemReader r(file);
    // A file without a trailer is an empty optional inside a successful result, so the outer
    // result is unwrapped and only the optional is tested.
    return *maker_formats::insta360::read_index(r);
  };
  Bytes good = cat({Bytes(100, 0), trailer(insta_meta(), {})});
  EXPECT_TRUE(index_of(good));
  // The smallest tail is 78 bytes, the six-byte index entry plus the 72-byte footer, so 77 is one
  // short.
  EXPECT_FALSE(index_of(Bytes(77, 0)));
  Bytes wrong = good;
  // The last byte belongs to the signature.
  wrong.back() = 'X';
  EXPECT_FALSE(index_of(wrong));
  Bytes second = good;
  // 78 bytes from the end is the id byte of the index entry; the byte after it must be zero.
  second[second.size() - 78 + 1] = 1;
  EXPECT_FALSE(index_of(second));

  // The first record of an id decides, even when it is unusable.
  Bytes dup = cat({Bytes(10, 0), trailer(Bytes{}, {}, {{1, insta_meta()}})});
  io::MemReader rd(dup);
  EXPECT_FALSE(*maker_formats::insta360::read_trailer(rd));

  // An odd width is refused, since NV12 shares one chroma pair between two columns. The 4 x 2
  // record has the exact length it needs, and losing a single byte makes it unusable.
  EXPECT_FALSE(maker_formats::insta360::nv12_record_to_webp(nv12_record(3, 2)));
  EXPECT_TRUE(maker_formats::insta360::nv12_record_to_webp(nv12_record(4, 2)));
  Bytes short_pic = nv12_record(4, 2);
  short_pic.pop_back();
  EXPECT_FALSE(maker_formats::insta360::nv12_record_to_webp(short_pic));
}

TEST(Insta360, FileThumbnailAndFrames) {
  auto clip = temp_dir() / "insta_base.mp4";
  // Needs ffmpeg with libx264 on the path. It makes a short real clip, and a non-zero exit status
  // ends the test before the file is read.
  ASSERT_EQ(std::system(("ffmpeg -nostdin -v error -y -f lavfi -i testsrc=size=160x80:rate=25 -t 0.2 -c:v libx264 "
                         "-pix_fmt yuv420p '" + clip.string() + "'").c_str()), 0);
  Bytes file = test_support::read_bytes(clip);
  // The trailer goes straight after the end of the MP4 data. The gain entries are given with the
  // later time first, so the reader cannot rely on their order.
  put(file, trailer(insta_meta(), nv12_record(1920, 960),
                    {{4, frames_record({{1499999, 0.01}, {1500000, 0.02}, {1501000, 0.04}})},
                     {12, frames_record({{0, 0.5}})},
                     {9, aaa_record({{2000, 800}, {1000, 400}})}}));
  auto path = write_file("insta.insv", file);
  auto m = metadata::Metadata::parse_with_thumbnail(path);
  ASSERT_TRUE(m) << m.error().display();
  EXPECT_EQ(m->device->manufacturer, "Insta360");
  EXPECT_EQ(m->general.create_time->to_string(), "2023-05-17T14:03:22+02:00");
  ASSERT_TRUE(m->thumbnail);
  // The embedded 1920 x 960 picture is scaled down by five, which keeps its 2:1 shape.
  EXPECT_EQ(thumbnail_norm::probe_size(*m->thumbnail), (std::pair<std::uint32_t, std::uint32_t>{384, 192}));

  auto s = session::open_timed_meta_session(path);
  std::vector<std::string> frames;
  for (std::uint32_t i = 0; i < 3; ++i) {
    auto f = s->frame(i);
    ASSERT_TRUE(f) << f.error().display();
    frames.push_back(json_of(*f->data));
  }
  // Gains sit at 1000 and 2000 ms and the nearest one counts: 1499.999 ms takes 400, the exact
  // middle at 1500 stays with the earlier entry, and 1501 takes 800. The second lens has one
  // exposure, matched by position, so only frame 0 shows it.
  EXPECT_EQ(frames[0], R"({"insta360":{"shutterSeconds":0.01,"shutterSecondsSecondary":0.5,"iso":400,"frameTimeUs":1499999}})");
  EXPECT_EQ(frames[1], R"({"insta360":{"shutterSeconds":0.02,"shutterSecondsSecondary":null,"iso":400,"frameTimeUs":1500000}})");
  EXPECT_EQ(frames[2], R"({"insta360":{"shutterSeconds":0.04,"shutterSecondsSecondary":null,"iso":800,"frameTimeUs":1501000}})");
  // The three exposure entries set the range, so index 3 is out of it although the video itself
  // runs to about five frames.
  auto past = s->frame(3);
  ASSERT_FALSE(past);
  EXPECT_EQ(past.error().kind(), error::Kind::NotFound);
  EXPECT_NE(past.error().display().find("Insta360 frame 3 out of range"), std::string::npos);
}

}  // namespace maker_formats_test
