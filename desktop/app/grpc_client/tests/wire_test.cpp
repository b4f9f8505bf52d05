// Encoding matches protoc's own for text-format fixtures; decoding rejects what must not decode.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "tavrin/grpc_client/clients.hpp"

// POSIX leaves it to the program to declare this; it hands the test's own environment to protoc.
extern char** environ;

namespace {

namespace v1 = ::desktop::interface::v1;
namespace ct = ::common::types::v1;
using tavrin_app_lib::grpc_client::StatusCode;
using tavrin_app_lib::grpc_client::detail::decode;

// Gives lower-case pairs with single spaces between them, so 0xac 0x02 becomes "ac 02" and no
// bytes become an empty string.
std::string hex(std::string_view bytes) {
  static const char* d = "0123456789abcdef";
  std::string out;
  // The bytes must be unsigned: where char is signed, 0xac would be negative and the shift would
  // index before the start of the digits.
  for (unsigned char c : bytes) {
    if (!out.empty()) out += ' ';
    out += d[c >> 4];
    out += d[c & 15];
  }
  return out;
}

// protoc --encode=TYPE, text format in, binary out.
std::string protoc_encode(const std::string& type, const std::string& file, const std::string& text) {
  // The process id keeps test processes that run side by side apart. Calls within one process
  // reuse the same folder one after another, and each removes it at its end.
  auto dir = std::filesystem::temp_directory_path() / ("tavrin-wire-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  auto in = (dir / "in.txtpb").string(), out = (dir / "out.bin").string();
  // The unnamed stream is closed at the end of this statement, so the whole text is on disk before
  // protoc opens it.
  std::ofstream(in) << text;
  // `argv` owns the strings that `args` points into, so it must not change or go away before the
  // process is spawned.
  std::vector<std::string> argv = {TAVRIN_TEST_PROTOC, "--encode=" + type, std::string("-I") + TAVRIN_TEST_PROTO_DIR,
                                   file};
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  // The argument list has no count; the null pointer marks its end.
  args.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // protoc reads the text on standard input and writes the bytes to standard output. With both
  // tied to files and no shell between, the quotes and braces of the text format need no escaping.
  posix_spawn_file_actions_addopen(&fa, 0, in.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = 0;
  // posix_spawn does not search PATH, so the first argument has to be a usable path to protoc. It
  // returns its error number directly, with 0 for success.
  EXPECT_EQ(posix_spawn(&pid, args[0], &fa, nullptr, args.data(), environ), 0);
  posix_spawn_file_actions_destroy(&fa);
  int status = 0;
  // The output is complete only once protoc has ended, so the wait must come before the read.
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "protoc failed for " << type;
  std::ifstream f(out, std::ios::binary);
  std::ostringstream s;
  s << f.rdbuf();
  std::filesystem::remove_all(dir);
  // An empty output file makes the stream insertion fail, yet the string is still empty, which is
  // the right encoding of a message with nothing set.
  return s.str();
}

// `text` and `ours` must describe the same message, once for protoc and once for the generated
// classes. `file` is relative to the folder given with -I.
struct GoldenCase {
  const char* name;
  std::string type;
  std::string file;
  std::string text;
  std::function<std::string()> ours;
  std::string expected_hex;  // empty: only compared with protoc
};

// A tag is the field number times 8 plus the wire type: 08 is field 1 as a varint, 0a field 1 with
// a length, 1d field 3 as four fixed bytes. A plain scalar at its default is left out, while a
// field with presence is written even when 0, false or empty. A negative int32 is extended to 64
// bits, and at 7 bits a byte that takes 10 bytes. 300 is 2 * 128 + 44, so it becomes ac 02.
TEST(WireEncoding, MatchesProtocGoldenBytes) {
  const std::string auth = "desktop/interface/v1/auth.proto", store = "desktop/interface/v1/store.proto",
                    platform = "desktop/interface/v1/platform.proto", asr = "desktop/interface/v1/asr.proto",
                    llm = "desktop/interface/v1/llm.proto", types = "common/types/v1/types.proto";
  const std::vector<GoldenCase> cases = {
      {"provider 1", "desktop.interface.v1.GetOAuthUrlRequest", auth, "provider: 1",
       [] { v1::GetOAuthUrlRequest m; m.set_provider(1); return m.SerializeAsString(); }, "08 01"},
      {"page 1 of 20", "desktop.interface.v1.ListMyPurchasesRequest", store, "page: 1 page_size: 20",
       [] { v1::ListMyPurchasesRequest m; m.set_page(1); m.set_page_size(20); return m.SerializeAsString(); },
       "08 01 10 14"},
      {"optional filter 0 is written", "desktop.interface.v1.ListPlatformBindingsRequest", platform,
       "platform_filter: 0",
       [] { v1::ListPlatformBindingsRequest m; m.set_platform_filter(0); return m.SerializeAsString(); }, "08 00"},
      {"int32 -1 takes 10 bytes", "desktop.interface.v1.GetOAuthUrlRequest", auth, "provider: -1",
       [] { v1::GetOAuthUrlRequest m; m.set_provider(-1); return m.SerializeAsString(); },
       "08 ff ff ff ff ff ff ff ff ff 01"},
      {"empty request", "desktop.interface.v1.ListAsrModelsRequest", asr, "",
       [] { return v1::ListAsrModelsRequest().SerializeAsString(); }, ""},
      {"plain scalar 0 is left out", "desktop.interface.v1.ListMyPurchasesRequest", store, "page: 0",
       [] { v1::ListMyPurchasesRequest m; m.set_page(0); return m.SerializeAsString(); }, ""},
      {"media ref with empty key", "common.types.v1.MediaRef", types, "kodo_key: \"\"",
       [] { ct::MediaRef m; m.set_kodo_key(""); return m.SerializeAsString(); }, "0a 00"},
      {"param value false", "common.types.v1.ParamValue", types, "bool_value: false",
       [] { ct::ParamValue m; m.set_bool_value(false); return m.SerializeAsString(); }, "20 00"},
      {"param value empty list", "common.types.v1.ParamValue", types, "string_array_value {}",
       [] { ct::ParamValue m; m.mutable_string_array_value(); return m.SerializeAsString(); }, "2a 00"},
      {"chat without options", "desktop.interface.v1.ChatStreamRequest", llm,
       "model: \"m\" messages { role: \"system\" content: \"hi\" }",
       [] {
         // The nested message takes 12 bytes, 2 + 6 for the role and 2 + 2 for the content, hence
         // the length 0c after its tag 12. The unset temperature leaves no trace, unlike the
         // explicit 0 in the next case.
         v1::ChatStreamRequest m;
         m.set_model("m");
         auto* msg = m.add_messages();
         msg->set_role("system");
         msg->set_content("hi");
         return m.SerializeAsString();
       },
       "0a 01 6d 12 0c 0a 06 73 79 73 74 65 6d 12 02 68 69"},
      {"temperature 0 is written", "desktop.interface.v1.ChatStreamRequest", llm, "model: \"m\" temperature: 0",
       [] { v1::ChatStreamRequest m; m.set_model("m"); m.set_temperature(0); return m.SerializeAsString(); },
       "0a 01 6d 1d 00 00 00 00"},
      {"packed element ids", "desktop.interface.v1.KlingExtras", "desktop/interface/v1/generation.proto",
       "element_ids: [1, 300]",
       [] { v1::KlingExtras m; m.add_element_ids(1); m.add_element_ids(300); return m.SerializeAsString(); },
       "0a 03 01 ac 02"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string ours = c.ours();
    EXPECT_EQ(hex(ours), hex(protoc_encode(c.type, c.file, c.text)));
    // A case without hex whose encoding has bytes is compared with protoc alone. An encoding that
    // came out empty is still compared, so a case that expects bytes cannot pass with none.
    if (!c.expected_hex.empty() || ours.empty()) {
      EXPECT_EQ(hex(ours), c.expected_hex);
    }
  }
}

// The path in the message runs from the innermost field outwards, and only as far as the decoder
// knew the field: a bad tag is reported against the message alone.
TEST(WireDecoding, RejectsMalformedInputWithThePathOfTheFault) {
  struct Case {
    const char* name;
    std::string bytes;
    std::string expected_message;
  };
  // ParamSchema { params { enum_options { label: <invalid UTF-8> } } }
  std::string bad_label = std::string("\x12\x02\xff\xfe", 4);
  // Built from the inside out, each layer being a tag, a length and the layer before: 4 bytes of
  // label, 6 of option, 8 in all. One byte holds the length only while it is below 128; a longer
  // one would need a varint of several bytes.
  std::string option = "\x3a" + std::string(1, static_cast<char>(bad_label.size())) + bad_label;
  std::string nested = "\x0a" + std::string(1, static_cast<char>(option.size())) + option;
  // The lengths are given explicitly because a zero byte, as in the field number 0 case, would
  // otherwise end the string. In the last two cases the input stops too early: 80 announces
  // another varint byte, and the length 5 is followed by a single byte.
  const std::vector<Case> cases = {
      {"nested invalid UTF-8", nested,
       "failed to decode Protobuf message: ParamEnumOption.label: ParamSpec.enum_options: ParamSchema.params: "
       "invalid string value: data is not UTF-8 encoded"},
      {"known field with another wire type", std::string("\x08\x01", 2),
       "failed to decode Protobuf message: ParamSchema.params: invalid wire type: 0 (expected 2)"},
      {"field number 0", std::string("\x00\x01", 2), "failed to decode Protobuf message: ParamSchema: invalid tag"},
      {"wire type 6", std::string("\x0e", 1), "failed to decode Protobuf message: ParamSchema: invalid wire type value: 6"},
      {"truncated varint", std::string("\x0a\x80", 2), "failed to decode Protobuf message: ParamSchema"},
      {"length past the end", std::string("\x0a\x05\x0a", 3), "failed to decode Protobuf message: ParamSchema"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ct::ParamSchema out;
    // decode returns the failure, so an empty result means success.
    auto failure = decode(c.bytes, out);
    ASSERT_TRUE(failure.has_value());
    EXPECT_EQ(failure->code, StatusCode::Internal);
    // Compared as a prefix, because the truncated cases fix only the start of the message and
    // leave the decoder's own wording open.
    EXPECT_TRUE(failure->message.starts_with(c.expected_message)) << failure->message;
    // A refused message must not leave half-read parameters behind for a caller to use.
    EXPECT_EQ(out.params_size(), 0);
  }
}

TEST(WireDecoding, InvalidUtf8FailsTheWholeMessage) {
  v1::ChatStreamResponse out;
  // Field 1 with a length of 2 and two bytes that cannot occur in UTF-8.
  auto failure = decode(std::string("\x0a\x02\xff\xfe", 4), out);
  ASSERT_TRUE(failure.has_value());
  EXPECT_EQ(failure->code, StatusCode::Internal);
  EXPECT_EQ(failure->message,
            "failed to decode Protobuf message: ChatStreamResponse.delta: invalid string value: data is not UTF-8 encoded");
  // The oneof stays unset, so the broken text cannot be taken for a delta that arrived.
  EXPECT_EQ(out.event_case(), v1::ChatStreamResponse::EVENT_NOT_SET);
}

TEST(WireDecoding, KeepsWhatTheDecoderMustAccept) {
  // Unknown fields of every wire type, including a group, are skipped; the known field survives.
  std::string unknown = std::string("\xa8\x06\x05", 3)            // field 101 varint
                        + std::string("\xa9\x06", 2) + std::string(8, '\1')  // field 101 fixed64
                        + std::string("\xab\x06\xa8\x06\x01\xac\x06", 7)     // group 101 holding a varint
                        + std::string("\xad\x06", 2) + std::string(4, '\2');  // field 101 fixed32
  ct::TaskEvent ev;
  // The known field, 18 09 (field 3, value 9), comes last on purpose: it is read correctly only if
  // each unknown field before it was skipped by exactly its own length. The tag a8 06 is 6 * 128 +
  // 40 = 808, which is 101 * 8 + 0.
  ASSERT_FALSE(decode(unknown + std::string("\x18\x09", 2), ev).has_value());
  EXPECT_EQ(ev.status(), 9);  // a status outside the table is kept
  EXPECT_FALSE(ev.has_emitted_at());

  // A later oneof member replaces an earlier one: text, then bool.
  ct::ParamValue v;
  // Field 1 holds "x" and field 4 holds true; both belong to one oneof, so the order on the wire
  // decides which is left.
  ASSERT_FALSE(decode(std::string("\x0a\x01x\x20\x01", 5), v).has_value());
  EXPECT_EQ(v.value_case(), ct::ParamValue::kBoolValue);
  EXPECT_TRUE(v.bool_value());

  // The same plain scalar twice keeps the second; a repeated message merges into nothing but appends.
  v1::GetVideoTaskStatusResponse s;
  ASSERT_FALSE(decode(std::string("\x10\x01\x10\x03", 4), s).has_value());
  EXPECT_EQ(s.status(), 3);

  // A map entry with only its key gives the key the value's default.
  v1::GetTtsPreviewUrlsResponse urls;
  // The entry is 3 bytes long and holds only its field 1, the key "k". `count` looks the key up
  // without inserting it, so the check cannot create what it tests for.
  ASSERT_FALSE(decode(std::string("\x0a\x03\x0a\x01k", 5), urls).has_value());
  ASSERT_EQ(urls.urls().count("k"), 1u);

  // An empty body is the default value.
  v1::DesktopWalletInfoResponse w;
  // The counterpart of leaving out defaults when encoding: a response with only default values has
  // no bytes at all, so an empty body has to count as success.
  ASSERT_FALSE(decode("", w).has_value());
  EXPECT_EQ(w.balance(), 0);
}

}  // namespace
