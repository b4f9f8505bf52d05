/*
 * Pins the lookups that turn numeric codes into names and back, and the rewriting of statuses
 * raised by the gRPC library. One table of rows puts the same task codes through four readers, so
 * that their differences stand side by side; the other cases are single lookups. A code without an
 * entry gives a fallback text in some lookups and nullopt in others, and both habits are checked.
 * The tests share no state and need no server, so their order does not matter.
 */
#include <gtest/gtest.h>

#include "tavrin/grpc_client/codes.hpp"
#include "tavrin/grpc_client/status.hpp"

namespace {

using namespace tavrin_app_lib::grpc_client;

// The readers part ways for codes 5 to 8: the basic one folds them all into "pending", the video
// one keeps their names and counts 7 and 8 as final. Code 8 is thus "pending" to one and a
// finished "expired" to the other.
TEST(Codes, TaskStatusReaders) {
  struct Row {
    int code;
    std::optional<std::string_view> text;
    std::string_view basic;
    std::string_view video;
    bool video_final;
  };
  const Row rows[] = {
      {0, std::nullopt, "pending", "pending", false},   {1, "pending", "pending", "pending", false},
      {2, "processing", "processing", "processing", false}, {3, "completed", "completed", "completed", true},
      {4, "failed", "failed", "failed", true},          {5, "queued", "pending", "queued", false},
      {6, "running", "pending", "running", false},      {7, "cancelled", "pending", "cancelled", true},
      {8, "expired", "pending", "expired", true},       {9, std::nullopt, "pending", "pending", false},
      {-1, std::nullopt, "pending", "pending", false},
  };
  for (const auto& r : rows) {
    // Names the code in a failure message, since all rows share the same four checks.
    SCOPED_TRACE(r.code);
    EXPECT_EQ(task_status_text(r.code), r.text);
    EXPECT_EQ(basic_task_state(r.code), r.basic);
    EXPECT_EQ(video_task_state(r.code), r.video);
    EXPECT_EQ(video_task_is_final(r.code), r.video_final);
  }
  EXPECT_EQ(task_stream_phase(5), TaskPhase::Waiting);
  EXPECT_EQ(task_stream_phase(6), TaskPhase::Running);
  EXPECT_EQ(task_stream_phase(8), TaskPhase::Failed);
  // Code 0 has no phase at all, though both state readers call it "pending".
  EXPECT_EQ(task_stream_phase(0), std::nullopt);
}

TEST(Codes, StoreAndModelTables) {
  EXPECT_EQ(product_type_text(12), "lottie");
  EXPECT_EQ(product_type_text(13), "unknown");
  EXPECT_EQ(product_type_code("ofx_plugin"), 7);
  EXPECT_EQ(edition_text(0), "unspecified");
  EXPECT_EQ(file_platform_text(2), "macos");
  EXPECT_EQ(file_platform_code("universal"), 0);
  EXPECT_EQ(architecture_code("arm64"), 2);
  EXPECT_EQ(platform_provider_text(0), std::nullopt);
  EXPECT_EQ(platform_provider_text(2), "feishu");
  EXPECT_EQ(tts_model_name(1), "TTS_MODEL_QWEN3_TTS_FLASH");
  EXPECT_EQ(tts_model_code("TTS_MODEL_DOUBAO_TTS_2"), 2);
  EXPECT_EQ(tts_model_name(3), std::nullopt);
  EXPECT_EQ(asr_model_name(0), "qwenAudioAsr");
  EXPECT_EQ(asr_model_name(3), "doubao2");
  EXPECT_EQ(asr_model_code(std::nullopt), 1);
  EXPECT_EQ(asr_model_code("paraformerV2"), 2);
}

TEST(Codes, LibraryStatusTranslation) {
  // The message decides along with the code: 8 with this text becomes OutOfRange and carries both
  // sizes over, while 8 with another text, further down, keeps its code, message and details.
  EXPECT_EQ(translate_library_status(8, "Received message larger than max (4194305 vs. 4194304)", ""),
            (Status{StatusCode::OutOfRange,
                    "Error, decoded message length too large: found 4194305 bytes, the limit is: 4194304 bytes", ""}));
  EXPECT_EQ(translate_library_status(12, "No message returned for unary request", ""),
            (Status{StatusCode::Internal, "Missing response message.", ""}));
  EXPECT_EQ(translate_library_status(8, "quota used up", "d"), (Status{StatusCode::ResourceExhausted, "quota used up", "d"}));
  // gRPC defines codes 0 to 16, so 99 has no counterpart and falls back to Unknown.
  EXPECT_EQ(translate_library_status(99, "x", "").code, StatusCode::Unknown);
}

}  // namespace
