// The call layer sends requests through gRPC's protobuf serialiser and decodes answers with its own
// checked decode (ParseFromArray plus a diagnostic walk only on failure). These benchmarks put both next to
// protobuf's plain SerializeToString/ParseFromString on the largest messages, so any overhead shows.
#include <benchmark/benchmark.h>
#include <google/protobuf/descriptor.h>
#include <google/protobuf/reflection.h>
#include <grpcpp/impl/codegen/proto_utils.h>
#include <grpcpp/support/byte_buffer.h>

#include "tavrin/grpc_client/clients.hpp"

namespace {

namespace pb = google::protobuf;
namespace v1 = ::desktop::interface::v1;

// Fills every field of `m` with plausible values: texts of a few dozen characters, `fan_out` entries in
// every list and map, nested messages down to `depth` levels. Oneofs get their first member.
void fill(pb::Message& m, int depth, int fan_out) {
  const auto* d = m.GetDescriptor();
  const auto* r = m.GetReflection();
  for (int i = 0; i < d->field_count(); ++i) {
    const auto* f = d->field(i);
    if (f->containing_oneof() && f->index_in_oneof() != 0) continue;
    const int n = f->is_repeated() ? fan_out : 1;
    for (int k = 0; k < n; ++k) {
      const std::string text = f->name() + "_" + std::to_string(k) + "_sample-value-of-a-typical-length";
      switch (f->cpp_type()) {
        case pb::FieldDescriptor::CPPTYPE_STRING:
          f->is_repeated() ? r->AddString(&m, f, text) : r->SetString(&m, f, text);
          break;
        case pb::FieldDescriptor::CPPTYPE_INT32:
          f->is_repeated() ? r->AddInt32(&m, f, 1000 + k) : r->SetInt32(&m, f, 1000 + k);
          break;
        case pb::FieldDescriptor::CPPTYPE_INT64:
          f->is_repeated() ? r->AddInt64(&m, f, 1'700'000'000 + k) : r->SetInt64(&m, f, 1'700'000'000 + k);
          break;
        case pb::FieldDescriptor::CPPTYPE_UINT32:
          f->is_repeated() ? r->AddUInt32(&m, f, 7u + k) : r->SetUInt32(&m, f, 7u + k);
          break;
        case pb::FieldDescriptor::CPPTYPE_BOOL:
          f->is_repeated() ? r->AddBool(&m, f, true) : r->SetBool(&m, f, true);
          break;
        case pb::FieldDescriptor::CPPTYPE_DOUBLE:
          f->is_repeated() ? r->AddDouble(&m, f, 1.5 + k) : r->SetDouble(&m, f, 1.5 + k);
          break;
        case pb::FieldDescriptor::CPPTYPE_FLOAT:
          f->is_repeated() ? r->AddFloat(&m, f, 0.5f) : r->SetFloat(&m, f, 0.5f);
          break;
        case pb::FieldDescriptor::CPPTYPE_MESSAGE: {
          if (depth <= 0) break;
          pb::Message* child = f->is_repeated() ? r->AddMessage(&m, f) : r->MutableMessage(&m, f);
          if (f->is_map()) {
            // Map entries: key then value.
            const auto* key = f->message_type()->map_key();
            child->GetReflection()->SetString(child, key, text);
            const auto* val = f->message_type()->map_value();
            if (val->cpp_type() == pb::FieldDescriptor::CPPTYPE_MESSAGE) {
              fill(*child->GetReflection()->MutableMessage(child, val), depth - 1, fan_out);
            } else if (val->cpp_type() == pb::FieldDescriptor::CPPTYPE_STRING) {
              child->GetReflection()->SetString(child, val, text);
            }
          } else {
            fill(*child, depth - 1, fan_out);
          }
          break;
        }
        default:
          break;
      }
    }
  }
}

v1::ListVideoModelsResponse video_catalogue() {
  v1::ListVideoModelsResponse m;
  fill(m, 6, 4);
  return m;
}

v1::CreateVideoTaskRequest video_request() {
  v1::CreateVideoTaskRequest m;
  fill(m, 6, 4);
  return m;
}

template <class M>
void BM_ProtobufSerialize(benchmark::State& state, M msg) {
  std::string out;
  for (auto _ : state) {
    out.clear();
    msg.SerializeToString(&out);
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["bytes"] = static_cast<double>(msg.ByteSizeLong());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * msg.ByteSizeLong()));
}

// What the call layer does to send: gRPC's protobuf serialiser into a byte buffer.
template <class M>
void BM_CallLayerEncode(benchmark::State& state, M msg) {
  for (auto _ : state) {
    grpc::ByteBuffer bb;
    bool own = false;
    auto st = grpc::SerializationTraits<pb::MessageLite>::Serialize(msg, &bb, &own);
    benchmark::DoNotOptimize(st);
    benchmark::DoNotOptimize(bb.Length());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * msg.ByteSizeLong()));
}

template <class M>
void BM_ProtobufParse(benchmark::State& state, M msg) {
  const std::string bytes = msg.SerializeAsString();
  for (auto _ : state) {
    M out;
    benchmark::DoNotOptimize(out.ParseFromString(bytes));
  }
  state.counters["bytes"] = static_cast<double>(bytes.size());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}

// What the call layer does on receipt: its checked decode.
template <class M>
void BM_CallLayerDecode(benchmark::State& state, M msg) {
  const std::string bytes = msg.SerializeAsString();
  for (auto _ : state) {
    M out;
    auto failure = tavrin_app_lib::grpc_client::detail::decode(bytes, out);
    benchmark::DoNotOptimize(failure);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}

BENCHMARK_CAPTURE(BM_ProtobufSerialize, video_catalogue, video_catalogue());
BENCHMARK_CAPTURE(BM_CallLayerEncode, video_catalogue, video_catalogue());
BENCHMARK_CAPTURE(BM_ProtobufParse, video_catalogue, video_catalogue());
BENCHMARK_CAPTURE(BM_CallLayerDecode, video_catalogue, video_catalogue());
BENCHMARK_CAPTURE(BM_ProtobufSerialize, video_request, video_request());
BENCHMARK_CAPTURE(BM_CallLayerEncode, video_request, video_request());
BENCHMARK_CAPTURE(BM_ProtobufParse, video_request, video_request());
BENCHMARK_CAPTURE(BM_CallLayerDecode, video_request, video_request());

}  // namespace

BENCHMARK_MAIN();
