// Peers that never stop and files that are mostly structure, met by the real program: a Bridge whose
// answer line never ends is refused with a clear error, with the program's memory far below what the
// peer would send; a large workflow package is imported within a small multiple of its size.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "test_support/endless_peer.hpp"
#include "test_support/support.hpp"

namespace peer_bounds_process_test {

namespace fs = std::filesystem;

namespace {

// Memory figures under AddressSanitizer are its own (quarantine, shadow memory): there the tests
// check what the program answers, on smaller files, and leave the figures to the plain build.
#if defined(TAVRIN_SANITIZED)
constexpr bool kMeasuresMemory = false;
#else
constexpr bool kMeasuresMemory = true;
#endif

// The peak resident memory (KiB) `/usr/bin/time` wrote, or -1.
long peak_kib(const fs::path& report) {
  const std::string text = test_support::read_file(report);
  const auto at = text.rfind("peak ");
  return at == std::string::npos ? -1 : std::stol(text.substr(at + 5));
}

TEST(EndlessBridge, InvokeRefusesAnAnswerLineThatNeverEnds) {
  test_support::TempDir home("tavrin-endless");
  // The socket's folder is short whatever TMPDIR is: a socket path has at most 107 bytes.
  test_support::TempDir sockets("tvb", "/tmp");
  test_support::EndlessPeer bridge(sockets / "bridge.sock", test_support::EndlessPeer::Pace::Flood);
  const fs::path report = home / "time.txt";
  const auto r = test_support::run_shell(test_support::isolated_env(home.path()) + "TAVRIN_BRIDGE_SOCKET=" +
                                         test_support::shell_quote(bridge.path()) + " /usr/bin/time -f 'peak %M' -o " +
                                         test_support::shell_quote(report) + " " + test_support::shell_quote(TAVRIN_BIN) + " invoke get_resolve_version '{}' 2>&1");
  EXPECT_NE(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("Failed to read response: the answer is longer than 67108864 bytes"), std::string::npos) << r.out;
  // The line's bound and its copies, far below a stream that goes on until the reader leaves.
  const long peak = peak_kib(report);
  EXPECT_GT(peak, 0);
  if (kMeasuresMemory) {
    EXPECT_LT(peak, 512L << 10) << "KiB";
  }
  EXPECT_TRUE(bridge.wait_closed(1, std::chrono::seconds(30)));
  EXPECT_LT(bridge.bytes_sent(), std::uint64_t{128} << 20);
}

// Workflow packages of about 24 MB (2 MB under the sanitizer) whose document is nearly all structure (a node whose data is one
// long list of small numbers, and a crowd of small nodes): each is imported, and the program's peak
// memory stays within a small multiple of the file.
TEST(LargeImport, WorkflowPackageMemoryStaysWithinASmallMultipleOfTheFile) {
  test_support::TempDir home("tavrin-bigpkg");
  const std::string head = R"({"schemaVersion":2,"appVersion":"x","exportedAt":1,"project":{"name":"big","description":"",)"
                           R"("coverColor":"","viewportX":0,"viewportY":0,"viewportZoom":1},"nodes":[)";
  const std::string tail = R"(],"edges":[],"assets":[]})";
  std::string one_list = head + R"({"id":"n","nodeType":"t","positionX":0,"positionY":0,"data":{"v":[0)";
  const std::size_t size = kMeasuresMemory ? 24u << 20 : 2u << 20;
  while (one_list.size() < size) one_list += ",1";
  one_list += "]}}" + tail;
  std::string crowd = head;
  for (int i = 0; crowd.size() < size; ++i)
    crowd += (i ? "," : "") + std::string(R"({"id":"n)") + std::to_string(i) +
             R"(","nodeType":"t","positionX":1,"positionY":2,"data":{"a":[1,2,3,4,5,6,7,8],"b":{"c":null,"d":true},"e":"x"}})";
  crowd += tail;
  struct Case {
    const char* name;
    const std::string& text;
    const char* nodes;
  };
  const Case cases[] = {{"one long list", one_list, "1"}, {"a crowd of nodes", crowd, nullptr}};
  for (const auto& c : cases) {
    const fs::path file = home / "package.json";
    test_support::write_file(file, c.text);
    const fs::path report = home / "time.txt";
    const auto r = test_support::run_shell(
        test_support::isolated_env(home.path()) + "/usr/bin/time -f 'peak %M' -o " + test_support::shell_quote(report) +
        " " + test_support::shell_quote(TAVRIN_BIN) + " invoke ai_workflow_import_project " +
        test_support::shell_quote(R"({"inputPath":")" + file.string() + R"("})") + " 2>&1");
    ASSERT_EQ(r.status, 0) << c.name << ": " << r.out.substr(0, 2000);
    EXPECT_NE(r.out.find(R"("name":"big")"), std::string::npos) << c.name << ": " << r.out.substr(0, 2000);
    // The file, its compact copy and what is left of the document: a few times its size, where
    // holding the whole document took some forty.
    const long peak = peak_kib(report);
    const long file_kib = static_cast<long>(c.text.size() >> 10);
    EXPECT_GT(peak, 0) << c.name;
    if (kMeasuresMemory) {
      EXPECT_LT(peak, 64 * 1024 + 6 * file_kib) << c.name << ": KiB for a file of " << file_kib << " KiB";
    }
    if (c.nodes) {
      const auto count = test_support::sqlite3(home / ".local/share/app.tavrin.desktop/data.db",
                                               "SELECT count(*), length(data) FROM ai_workflow_nodes");
      EXPECT_EQ(count, std::string("1|") + std::to_string(one_list.find("]}}") - one_list.find(R"({"v")") + 2) + "\n") << c.name;
    }
    fs::remove(file);
  }
}

// A recognition result whose bulk is a part the reader never looks at (24 MB of a list of small
// numbers) is read within a small multiple of the file: only what is read becomes a document.
TEST(LargeImport, RecognitionResultMemoryStaysWithinASmallMultipleOfTheFile) {
  test_support::TempDir home("tavrin-bigasr");
  std::string text = R"({"transcripts":[{"sentences":[{"begin_time":0,"end_time":1500,"text":"你好"}],"extra":[0)";
  const std::size_t size = kMeasuresMemory ? 24u << 20 : 2u << 20;
  while (text.size() < size) text += ",1";
  text += "]}]}";
  const fs::path file = home / "result.json";
  test_support::write_file(file, text);
  const fs::path report = home / "time.txt";
  const auto r = test_support::run_shell(
      test_support::isolated_env(home.path()) + "/usr/bin/time -f 'peak %M' -o " + test_support::shell_quote(report) +
      " " + test_support::shell_quote(TAVRIN_BIN) + " invoke asr_parse_bailian_json_file " +
      test_support::shell_quote(R"({"filePath":")" + file.string() + R"("})") + " 2>&1");
  ASSERT_EQ(r.status, 0) << r.out.substr(0, 2000);
  EXPECT_NE(r.out.find(R"("segments":[{"index":1,"startMs":0,"endMs":1500,"text":"你好")"), std::string::npos) << r.out;
  if (kMeasuresMemory) {
    EXPECT_LT(peak_kib(report), 64 * 1024 + 6 * static_cast<long>(text.size() >> 10)) << "KiB";
  }
}

// Commands that read a whole text file the user names refuse one far larger than any text, without
// reading it into memory first.
TEST(LargeImport, WholeTextFileReadersRefuseAFileBeyondTheirBound) {
  test_support::TempDir home("tavrin-bigtext");
  const fs::path file = home / "huge.txt";
  {
    std::ofstream out(file, std::ios::binary);
    out << "1\n00:00:00,000 --> 00:00:01,000\nhello\n\n";
  }
  fs::resize_file(file, (64u << 20) + 1);  // sparse: NUL bytes are valid UTF-8
  const std::string args = test_support::shell_quote(R"({"path":")" + file.string() + R"("})");
  struct Case {
    const char* command;
    std::string expect;
  };
  const Case cases[] = {
      {"fs_read_text_file", file.string() + " is larger than 67108864 bytes"},
      {"asr_read_text_file", "the file is larger than 67108864 bytes"},
  };
  for (const auto& c : cases) {
    const fs::path report = home / "time.txt";
    const auto r = test_support::run_shell(test_support::isolated_env(home.path()) + "/usr/bin/time -f 'peak %M' -o " +
                                           test_support::shell_quote(report) + " " + test_support::shell_quote(TAVRIN_BIN) + " invoke " + c.command + " " +
                                           args + " 2>&1");
    EXPECT_NE(r.status, 0) << c.command << ": " << r.out.substr(0, 500);
    EXPECT_NE(r.out.find(c.expect), std::string::npos) << c.command << ": " << r.out.substr(0, 500);
    if (kMeasuresMemory) {
      EXPECT_LT(peak_kib(report), 256L << 10) << c.command;
    }
  }
}

// Resolve's line-by-line files that never end (links to an endless device: one line without end, and
// lines without end) are read up to their bound, memory flat: the library list refuses them, the
// media storage list stops there.
TEST(EndlessResolveFiles, LineByLineReadersStopAtTheirBound) {
  test_support::TempDir home("tavrin-endless-conf");
  const fs::path conf = home / "conf";
  fs::create_directories(conf);
  for (const char* endless : {"/dev/zero", "/dev/urandom"}) {
    SCOPED_TRACE(endless);
    fs::remove(conf / "dblist.conf");
    fs::remove(conf / ".config.data");
    fs::create_symlink(endless, conf / "dblist.conf");
    fs::create_symlink(endless, conf / ".config.data");
    const std::string env = test_support::isolated_env(home.path()) + "BMD_RESOLVE_CONFIG_DIR=" + test_support::shell_quote(conf) + " ";
    const fs::path report = home / "time.txt";
    const auto list = test_support::run_shell(env + "/usr/bin/time -f 'peak %M' -o " + test_support::shell_quote(report) +
                                              " " + test_support::shell_quote(TAVRIN_BIN) + " invoke get_resolve_db_list 2>&1");
    EXPECT_NE(list.status, 0) << list.out.substr(0, 500);
    EXPECT_NE(list.out.find("dblist.conf is larger than 16777216 bytes"), std::string::npos) << list.out.substr(0, 500);
    if (kMeasuresMemory) {
      EXPECT_LT(peak_kib(report), 256L << 10);
    }
    const auto storage = test_support::run_shell(env + test_support::shell_quote(TAVRIN_BIN) + " invoke get_media_storage_locations");
    EXPECT_EQ(storage.status, 0) << storage.out.substr(0, 500);
    EXPECT_EQ(storage.out.find("IoFs"), std::string::npos);
  }
}

}  // namespace

}  // namespace peer_bounds_process_test
