// Local recognition against the stand-in sherpa-onnx server, the endpoints in the settings store, saved
// results and the local history on a real data.db.
#include <gtest/gtest.h>

#include <chrono>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>
#include <memory>
#include <mutex>
#include <regex>

#include "fake_sherpa/server.hpp"
#include "tavrin/asr/commands.hpp"
#include "tavrin/asr/offline_commands.hpp"
#include "tavrin/asr/preprocess.hpp"
#include "tavrin/asr/vad.hpp"
#include "tavrin/sql/sql.hpp"
#include "tavrin/sql/startup.hpp"
#include "test_support/app_harness.hpp"
#include "test_support/support.hpp"

namespace offline_test {

using namespace tavrin_app_lib;
using namespace tavrin_app_lib::asr;
namespace fs = std::filesystem;
using common::json::Value;

namespace {

// Makes a speech fixture on first use and hands out the same file afterwards. The directory and
// the lock are function statics, so tests in one process share the files, and two threads asking
// for the same name can't both run the script.
fs::path speech(const std::string& name) {
  static std::mutex m;
  static std::unique_ptr<test_support::TempDir> dir;
  std::lock_guard lock(m);
  if (!dir) dir = std::make_unique<test_support::TempDir>("tavrin-speech-fx");
  auto p = dir->path() / name;
  if (!fs::exists(p)) {
    // The script gets the directory and the file name, and its error output is folded into r.out
    // for the failure text. The check is an EXPECT because an ASSERT returns without a value,
    // which a function with a result can't do. After a failure the path is still returned, and the
    // test goes on to fail where it reads the file.
    auto r = test_support::run_shell(test_support::shell_quote(ASR_SPEECH_SCRIPT) + " " + test_support::shell_quote(dir->path().string()) + " " + name + " 2>&1");
    EXPECT_EQ(r.status, 0) << r.out;
  }
  return p;
}

// Gives the string as a JSON literal with its quotes and escapes, so paths and addresses can be
// pasted into the hand-written argument texts below.
std::string jstr(std::string_view s) {
  std::string out;
  common::json::write_string(out, s);
  return out;
}

// Commands with the offline state, the database and a record of the progress messages.
struct Harness : test_support::AppHarness {
  // Guards progress: the channel callback appends under it and messages() copies under it, so a
  // test can look at the list while a command is still reporting.
  std::mutex m;
  std::vector<std::string> progress;
  Harness() : AppHarness("asr-offline") {
    register_asr_commands(commands());
    app().manage(offline_commands::load_offline_asr_state(app()));
    auto pool = sql::open_at_startup(app().paths().app_data, sql::headless_dialogs());
    EXPECT_TRUE(pool);
    // EXPECT_TRUE lets the constructor carry on after a failure, so the pool is tested again
    // before it is dereferenced and moved into the shared pointer that the app keeps.
    if (pool) app().manage(std::make_shared<sql::Pool>(std::move(*pool)));
    on_channel = [this](const std::string& msg) {
      std::lock_guard lock(m);
      progress.push_back(msg);
    };
  }
  // Returns a copy taken under the lock, so what a test checks can't change while later commands
  // add messages.
  std::vector<std::string> messages() {
    std::lock_guard lock(m);
    return progress;
  }
  // Saves an endpoint of the kind at the address; its id.
  std::string endpoint(const std::string& url, const std::string& kind = "senseVoice", std::uint64_t timeout_ms = 5000) {
    // The empty id asks the command to make one, and that id is what the tests pass on as
    // modelName. The address is escaped by jstr, but kind goes in as it stands and must need no
    // escaping. "fr" is in the languages so that one has no built-in display name.
    auto a = call("asr_save_sherpa_endpoint",
                  R"({"endpoint":{"id":"","displayName":"本机 SenseVoice","endpoint":)" + jstr(url) + R"(,"timeoutMs":)" +
                      std::to_string(timeout_ms) + R"(,"connectTimeoutMs":3000,"modelKind":")" + kind +
                      R"(","supportedLanguages":["auto","zh","fr"],"hasEmotion":true,"hasEvent":true}})");
    EXPECT_TRUE(a.ok) << a.json;
    return std::string(a.value.string_or("id"));
  }
  // Works once the constructor has opened the database; a test that reads rows directly goes
  // through the same pool as the commands.
  sql::Pool& pool() { return *app().state<sql::Pool>(); }
  fs::path results() { return root() / "Documents" / "Tavrin" / "asr_results"; }
};

// Counts the speech pieces by running the preprocessing and the detector here with the default
// configuration. Tests compare this with the number of requests the server saw, so the expected
// count follows the fixture and isn't a fixed number.
std::size_t vad_pieces(const fs::path& file) {
  auto audio = preprocess::preprocess_audio(file);
  EXPECT_TRUE(audio);
  return vad::segment(audio->samples, vad::VadConfig{}).size();
}

}  // namespace

// Takes one endpoint through its whole life. The order matters: the list checks count on the saves
// before them, and the restart at the end expects just the renamed entry to be left.
TEST(SherpaEndpoints, SavedListedDeletedAndKeptInTheSettingsStore) {
  Harness h;
  const std::string id = h.endpoint("ws://localhost:6006");
  // The shape of a random (version 4) UUID: the third group starts with 4 and the fourth with 8,
  // 9, a or b.
  EXPECT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"))) << id;
  auto models = h.call("asr_list_offline_models");
  ASSERT_TRUE(models.ok);
  // Built from the supportedLanguages that the harness saved: "auto" and "zh" get a display name,
  // while "fr" has none and falls back to its own code.
  EXPECT_EQ(common::json::dump(*models.value.as_array()[0].find("hintableLanguages")),
            R"([{"code":"auto","name":"自动检测"},{"code":"zh","name":"中文"},{"code":"fr","name":"fr"}])");
  // Saving it again replaces it in place; a made-up id is appended.
  auto again = h.call("asr_save_sherpa_endpoint", R"({"endpoint":{"id":")" + id +
                                                       R"(","displayName":"改名","endpoint":"ws://x:1","timeoutMs":1,"connectTimeoutMs":1,"modelKind":"whisper","supportedLanguages":[],"hasEmotion":false,"hasEvent":false}})");
  ASSERT_TRUE(again.ok) << again.json;
  // An id that isn't in the list yet is kept as given, not swapped for a made-up one; the delete
  // below finds it as "mine".
  ASSERT_TRUE(h.call("asr_save_sherpa_endpoint", R"({"endpoint":{"id":"mine","displayName":"b","endpoint":"ws://y:1","timeoutMs":1,"connectTimeoutMs":1,"modelKind":"custom","supportedLanguages":[],"hasEmotion":false,"hasEvent":false}})").ok);
  auto list = h.call("asr_list_sherpa_endpoints");
  // Three saves, two entries: the second save used the id of the first. The renamed entry is still
  // at index 0, so replacing doesn't move it to the end.
  ASSERT_EQ(list.value.as_array().size(), 2u);
  EXPECT_EQ(list.value.as_array()[0].string_or("displayName"), "改名");
  // Refusals.
  auto blank = h.call("asr_save_sherpa_endpoint", R"({"endpoint":{"id":"","displayName":" ","endpoint":"","timeoutMs":1,"connectTimeoutMs":1,"modelKind":"custom","supportedLanguages":[],"hasEmotion":false,"hasEvent":false}})");
  // The name is a single space, so blank counts as empty. The address is empty too, yet the answer
  // speaks of the name: that check comes first.
  EXPECT_EQ(blank.json, R"({"kind":"asr","message":"显示名称不能为空"})");
  // Model kinds are matched by case: the harness saves "senseVoice" without trouble, and the
  // capital S here is refused.
  EXPECT_FALSE(h.call("asr_save_sherpa_endpoint", R"({"endpoint":{"id":"","displayName":"a","endpoint":"e","timeoutMs":1,"connectTimeoutMs":1,"modelKind":"SenseVoice","supportedLanguages":[],"hasEmotion":false,"hasEvent":false}})").ok);
  EXPECT_TRUE(h.call("asr_delete_sherpa_endpoint", R"({"id":"mine"})").ok);
  // Deleting the same id twice is an error, unlike the history rows further down, where a second
  // delete succeeds.
  EXPECT_EQ(h.call("asr_delete_sherpa_endpoint", R"({"id":"mine"})").json, R"({"kind":"asr","message":"找不到 endpoint: mine"})");

  // The list is on the disk at once and a new start reads it back.
  auto stored = common::json::parse(test_support::read_file(h.app().settings().file()));
  // Reads the settings file itself, not the store in memory, so a save that is merely queued would
  // fail here. One entry is left of two, since "mine" was deleted.
  ASSERT_TRUE(stored);
  ASSERT_TRUE(stored->find("asr:sherpa-endpoints"));
  EXPECT_EQ(stored->find("asr:sherpa-endpoints")->as_array().size(), 1u);
  shell::App::Options o;
  o.paths = h.app().paths();
  // A second App on the same paths stands for a restart. It shares no state object with the
  // harness, so what it finds has come from the disk.
  shell::App restarted(o);
  auto state = offline_commands::load_offline_asr_state(restarted);
  ASSERT_TRUE(state->find_endpoint(id));
  EXPECT_EQ(state->find_endpoint(id)->display_name, "改名");
}

TEST(SherpaEndpoints, AnUnreadableStoredListIsKeptAsideBeforeItIsReplaced) {
  Harness h;
  // The entry is sound JSON but has no hasEvent, which the saved endpoints above carry. One
  // missing member makes the list unreadable as a whole.
  auto bad = common::json::parse(R"([{"id":"a","displayName":"n","endpoint":"ws://a","timeoutMs":1,"connectTimeoutMs":1,"modelKind":"custom","supportedLanguages":[],"hasEmotion":false}])");
  ASSERT_TRUE(h.app().settings().set(std::string(offline_commands::kEndpointsKey), *bad));
  // The harness loaded its state before the bad value was stored, so the load is repeated here to
  // meet it.
  auto state = offline_commands::load_offline_asr_state(h.app());
  EXPECT_TRUE(state->list_endpoints().empty());
  auto kept = h.app().settings().get(offline_commands::kUnreadableKey);
  ASSERT_TRUE(kept);
  // The copy equals the stored value member for member. Without it the next save would write a new
  // list over the key and the user's entries would be lost.
  EXPECT_EQ(*kept, *bad);
}

// An unreachable server is a result and not a command failure: the call is ok both times, and
// reachable with error tells the two apart. The first call leaves timeoutMs out, so it is
// optional.
TEST(SherpaEndpoints, TestAnswersUnreachableWithTheReason) {
  Harness h;
  auto a = h.call("asr_test_sherpa_endpoint", R"({"endpoint":"ws://127.0.0.1:1"})");
  ASSERT_TRUE(a.ok);
  EXPECT_EQ(a.value.find("reachable")->as_bool(), false);
  EXPECT_TRUE(a.value.string_or("error").starts_with("网络错误: ")) << a.json;
  fake_sherpa::Server server({});
  a = h.call("asr_test_sherpa_endpoint", R"({"endpoint":)" + jstr(server.url()) + R"(,"timeoutMs":2000})");
  EXPECT_EQ(a.value.find("reachable")->as_bool(), true);
  EXPECT_TRUE(a.value.find("error")->is_null());
}

TEST(OfflineTranscription, SavesTheDocumentAndAHistoryRowWithProgress) {
  Harness h;
  const auto audio = speech("mixed.wav");
  std::optional<test_support::Answer> second;
  fake_sherpa::Scenario sc;
  // The server calls this while the first run is waiting for its piece to be recognised, so the
  // second start really overlaps it. Testing n keeps it to the first request, as the file has
  // several pieces.
  sc.on_request = [&](std::size_t n) {
    if (n == 1) second = h.call("asr_transcribe_offline", R"({"audioPath":)" + jstr(audio.string()) + R"(,"modelName":"x","onProgress":1})");
  };
  fake_sherpa::Server server(sc);
  const std::string id = h.endpoint(server.url());
  // The callback has to fire even after this line: the ASSERT on second below holds only if the
  // server kept the scenario it was constructed with.
  sc.on_request = nullptr;
  // The second start names no endpoint: that is found before the guard. Another with a real id meets the guard.
  auto a = h.call("asr_transcribe_offline_with_save",
                  R"({"params":{"audioPath":)" + jstr(audio.string()) + R"(,"modelName":")" + id +
                      R"(","originalName":"mixed.wav","options":{"language":"zh"},"maxCharsPerLine":15},"onProgress":1})");
  ASSERT_TRUE(a.ok) << a.json;
  ASSERT_TRUE(second);
  // "x" is no saved endpoint. If the guard were asked first, the answer would be that a
  // transcription is already running, as in ASecondStartMeetsTheGuardAndLeavesTheSlot.
  EXPECT_EQ(second->json, R"({"kind":"asr","message":"找不到 sherpa endpoint: x"})");
  // One request for each piece of speech, and at least two, so that the test can't pass on a file
  // that was sent in one go.
  EXPECT_EQ(server.request_count(), vad_pieces(audio));
  EXPECT_GE(server.request_count(), 2u);
  for (const auto& r : server.requests()) EXPECT_EQ(r.sample_rate, 16000u);

  auto msgs = h.messages();
  // The second start named the same channel and failed, yet there is no "failed" among the five: a
  // start refused for an unknown endpoint sends nothing.
  ASSERT_EQ(msgs.size(), 5u);
  EXPECT_EQ(msgs[0], R"({"event":"preprocessing","data":{"percent":0}})");
  EXPECT_EQ(msgs[1], R"({"event":"transcribing","data":{"percent":10,"currentText":null}})");
  EXPECT_TRUE(msgs[2].starts_with(R"({"event":"transcribing","data":{"percent":90,"currentText":"今天)")) << msgs[2];
  EXPECT_EQ(msgs[3], R"({"event":"completed"})");
  // "completed" comes twice in a run that saves. One of them is sent before the document is on the
  // disk, as the blocked results folder in FailuresCarryTheirTexts shows, so a listener can't take
  // the first as proof that the result was stored.
  EXPECT_EQ(msgs[4], R"({"event":"completed"})");

  EXPECT_EQ(a.value.string_or("phase"), "completed");
  EXPECT_EQ(a.value.find("progress")->as_int(), 100);
  EXPECT_EQ(a.value.string_or("message"), "转写完成");
  // The answer carries the endpoint's id as modelName, while the saved document and the history
  // row carry its display name.
  EXPECT_EQ(a.value.string_or("modelName"), id);
  const std::string file(a.value.string_or("storageFilename"));
  EXPECT_TRUE(std::regex_match(file, std::regex("local_[0-9]{13}\\.json"))) << file;
  auto doc = common::json::parse(test_support::read_file(h.results() / file));
  ASSERT_TRUE(doc);
  EXPECT_EQ(doc->string_or("modelName"), "本机 SenseVoice");
  // The language comes from the options of the request. Without options it is "auto", which the
  // plain transcription in the next but one test shows.
  EXPECT_EQ(doc->string_or("language"), "zh");
  EXPECT_EQ(doc->find("speakerCount")->as_int(), 0);
  // The database is new and one run has been saved, so the query needs no WHERE. The row must
  // agree with the answer in both its id and its file name.
  auto row = h.pool().fetch_one<std::tuple<std::int64_t, std::string, std::string, std::string>>(
      "SELECT id, filename, model, language FROM asr_local_history");
  ASSERT_TRUE(row);
  EXPECT_EQ(std::get<0>(*row), a.value.find("historyId")->as_int());
  EXPECT_EQ(std::get<1>(*row), file);
  EXPECT_EQ(std::get<2>(*row), "本机 SenseVoice");
  EXPECT_EQ(std::get<3>(*row), "zh");
  EXPECT_EQ(h.call("asr_is_transcribing").json, "false");
}

// The real program recognises files through the stand-in server, decoding and sending as it goes:
// the requests, in order, are exactly the speech pieces the detector finds over the whole decoded
// file (a 16 kHz WAV, and a stereo 44.1 kHz FLAC with long silences that is mixed and resampled), and
// for a model that takes the whole file, one request of all its samples.
TEST(OfflineTranscription, TheProgramSendsThePiecesOfTheWholeFileInOrder) {
  test_support::TempDir dir;
  const auto wav = speech("mixed.wav");
  // The FLAC is the WAV at 44.1 kHz in stereo with 1.5 s of silence before it and 2 s after, then
  // played once more. Between the two copies lie 2 + 1.5 = 3.5 s of silence.
  const auto flac = dir / "mixed44.flac";
  auto made = test_support::run_shell("sox " + test_support::shell_quote(wav.string()) + " -r 44100 -c 2 " +
                                      test_support::shell_quote(flac.string()) + " pad 1.5 2 repeat 1 2>&1");
  ASSERT_EQ(made.status, 0) << made.out;
  // What the server should receive: "RATE COUNT HASH" per piece, as the stand-in records them.
  auto line_of = [](const std::vector<std::int16_t>& piece) {
    // The hash takes in the bytes one at a time with an xor and a multiplication, so it changes
    // with the order of the samples as well as with their values.
    std::uint64_t h = 0xcbf29ce484222325ull;
    for (std::int16_t v : piece) {
      // The samples are hashed as the floats that go over the wire: -32768 becomes -1.0 and 16384
      // becomes 0.5. Dividing by a power of two is exact, so no rounding can part the two sides.
      const float f = static_cast<float>(v) * (1.0f / 32768.0f);
      unsigned char b[4];
      // memcpy gives the bytes of the float as they lie in memory, in the machine's own order,
      // without breaking the aliasing rules.
      std::memcpy(b, &f, 4);
      for (unsigned char c : b) h = (h ^ c) * 0x100000001b3ull;
    }
    // Sixteen hex digits and the ending zero. The format pads with zeros, so a small hash still
    // has the full width and the lines compare as text.
    char hex[17];
    std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(h));
    return "16000 " + std::to_string(piece.size()) + " " + hex + "\n";
  };
  std::string expected;
  std::size_t pieces = 0;
  // The files are taken in the order in which the program is run on them below, WAV then FLAC,
  // because the record is compared as one text.
  for (const auto& file : {wav, flac}) {
    auto audio = preprocess::preprocess_audio(file);
    ASSERT_TRUE(audio);
    for (const auto& seg : vad::segment(audio->samples, vad::VadConfig{})) {
      expected += line_of(vad::slice_samples(audio->samples, seg));
      ++pieces;
    }
  }
  // The plain WAV has at least two pieces, as the test before this one checks, and the FLAC holds
  // the same speech twice: 2 + 4 = 6.
  ASSERT_GE(pieces, 6u);
  // A model without speech pieces gets the whole FLAC in one request.
  expected += line_of(preprocess::preprocess_audio(flac)->samples);

  const auto d = test_support::shell_quote(dir.path().string());
  // The server runs until its standard input, a FIFO that only this test holds open, closes.
  ASSERT_EQ(::mkfifo((dir / "ctl").c_str(), 0600), 0);
  // Holds the writing end of the FIFO. A failed ASSERT returns from the test, and the destructor
  // then closes the end, so the server sees the end of its input and doesn't outlive the test.
  // O_RDWR opens the FIFO without waiting for a reader, and O_CLOEXEC keeps the descriptor out of
  // the shells and the server, which would otherwise hold the input open themselves.
  struct Fd {
    int fd;
    ~Fd() {
      if (fd >= 0) ::close(fd);
    }
  } ctl{::open((dir / "ctl").c_str(), O_RDWR | O_CLOEXEC)};
  ASSERT_GE(ctl.fd, 0);
  // The server runs in the background of a shell that exits at once, so its process id goes to a
  // file for the wait at the end, and its address is read from url.txt. Opening ctl for reading
  // doesn't block, since this test already has it open.
  auto started = test_support::run_shell("cd " + d + " && { " + test_support::shell_quote(FAKE_SHERPA_BIN) + " computed --record rec.txt > url.txt 2>&1 < ctl & echo $! > pid; }");
  ASSERT_EQ(started.status, 0) << started.out;
  std::string url;
  test_support::wait_until([&] {
    const auto text = test_support::read_file(dir / "url.txt");
    // The file is polled while the server writes it. Only a text that ends in a line break is a
    // whole address; half of one would otherwise be taken for the URL.
    if (text.ends_with("\n")) url = text.substr(0, text.size() - 1);
    return !url.empty();
  });
  ASSERT_FALSE(url.empty());
  // One home for the program calls below: each call is a new process, and the endpoints saved by
  // the first two must be found by the transcriptions.
  const std::string env = test_support::isolated_env(dir / "home");
  // Two endpoints at one address, so a single record file sees the requests of both. "local" is of
  // a kind that gets speech pieces, and "whole" of a kind that gets the file in one request.
  auto saved = test_support::run_shell(env + test_support::shell_quote(TAVRIN_BIN) + " invoke asr_save_sherpa_endpoint " +
                                       test_support::shell_quote(R"({"endpoint":{"id":"local","displayName":"本机","endpoint":)" + jstr(url) +
                                                                 R"(,"timeoutMs":10000,"connectTimeoutMs":3000,"modelKind":"senseVoice","supportedLanguages":["auto"],"hasEmotion":false,"hasEvent":false}})"));
  ASSERT_EQ(saved.status, 0) << saved.out;
  auto whole = test_support::run_shell(env + test_support::shell_quote(TAVRIN_BIN) + " invoke asr_save_sherpa_endpoint " +
                                       test_support::shell_quote(R"({"endpoint":{"id":"whole","displayName":"整段","endpoint":)" + jstr(url) +
                                                                 R"(,"timeoutMs":10000,"connectTimeoutMs":3000,"modelKind":"whisper","supportedLanguages":["auto"],"hasEmotion":false,"hasEvent":false}})"));
  ASSERT_EQ(whole.status, 0) << whole.out;
  // This order is the order of the lines in expected: pieces of the WAV, pieces of the FLAC, then
  // the FLAC whole.
  for (const auto& [file, model] : {std::pair{wav, "local"}, std::pair{flac, "local"}, std::pair{flac, "whole"}}) {
    // The error output is thrown away so that r.out holds just the answer and parses as JSON.
    auto r = test_support::run_shell(env + test_support::shell_quote(TAVRIN_BIN) + " invoke asr_transcribe_offline " +
                                     test_support::shell_quote(R"({"audioPath":)" + jstr(file.string()) + R"(,"modelName":")" + model +
                                                               R"(","onProgress":1})") + " 2>/dev/null");
    ASSERT_EQ(r.status, 0) << r.out;
    auto doc = common::json::parse(r.out);
    ASSERT_TRUE(doc) << r.out;
    EXPECT_FALSE(doc->find("segments")->as_array().empty()) << r.out;
  }
  ::close(ctl.fd);
  // Marks the descriptor as closed. The destructor would otherwise close the number a second time,
  // by when it could belong to another file.
  ctl.fd = -1;
  // The shell that started the server is gone, so the test can't wait for it as a child and polls
  // with kill -0 instead: 500 tries of 0.01 s, about five seconds. The record is read after the
  // exit, when nothing more can be added to it.
  auto ended = test_support::run_shell("cd " + d + " && for i in $(seq 1 500); do kill -0 $(cat pid) 2>/dev/null || exit 0; sleep 0.01; done; exit 1");
  ASSERT_EQ(ended.status, 0);
  // Comparing the full text checks the number of requests, their order, their sizes and their
  // samples at once.
  EXPECT_EQ(test_support::read_file(dir / "rec.txt"), expected);
}

TEST(OfflineTranscription, ASecondStartMeetsTheGuardAndLeavesTheSlot) {
  Harness h;
  const auto audio = speech("mixed.wav");
  // Declared before the callback that captures it and filled after the server has an address. The
  // callback reads it when the first request arrives, and by then it is set.
  std::string id;
  std::optional<test_support::Answer> second, slot, busy;
  fake_sherpa::Scenario sc;
  sc.on_request = [&](std::size_t n) {
    if (n != 1) return;
    // The three calls are made from inside the first request, while the saving run is still
    // waiting for its text. The state is read after the refused start, so the checks show that the
    // refusal changed nothing in it.
    second = h.call("asr_transcribe_offline", R"({"audioPath":)" + jstr(audio.string()) + R"(,"modelName":")" + id + R"(","onProgress":1})");
    slot = h.call("asr_get_transcription_state");
    busy = h.call("asr_is_transcribing");
  };
  fake_sherpa::Server server(sc);
  id = h.endpoint(server.url());
  auto a = h.call("asr_transcribe_offline_with_save",
                  R"({"params":{"audioPath":)" + jstr(audio.string()) + R"(,"modelName":")" + id + R"(","originalName":"m"},"onProgress":1})");
  ASSERT_TRUE(a.ok) << a.json;
  ASSERT_TRUE(second && slot && busy);
  EXPECT_EQ(second->json, R"({"kind":"asr","message":"已有转写正在进行"})");
  EXPECT_EQ(slot->value.string_or("phase"), "transcribing");
  EXPECT_EQ(slot->value.string_or("message"), "调用 sherpa-onnx...");
  EXPECT_EQ(busy->json, "true");
  // A plain transcription never touches the slot; a clear resets it.
  auto plain = h.call("asr_transcribe_offline", R"({"audioPath":)" + jstr(audio.string()) + R"(,"modelName":")" + id + R"(","onProgress":1})");
  ASSERT_TRUE(plain.ok) << plain.json;
  EXPECT_EQ(plain.value.string_or("language"), "auto");
  // Still the state of the saving run before it: the plain transcription finished in between and
  // left no trace here.
  EXPECT_EQ(h.call("asr_get_transcription_state").value.string_or("phase"), "completed");
  EXPECT_TRUE(h.call("asr_clear_transcription_state").ok);
  EXPECT_EQ(h.call("asr_get_transcription_state").json,
            R"({"phase":"idle","progress":0,"message":"","audioPath":null,"originalName":null,"modelName":null,"error":null,"storageFilename":null,"historyId":null})");
}

TEST(OfflineTranscription, ACancelDuringTheFourthOfTenPiecesEndsTheRun) {
  Harness h;
  const auto audio = speech("ten.wav");
  // The request count below rests on this number, so a changed fixture or detector fails here and
  // not with a puzzling count later.
  ASSERT_EQ(vad_pieces(audio), 10u);
  fake_sherpa::Scenario sc;
  sc.on_request = [&](std::size_t n) {
    // The cancel arrives while the fourth piece is with the server. That request has been counted
    // already and the fifth is never sent, hence four requests in all.
    if (n == 4) {
      EXPECT_TRUE(h.call("asr_cancel_transcription").ok);
    }
  };
  fake_sherpa::Server server(sc);
  const std::string id = h.endpoint(server.url());
  auto a = h.call("asr_transcribe_offline_with_save",
                  R"({"params":{"audioPath":)" + jstr(audio.string()) + R"(,"modelName":")" + id + R"(","originalName":"ten"},"onProgress":1})");
  EXPECT_EQ(a.json, R"({"kind":"asr","message":"Transcription cancelled"})");
  EXPECT_EQ(server.request_count(), 4u);
  EXPECT_EQ(h.messages().back(), R"({"event":"cancelled"})");
  auto st = h.app().state<offline_state::OfflineAsrState>();
  EXPECT_FALSE(st->is_transcribing());
  // The flag is lowered again when the run ends. Left raised, it would still be there for the next
  // transcription to find.
  EXPECT_FALSE(st->cancel_requested()->load());
  EXPECT_EQ(st->get_transcription_task().message, "已取消");
  // While idle a cancel changes nothing.
  EXPECT_EQ(h.call("asr_cancel_transcription").json, "null");
  EXPECT_FALSE(st->cancel_requested()->load());
}

// Walks through failures from the earliest to the latest: no connection, no answer in time, no
// audio, no place for the result. Each carries its own text, and the state and the channel are
// checked where they differ.
TEST(OfflineTranscription, FailuresCarryTheirTexts) {
  Harness h;
  const auto audio = speech("mixed.wav");
  // Unreachable: only `failed` is sent.
  const std::string down = h.endpoint("ws://127.0.0.1:1");
  auto a = h.call("asr_transcribe_offline_with_save",
                  R"({"params":{"audioPath":)" + jstr(audio.string()) + R"(,"modelName":")" + down + R"(","originalName":"m"},"onProgress":1})");
  EXPECT_TRUE(a.value.string_or("message").starts_with("无法连接 sherpa-onnx 服务（本机 SenseVoice）：网络错误: ")) << a.json;
  // No "preprocessing" message came first, so the connection is tried before the audio is touched.
  ASSERT_EQ(h.messages().size(), 1u);
  EXPECT_TRUE(h.messages()[0].starts_with(R"({"event":"failed","data":{"error":"无法连接)"));
  EXPECT_EQ(h.call("asr_get_transcription_state").value.string_or("phase"), "failed");

  // A server that never answers, a whisper endpoint sending the whole file in one request.
  fake_sherpa::Server stall({.answer = fake_sherpa::Answer::Stall});
  const std::string slow = h.endpoint(stall.url(), "whisper", 300);
  a = h.call("asr_transcribe_offline", R"({"audioPath":)" + jstr(audio.string()) + R"(,"modelName":")" + slow + R"(","onProgress":1})");
  // The raw string needs a delimiter of its own here, because the text contains a closing bracket
  // followed by a quote, which would end a plain one.
  EXPECT_EQ(a.json, R"j({"kind":"asr","message":"Transcription failed: sherpa-onnx 响应超时 (300ms)"})j");
  ASSERT_EQ(stall.request_count(), 1u);
  EXPECT_EQ(stall.requests()[0].samples.size(), static_cast<std::size_t>(preprocess::preprocess_audio(audio)->samples.size()));

  // A file that is not audio.
  fake_sherpa::Server server({});
  // A working endpoint, so that the failures from here on come from the audio or the disk and not
  // from the connection. "ok" is its id.
  const std::string ok = h.endpoint(server.url());
  test_support::write_file(h.root() / "notes.txt", "not audio");
  a = h.call("asr_transcribe_offline", R"({"audioPath":)" + jstr((h.root() / "notes.txt").string()) + R"(,"modelName":")" + ok + R"(","onProgress":1})");
  EXPECT_TRUE(a.value.string_or("message").starts_with("Audio error: ")) << a.json;

  // The results folder cannot be made: the slot fails, the channel's last message stays `completed`.
  fs::create_directories(h.results().parent_path());
  // A plain file under the folder's name makes creating the directory fail. The parent has to
  // exist first, or this write itself would fail.
  test_support::write_file(h.results(), "a file in the way");
  // Drops the messages of the earlier failures, so the last message checked below can only belong
  // to this run.
  h.progress.clear();
  a = h.call("asr_transcribe_offline_with_save",
             R"({"params":{"audioPath":)" + jstr(audio.string()) + R"(,"modelName":")" + ok + R"(","originalName":"m"},"onProgress":1})");
  EXPECT_TRUE(a.value.string_or("message").starts_with("创建 asr_results 目录失败: ")) << a.json;
  EXPECT_EQ(h.messages().back(), R"({"event":"completed"})");
  auto slot = h.call("asr_get_transcription_state");
  EXPECT_EQ(slot.value.string_or("phase"), "failed");
  // The reason for the failure is in the state as well as in the answer, so a screen that only
  // reads the state can show the same text.
  EXPECT_EQ(slot.value.string_or("error"), a.value.string_or("message"));
  EXPECT_EQ(h.call("asr_is_transcribing").json, "false");
}

TEST(LocalHistory, PagesIdsRetentionAndSharedResultFiles) {
  Harness h;
  // Adds a row and returns its id. It waits until the app is idle, so that work set going by the
  // add is finished before a test looks at rows and files. The language is left out on purpose.
  auto add = [&](const std::string& filename) {
    auto a = h.call("asr_add_local_history", R"({"params":{"filename":)" + jstr(filename) +
                                                   R"(,"originalPath":"/a.wav","originalName":"a.wav","durationMs":5,"model":"m"}})");
    EXPECT_TRUE(a.ok) << a.json;
    h.app().wait_idle();
    return a.value.as_int();
  };
  auto list = [&](const std::string& args) { return h.call("asr_list_local_history", args); };
  EXPECT_EQ(list("{}").json, R"({"items":[],"total":0})");
  const auto first = add("x.opus");
  const auto second = add("x.wav");  // the same result file, x.json
  EXPECT_GT(second, first);
  // Page 0 shows both rows and isn't refused.
  EXPECT_EQ(list(R"({"page":0})").value.find("items")->as_array().size(), 2u);
  auto zero = list(R"({"pageSize":0})");
  // A page size of 0 gives no items, while total still counts the two rows: it is the number of
  // rows stored, not of those on the page.
  EXPECT_EQ(zero.value.find("items")->as_array().size(), 0u);
  EXPECT_EQ(zero.value.find("total")->as_int(), 2);
  // The smallest and the largest 32-bit number. An offset worked out from them in 32 bits would
  // overflow, and the call has to answer all the same.
  EXPECT_TRUE(list(R"({"page":-2147483648,"pageSize":2147483647})").ok);
  EXPECT_TRUE(list(R"({"pageSize":1})").value.find("items")->as_array()[0].find("language")->is_null());

  fs::create_directories(h.results());
  test_support::write_file(h.results() / "x.json", "{}");
  EXPECT_TRUE(h.call("asr_delete_local_history", "{\"id\":" + std::to_string(first) + "}").ok);
  // Both rows map to x.json, so the file must outlive the first delete. It goes with the second,
  // when no row refers to it any longer.
  EXPECT_TRUE(fs::exists(h.results() / "x.json"));
  EXPECT_TRUE(h.call("asr_delete_local_history", "{\"id\":" + std::to_string(second) + "}").ok);
  EXPECT_FALSE(fs::exists(h.results() / "x.json"));
  // The row is already gone and the delete still succeeds, so repeating one does no harm.
  EXPECT_TRUE(h.call("asr_delete_local_history", "{\"id\":" + std::to_string(second) + "}").ok);

  // A row 30 days and one second old goes with its file at the next add; one just inside stays.
  test_support::write_file(h.results() / "old.json", "{}");
  test_support::write_file(h.results() / "recent.json", "{}");
  // The rows are inserted directly because the command takes no creation time. Thirty days are 30
  // × 86400 = 2592000 seconds: 2592001 lies one second past the limit, and 2591990 ten seconds
  // inside it, which leaves the test time to run.
  ASSERT_TRUE(h.pool().execute("INSERT INTO asr_local_history (filename, original_path, original_name, duration_ms, model, created_at) "
                               "VALUES ('old.opus','','',0,'m', strftime('%s','now') - 2592001), ('recent.opus','','',0,'m', strftime('%s','now') - 2591990)"));
  const auto third = add("new.opus");
  EXPECT_GT(third, second);
  EXPECT_FALSE(fs::exists(h.results() / "old.json"));
  EXPECT_TRUE(fs::exists(h.results() / "recent.json"));
  // The two x rows were deleted and "old" has expired, so "recent" and "new" are left. The clear
  // answers with that same number.
  EXPECT_EQ(list("{}").value.find("total")->as_int(), 2);
  EXPECT_EQ(h.call("asr_clear_local_history").json, "2");
  EXPECT_FALSE(fs::exists(h.results() / "recent.json"));
  // Ids go on rising after the table was emptied. In a plain SQLite table they would start again
  // from 1, and an id kept from before could then mean a different recording.
  EXPECT_GT(add("after.opus"), third);
  // durationMs is missing here, and it is a required member.
  EXPECT_FALSE(h.call("asr_add_local_history", R"({"params":{"filename":"a","originalPath":"","originalName":"","model":"m"}})").ok);
}

TEST(SavedResults, SaveFindAndLoadByStorageName) {
  Harness h;
  const std::string doc = R"({"segments":[{"index":1,"startMs":0,"endMs":10,"text":"你好","speaker":"Speaker 1"}],"durationMs":10,"language":"zh","speakerCount":1,"modelName":"m","words":null})";
  EXPECT_EQ(h.call("asr_has_local_transcription", R"({"filename":"dir/1735123456789.opus"})").json, "false");
  ASSERT_TRUE(h.call("asr_save_transcription", R"({"filename":"dir/1735123456789.opus","doc":)" + doc + "}").ok);
  // The folder and the extension of the name are dropped: "dir/1735123456789.opus" is stored as
  // "1735123456789.json". The file holds the same bytes as doc, so the order of the members and
  // the null for words matter.
  EXPECT_EQ(test_support::read_file(h.results() / "1735123456789.json"), doc);
  EXPECT_EQ(h.call("asr_has_local_transcription", R"({"filename":"1735123456789.wav"})").json, "true");
  auto loaded = h.call("asr_load_local_transcription", R"({"filename":"1735123456789.opus"})");
  ASSERT_TRUE(loaded.ok) << loaded.json;
  // Without a history row the result still loads, with empty strings for the original path and
  // name. Once the row is added below, they are filled from it.
  EXPECT_EQ(loaded.json, R"({"doc":)" + doc + R"(,"originalPath":"","originalName":""})");
  ASSERT_TRUE(h.call("asr_add_local_history", R"({"params":{"filename":"1735123456789.opus","originalPath":"/r/a.wav","originalName":"a.wav","durationMs":10,"model":"m"}})").ok);
  loaded = h.call("asr_load_local_transcription", R"({"filename":"1735123456789.opus"})");
  EXPECT_EQ(loaded.value.string_or("originalPath"), "/r/a.wav");
  EXPECT_EQ(h.call("asr_load_local_transcription", R"({"filename":"none"})").json,
            R"({"kind":"asr","message":"Transcription file not found. It may have been deleted."})");
  // Valid JSON that lacks the document's other members: this is a parse failure with its own text,
  // apart from a file that isn't there.
  test_support::write_file(h.results() / "bad.json", R"({"segments":[]})");
  EXPECT_TRUE(h.call("asr_load_local_transcription", R"({"filename":"bad"})").value.string_or("message").starts_with("Failed to parse transcription JSON: "));
  // A directory under a result's name: the check for existence says yes, and the load then fails
  // at reading. A true answer from the first is no promise that the second will succeed.
  fs::create_directories(h.results() / "folder.json");
  EXPECT_EQ(h.call("asr_has_local_transcription", R"({"filename":"folder"})").json, "true");
  EXPECT_TRUE(h.call("asr_load_local_transcription", R"({"filename":"folder"})").value.string_or("message").starts_with("Failed to read transcription file: "));
  // The escape puts a zero byte into the name once the JSON is read. A C path would end at that
  // byte and name another file, so the name is refused.
  EXPECT_FALSE(h.call("asr_save_transcription", "{\"filename\":\"a\\u0000b\",\"doc\":" + doc + "}").ok);
  // Only whole files are ever in place: no temporary file is left beside the result.
  std::size_t entries = 0;
  // Counts names that begin with a dot, after good saves and a refused one.
  for (const auto& e : fs::directory_iterator(h.results())) entries += e.path().filename().string().starts_with(".") ? 1 : 0;
  EXPECT_EQ(entries, 0u);
}

}  // namespace offline_test
