// Downloads from signed addresses against the loopback object store: answers in memory and on disk,
// failed statuses, bodies cut short or too large, and the address's query kept out of every text.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>

#include "object_store/object_store.hpp"
#include "tavrin/upload/download.hpp"
#include "test_support/support.hpp"

namespace {

using namespace tavrin_app_lib;
using download::GetFailure;
using object_store::Object;
namespace fs = std::filesystem;

// Sorted because directory_iterator promises no order. Hidden files are listed too, which is how
// the tests below notice a partial file left behind.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

TEST(download, RedactedAddresses) {
  const std::pair<std::string, std::string> cases[] = {
      {"https://h/a.mp3?X-Sig=s&e=1", "https://h/a.mp3"}, {"https://h/a.mp3#frag?x", "https://h/a.mp3"},
      {"https://h/a.mp3", "https://h/a.mp3"},           {"", ""},
      {"?only", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(download::redact_url(in), out) << in;
  EXPECT_TRUE(download::is_partial_download_name(".00_a.mp3.0123456789ab.part"));
  EXPECT_FALSE(download::is_partial_download_name("00_a.part"));
  EXPECT_FALSE(download::is_partial_download_name(".part"));
}

TEST(download, AnswersInMemoryWithStatusTypeAndBody) {
  object_store::ObjectStore store;
  store.put_object("/a", {.body = "hello", .content_type = "audio/mpeg"});
  store.put_object("/gone", {.body = "secret error page", .status = 404});
  // A lone 0xE9 byte is not valid UTF-8. The type is then reported as absent, and the download
  // itself still succeeds.
  store.put_object("/odd", {.body = "x", .content_type = "audio/\xe9"});
  store.put_object("/teapot", {.status = 599});

  auto ok = download::get(store.url("/a?sig=1"));
  ASSERT_TRUE(ok) << ok.error().text;
  EXPECT_EQ(ok->status, 200);
  EXPECT_EQ(ok->status_text(), "200 OK");
  EXPECT_EQ(ok->content_type, "audio/mpeg");
  EXPECT_EQ(ok->body, "hello");
  EXPECT_EQ(ok->bytes, 5u);
  // No header of our own beyond Host.
  auto seen = store.requests().back();
  EXPECT_EQ(seen.query, "sig=1");
  // Fails on any header an HTTP client might add by default, such as User-Agent or Accept.
  for (const auto& [k, v] : seen.headers) EXPECT_TRUE(k == "Host") << k;

  // An HTTP error status is an answer, not a failure: the result holds a value, success() is
  // false, and the error page is dropped instead of being handed on as a body. Callers must
  // therefore look at the status as well as at the result.
  auto gone = download::get(store.url("/gone"));
  ASSERT_TRUE(gone);
  EXPECT_FALSE(gone->success());
  EXPECT_EQ(gone->status_text(), "404 Not Found");
  EXPECT_EQ(gone->body, "");

  auto odd = download::get(store.url("/odd"));
  ASSERT_TRUE(odd);
  EXPECT_EQ(odd->content_type, std::nullopt);
  auto teapot = download::get(store.url("/teapot"));
  ASSERT_TRUE(teapot);
  // There is no standard reason phrase for 599, so the text is the number alone.
  EXPECT_EQ(teapot->status_text(), "599");
}

TEST(download, FailuresSayWhereAndNeverCarryTheQuery) {
  object_store::ObjectStore store;
  store.put_object("/cut", {.body = std::string(300000, 'c'), .cut_after = 1000});
  store.put_object("/big", {.body = std::string(200000, 'b')});
  store.put_object("/slow", {.body = std::string(200000, 's'), .pause_per_chunk = std::chrono::milliseconds(300)});

  auto cut = download::get(store.url("/cut?X-Signature=topsecret"));
  ASSERT_FALSE(cut);
  // The failure is placed in the body because the answer had begun: 1000 of its 300000 bytes were
  // sent before the cut.
  EXPECT_EQ(cut.error().where, GetFailure::Body);
  auto big = download::get(store.url("/big"), {.max_bytes = 100000});
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().where, GetFailure::Body);
  EXPECT_EQ(big.error().text, "the answer is larger than 100000 bytes");
  // This timeout bounds the whole exchange: 200 ms run out while the store is still pausing 300 ms
  // per chunk.
  auto slow = download::get(store.url("/slow"), {.timeout = std::chrono::milliseconds(200)});
  ASSERT_FALSE(slow);
  EXPECT_EQ(slow.error().where, GetFailure::Body);
  // A peer that stops sending ends the download, with no bound on the whole exchange.
  store.put_object("/stalled", {.body = std::string(200000, 's'), .pause_per_chunk = std::chrono::milliseconds(2500)});
  // The pause of 2.5 s between chunks outlasts the 1 s allowed without data. No overall timeout is
  // set here, so the stall limit is what ends the download.
  auto stalled = download::get(store.url("/stalled"), {.stall_timeout = std::chrono::seconds(1)});
  ASSERT_FALSE(stalled);
  EXPECT_EQ(stalled.error().where, GetFailure::Body);

  const std::string refused = "http://127.0.0.1:1/x.mp3?X-Signature=topsecret";
  // None of these gets as far as an answer: a port with no listener, a scheme other than HTTP, an
  // empty address, plain text, and an IPv6 host with its bracket left open. All must come back as
  // Request failures, not as exceptions or as body errors.
  const std::string cases[] = {refused, "file:///etc/passwd", "", "not a url", "http://[::1"};
  for (const auto& url : cases) {
    auto r = download::get(url);
    ASSERT_FALSE(r) << url;
    EXPECT_EQ(r.error().where, GetFailure::Request) << url;
    EXPECT_EQ(r.error().text.find("topsecret"), std::string::npos) << r.error().text;
  }
  // The same check for a download that failed midway, whose error is made on another path than the
  // refused connection above.
  EXPECT_EQ(cut.error().text.find("topsecret"), std::string::npos) << cut.error().text;
}

// A body the source declared the size of stops there: a longer one fails at that size (a longer
// Content-Length before any body, a body without one once it passes the size), one of exactly that
// size is taken.
TEST(download, ABodyLongerThanDeclaredFailsAtTheDeclaredSize) {
  object_store::ObjectStore store;
  test_support::TempDir dir;
  store.put_object("/pack", {.body = std::string(300000, 'p')});
  store.put_object("/chunked", {.body = std::string(300000, 'c'), .chunked = true});
  struct Case {
    const char* path;
    std::uint64_t declared;
    bool ok;
  };
  // Each kind of body is tried far below its size, one byte below and at exactly its size. The
  // last row declares 400000 for a body of 300000 and is accepted: the declared size is an upper
  // limit, not a length the body has to reach.
  const Case cases[] = {{"/pack", 1000, false}, {"/pack", 299999, false}, {"/pack", 300000, true},
                        {"/chunked", 1000, false}, {"/chunked", 299999, false}, {"/chunked", 300000, true},
                        {"/pack", 400000, true}};
  for (const auto& c : cases) {
    // The cap of 1 MiB (1048576 bytes) lies above the 300000 bytes served, so only the declared
    // size can stop these downloads.
    auto r = download::get_to_file(store.url(c.path), dir / "pack.zip", {.max_bytes = 1u << 20, .declared_bytes = c.declared});
    ASSERT_EQ(r.has_value(), c.ok) << c.path << " " << c.declared;
    if (c.ok) {
      EXPECT_EQ(r->bytes, 300000u);
      continue;
    }
    EXPECT_EQ(r.error().where, GetFailure::Body);
    // Tells this failure apart from one at the cap, which also counts as a Body failure.
    EXPECT_TRUE(r.error().past_declared);
    EXPECT_EQ(r.error().text, "the answer is longer than its declared size of " + std::to_string(c.declared) + " bytes");
    // An earlier accepted row may have left pack.zip here, and a failed download does not remove
    // it. Once it is gone, anything still listed would be a leftover of this row.
    fs::remove(dir / "pack.zip");
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{});
  }
  // A declared size above the cap leaves the cap to refuse.
  auto capped = download::get(store.url("/pack"), {.max_bytes = 1000, .declared_bytes = 5000});
  // The body passes both limits, but the cap of 1000 is met before the declared 5000, so the error
  // names the cap and past_declared stays false.
  ASSERT_FALSE(capped);
  EXPECT_FALSE(capped.error().past_declared);
  EXPECT_EQ(capped.error().text, "the answer is larger than 1000 bytes");
}

TEST(download, ToFileRenamesACompleteBodyIntoPlaceAndLeavesNothingElse) {
  object_store::ObjectStore store;
  test_support::TempDir dir;
  const std::string body(150000, 'v');
  store.put_object("/v", {.body = body, .content_type = "video/mp4"});
  store.put_object("/empty", {});
  store.put_object("/cut", {.body = body, .cut_after = 70000});
  store.put_object("/gone", {.status = 403});

  test_support::write_file(dir / "keep.mp4", "old");
  // The target already exists with other content; a complete download replaces it.
  auto saved = download::get_to_file(store.url("/v"), dir / "keep.mp4");
  ASSERT_TRUE(saved) << saved.error().text;
  EXPECT_EQ(saved->bytes, body.size());
  // The content went to the disk, so the answer carries only its length in bytes and leaves the
  // body empty.
  EXPECT_EQ(saved->body, "");
  EXPECT_EQ(test_support::read_file(dir / "keep.mp4"), body);
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"keep.mp4"});

  // An empty body still makes a file, so a caller finds one after every successful answer.
  ASSERT_TRUE(download::get_to_file(store.url("/empty"), dir / "e.bin"));
  EXPECT_EQ(fs::file_size(dir / "e.bin"), 0u);

  // Cut short, refused, too large: the earlier file stays as it was, no hidden file stays behind.
  test_support::write_file(dir / "x.mp4", "earlier");
  auto cut = download::get_to_file(store.url("/cut"), dir / "x.mp4");
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().where, GetFailure::Body);
  auto gone = download::get_to_file(store.url("/gone"), dir / "x.mp4");
  // As in memory, a 403 is an answer and not an error, yet the target is not touched. A true
  // result alone does not mean that a file was saved.
  ASSERT_TRUE(gone);
  EXPECT_EQ(gone->status, 403);
  auto big = download::get_to_file(store.url("/v"), dir / "x.mp4", {.max_bytes = 1000});
  ASSERT_FALSE(big);
  EXPECT_EQ(test_support::read_file(dir / "x.mp4"), "earlier");
  EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"e.bin", "keep.mp4", "x.mp4"}));

  // The disk refuses: a missing folder, a folder without write permission.
  auto nowhere = download::get_to_file(store.url("/v"), dir / "missing" / "x.mp4");
  // The missing parent folder is not created for the caller; the download fails with the system's
  // own error text.
  ASSERT_FALSE(nowhere);
  EXPECT_EQ(nowhere.error().where, GetFailure::Write);
  EXPECT_EQ(nowhere.error().text, "No such file or directory (os error 2)");
  // Root may write regardless of the permission bits, so under root the folder would refuse
  // nothing and the check is left out.
  if (::geteuid() != 0) {
    fs::create_directory(dir / "ro");
    ::chmod((dir / "ro").c_str(), 0500);
    auto denied = download::get_to_file(store.url("/v"), dir / "ro" / "x.mp4");
    ASSERT_FALSE(denied);
    EXPECT_EQ(denied.error().where, GetFailure::Write);
    ::chmod((dir / "ro").c_str(), 0700);
    // Looked at after the permissions are restored: the refused write left no partial file.
    EXPECT_TRUE(fs::is_empty(dir / "ro"));
  }
}

// The hidden file's name goes to the caller before the file is made (a journal names it first), for
// an empty body too; a caller that cannot record it fails the download with nothing made.
TEST(download, ToFileNamesItsHiddenFileBeforeMakingIt) {
  object_store::ObjectStore store;
  test_support::TempDir dir;
  store.put_object("/v", {.body = "video"});
  store.put_object("/empty", {});
  for (const char* object : {"/v", "/empty"}) {
    std::vector<fs::path> named;
    // Starts as true so that a hook that never ran could not pass the check below for a file that
    // did not exist yet.
    bool existed = true;
    download::GetOptions options;
    options.before_part = [&](const fs::path& part) -> common::Expected<void, std::string> {
      named.push_back(part);
      existed = fs::exists(part);
      return {};
    };
    auto saved = download::get_to_file(store.url(object), dir / "a.mp4", options);
    ASSERT_TRUE(saved) << saved.error().text;
    ASSERT_EQ(named.size(), 1u) << object;
    EXPECT_FALSE(existed) << object;
    // The hidden file sits in the target's own folder, so the final rename stays within one file
    // system and can replace the target in a single step.
    EXPECT_EQ(named[0].parent_path(), dir.path());
    EXPECT_TRUE(download::is_partial_download_name(named[0].filename().string())) << named[0];
    // The hidden name is built around the target's: a dot, "a.mp4", a dot, and then the part that
    // is_partial_download_name recognises.
    EXPECT_TRUE(named[0].filename().string().starts_with(".a.mp4.")) << named[0];
  }
  download::GetOptions refusing;
  refusing.before_part = [](const fs::path&) -> common::Expected<void, std::string> {
    return std::unexpected(std::string("the journal cannot be written"));
  };
  auto refused = download::get_to_file(store.url("/v"), dir / "b.mp4", refusing);
  ASSERT_FALSE(refused);
  // A refusal by the hook is reported as a Write failure with the hook's own text, just like a
  // refusal by the disk.
  EXPECT_EQ(refused.error().where, GetFailure::Write);
  EXPECT_EQ(refused.error().text, "the journal cannot be written");
  // Only a.mp4 from the loop above remains: neither b.mp4 nor a hidden file for it was made.
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"a.mp4"});
}

}  // namespace
