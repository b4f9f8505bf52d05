// Uploads to presigned addresses against a loopback HTTP server made here: the messages on the
// progress channel, what reaches the server, the failures and their texts.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "support/recording_http_server.hpp"
#include "tavrin/upload/upload.hpp"
#include "test_support/support.hpp"

namespace {

using namespace tavrin_app_lib;
using upload::PresignedUploadClient;
using upload::UploadCredentials;
using upload::UploadProgress;

// The channel's messages as the interface receives them.
struct Recorded {
  // Holds the raw JSON text in order of arrival, so tests compare the exact bytes, key order and
  // spacing included.
  std::vector<std::string> messages;
  std::function<void(const std::string&)> hook;  // runs on every message, before it is kept
  // The channel's callback keeps `this`, so a Recorded must outlive the upload and must not be
  // moved meanwhile. The hook sees a message before it is in `messages`.
  shell::Channel<UploadProgress> channel() {
    return shell::Channel<UploadProgress>(common::json::Value(1), [this](const common::json::Value&, const std::string& m) {
      if (hook) hook(m);
      messages.push_back(m);
    });
  }
};

// Makes a file of `size` bytes, all 'a', in blocks of at most 65,536: 100,000 is written as 65,536
// and then 34,464. Size 0 skips the loop and leaves an empty file. Opening truncates, so a second
// call on the same path starts the file again.
void write_file(const std::filesystem::path& p, std::size_t size) {
  std::ofstream out(p, std::ios::binary);
  std::string block(65536, 'a');
  while (size > 0) {
    // `size` is unsigned: without the minimum the last subtraction would wrap round and the loop
    // would go on writing.
    std::size_t n = std::min(size, block.size());
    out.write(block.data(), static_cast<std::streamsize>(n));
    size -= n;
  }
}

// The address and the key are independent: the request goes to `url`, while `key` is only what a
// successful upload is expected to give back, as its result and in the completed message.
PresignedUploadClient client_for(const std::string& url, std::string key = "asr/acct-1/2030-01-01/a.mp4") {
  return PresignedUploadClient(UploadCredentials{url, std::move(key), 1'900'000'000});
}

// Only what follows the last dot of the file name counts, in either case of letters.
// "archive.tar.gz" is looked up as "gz", which has no type of its own, and the dot in
// "dir.mp4/file" belongs to a folder. A leading dot, a trailing dot and an extension that is not
// UTF-8 all end in the general binary type.
TEST(upload, ContentTypesByLastExtension) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"a.jpg", "image/jpeg"},     {"PHOTO.JPG", "image/jpeg"},       {"b.jpeg", "image/jpeg"},
      {"c.png", "image/png"},      {"d.gif", "image/gif"},            {"e.webp", "image/webp"},
      {"f.mp4", "video/mp4"},      {"g.MOV", "video/quicktime"},      {"h.avi", "video/x-msvideo"},
      {"i.mp3", "audio/mpeg"},     {"j.m4a", "audio/mp4"},            {"k.aac", "audio/aac"},
      {"l.wav", "audio/wav"},      {"m.flac", "audio/flac"},          {"n.ogg", "audio/ogg"},
      {"o.Opus", "audio/ogg"},     {"archive.tar.gz", "application/octet-stream"},
      {"noext", "application/octet-stream"}, {".hidden", "application/octet-stream"},
      {"dir.mp4/file", "application/octet-stream"}, {"x.\xff\xfe", "application/octet-stream"},
      {"trailing.", "application/octet-stream"},
  };
  for (const auto& [path, type] : cases) EXPECT_EQ(upload::content_type_from_path(path), type) << path;
}

// The file goes out in chunks of 65,536 bytes and the percentage is rounded down: 65,536 of
// 100,000 is 65.5 and is reported as 65, then the remaining 34,464 bytes make it 100.
TEST(upload, HundredThousandBytesSendTwoProgressMessagesAndOnlyTwoHeaders) {
  test_support::TempDir dir;
  http_test::RecordingServer server;
  write_file(dir / "clip.mp4", 100'000);
  Recorded rec;
  auto key = upload::upload_file_with_channel(client_for(server.url()), dir / "clip.mp4", rec.channel());
  ASSERT_TRUE(key) << key.error().display();
  EXPECT_EQ(*key, "asr/acct-1/2030-01-01/a.mp4");
  EXPECT_EQ(rec.messages, (std::vector<std::string>{
                              R"({"event":"started","data":{"total_bytes":100000}})",
                              R"({"event":"progress","data":{"progress":65,"bytes_uploaded":65536,"total_bytes":100000}})",
                              R"({"event":"progress","data":{"progress":100,"bytes_uploaded":100000,"total_bytes":100000}})",
                              R"({"event":"completed","data":{"file_key":"asr/acct-1/2030-01-01/a.mp4"}})"}));
  auto seen = server.requests();
  // One request in all: nothing is asked of the server before the upload, and the upload is not
  // repeated.
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "PUT");
  EXPECT_EQ(seen[0].path, "/k");
  EXPECT_EQ(seen[0].body_bytes, 100'000u);
  // Host belongs to every HTTP/1.1 request, so a total of three leaves room for the two headers
  // checked below and no others. A User-Agent, Accept or Expect header added by an HTTP library
  // would fail here.
  EXPECT_EQ(seen[0].headers.size(), 3u);
  EXPECT_EQ(seen[0].count("Host"), 1u);
  EXPECT_EQ(seen[0].header("Content-Type"), "video/mp4");
  EXPECT_EQ(seen[0].header("Content-Length"), "100000");
}

TEST(upload, EmptyAndLargeFiles) {
  test_support::TempDir dir;
  http_test::RecordingServer server;
  write_file(dir / "empty.wav", 0);
  Recorded empty;
  ASSERT_TRUE(upload::upload_file_with_channel(client_for(server.url()), dir / "empty.wav", empty.channel()));
  // With no bytes there is no chunk, so started is followed directly by completed and no
  // percentage of a total of 0 is ever reported.
  EXPECT_EQ(empty.messages.size(), 2u);
  EXPECT_EQ(empty.messages[0], R"({"event":"started","data":{"total_bytes":0}})");
  // Searching backwards from position 0 can match only at position 0, so this asks whether the
  // message starts with the prefix.
  EXPECT_EQ(empty.messages[1].rfind(R"({"event":"completed")", 0), 0u);
  EXPECT_EQ(server.requests().at(0).header("Content-Length"), "0");

  // 10,000,000 bytes: the first chunk is 0 %, the second the first message (1 %); one message per point.
  write_file(dir / "big.mov", 10'000'000);
  Recorded big;
  ASSERT_TRUE(upload::upload_file_with_channel(client_for(server.url()), dir / "big.mov", big.channel()));
  // Started, 100 progress messages and completed make 102. A chunk is about 0.66 % of the file, so
  // no point from 1 to 100 is skipped; chunks that stay on the same point send nothing. That puts
  // point N at index N.
  ASSERT_EQ(big.messages.size(), 102u);
  EXPECT_EQ(big.messages[1], R"({"event":"progress","data":{"progress":1,"bytes_uploaded":131072,"total_bytes":10000000}})");
  EXPECT_EQ(big.messages[100],
            R"({"event":"progress","data":{"progress":100,"bytes_uploaded":10000000,"total_bytes":10000000}})");
  // The server keeps its requests from one upload to the next: index 0 is the empty file, index 1
  // this one.
  EXPECT_EQ(server.requests().at(1).body_bytes, 10'000'000u);

  // The batch twin reports the same numbers through its callback.
  std::vector<int> percents;
  ASSERT_TRUE(upload::upload_file_with_key(client_for(server.url()), dir / "big.mov",
                                           [&](std::uint8_t p, std::uint64_t, std::uint64_t) { percents.push_back(p); }));
  // As on the channel, the 0 % of the first chunk is not reported, so the callback runs 100 times,
  // from 1 to 100.
  ASSERT_EQ(percents.size(), 100u);
  EXPECT_EQ(percents.front(), 1);
  EXPECT_EQ(percents.back(), 100);
}

// The steps share one server, whose answer stays as last set until it is set again, so their order
// matters.
TEST(upload, FailuresAndTheirTexts) {
  test_support::TempDir dir;
  http_test::RecordingServer server;
  write_file(dir / "a.png", 1'000);

  // A status outside 200 to 299: `Other` with the reason phrase and the body.
  server.answer(403, "<?xml version=\"1.0\"?><Error><Code>AccessDenied</Code></Error>", "application/xml");
  Recorded denied;
  auto r = upload::upload_file_with_channel(client_for(server.url()), dir / "a.png", denied.channel());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().variant(), error::Variant::Other);
  const std::string text = "Upload failed with status 403 Forbidden: <?xml version=\"1.0\"?><Error><Code>AccessDenied</Code></Error>";
  EXPECT_EQ(r.error().text(), text);
  // Started, progress and failed: the 1,000 bytes fit in one chunk, so 100 % is reported before
  // the server's refusal is known. Progress of 100 therefore does not mean the upload was
  // accepted; only completed does.
  ASSERT_EQ(denied.messages.size(), 3u);
  EXPECT_EQ(denied.messages[2], common::to_json_string(UploadProgress(upload::UploadFailed{text})));

  // A body that is not UTF-8 still makes a readable text.
  server.answer(500, "\xff\xfe oops");
  Recorded broken;
  r = upload::upload_file_with_channel(client_for(server.url()), dir / "a.png", broken.channel());
  ASSERT_FALSE(r);
  // Each of the two invalid bytes becomes one U+FFFD, which is EF BF BD in UTF-8; the valid rest
  // of the body is kept.
  EXPECT_EQ(r.error().text(), "Upload failed with status 500 Internal Server Error: \xEF\xBF\xBD\xEF\xBF\xBD oops");
  // Without this the steps below would still meet the 500, and a failure could come from the
  // server and not from the client's own checks.
  server.answer(200);

  // A missing file: FsError and nothing on the channel.
  Recorded missing;
  // The size is read before started is sent, so this failure is known only from the returned
  // error.
  r = upload::upload_file_with_channel(client_for(server.url()), dir / "nope.png", missing.channel());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().variant(), error::Variant::FsError);
  EXPECT_EQ(r.error().text(), "Failed to get file metadata: No such file or directory (os error 2)");
  EXPECT_TRUE(missing.messages.empty());

  // A folder, or a FIFO that no one writes to, is refused at once.
  ::mkfifo((dir / "fifo").c_str(), 0600);
  // An empty name joined to the folder's path gives the folder itself. A plain open of the FIFO
  // for reading would wait for a writer and hang the test.
  for (auto name : {"", "fifo"}) {
    Recorded odd;
    r = upload::upload_file_with_channel(client_for(server.url()), dir / name, odd.channel());
    ASSERT_FALSE(r) << name;
    EXPECT_EQ(r.error().variant(), error::Variant::FsError) << name;
    EXPECT_TRUE(r.error().text().starts_with("Failed to open file: ")) << r.error().text();
    // Unlike the missing file, both of these have metadata, so started has already gone out when
    // opening fails, and failed must follow it.
    ASSERT_EQ(odd.messages.size(), 2u);
    EXPECT_EQ(odd.messages[1], common::to_json_string(UploadProgress(upload::UploadFailed{r.error().display()})));
  }

  // Only http and https: a file address writes nothing.
  Recorded file_url;
  // An upload to a file address could create this path on the local disk; the check at the end of
  // the step shows that it did not.
  const auto target = dir / "written-by-upload";
  r = upload::upload_file_with_channel(client_for("file://" + target.string()), dir / "a.png", file_url.channel());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().variant(), error::Variant::Network);
  EXPECT_EQ(r.error().text(), "Upload failed: only http and https addresses are supported");
  // The channel carries the display form, with the kind of error in front, while `text()` above
  // gives the message without that prefix.
  EXPECT_EQ(file_url.messages.back(),
            R"({"event":"failed","data":{"error":"网络错误: Upload failed: only http and https addresses are supported"}})");
  EXPECT_FALSE(std::filesystem::exists(target));

  // Nothing listening.
  Recorded refused;
  r = upload::upload_file_with_channel(client_for("http://127.0.0.1:1/k"), dir / "a.png", refused.channel());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().variant(), error::Variant::Network);
  // Only the prefix is compared, since the reason after it depends on the system and the HTTP
  // library.
  EXPECT_TRUE(r.error().text().starts_with("Upload failed: ")) << r.error().text();
}

TEST(upload, AFileThatChangesWhileSentSendsExactlyItsFirstSize) {
  test_support::TempDir dir;
  http_test::RecordingServer server;
  const auto path = dir / "grows.mp4";
  write_file(path, 1'000'000);
  // It grows at the first progress message: the body stays at the size first read, never over 100 %.
  Recorded grows;
  // The hook runs while the message is being sent, so the file changes in the middle of the
  // upload, after 65,536 of its 1,000,000 bytes. `done` keeps it to one append; the quotes in the
  // search pick out the event's name.
  grows.hook = [&, done = false](const std::string& m) mutable {
    if (done || m.find("\"progress\"") == std::string::npos) return;
    done = true;
    std::ofstream(path, std::ios::app | std::ios::binary) << std::string(500'000, 'b');
  };
  ASSERT_TRUE(upload::upload_file_with_channel(client_for(server.url()), path, grows.channel()));
  // The length was promised in the header before the file grew, so the 500,000 added bytes must
  // stay out of the body.
  EXPECT_EQ(server.requests().at(0).body_bytes, 1'000'000u);
  EXPECT_EQ(server.requests().at(0).header("Content-Length"), "1000000");
  // The last message is completed, so the one before it is the final progress.
  EXPECT_EQ(grows.messages[grows.messages.size() - 2],
            R"({"event":"progress","data":{"progress":100,"bytes_uploaded":1000000,"total_bytes":1000000}})");

  // It shrinks: the request fails as a network failure, the server gets no whole body.
  write_file(path, 1'000'000);
  Recorded shrinks;
  // The cut to 100,000 bytes falls beyond the first chunk, so the next read still finds 34,464
  // bytes and only the one after it meets the end of the file. This is where the 100000 in the
  // error text comes from.
  shrinks.hook = [&, done = false](const std::string& m) mutable {
    if (done || m.find("\"progress\"") == std::string::npos) return;
    done = true;
    std::filesystem::resize_file(path, 100'000);
  };
  auto r = upload::upload_file_with_channel(client_for(server.url()), path, shrinks.channel());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().variant(), error::Variant::Network);
  EXPECT_EQ(r.error().text(), "Upload failed: the file ended after 100000 of 1000000 bytes");
  EXPECT_EQ(shrinks.messages.back().rfind(R"({"event":"failed")", 0), 0u);
}

// The JSON names are camelCase, unlike the C++ fields. An unknown key is ignored, a missing one
// fails the whole read and is named as it is in the JSON, and writing keeps the order address,
// key, expiry.
TEST(upload, CredentialsAreReadByTheirThreeKeys) {
  auto ok = common::from_json_string<UploadCredentials>(
      R"({"uploadUrl":"https://s/o?sig=1","key":"k","expiresAt":1900000000,"extra":true})");
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(ok->key, "k");
  EXPECT_EQ(ok->expires_at, 1'900'000'000);
  auto missing = common::from_json_string<UploadCredentials>(R"({"uploadUrl":"https://s/o","expiresAt":1})");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "missing field `key`");
  EXPECT_EQ(common::to_json_string(UploadCredentials{"u", "k", 5}), R"({"uploadUrl":"u","key":"k","expiresAt":5})");
}

}  // namespace
