// DJI DVTM samples: 1,000 Mavic 4 samples (clip header, camera, drone and IMU values, as a clip stores one per
// frame) decoded by our protobuf wire decoder, to the decoded message and on to the per-frame record, against
// libprotobuf parsing the same bytes into classes generated from a .proto of the same messages.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include <bench_support/report.hpp>

#include "dvtm_mavic4.pb.h"
#include "media_metadata/maker_formats/dji.hpp"
#include "media_metadata/metadata.hpp"

namespace dvtm = media_metadata::mp4::box::djmd::dvtm;
namespace dji = media_metadata::maker_formats::dji;
namespace gen = tavrin::bench::dvtm;

namespace {

constexpr int kSamples = 1000;

// One sample per frame; the frame number and time change, the camera and flight values drift a little.
std::string sample(int i) {
  gen::Mavic4Meta m;
  auto* h = m.mutable_clip_meta()->mutable_clip_meta_header();
  h->set_proto_file_name("dvtm_Mavic4.proto");
  h->set_library_proto_version("02.00.04");
  h->set_product_proto_version("01.01.07");
  h->set_product_sn("1581F8PJ");
  h->set_product_firmware_version("01.00.0300");
  h->set_clip_timestamp(1747483402000000ull);
  h->set_product_name("DJI Mavic 4 Pro");

  auto* f = m.mutable_frame_meta();
  f->mutable_header()->set_frame_seq_num(static_cast<std::uint64_t>(i) + 1);
  f->mutable_header()->set_frame_timestamp(static_cast<std::uint64_t>(i) * 40000);
  f->mutable_header()->set_stream_id(1);
  auto* c = f->mutable_camera();
  c->mutable_iso()->set_iso(99.5f);
  c->mutable_exposure_time()->add_exposure_time(1);
  c->mutable_exposure_time()->add_exposure_time(3164);
  c->mutable_f_number()->add_f_number(28);
  c->mutable_f_number()->add_f_number(10);
  c->mutable_digital_zoom()->set_digital_zoom_ratio(1.0f);
  c->mutable_white_balance_cct()->set_white_balance_cct(5600);
  c->mutable_focal_length()->add_focal_length(24);
  c->mutable_focal_length()->add_focal_length(1);
  auto* d = f->mutable_drone();
  d->mutable_velocity()->set_velocity_x(1.5f);
  d->mutable_velocity()->set_velocity_y(-0.5f);
  d->mutable_velocity()->set_velocity_z(0.25f);
  d->mutable_attitude()->set_pitch_decidegree(-50);
  d->mutable_attitude()->set_roll_decidegree(12);
  d->mutable_attitude()->set_yaw_decidegree(-1234 + i % 7);
  d->mutable_gps()->mutable_coord()->set_latitude(22.5431 + i * 1e-6);
  d->mutable_gps()->mutable_coord()->set_longitude(113.9412 - i * 1e-6);
  d->mutable_gps()->set_altitude_mm(52900 + i);
  d->mutable_relative_altitude()->set_relative_altitude_mm(20900.0f + static_cast<float>(i));
  d->mutable_relative_altitude()->set_is_valid(true);
  auto* q = f->mutable_imu()->mutable_single_attitude();
  q->set_w(0.5f);
  q->set_x(0.5f);
  q->set_y(-0.5f);
  q->set_z(0.5f);

  std::string out;
  if (!m.SerializeToString(&out)) std::abort();
  return out;
}

std::span<const std::uint8_t> bytes(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

const std::vector<std::string>& samples() {
  static const auto all = [] {
    std::vector<std::string> v;
    for (int i = 0; i < kSamples; ++i) v.push_back(sample(i));
    // Both sides must read the same values from these bytes, or the figures compare nothing.
    auto rec = dji::dvtm_mavic4_timed_meta(bytes(v[0]));
    if (!rec) std::abort();
    const auto& r = std::get<media_metadata::metadata::DJITimedMeta>(*rec->data);
    if (!r.aperture || std::abs(*r.aperture - 2.8f) > 1e-6f || !r.flight_yaw_degree ||
        std::abs(*r.flight_yaw_degree + 123.4f) > 1e-4f || r.iso != 100)
      std::abort();
    gen::Mavic4Meta m;
    if (!m.ParseFromString(v[0]) || m.frame_meta().drone().attitude().yaw_decidegree() != -1234 ||
        m.frame_meta().camera().f_number().f_number(0) != 28)
      std::abort();
    return v;
  }();
  return all;
}

std::size_t total_bytes() {
  std::size_t n = 0;
  for (const auto& s : samples()) n += s.size();
  return n;
}

// Our decoder to the decoded message (the tables' Message tree).
void BM_Dvtm_ours(benchmark::State& state) {
  const auto& all = samples();
  for (auto _ : state)
    for (const auto& s : all) {
      auto m = dvtm::decode_mavic4(bytes(s));
      if (!m) state.SkipWithError("decode failed");
      benchmark::DoNotOptimize(m);
    }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * total_bytes()));
}

// Our decoder and the converter: sample bytes to the per-frame record a frame view answers.
void BM_Dvtm_ours_record(benchmark::State& state) {
  const auto& all = samples();
  for (auto _ : state)
    for (const auto& s : all) {
      auto r = dji::dvtm_mavic4_timed_meta(bytes(s));
      if (!r) state.SkipWithError("decode failed");
      benchmark::DoNotOptimize(r);
    }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * total_bytes()));
}

// libprotobuf into a fresh message per sample, as our decoder builds a fresh tree.
void BM_Dvtm_libprotobuf(benchmark::State& state) {
  const auto& all = samples();
  for (auto _ : state)
    for (const auto& s : all) {
      gen::Mavic4Meta m;
      if (!m.ParseFromString(s)) state.SkipWithError("parse failed");
      benchmark::DoNotOptimize(m);
    }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * total_bytes()));
}

// libprotobuf into one message reused across samples (its sub-messages stay allocated): its best case.
void BM_Dvtm_libprotobuf_reused(benchmark::State& state) {
  const auto& all = samples();
  gen::Mavic4Meta m;
  for (auto _ : state)
    for (const auto& s : all) {
      if (!m.ParseFromString(s)) state.SkipWithError("parse failed");
      benchmark::DoNotOptimize(m);
    }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * total_bytes()));
}

BENCHMARK(BM_Dvtm_ours)->Unit(benchmark::kMicrosecond)->MinTime(0.5);
BENCHMARK(BM_Dvtm_ours_record)->Unit(benchmark::kMicrosecond)->MinTime(0.5);
BENCHMARK(BM_Dvtm_libprotobuf)->Unit(benchmark::kMicrosecond)->MinTime(0.5);
BENCHMARK(BM_Dvtm_libprotobuf_reused)->Unit(benchmark::kMicrosecond)->MinTime(0.5);

}  // namespace

int main(int argc, char** argv) {
  GOOGLE_PROTOBUF_VERIFY_VERSION;
  benchmark::Initialize(&argc, argv);
  std::printf("%d Mavic 4 samples, %zu bytes each on average\n", kSamples, total_bytes() / kSamples);
  bench_support::TimesReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::printf("decode: ours / libprotobuf = %.3f\n", reporter.ratio("BM_Dvtm_ours/", "BM_Dvtm_libprotobuf/"));
  std::printf("decode: ours / libprotobuf (reused message) = %.3f\n",
              reporter.ratio("BM_Dvtm_ours/", "BM_Dvtm_libprotobuf_reused/"));
  std::printf("decode and record: ours / libprotobuf = %.3f\n",
              reporter.ratio("BM_Dvtm_ours_record/", "BM_Dvtm_libprotobuf/"));
  return 0;
}
