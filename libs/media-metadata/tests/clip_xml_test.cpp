// Sony and Panasonic clip XML: the binding rules, both documents, their mapping into the metadata
// record, the Sony start timecode, and the documents inside MXF and MP4 files.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <functional>

#include "media_metadata/io.hpp"
#include "media_metadata/maker_formats/pana.hpp"
#include "media_metadata/maker_formats/sony_nrt.hpp"
#include "media_metadata/metadata.hpp"
#include "media_metadata/mp4/metadata_visitor.hpp"
#include "media_metadata/smpte/mxf.hpp"
#include "media_metadata/util.hpp"
#include "media_test/box_writer.hpp"
#include "media_test/klv_builder.hpp"
#include "test_support/support.hpp"
#include "common/record.hpp"

namespace clip_xml_test {

using namespace media_metadata;
using namespace mm_test;
namespace sony = media_metadata::maker_formats::sony;
namespace pana = media_metadata::maker_formats::pana;
using nlohmann::ordered_json;
using metadata::Metadata;

namespace {

// Pastes root_attrs directly after the namespace declarations, so it has to begin with a space.
// Because it goes in unescaped, a test can also close the root tag inside it and add children; the
// final ">" then ends the last of those. The xsi prefix is declared here so that documents can use
// xsi:nil.
std::string nrt(const std::string& body, const std::string& root_attrs = "") {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<NonRealTimeMeta xmlns=\"urn:schemas-professionalDisc:"
         "nonRealTimeMeta:ver.2.00\" xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\"" +
         root_attrs + ">" + body + "</NonRealTimeMeta>";
}

// The default user area holds the one child that the binding requires there, so a caller passing
// only clip content gets a document that can fail only through that content. Passing an empty
// string gives "missing field `AcquisitionMetadata`".
std::string p2(const std::string& clip_content, const std::string& user_area = "<AcquisitionMetadata/>") {
  return "<P2Main xmlns=\"urn:schemas-Professional-Plug-in:P2:ClipMetadata:v3.1\"><ClipContent>" + clip_content +
         "</ClipContent><UserArea>" + user_area + "</UserArea></P2Main>";
}
// ClipContent must have both of these elements, even if empty. Tests append them to whatever they
// want to try, so that no missing-field error hides the result.
const std::string kP2Lists = "<EssenceList/><ClipMetadata/>";

// Folding success into the text "ok" lets one string comparison cover both outcomes, and a
// document that unexpectedly reads well shows up as "ok" in the failure message.
std::string sony_error(const std::string& doc) {
  auto r = sony::parse_nrt_xml(doc);
  return r ? std::string("ok") : r.error().display();
}
std::string p2_error(const std::string& doc) {
  auto r = pana::parse_xml(doc);
  return r ? std::string("ok") : r.error().display();
}

// ordered_json keeps keys in the order they were written, so the tests that compare dump() with a
// literal check the order of the keys as well as the values.
ordered_json json_of(const Metadata& m) { return ordered_json::parse(metadata::to_json(m)); }

// The record is taken by value and mapped over, so a test can pass a filled one and see which
// fields are replaced, emptied or kept. If the document does not parse, the failure is recorded
// and the starting record comes back unchanged. EXPECT is used because ASSERT cannot leave a
// function that returns a value.
Metadata sony_mapped(const std::string& doc, Metadata m = {}) {
  auto d = sony::parse_nrt_xml(doc);
  EXPECT_TRUE(d) << d.error().display();
  if (d) {
    EXPECT_TRUE(sony::nrt_to_metadata(*d, m));
  }
  return m;
}
// Needs a record whose maker is set: std::get throws if it holds another maker's type. The
// reference points into m, so m must outlive it.
const metadata::SonyMeta& sony_of(const Metadata& m) { return std::get<metadata::SonyMeta>(*m.maker); }

// ---- binding rules and the two documents

TEST(ClipXmlBinding, ErrorsOfTheSonyDocument) {
  // Each row expects the exact message. Numbers are bounded by their field: 4294967296 is one past
  // u32 and 65536 one past u16. A repeated element is a list only while its elements follow one
  // another directly, so <Other/> or plain text between two of them starts a second run, reported
  // as a duplicate. Attributes are matched without their prefix, which makes a:modelName and
  // b:modelName the same key. Character references are resolved before the value is quoted, and
  // control characters are then escaped in the message.
  struct Case {
    std::string doc, error;
  } cases[] = {
      {nrt("<RelevantFiles/>"), "missing field `RelatedTo`"},
      {nrt("<RelevantFiles>  </RelevantFiles>"), "missing field `RelatedTo`"},
      {nrt(R"(<Device manufacturer="Sony" modelName="FX6"/>)"), "missing field `@serialNo`"},
      {nrt(R"(<Lens manufacturer="Sony"/>)"), "missing field `@modelName`"},
      {nrt(R"(<Duration value="-0"/>)"), R"(invalid type: string "-0", expected u32)"},
      {nrt(R"(<Duration value=""/>)"), R"(invalid type: string "", expected u32)"},
      {nrt(R"(<Duration value="+"/>)"), R"(invalid type: string "+", expected u32)"},
      {nrt(R"(<Duration value="2.5"/>)"), R"(invalid type: string "2.5", expected u32)"},
      {nrt(R"(<Duration value="4294967296"/>)"), R"(invalid type: string "4294967296", expected u32)"},
      {nrt(R"(<Duration value="&#9;12&#10;x"/>)"), "invalid type: string \"\\t12\\nx\", expected u32"},
      {nrt(R"(<VideoFormat><VideoLayout pixel="65536" numOfVerticalLine="2160" aspectRatio="16:9"/></VideoFormat>)"),
       R"(invalid type: string "65536", expected u16)"},
      {nrt("<Duration>250</Duration>"), "missing field `@value`"},
      {nrt(R"(<Lens modelName="A"/><Lens modelName="B"/>)"), "duplicate field `Lens`"},
      {nrt(R"(<LtcChangeTable tcFps="25"><LtcChange frameCount="0" value="00000010" status="increment"/><Other/>)"
           R"(<LtcChange frameCount="9" value="00000010" status="end"/></LtcChangeTable>)"),
       "duplicate field `LtcChange`"},
      {nrt(R"(<UserDescriptiveMetadata><Meta name="Reel"/>text<Meta name="Scene"/></UserDescriptiveMetadata>)"),
       "duplicate field `Meta`"},
      // A list split by a second prefix is a second run.
      {nrt(R"(<AcquisitionRecord xmlns:a="u"><a:Group name="A"/><Group name="B"/></AcquisitionRecord>)"),
       "duplicate field `Group`"},
      {nrt(R"(<Lens xmlns:a="u" xmlns:b="v" a:modelName="A" b:modelName="B"/>)"), "duplicate field `@modelName`"},
      {"  hello <x/>", "invalid type: string \"  hello \", expected struct NonRealTimeMeta"},
      {"tab\t\"q\" back\\slash\x01\x7f\xC2\x85", "invalid type: string \"tab\\t\\\"q\\\" back\\\\slash\\u{1}\\u{7f}\\u{85}\", "
                                                    "expected struct NonRealTimeMeta"},
      {std::string("\0x", 2), "invalid type: string \"\\0x\", expected struct NonRealTimeMeta"},
  };
  // Whole messages are compared, so a change of wording in the binding errors breaks this test.
  for (const auto& c : cases) EXPECT_EQ(sony_error(c.doc), c.error) << c.doc;
}

TEST(ClipXmlBinding, ReaderErrorsEndTheReading) {
  // These documents are malformed as XML, unlike those above, which are well formed or plain text
  // but do not fit the records. Only a part of each message is given, so the text around it may
  // change freely.
  struct Case {
    std::string doc, part;
  } cases[] = {
      {"", "unexpected end of input where an element was expected"},
      {" \r\n\t<!-- only -->", "unexpected end of input where an element was expected"},
      {"<NonRealTimeMeta><Lens modelName=\"A\">", "element <Lens> is not closed"},
      {nrt(R"(<Lens modelName="A" x="1" x="2"/>)"), "attribute x is repeated"},
      {nrt("&bogus;"), "unknown entity &bogus;"},
      {nrt(R"(<Lens modelName="&bogus;"/>)"), "unknown entity &bogus;"},
      {nrt("<Lens></Len>"), "does not match"},
  };
  for (const auto& c : cases) {
    auto e = sony_error(c.doc);
    // Prints the message actually received, since a failed find would otherwise show only two
    // positions.
    EXPECT_NE(e.find(c.part), std::string::npos) << c.doc << " gave " << e;
  }
  // Not UTF-8: refused before reading.
  const std::uint8_t bad[] = {'<', 'a', '>', 0xFF, '<', '/', 'a', '>'};
  // Passed as bytes rather than as a string. The offset in the message counts from zero: '<', 'a'
  // and '>' are bytes 0 to 2, so 0xFF is byte 3.
  auto r = sony::parse_nrt_xml(std::span<const std::uint8_t>(bad));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "clip XML is not valid UTF-8 (byte 3)");
  // Only the refusal is checked for the other document type, not its message.
  EXPECT_FALSE(pana::parse_xml(std::span<const std::uint8_t>(bad)));
}

// Several rows mirror errors from the tests above: an unknown entity or a repeated attribute fails
// inside a declared name, yet passes in an undeclared attribute or a skipped element. The last row
// closes the root tag within root_attrs, so a nil root holds a Lens and a Device without their
// required keys, and these are not missed.
TEST(ClipXmlBinding, WhatIsIgnoredOrSkipped) {
  // Undeclared names, skipped elements and what follows the root never fail a reading.
  const std::string ok[] = {
      nrt(R"(<Lens modelName="A" note="&bogus;"/>)"),
      nrt(R"(<Junk a="1" a="2">&bogus;<Lens/><Lens/></Junk>)"),
      nrt("<Duration value=\"1\"/>") + "<second/>trailing &bogus; <<<",
      nrt(R"(<ChangeTable name="x"/>)"),  // not a root key
      nrt(R"(<AcquisitionRecord><ChangeTable name="T"><Item name="x" value="y"/><Deep><Deeper/></Deep></ChangeTable></AcquisitionRecord>)"),
      nrt(R"(<Lens xsi:nil="true"/>)"),  // nil: absent, its required keys unread
      nrt("", R"( xsi:nil="1"><Lens/><Device/)"),
  };
  for (const auto& d : ok) EXPECT_EQ(sony_error(d), "ok") << d;

  // One million nested elements inside a skipped element.
  std::string deep;
  // Builds about 7 MB of tags, 3 bytes for each opening and 4 for each closing one. Skipping must
  // therefore not use a stack frame per level, or nesting this deep would be likely to exhaust the
  // stack. The Lens after the skipped element is there so that reading has to go on at the right
  // depth.
  for (int i = 0; i < 1000000; ++i) deep += "<d>";
  for (int i = 0; i < 1000000; ++i) deep += "</d>";
  EXPECT_EQ(sony_error(nrt("<Junk>" + deep + "</Junk><Lens modelName=\"L\"/>")), "ok");
}

TEST(ClipXmlBinding, SonyRecordsHoldTheDocumentAsWritten) {
  // Shows the split between parsing and mapping: text is stored with its spaces and only numbers
  // are trimmed here, while trimming of text is left to nrt_to_metadata. The x:Lens element sits
  // in a foreign namespace and still counts as Lens.
  auto doc = sony::parse_nrt_xml(nrt(
      R"(<x:Lens xmlns:x="urn:other" x:modelName="L &amp; &#65;&#x42;" xml:lang="en"/>)"
      R"(<Duration value=" +250&#10;"/>)"
      R"(<Device modelName="FX6" serialNo="" manufacturer="Sony"><Element/><Element software=" 1.0 "/></Device>)"
      R"(<VideoFormat><VideoLayout pixel="3840" numOfVerticalLine="2160" aspectRatio="16:9" flip=""/></VideoFormat>)"
      R"(<AcquisitionRecord><Group name="G"/><ChangeTable name="C"><Item/></ChangeTable></AcquisitionRecord>)"
      R"(<UserDescriptiveMetadata><Meta name="Reel"/></UserDescriptiveMetadata>)",
      R"( lastUpdate="2024-01-02T03:04:05+09:00")"));
  ASSERT_TRUE(doc) << doc.error().display();
  ASSERT_TRUE(doc->lens);
  // All three kinds of reference are resolved: the named one gives "&", decimal 65 gives "A" and
  // hexadecimal 42 gives "B".
  EXPECT_EQ(doc->lens->model_name, "L & AB");
  EXPECT_FALSE(doc->lens->manufacturer);
  // The written value is " +250" followed by a line feed. Surrounding white space and one leading
  // plus are accepted for a number, though a plus alone is an error.
  EXPECT_EQ(doc->duration->value, 250u);
  // A required attribute that is present but empty satisfies the binding; only leaving it out
  // gives the missing-field error.
  EXPECT_EQ(doc->device->serial_no, "");
  ASSERT_EQ(doc->device->elements.size(), 2u);
  // An Element with no attributes still takes its place in the list, so the positions match the
  // document.
  EXPECT_FALSE(doc->device->elements[0].hardware);
  EXPECT_EQ(doc->device->elements[1].software, " 1.0 ");
  // Present but empty and absent stay apart: flip="" is held as an empty string, while the
  // unwritten pixelAspect holds nothing.
  EXPECT_EQ(doc->video_format->video_layout->flip, "");
  EXPECT_FALSE(doc->video_format->video_layout->pixel_aspect);
  // A Group without any Item is an empty list, not a missing field.
  EXPECT_TRUE(doc->acquisition_record->groups[0].items.empty());
  EXPECT_EQ(doc->acquisition_record->change_tables[0].name, "C");
  // The Meta element has no content attribute here. That reads as an empty string rather than as
  // an error.
  EXPECT_EQ(doc->user_descriptive_metadata->meta[0].content, "");
  EXPECT_EQ(doc->last_update, "2024-01-02T03:04:05+09:00");

  // An empty root: every key absent. A nil root still reads its attributes.
  auto empty = sony::parse_nrt_xml("<NonRealTimeMeta/>");
  ASSERT_TRUE(empty);
  EXPECT_FALSE(empty->lens || empty->device || empty->last_update);
  // On the root, nil hides the children only: the Lens is not read although it is complete, while
  // lastUpdate is.
  auto nil = sony::parse_nrt_xml(nrt(R"(<Lens modelName="L"/>)", R"( xsi:nil="true" lastUpdate="x")"));
  ASSERT_TRUE(nil);
  EXPECT_FALSE(nil->lens);
  EXPECT_EQ(nil->last_update, "x");
  // Only a true value makes an element nil; "false" reads it as if the attribute were not there.
  auto not_nil = sony::parse_nrt_xml(nrt(R"(<Lens xsi:nil="false" modelName="L"/>)"));
  ASSERT_TRUE(not_nil);
  EXPECT_TRUE(not_nil->lens);

  // Keys in the opposite order read the same.
  auto a = sony::parse_nrt_xml(nrt(R"(<Device manufacturer="M" modelName="N" serialNo="S"/><Lens modelName="L"/>)"));
  auto b = sony::parse_nrt_xml(nrt(R"(<Lens modelName="L"/><Device serialNo="S" modelName="N" manufacturer="M"/>)"));
  // Stops the test here if either document failed, since the lines below look into both results.
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->device->model_name, b->device->model_name);
  EXPECT_EQ(a->lens->model_name, b->lens->model_name);
}

TEST(ClipXmlBinding, PanasonicDocument) {
  // An empty error stands for "unexpected start tag", checked as a part of the message. The
  // position of a child inside a text element decides which error comes: X<Sub/> has already given
  // the value, so the child is a duplicate of `$value`, while <Sub/>X meets a tag where text was
  // expected. Numeric elements must hold a number, so an empty BitDepth fails as well.
  struct Case {
    std::string doc, error;
  } cases[] = {
      {p2(kP2Lists, ""), "missing field `AcquisitionMetadata`"},
      {p2(kP2Lists, "some text"), "missing field `AcquisitionMetadata`"},
      {"<P2Main><ClipContent>" + kP2Lists + "</ClipContent></P2Main>", "missing field `UserArea`"},
      {p2(""), "missing field `EssenceList`"},
      {p2("<EssenceList/>"), "missing field `ClipMetadata`"},
      {p2("<EssenceList><Audio/><Audio/></EssenceList><ClipMetadata/>"), "duplicate field `Audio`"},
      {p2("<Duration>12a</Duration>" + kP2Lists), R"(invalid type: string "12a", expected u32)"},
      {p2("<Duration>4294967296</Duration>" + kP2Lists), R"(invalid type: string "4294967296", expected u32)"},
      {p2("<EssenceList><Video><BitDepth/></Video></EssenceList><ClipMetadata/>"),
       R"(invalid type: string "", expected u32)"},
      {p2("<EssenceList><Video><Codec>X<Sub/></Codec></Video></EssenceList><ClipMetadata/>"),
       "duplicate field `$value`"},
      {"just text", R"(invalid type: string "just text", expected struct PanasonicXml)"},
      {p2("<GlobalClipID><b/></GlobalClipID>" + kP2Lists), ""},
      {p2("<EssenceList><Video><Codec><Sub/>X</Codec></Video></EssenceList><ClipMetadata/>"), ""},
  };
  for (const auto& c : cases) {
    auto e = p2_error(c.doc);
    if (c.error.empty()) EXPECT_NE(e.find("unexpected start tag"), std::string::npos) << c.doc << " gave " << e;
    else EXPECT_EQ(e, c.error) << c.doc;
  }

  // The name of the root is not checked, the two main parts may come in either order, and the
  // ClipContent inside the skipped Junk does not count as one. The Audio codec holding only spaces
  // must not fail the reading.
  auto doc = pana::parse_xml(
      "<Any attr=\"1\"><Junk><ClipContent/></Junk><UserArea><AcquisitionMetadata><CameraUnitMetadata>"
      "<Gamma><CaptureGamma> V-Log </CaptureGamma></Gamma></CameraUnitMetadata></AcquisitionMetadata></UserArea>"
      "<ClipContent><GlobalClipID/><Duration>\n 12 \n</Duration><EditUnit> 1/25\n</EditUnit>"
      "<EssenceList><Video><Codec BitRate=\"abc\" Other=\"x\">X</Codec></Video><Audio><Codec>  </Codec></Audio>"
      "</EssenceList><ClipMetadata/></ClipContent></Any>");
  ASSERT_TRUE(doc) << doc.error().display();
  EXPECT_EQ(doc->clip_content.global_clip_id, "");
  // As with attributes, the number is trimmed of the line feeds and spaces around it, while the
  // edit unit below is text and keeps them.
  EXPECT_EQ(doc->clip_content.duration, 12u);
  EXPECT_EQ(doc->clip_content.edit_unit, " 1/25\n");
  const auto& codec = doc->clip_content.essence_list.video->codec;
  // The bit rate is held as text, so "abc" passes the parser. Whether it is a number is decided in
  // to_metadata.
  EXPECT_EQ(codec->bit_rate, "abc");
  EXPECT_EQ(codec->value, "X");
  EXPECT_EQ(doc->camera_unit()->gamma->capture_gamma, " V-Log ");
  EXPECT_FALSE(doc->camera_unit()->gamut);
  auto blank = pana::parse_xml(p2("<EssenceList><Video><Codec>  \n</Codec></Video></EssenceList><ClipMetadata/>"));
  ASSERT_TRUE(blank);
  // Text of nothing but white space counts as no value for a codec, unlike the empty GlobalClipID
  // above, which is held as an empty string.
  EXPECT_FALSE(blank->clip_content.essence_list.video->codec->value);
}

// ---- the Sony mapping

const std::string kSonyClip = nrt(
    R"(<TargetMaterial umidRef="060A2B340101010501010D4313000000AB"/>)"
    R"(<Duration value="250"/>)"
    R"(<LtcChangeTable tcFps="25" halfStep="false"><LtcChange frameCount="0" value="00000010" status="increment"/>)"
    R"(<LtcChange frameCount="249" value="24090010" status="end"/></LtcChangeTable>)"
    R"(<CreationDate value=" 2024-05-17T14:03:22+02:00 "/>)"
    R"(<VideoFormat><VideoFrame videoCodec="AVC_3840_2160_HP@L51" captureFps="25p" formatFps="25p"/>)"
    R"(<VideoLayout pixel="3840" numOfVerticalLine="2160" aspectRatio="16:9"/></VideoFormat>)"
    R"(<Device manufacturer="Sony" modelName="ILME-FX6V" serialNo="5012345"><Element hardware="x"/>)"
    R"(<Element software=" 3.00 "/></Device><Lens modelName="FE 24-70mm F2.8 GM II"/>)"
    R"(<RecordingMode type="normal" cacheRec=" true "/>)"
    R"(<AcquisitionRecord><Group name="CameraUnitMetadataSet"><Item name="CaptureGammaEquation" value="s-log3-cine"/>)"
    R"(<Item name="CaptureColorPrimaries" value="S-Gamut3.Cine"/><Item name="WhiteBalance" value="5600"/>)"
    R"(<Item name="ShutterSpeedAngle" value="10800"/><Item name="ISOSensitivity" value="800"/></Group>)"
    R"(<ChangeTable name="ExposureParameters"/></AcquisitionRecord>)",
    R"( lastUpdate="2024-05-17T14:05:00+02:00")");

TEST(SonyClipXml, MapsTheClipIntoTheRecord) {
  Metadata m;
  // Set beforehand to show that the device is replaced as a whole: the clip gives no lens serial
  // number, so the dump below expects null instead of this text.
  m.device_mut().lens_serial_no = "from another reader";
  m = sony_mapped(kSonyClip, m);
  auto j = json_of(m);
  EXPECT_EQ(j["general"]["umid"], "060A2B340101010501010D4313000000AB");
  EXPECT_EQ(j["general"]["createTime"], "2024-05-17T14:03:22+02:00");
  EXPECT_EQ(j["video"]["frameCount"], 250);
  // Comes from formatFps="25p"; the scan letter after the number is dropped.
  EXPECT_EQ(j["video"]["frameRate"], 25.0);
  EXPECT_EQ(j["video"]["width"], 3840);
  EXPECT_EQ(j["video"]["aspectRatio"], "16:9");
  // The video record takes a common spelling of the gamma name, while the maker record further
  // down keeps the value as the document wrote it.
  EXPECT_EQ(j["video"]["gamma"], "S-Log3.Cine");
  EXPECT_EQ(j["video"]["colorGamut"], "S-Gamut3.Cine");
  EXPECT_EQ(j["device"].dump(),
            R"({"manufacturer":"Sony","model":"ILME-FX6V","firmware":"3.00","serialNo":"5012345",)"
            R"("lensModel":"FE 24-70mm F2.8 GM II","lensSerialNo":null})");
  // The timecode value "00000010" holds pairs of digits in the order frames, seconds, minutes,
  // hours, so the last pair gives 10 hours.
  EXPECT_EQ(j["timecode"].dump(), R"({"frame_rate":25.0,"timecode":{"timeAddress":"10:00:00:00"}})");
  const auto& s = j["maker"]["sony"];
  EXPECT_EQ(s["captureFps"], "25p");
  // The document writes " true " with spaces, which are trimmed before the comparison.
  EXPECT_EQ(s["cacheRec"], true);
  EXPECT_EQ(s["gamma"], "s-log3-cine");
  // Null rather than false, because the clip has no SubStream element to judge by.
  EXPECT_EQ(s["isProxy"], nullptr);
  EXPECT_EQ(s["lastUpdate"], "2024-05-17T14:05:00+02:00");
  EXPECT_EQ(s["cameraUnit"]["whiteBalance"], "5600 K");
  // The angle is written in sixtieths of a degree: 10800 / 60 = 180.00.
  EXPECT_EQ(s["cameraUnit"]["shutterSpeedAngle"], "180.00 deg");
  EXPECT_EQ(s["cameraUnit"]["isoSensitivity"], 800);
  EXPECT_EQ(s["changeTables"].dump(), R"(["ExposureParameters"])");
  // This section appears only when the document has the matching group, so null here means that no
  // such group was found.
  EXPECT_EQ(s["f65"], nullptr);
}

TEST(SonyClipXml, EmptyDocumentReplacesAndEmpties) {
  // The starting record is filled to sort fields into two kinds. The UMID and creation date are
  // emptied when the document lacks them; frame rate, size and timecode survive because there is
  // no VideoFormat or LtcChangeTable element to replace them.
  Metadata m;
  m.general.umid = "u";
  m.general.create_time = metadata::Datetime::parse("2020-01-01T00:00:00Z");
  m.video.frame_rate = 50;
  m.video.width = 1920;
  m.timecode = metadata::TimecodeDescription{25.0, metadata::Timecode::from_sony_timed_meta(1, 0, 0, 0, 25), {}};
  m = sony_mapped("<NonRealTimeMeta/>", m);
  EXPECT_FALSE(m.general.umid);
  EXPECT_FALSE(m.general.create_time);
  // The starting record had no device at all. The mapping creates one even from an empty document,
  // with every field null.
  EXPECT_EQ(json_of(m)["device"].dump(),
            R"({"manufacturer":null,"model":null,"firmware":null,"serialNo":null,"lensModel":null,"lensSerialNo":null})");
  EXPECT_EQ(m.video.frame_rate, 50);
  EXPECT_EQ(m.video.width, 1920);
  EXPECT_EQ(m.timecode->timecode->time_address, "01:00:00:00");
  EXPECT_EQ(json_of(m)["maker"]["sony"].dump(),
            R"({"captureFps":null,"recordingMode":null,"cacheRec":null,"lutFile":null,"gamma":null,"gamut":null,)"
            R"("isProxy":null,"lastUpdate":null,"userDescriptive":null,"f65":null,"imageOrientation":null,)"
            R"("pixelAspect":null,"changeTables":null,"cameraUnit":null,"lensUnit":null})");

  // A Sony record already there keeps what the document cannot speak to.
  Metadata again;
  // Fills fields of both kinds: recording mode and LUT file are taken from the document and so end
  // up empty, while the other five stay.
  metadata::SonyMeta old;
  old.capture_fps = "50p";
  old.image_orientation = "flip";
  old.pixel_aspect = "1:1";
  old.gamma = " S-Log2 ";
  old.gamut = "S-Gamut";
  old.recording_mode = "normal";
  old.lut_file = "a.cube";
  again.maker = metadata::MakerMeta(old);
  again = sony_mapped("<NonRealTimeMeta/>", again);
  const auto& s = sony_of(again);
  EXPECT_EQ(s.capture_fps, "50p");
  EXPECT_EQ(s.image_orientation, "flip");
  EXPECT_EQ(s.pixel_aspect, "1:1");
  EXPECT_EQ(s.gamma, " S-Log2 ");
  EXPECT_FALSE(s.recording_mode);
  EXPECT_FALSE(s.lut_file);
  // The video gamma was not set before, so it is filled from the kept maker value, trimmed on the
  // way: " S-Log2 " becomes "S-Log2". The gamut follows the same path.
  EXPECT_EQ(again.video.gamma, "S-Log2");
  EXPECT_EQ(again.video.color_gamut, "S-Gamut");

  // Another maker's record gives way.
  Metadata arri;
  // The maker holds one type at a time, so writing the new record drops this one entirely, even
  // when the document has nothing to put in its place.
  metadata::ArriMeta a;
  a.camera_model = "ARRI ALEXA 35";
  arri.maker = metadata::MakerMeta(a);
  arri = sony_mapped("<NonRealTimeMeta/>", arri);
  EXPECT_TRUE(std::holds_alternative<metadata::SonyMeta>(*arri.maker));
}

TEST(SonyClipXml, FieldRules) {
  // One row is a document body, a check on the mapped record and the record to map into. The
  // default for start lets most rows leave it out.
  struct Case {
    std::string body;
    std::function<void(const Metadata&)> check;
    Metadata start = {};
  };
  // Supplies the other two attributes, so that a row varies only the rate.
  auto video_frame = [](const std::string& fps) {
    return R"(<VideoFormat><VideoFrame videoCodec="c" captureFps="x" formatFps=")" + fps + R"("/></VideoFormat>)";
  };
  // Wraps items in the group that feeds the camera unit; the gamma item also feeds the maker and
  // video gamma.
  auto camera = [](const std::string& items) {
    return "<AcquisitionRecord><Group name=\"CameraUnitMetadataSet\">" + items + "</Group></AcquisitionRecord>";
  };
  // A frame count that is already known wins over the document: with 1498 here, a Duration of 1500
  // changes nothing, while an empty record takes 1500.
  Metadata counted;
  counted.video.frame_count = 1498;
  // Used by two rows: one shows that orientation and pixel aspect outlast a VideoFormat without a
  // layout, the other that a video gamma already set is not overwritten.
  Metadata sony_before;
  metadata::SonyMeta sb;
  sb.image_orientation = "keep";
  sb.pixel_aspect = "keep";
  sony_before.maker = metadata::MakerMeta(sb);
  sony_before.video.gamma = "HLG";
  // Items follow one pattern: a later item of the same name replaces an earlier one even when it
  // is blank, so a second Reel of " " removes "R1". Rates are rounded to three decimals, which
  // turns 23.976023 into 23.976 and 0.0004 into zero, and zero is not accepted as a rate.
  const Case cases[] = {
      {R"(<CreationDate value="2024-05-17T14:03:22"/>)", [](const Metadata& m) { EXPECT_FALSE(m.general.create_time); }},
      {R"(<CreationDate value="2024-05-17 14:03:22.5Z"/>)",
       [](const Metadata& m) { EXPECT_EQ(m.general.create_time->to_string(), "2024-05-17T14:03:22.500+00:00"); }},
      {R"(<Duration value="1500"/>)", [](const Metadata& m) { EXPECT_EQ(m.video.frame_count, 1498u); }, counted},
      {R"(<Duration value="1500"/>)", [](const Metadata& m) { EXPECT_EQ(m.video.frame_count, 1500u); }},
      {video_frame("59.94i"), [](const Metadata& m) { EXPECT_EQ(m.video.frame_rate, 59.94); }},
      {video_frame("23.976023"), [](const Metadata& m) { EXPECT_EQ(m.video.frame_rate, 23.976); }},
      {video_frame("0.0004"), [](const Metadata& m) { EXPECT_FALSE(m.video.frame_rate); }},
      {video_frame("p25"), [](const Metadata& m) { EXPECT_FALSE(m.video.frame_rate); }},
      // A frame without a layout empties the size but keeps orientation and pixel aspect.
      {video_frame("25"),
       [](const Metadata& m) {
         EXPECT_FALSE(m.video.width);
         EXPECT_FALSE(m.video.aspect_ratio);
         EXPECT_EQ(sony_of(m).image_orientation, "keep");
         EXPECT_EQ(sony_of(m).pixel_aspect, "keep");
       },
       sony_before},
      {R"(<VideoFormat><VideoLayout pixel="1" numOfVerticalLine="2" aspectRatio="a" flip="   " pixelAspect=" 1:1 "/></VideoFormat>)",
       [](const Metadata& m) {
         // A value of only spaces counts as absent, though the parser holds it as written; other
         // text is trimmed.
         EXPECT_FALSE(sony_of(m).image_orientation);
         EXPECT_EQ(sony_of(m).pixel_aspect, "1:1");
         EXPECT_FALSE(m.video.frame_rate);  // emptied: no VideoFrame
       }},
      {R"(<Device manufacturer="Sony" modelName="M" serialNo="S"><Element/><Element software="   "/>)"
       R"(<Element software=" 1.10 "/></Device>)",
       [](const Metadata& m) { EXPECT_EQ(m.device->firmware, "1.10"); }},
      {R"(<RecordingMode type="t" cacheRec="TRUE"/>)", [](const Metadata& m) { EXPECT_FALSE(sony_of(m).cache_rec); }},
      {R"(<SubStream codec=" "/>)", [](const Metadata& m) { EXPECT_EQ(sony_of(m).is_proxy, true); }},
      {R"(<SubStream codec=""/>)", [](const Metadata& m) { EXPECT_EQ(sony_of(m).is_proxy, false); }},
      {camera(R"(<Item name="CaptureGammaEquation" value="S-Log2"/><Item name="CaptureGammaEquation" value=" S-Log3"/>)"),
       [](const Metadata& m) {
         // Two items share the name and the last wins. The maker field keeps its leading space,
         // the camera unit has it trimmed, and the video gamma stays "HLG" because it was set
         // before.
         EXPECT_EQ(sony_of(m).gamma, " S-Log3");
         EXPECT_EQ(m.video.gamma, "HLG");
         EXPECT_EQ(sony_of(m).camera_unit->capture_gamma_equation, "S-Log3");
       },
       sony_before},
      {camera(R"(<Item name="CodingEquations" value="Rec709"/>)"),
       [](const Metadata& m) {
         auto j = ordered_json::parse(common::to_json_string(*sony_of(m).camera_unit));
         // Checks both directions at once: codingEquations must have a value and every other key
         // must be null.
         for (const auto& [k, v] : j.items()) EXPECT_EQ(v.is_null(), k != "codingEquations") << k;
       }},
      {camera(R"(<Item name="WhiteBalance" value=" "/><Item name="ISOSensitivity" value=""/>)"),
       [](const Metadata& m) { EXPECT_FALSE(sony_of(m).camera_unit); }},
      {camera(R"(<Item name="WhiteBalance" value="5600K"/><Item name="ShutterSpeedAngle" value="1.08e4"/>)"
              R"(<Item name="ExposureIndexOfPhotoMeter" value="+640"/>)"),
       [](const Metadata& m) {
         // "5600K" is not a plain number and is dropped, which does not affect its neighbours. The
         // exponent form is read, 1.08e4 being 10800 and so 180 degrees, as is the plus sign in
         // "+640".
         EXPECT_FALSE(sony_of(m).camera_unit->white_balance);
         EXPECT_EQ(sony_of(m).camera_unit->shutter_speed_angle, "180.00 deg");
         EXPECT_EQ(sony_of(m).camera_unit->exposure_index_of_photo_meter, 640u);
       }},
      {camera(R"(<Item name="ShutterSpeedAngle" value="inf"/><Item name="ISOSensitivity" value="1"/>)"),
       [](const Metadata& m) { EXPECT_FALSE(sony_of(m).camera_unit->shutter_speed_angle); }},
      {camera(R"(<Item name="ShutterSpeedAngle" value="NaN"/><Item name="ISOSensitivity" value="1"/>)"),
       [](const Metadata& m) { EXPECT_FALSE(sony_of(m).camera_unit->shutter_speed_angle); }},
      {camera(R"(<Item name="ShutterSpeedAngle" value="10350"/>)"),
       [](const Metadata& m) { EXPECT_EQ(sony_of(m).camera_unit->shutter_speed_angle, "172.50 deg"); }},
      {R"(<AcquisitionRecord><Group name="SonyF65CameraMetadataSet"/></AcquisitionRecord>)",
       [](const Metadata& m) {
         // An empty group of this kind still yields a record, unlike the camera and lens units,
         // which are left out when no item has a usable value. ASSERT returns from this lambda
         // only, so the remaining rows still run.
         ASSERT_TRUE(sony_of(m).f65);
         EXPECT_FALSE(sony_of(m).f65->raw_black_code_value);
       }},
      {R"(<AcquisitionRecord><Group name="SonyF65CameraMetadataSet"><Item name="RawBlackCodeValue" value="-1"/>)"
       R"(<Item name="RawGrayCodeValue" value="12.5"/><Item name="RawWhiteCodeValue" value=" 4095 "/>)"
       R"(<Item name="LookProcessBaked" value="false"/><Item name="GammaForLook" value=" S-Log3 "/></Group></AcquisitionRecord>)",
       [](const Metadata& m) {
         const auto& f = *sony_of(m).f65;
         // The code values must be whole and not negative, so "-1" and "12.5" are dropped; " 4095
         // " is trimmed and accepted.
         EXPECT_FALSE(f.raw_black_code_value);
         EXPECT_FALSE(f.raw_gray_code_value);
         EXPECT_EQ(f.raw_white_code_value, 4095u);
         EXPECT_EQ(f.look_process_baked, false);
         EXPECT_EQ(f.gamma_for_look, "S-Log3");
       }},
      {R"(<AcquisitionRecord><Group name="LensUnitMetadataSet"><Item name="LensAttributes" value=" A "/>)"
       R"(<Item name="LensAttributes" value=" "/></Group></AcquisitionRecord>)",
       [](const Metadata& m) { EXPECT_FALSE(sony_of(m).lens_unit); }},
      {R"(<AcquisitionRecord><ChangeTable name="A"/><ChangeTable name="  "/><ChangeTable name=" B "/></AcquisitionRecord>)",
       [](const Metadata& m) { EXPECT_EQ(sony_of(m).change_tables, (std::vector<std::string>{"A", "B"})); }},
      {R"(<AcquisitionRecord><ChangeTable name=" "/></AcquisitionRecord>)",
       [](const Metadata& m) { EXPECT_FALSE(sony_of(m).change_tables); }},
      {R"(<RelevantFiles><RelatedTo file="a.cube" rel="lut"/><RelatedTo file="b.cube" rel="LUT"/></RelevantFiles>)",
       [](const Metadata& m) { EXPECT_EQ(sony_of(m).lut_file, "b.cube"); }},
      {R"(<UserDescriptiveMetadata><Meta name="Reel" content="R1"/><Meta name="Reel" content=" "/><Meta name="reel" content="x"/></UserDescriptiveMetadata>)",
       [](const Metadata& m) { EXPECT_FALSE(sony_of(m).user_descriptive); }},
      {R"(<UserDescriptiveMetadata><Meta name="Scene" content=" 12 "/><Meta name="Take"/></UserDescriptiveMetadata>)",
       [](const Metadata& m) {
         // The content is trimmed, and a Meta without content leaves its field absent. One usable
         // field is enough for the record to exist.
         EXPECT_EQ(sony_of(m).user_descriptive->scene, "12");
         EXPECT_FALSE(sony_of(m).user_descriptive->take);
       }},
  };
  for (const auto& c : cases) {
    // Failures are raised inside the lambdas, which do not know their row. The trace adds the
    // document body to each message.
    SCOPED_TRACE(c.body);
    // The starting record is copied in, so rows sharing one cannot affect each other.
    c.check(sony_mapped(nrt(c.body), c.start));
  }
}

TEST(SonyClipXml, StartTimecode) {
  // Rates and timecodes are strings so that rows can hold malformed ones. An absent half_step
  // leaves the attribute out, and an absent address means the document must not touch the
  // timecode.
  struct Case {
    std::string tc_fps;
    std::optional<std::string> half_step;
    std::string changes;  // LtcChange elements
    std::optional<double> video_fps;
    std::optional<std::string> address;  // none: timecode left alone
    double rate = 0;
    // None when the frames were not stretched to the video rate. Doubling by halfStep does not
    // count as such a stretch.
    std::optional<std::uint32_t> ratio = {};
  };
  auto change = [](std::uint32_t frame, const std::string& value) {
    return "<LtcChange frameCount=\"" + std::to_string(frame) + "\" value=\"" + value + "\" status=\"increment\"/>";
  };
  // The two top bits of the frame byte are flags and are masked off: 0x43 gives 03, 0x63 gives 23
  // and 0xA1 gives 21. What remains must be decimal digits, so 0A is refused, but 75 minutes pass
  // unchecked. Only the first change at frame 0 is used; if it is malformed, a good one after it
  // does not help. Frame 12 becomes 24 when halfStep doubles 30 to 60, or when 50 fps video runs
  // on a 25 timecode. A tcFps that is not a whole number falls back to 25.
  const Case cases[] = {
      {"25", {}, change(0, "00000010"), {}, "10:00:00:00", 25},
      {"25", {}, change(0, "43000000"), {}, "00:00:00:03", 25},
      {"25", {}, change(0, "63000000"), {}, "00:00:00:23", 25},
      {"25", {}, change(0, "A1000000"), {}, "00:00:00:21", 25},
      {"25", {}, change(0, "0A000000"), {}, std::nullopt},
      {"25", {}, change(120, "00000010"), {}, std::nullopt},
      {"25", {}, change(0, "0000001") + change(0, "00000010"), {}, std::nullopt},
      {"25", {}, change(0, "000000\xC3\xA9"), {}, std::nullopt},
      {"25", {}, change(0, "00007510"), {}, "10:75:00:00", 25},
      {"30", "TRUE", change(0, "12000000"), {}, "00:00:00;24", 60},
      {"30", " true", change(0, "12000000"), {}, "00:00:00;12", 30},
      {"25", {}, change(0, "12000000"), 50.0, "00:00:00:24", 50, 2},
      {"30", {}, change(0, "00000000"), 59.94, "00:00:00;00", 60, 2},
      {"25", {}, change(0, "00000000"), 29.97, "00:00:00:00", 25},
      {"24", {}, change(0, "00000000"), 240.0, "00:00:00:00", 24},
      {"29.97", {}, change(0, "00000000"), {}, "00:00:00:00", 25},
      {"", {}, change(0, "00000000"), {}, "00:00:00:00", 25},
      {"+60", {}, change(0, "00000000"), {}, "00:00:00;00", 60},
      {"120", {}, change(0, "00000000"), {}, "00:00:00;000", 120},
      // Rates past 16 bits: the address takes the low 16 bits, the rate stays whole.
      {"65566", {}, change(0, "00000000"), {}, "00:00:00;00", 65566},
      {"4294967295", "true", change(0, "00000000"), {}, "00:00:00:000", 8589934590.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tc_fps + " " + c.changes);
    Metadata m;
    m.video.frame_rate = c.video_fps;
    // A marker no row can produce, with a rate of 1.0: seeing 09:09:09:09 afterwards proves that
    // the timecode was left alone.
    m.timecode = metadata::TimecodeDescription{1.0, metadata::Timecode::from_sony_timed_meta(9, 9, 9, 9, 25), {}};
    std::string attrs = " tcFps=\"" + c.tc_fps + "\"";
    if (c.half_step) attrs += " halfStep=\"" + *c.half_step + "\"";
    m = sony_mapped(nrt("<LtcChangeTable" + attrs + ">" + c.changes + "</LtcChangeTable>"), m);
    if (!c.address) {
      EXPECT_EQ(m.timecode->timecode->time_address, "09:09:09:09");
      // Rate and ratio are not part of the expectation in these rows.
      continue;
    }
    EXPECT_EQ(m.timecode->timecode->time_address, *c.address);
    EXPECT_EQ(m.timecode->frame_rate, c.rate);
    EXPECT_EQ(m.timecode->expansion_ratio, c.ratio);
  }
}

TEST(SonyClipXml, SharedHelpers) {
  using mp4::metadata_visitor::timecode_expansion_ratio;
  // Takes the video rate first and the timecode rate second; without a video rate nothing is
  // stretched.
  EXPECT_EQ(timecode_expansion_ratio(std::nullopt, 25), 1u);
  EXPECT_EQ(timecode_expansion_ratio(50.0, 25), 2u);
  // Eight is the largest ratio accepted. 200 / 25 = 8 passes, while 225 / 25 = 9 falls back to 1
  // in the next line.
  EXPECT_EQ(timecode_expansion_ratio(200.0, 25), 8u);
  EXPECT_EQ(timecode_expansion_ratio(225.0, 25), 1u);
  // The quotient is 2, yet a timecode rate this far below one frame a second is not used. NaN and
  // a huge rate also give 1, so a caller can always multiply by the result.
  EXPECT_EQ(timecode_expansion_ratio(0.4, 0.2), 1u);
  EXPECT_EQ(timecode_expansion_ratio(std::nan(""), 25), 1u);
  EXPECT_EQ(timecode_expansion_ratio(1e300, 1), 1u);
  // Spaces around the text and the scan letter after the digits are dropped. A trailing point is
  // allowed, but a second point or a point without digits is not.
  EXPECT_EQ(util::parse_fps(" 29.97p "), 29.97);
  EXPECT_EQ(util::parse_fps("5."), 5.0);
  EXPECT_EQ(util::parse_fps("1.2.3"), std::nullopt);
  EXPECT_EQ(util::parse_fps("."), std::nullopt);
  // Zero and negative rates count as no rate, so a caller never receives a value it could not
  // divide by.
  EXPECT_EQ(util::parse_fps("0"), std::nullopt);
  EXPECT_EQ(util::parse_fps("-25"), std::nullopt);
}

// ---- the Panasonic mapping

TEST(PanasonicClipXml, MapsTheClipIntoTheRecord) {
  // The counterpart of sony_mapped for this document: it maps over a copy of the given record and
  // returns that copy even if parsing failed.
  auto map = [](const std::string& doc, Metadata m = {}) {
    auto d = pana::parse_xml(doc);
    EXPECT_TRUE(d) << d.error().display();
    if (d) {
      EXPECT_TRUE(d->to_metadata(m));
    }
    return m;
  };
  auto video = [](const std::string& inner) {
    return p2("<EssenceList><Video>" + inner + "</Video></EssenceList><ClipMetadata/>");
  };
  // Values no row's document contains, so a 7 or an 8 in the result means the mapping left the
  // field alone.
  Metadata rated;
  rated.video.bit_rate = 7;
  rated.video.bit_depth = 8;
  // The bit rate is given in millions: "100" becomes 100000000. 18446744073709 is the largest
  // value that still fits 64 bits after the multiplication; one more gives none instead of
  // wrapping. A Codec element replaces the old rate even when its own is unreadable, and a Video
  // element replaces the old depth even when it has none. Without those elements 7 and 8 stay. A
  // depth of 65536 parses as u32 but does not fit the 16-bit field, so it is dropped.
  struct Case {
    std::string doc;
    std::optional<std::uint64_t> bit_rate;
    std::optional<std::uint16_t> bit_depth;
  } rates[] = {
      {video("<Codec BitRate=\"100\"/>"), 100000000, std::nullopt},
      {video("<Codec BitRate=\" +50 \"/>"), 50000000, std::nullopt},
      {video("<Codec BitRate=\"\"/>"), std::nullopt, std::nullopt},
      {video("<Codec BitRate=\"-5\"/>"), std::nullopt, std::nullopt},
      {video("<Codec BitRate=\"+\"/>"), std::nullopt, std::nullopt},
      {video("<Codec BitRate=\"12.5\"/>"), std::nullopt, std::nullopt},
      {video("<Codec BitRate=\"18446744073709\"/>"), 18446744073709000000ull, std::nullopt},
      {video("<Codec BitRate=\"18446744073710\"/>"), std::nullopt, std::nullopt},
      {video("<Codec BitRate=\"99999999999999999999\"/>"), std::nullopt, std::nullopt},
      {video("<Codec/><BitDepth>10</BitDepth>"), std::nullopt, 10},
      {video("<BitDepth>65536</BitDepth>"), 7, std::nullopt},
      {video(""), 7, std::nullopt},
      {p2(kP2Lists), 7, 8},
  };
  for (const auto& c : rates) {
    auto m = map(c.doc, rated);
    EXPECT_EQ(m.video.bit_rate, c.bit_rate) << c.doc;
    EXPECT_EQ(m.video.bit_depth, c.bit_depth) << c.doc;
  }

  // Audio fields are only filled in, never overwritten: the known 4 channels outrank the
  // document's 2, while the missing sample rate is taken.
  Metadata with_audio;
  with_audio.audio_mut().channels = 4;
  auto a = map(p2("<EssenceList><Audio><Channel>2</Channel><SamplingRate>48000</SamplingRate></Audio></EssenceList>"
                  "<ClipMetadata/>"),
               with_audio);
  EXPECT_EQ(a.audio->channels, 4u);
  EXPECT_EQ(a.audio->sample_rate, 48000u);
  auto empty_audio = map(p2("<EssenceList><Audio/></EssenceList><ClipMetadata/>"));
  // An empty Audio element is enough to create the audio record, with its fields absent.
  ASSERT_TRUE(empty_audio.audio);
  EXPECT_FALSE(empty_audio.audio->channels);

  struct Date {
    // Small t and z, a space as separator and second 60 are accepted, and fractions are printed
    // with three digits. A zone is required, and nothing may stand before or after the date;
    // leading spaces are refused here, while the other document's CreationDate is trimmed.
    std::string text;
    std::optional<std::string> want;
  } dates[] = {
      {"2023-05-17T14:03:22+09:00", "2023-05-17T14:03:22+09:00"},
      {"2023-05-17t14:03:22.25z", "2023-05-17T14:03:22.250+00:00"},
      {"2023-05-17 23:59:60Z", "2023-05-17T23:59:60+00:00"},
      {"2023-05-17T14:03:22", std::nullopt},
      {"2023-05-17T14:03:22+09:00x", std::nullopt},
      {" 2023-05-17T14:03:22+09:00", std::nullopt},
      {"2023-05-17T14:03:22+09:00:00", std::nullopt},
  };
  // Both fields are set to show that an unreadable date empties the old one instead of keeping it,
  // and that a missing GlobalClipID empties the UMID.
  Metadata dated;
  dated.general.umid = "old";
  dated.general.create_time = metadata::Datetime::parse("2020-01-01T00:00:00Z");
  for (const auto& d : dates) {
    auto m = map(p2("<EssenceList/><ClipMetadata><Shoot><StartDate>" + d.text + "</StartDate></Shoot></ClipMetadata>"),
                 dated);
    EXPECT_EQ(m.general.create_time ? std::optional(m.general.create_time->to_string()) : std::nullopt, d.want) << d.text;
    EXPECT_FALSE(m.general.umid);
  }
  // An empty element gives an empty UMID, which differs from the absent one that follows when the
  // element is missing.
  EXPECT_EQ(map(p2("<GlobalClipID/>" + kP2Lists)).general.umid, "");

  // An empty Device element replaces the whole device, so even the lens model set here is lost.
  Metadata devised;
  devised.device_mut().lens_model = "lens";
  auto dev = map(p2("<EssenceList/><ClipMetadata><Device/></ClipMetadata>"), devised);
  EXPECT_EQ(json_of(dev)["device"].dump(),
            R"({"manufacturer":null,"model":null,"firmware":null,"serialNo":null,"lensModel":null,"lensSerialNo":null})");

  Metadata made;
  made.maker = metadata::MakerMeta(metadata::SonyMeta{});
  // Without a CameraUnitMetadata element another maker's record stays. An empty one is enough to
  // replace it, as the next case shows. The other mapping differs, since it puts its own record in
  // place even for an empty document.
  EXPECT_TRUE(std::holds_alternative<metadata::SonyMeta>(*map(p2(kP2Lists), made).maker));
  auto none = map(p2(kP2Lists, "<AcquisitionMetadata><CameraUnitMetadata/></AcquisitionMetadata>"), made);
  EXPECT_EQ(json_of(none)["maker"].dump(), R"({"panasonic":{"gamma":null,"gamut":null}})");
  EXPECT_FALSE(none.video.gamma);
  // The gamut is already known and the gamma is not, so one mapping shows both rules: the document
  // fills the gap but does not overwrite. The maker record gets both values as written, " vlog "
  // with its spaces included.
  Metadata hlg;
  hlg.video.color_gamut = "Rec.2020";
  auto colour = map(p2(kP2Lists,
                       "<AcquisitionMetadata><CameraUnitMetadata><Gamma><CaptureGamma> vlog </CaptureGamma></Gamma>"
                       "<Gamut><CaptureGamut>V-Gamut</CaptureGamut></Gamut></CameraUnitMetadata></AcquisitionMetadata>"),
                    hlg);
  EXPECT_EQ(colour.video.gamma, "V-Log");
  EXPECT_EQ(colour.video.color_gamut, "Rec.2020");
  EXPECT_EQ(json_of(colour)["maker"].dump(), R"({"panasonic":{"gamma":" vlog ","gamut":"V-Gamut"}})");
  auto blank = map(p2(kP2Lists, "<AcquisitionMetadata><CameraUnitMetadata><Gamma><CaptureGamma/></Gamma>"
                                "</CameraUnitMetadata></AcquisitionMetadata>"));
  // An empty gamma is kept as written in the maker record but is no usable name for the video
  // record.
  EXPECT_FALSE(blank.video.gamma);
  EXPECT_EQ(json_of(blank)["maker"]["panasonic"]["gamma"], "");
}

// ---- documents inside clip files

// A UTF-8 text-based descriptive set with its text under a dynamic tag.
const Key kUtf8TextData = {0x06, 0x0e, 0x2b, 0x34, 0x01, 0x01, 0x01, 0x0d, 0x03, 0x01, 0x02, 0x20, 0x03, 0x01, 0x00, 0x00};
const Key kTextSetKey = {0x06, 0x0E, 0x2B, 0x34, 0x02, 0x53, 0x01, 0x01, 0x0D, 0x01, 0x04, 0x01, 0x04, 0x02, 0x02, 0x00};
const Key kXmlTextKey = {0x06, 0x0E, 0x2B, 0x34, 0x01, 0x01, 0x01, 0x05, 0x03, 0x01, 0x02, 0x20, 0x01, 0x00, 0x00, 0x00};

// The tag 0x8100 has no fixed meaning; the primer of the file gives it one. A clip using this set
// must therefore map the tag to kUtf8TextData, as in_set does below.
Bytes text_set(const std::string& xml) {
  return klv(kTextSetKey, LocalSetWriter{}.item(0x3C0A, uuid(11)).item(0x8100, ascii(xml)).body);
}

// Runs the whole reader over a file held in memory, so the test covers finding the document as
// well as mapping it.
Result<Metadata> read_mxf(const Bytes& file) {
  io::MemReader r(file);
  return smpte::mxf::mxf_read_metadata(r);
}

TEST(SonyClipXml, DocumentsInsideMxf) {
  // The two clips carry the same document by different routes, once as an element of its own and
  // once inside a descriptive set, and must give the same record.
  ClipSpec element;  // 25p, Sony identification
  element.trailing_sets = klv(kXmlTextKey, ascii(kSonyClip));
  ClipSpec in_set;
  in_set.primer = {{0x8100, kUtf8TextData}};
  in_set.trailing_sets = text_set(kSonyClip);
  for (const auto* spec : {&element, &in_set}) {
    auto m = read_mxf(build_clip(*spec));
    ASSERT_TRUE(m) << m.error().display();
    auto j = json_of(*m);
    EXPECT_EQ(j["device"]["model"], "ILME-FX6V");
    EXPECT_EQ(j["device"]["serialNo"], "5012345");
    EXPECT_EQ(j["device"]["lensModel"], "FE 24-70mm F2.8 GM II");
    // The clip has a timecode of its own, 01:00:00:00, as the broken document at the end of this
    // test shows. A document that reads well takes precedence over it.
    EXPECT_EQ(j["timecode"].dump(), R"({"frame_rate":25.0,"timecode":{"timeAddress":"10:00:00:00"}})");
    EXPECT_EQ(j["maker"]["sony"]["cameraUnit"]["whiteBalance"], "5600 K");
    EXPECT_EQ(j["maker"]["sony"]["cameraUnit"]["shutterSpeedAngle"], "180.00 deg");
    EXPECT_EQ(j["general"]["umid"], "060A2B340101010501010D4313000000AB");
    EXPECT_EQ(j["general"]["createTime"], "2024-05-17T14:03:22+02:00");
  }

  // Without Sony identification the set's text is not read; the plain record stands.
  ClipSpec other = in_set;
  other.company = "Other";
  auto plain = read_mxf(build_clip(other));
  ASSERT_TRUE(plain) << plain.error().display();
  EXPECT_FALSE(plain->maker);
  // The device may be absent here, so it is tested before its model is looked at.
  EXPECT_FALSE(plain->device && plain->device->model == "ILME-FX6V");

  // A broken document is logged and passed over; the rest of the record is intact.
  ClipSpec broken = element;
  // Well-formed XML that fails in the binding, because the second Lens is a duplicate.
  broken.trailing_sets = klv(kXmlTextKey, ascii(nrt("<Lens modelName=\"A\"/><Lens modelName=\"B\"/>")));
  auto kept = read_mxf(build_clip(broken));
  ASSERT_TRUE(kept) << kept.error().display();
  EXPECT_FALSE(kept->maker);
  EXPECT_EQ(kept->device->manufacturer, "Sony");
  EXPECT_EQ(kept->video.width, 1920);
  // The start from the clip itself, untouched, where a readable document would have put
  // 10:00:00:00.
  EXPECT_EQ(kept->timecode->timecode->time_address, "01:00:00:00");
}

TEST(SonyClipXml, DocumentsInsideMp4) {
  test_support::TempDir dir;
  auto write = [&](const std::string& name, const Bytes& b) {
    auto p = dir / name;
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before anything parses it. Opening it again under the same name truncates it, which lets
    // both forms reuse the file names.
    std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
    return p;
  };
  // The `xml ` box as cameras write it, its text alone, and as a full box, its version and flags first.
  const std::pair<const char*, std::function<Bytes(const Bytes&)>> forms[] = {
      {"plain", [](const Bytes& text) { return box("xml ", text); }},
      {"full box", [](const Bytes& text) { return full_box("xml ", 0, 0, text); }},
  };
  // A reader that handled only one form would either take the four bytes of version and flags for
  // text or cut four characters from the document.
  for (const auto& [form, xml_box] : forms) {
    SCOPED_TRACE(form);
    auto sony_file = write("sony.mp4", cat({ftyp("XAVC"), box("moov", qt_meta("nrtm", xml_box(ascii(kSonyClip))))}));
    auto m = Metadata::parse(sony_file);
    ASSERT_TRUE(m) << m.error().display();
    // Needed before the next lines, which look into the device and the maker without testing them.
    ASSERT_TRUE(m->device);
    EXPECT_EQ(m->device->model, "ILME-FX6V");
    EXPECT_EQ(sony_of(*m).camera_unit->white_balance, "5600 K");

    // This document is stored under "psmd" where the other one has "nrtm", and in a file of
    // another brand.
    auto pana_file = write(
        "p2.mov",
        cat({ftyp("qt  "),
             box("moov", qt_meta("psmd", xml_box(ascii(p2("<GlobalClipID>G1</GlobalClipID><EssenceList/><ClipMetadata>"
                                                          "<Device><Manufacturer>Panasonic</Manufacturer><ModelName>"
                                                          "AG-CX350</ModelName></Device></ClipMetadata>")))))}));
    auto p = Metadata::parse(pana_file);
    ASSERT_TRUE(p) << p.error().display();
    EXPECT_EQ(p->general.umid, "G1");
    ASSERT_TRUE(p->device);
    EXPECT_EQ(p->device->model, "AG-CX350");
  }

  // The root is never closed, so parsing the XML fails. The file as a whole must still read, only
  // without a maker record.
  auto broken = write("bad.mp4", cat({ftyp("XAVC"), box("moov", qt_meta("nrtm", box("xml ", ascii("<NonRealTimeMeta>"))))}));
  auto b = Metadata::parse(broken);
  ASSERT_TRUE(b) << b.error().display();
  EXPECT_FALSE(b->maker);
}

}  // namespace

}  // namespace clip_xml_test
