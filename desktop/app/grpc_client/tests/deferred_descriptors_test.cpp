// A program that defers descriptor registration (as `tavrin` does) registers every file before the
// first decode, however many threads decode at once: protobuf's pool may not be read while files are
// still being added.
#include <gtest/gtest.h>

#include <google/protobuf/descriptor.h>

#include <atomic>
#include <thread>
#include <vector>

#include "desktop/interface/v1/asr.pb.h"
#include "desktop/interface/v1/tts.pb.h"
#include "google/rpc/status.pb.h"
#include "tavrin/grpc_client/call.hpp"
#include "tavrin/proto/descriptors.hpp"

extern const bool tavrin_defer_descriptor_registration = true;

namespace {

namespace pb = google::protobuf;
namespace v1 = desktop::interface::v1;

// The files of the messages decoded below, and one they import.
constexpr const char* kFiles[] = {"desktop/interface/v1/asr.proto", "desktop/interface/v1/tts.proto",
                                  "google/rpc/status.proto", "google/protobuf/timestamp.proto"};

// The deferral wraps a constructor that protobuf's generated code calls, a detail of one protobuf
// release: a release that registers otherwise is caught here by name rather than by a slower start.
TEST(DeferredDescriptors, LinkDefersTheGeneratedFiles) {
  ASSERT_GE(tavrin::proto::deferred_file_count(), std::size(kFiles))
      << "the generated files did not register through "
         "google::protobuf::internal::AddDescriptorsRunner::AddDescriptorsRunner(const DescriptorTable*), "
         "which proto/CMakeLists.txt wraps (--wrap) to defer descriptor registration: this protobuf registers "
         "its files another way, so every `tavrin` process registers them at start; adapt "
         "proto/lazy_descriptors.cpp and the --wrap options to this release";
}

TEST(DeferredDescriptors, RegisteredOnceBeforeTheFirstDecodeOfAnyThread) {
  // Nothing has been registered at start. The files stay registered for the process's life: a repeated run
  // of this test (--gtest_repeat) finds them there, and checks the rest.
  static bool registered_here = false;
  if (!registered_here) {
    for (const char* f : kFiles) EXPECT_EQ(pb::DescriptorPool::generated_pool()->FindFileByName(f), nullptr) << f;
  }
  registered_here = true;

  // Messages of several files, decoded from many threads at once, each the first user on its thread.
  v1::ListTtsModelsResponse tts;
  tts.add_models()->set_model_id("cosyvoice");
  v1::GetAsrQuotaResponse asr;
  asr.set_remaining_seconds(42);
  google::rpc::Status status;
  status.set_code(5);
  status.set_message("missing");
  const std::string bytes[] = {tts.SerializeAsString(), asr.SerializeAsString(), status.SerializeAsString()};

  constexpr int kThreads = 12;
  std::atomic<int> ready = 0, failures = 0;
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i)
    threads.emplace_back([&, i] {
      ++ready;
      while (ready < kThreads) std::this_thread::yield();
      std::unique_ptr<pb::Message> out;
      if (i % 3 == 0) out = std::make_unique<v1::ListTtsModelsResponse>();
      else if (i % 3 == 1) out = std::make_unique<v1::GetAsrQuotaResponse>();
      else out = std::make_unique<google::rpc::Status>();
      if (tavrin_app_lib::grpc_client::detail::decode(bytes[i % 3], *out)) ++failures;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures, 0);

  // Every file is in the pool now, services and imported files included.
  for (const char* f : kFiles) EXPECT_NE(pb::DescriptorPool::generated_pool()->FindFileByName(f), nullptr) << f;
  EXPECT_NE(pb::DescriptorPool::generated_pool()->FindServiceByName("desktop.interface.v1.DesktopTtsService"), nullptr);
}

}  // namespace
