// Sony clip XML: parse_nrt_xml with nrt_to_metadata on a 4 KB and a 200 KB document, against
// `xmllint --noout` on the same files (a C parser that builds nothing: the floor of a process run).
// The in-process figures are the reader's own; the xmllint figures include starting its process.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "media_metadata/maker_formats/sony_nrt.hpp"
#include "media_metadata/metadata.hpp"

namespace fs = std::filesystem;

namespace {

fs::path g_dir;
// Filled in main before the benchmarks run; the same text is written to the files that xmllint
// reads.
std::string g_small, g_large;

// A NonRealTimeMeta document of about `bytes` bytes: a real header, then acquisition items and
// user metadata until the size is reached.
std::string document(std::size_t bytes) {
  std::string head =
      R"(<?xml version="1.0" encoding="UTF-8"?>
<NonRealTimeMeta xmlns="urn:schemas-professionalDisc:nonRealTimeMeta:ver.2.00" xmlns:lib="urn:schemas-professionalDisc:lib:ver.2.00" lastUpdate="2024-05-17T14:05:00+02:00">
	<TargetMaterial umidRef="060A2B340101010501010D4313000000D41C8FFE41050596080046020117F001"/>
	<Duration value="250"/>
	<LtcChangeTable tcFps="25" halfStep="false">
		<LtcChange frameCount="0" value="00000010" status="increment"/>
		<LtcChange frameCount="249" value="24090010" status="end"/>
	</LtcChangeTable>
	<CreationDate value="2024-05-17T14:03:22+02:00"/>
	<VideoFormat>
		<VideoRecPort port="DIRECT"/>
		<VideoFrame videoCodec="AVC_3840_2160_HP@L51" captureFps="25p" formatFps="25p"/>
		<VideoLayout pixel="3840" numOfVerticalLine="2160" aspectRatio="16:9"/>
	</VideoFormat>
	<AudioFormat numOfChannel="4">
		<AudioRecPort port="DIRECT" audioCodec="LPCM24" trackDst="CH1"/>
		<AudioRecPort port="DIRECT" audioCodec="LPCM24" trackDst="CH2"/>
	</AudioFormat>
	<Device manufacturer="Sony" modelName="ILME-FX6V" serialNo="5012345"><Element hardware="1.0" software="3.00"/></Device>
	<Lens modelName="FE 24-70mm F2.8 GM II"/>
	<RecordingMode type="normal" cacheRec="false"/>
	<AcquisitionRecord>
		<Group name="CameraUnitMetadataSet">
			<Item name="CaptureGammaEquation" value="s-log3-cine"/>
			<Item name="CaptureColorPrimaries" value="S-Gamut3.Cine"/>
			<Item name="WhiteBalance" value="5600"/>
			<Item name="ShutterSpeedAngle" value="10800"/>
		</Group>
)";
  // Closes the AcquisitionRecord and the root that the head leaves open, so the document is well
  // formed wherever the filling stops.
  std::string tail =
      "\t\t<ChangeTable name=\"ImagerControlInformation\"><Event status=\"start\" frameCount=\"0\"/></ChangeTable>\n"
      "\t</AcquisitionRecord>\n</NonRealTimeMeta>\n";
  std::string out = head;
  // The reserve of 200 bytes covers a group's two tags and at least one item, so no group is empty
  // and the result stays below `bytes`. It ends at most 200 bytes short: 4,096 asked for gives
  // 3,896 to 4,095. A size smaller than head and tail gives just those two.
  for (int g = 0; out.size() + tail.size() + 200 < bytes; ++g) {
    out += "\t\t<Group name=\"Set" + std::to_string(g) + "\">\n";
    // The names repeat in each group but the values run on: group 2, item 3 holds 2 * 8 + 3 = 19.
    // The `&amp;` gives the reader an entity to decode in every item.
    for (int i = 0; i < 8 && out.size() + tail.size() + 120 < bytes; ++i)
      out += "\t\t\t<Item name=\"Item" + std::to_string(i) + "\" value=\"value &amp; " + std::to_string(g * 8 + i) +
             "\"/>\n";
    out += "\t\t</Group>\n";
  }
  return out + tail;
}

// The temporary stream is flushed and closed at the end of the statement, so the file is whole
// before another process opens it.
void write(const fs::path& p, const std::string& s) { std::ofstream(p, std::ios::binary) << s; }

// Parses from memory, so no file access is in the figure. Each pass fills a new Metadata, so no
// pass meets values left by the one before; the first error ends the benchmark instead of timing a
// failed parse.
void parse_and_map(benchmark::State& state, const std::string& doc) {
  for (auto _ : state) {
    auto d = media_metadata::maker_formats::sony::parse_nrt_xml(doc);
    if (!d) return state.SkipWithError(d.error().display().c_str());
    media_metadata::metadata::Metadata m;
    if (!media_metadata::maker_formats::sony::nrt_to_metadata(*d, m)) return state.SkipWithError("mapping failed");
    benchmark::DoNotOptimize(m.device);
  }
  // Turns the time into bytes per second, which makes the small and the large document comparable.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * doc.size()));
}

// Each pass starts a shell and xmllint, which reads the file itself. A missing tool and a
// malformed document both give a non-zero status and end the benchmark.
void xmllint(benchmark::State& state, const fs::path& p) {
  std::string cmd = "xmllint --noout '" + p.string() + "'";
  for (auto _ : state)
    if (std::system(cmd.c_str()) != 0) return state.SkipWithError("xmllint failed");
}

void BM_NrtParseMap_4K(benchmark::State& s) { parse_and_map(s, g_small); }
void BM_NrtParseMap_200K(benchmark::State& s) { parse_and_map(s, g_large); }
void BM_Xmllint_4K(benchmark::State& s) { xmllint(s, g_dir / "small.xml"); }
void BM_Xmllint_200K(benchmark::State& s) { xmllint(s, g_dir / "large.xml"); }

BENCHMARK(BM_NrtParseMap_4K)->Unit(benchmark::kMicrosecond);
// The count is fixed because the library would otherwise choose it from this process's CPU time,
// which leaves out the child's, and would start far too many processes.
BENCHMARK(BM_Xmllint_4K)->Unit(benchmark::kMicrosecond)->Iterations(100);
BENCHMARK(BM_NrtParseMap_200K)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Xmllint_200K)->Unit(benchmark::kMicrosecond)->Iterations(100);

}  // namespace

int main(int argc, char** argv) {
  // The process id keeps two runs at the same time out of each other's folder.
  g_dir = fs::temp_directory_path() / ("tavrin-clip-xml-bench-" + std::to_string(::getpid()));
  fs::create_directories(g_dir);
  // Both texts and both files must exist before RunSpecifiedBenchmarks, and the folder may go only
  // after it.
  g_small = document(4 * 1024);
  g_large = document(200 * 1024);
  write(g_dir / "small.xml", g_small);
  write(g_dir / "large.xml", g_large);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  fs::remove_all(g_dir);
  return 0;
}
