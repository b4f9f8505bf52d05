/*
 * Pins the texts an Error gives out, which interface code may match on or show. One table takes
 * the factories through kind, message and display; the checks after it follow message into the
 * JSON form. The second test covers the debug form and which errors carry a source.
 */
#include <gtest/gtest.h>

#include "tavrin/error.hpp"

using tavrin_app_lib::error::Error;

TEST(Error, EveryVariantHasItsKindMessageAndDisplay) {
  struct Case {
    Error e;
    const char* kind;
    // Either the bare text or the prefixed one, by factory: not_found("x") keeps "x" and only
    // display adds the prefix, while fs_error("x") has the prefix in both.
    const char* message;
    const char* display;
  };
  // A kind can belong to two factories: resolve_error and resolve both answer "resolve" and
  // display alike, but only resolve leaves its message bare.
  const Case cases[] = {
      {Error::io_text("No such file or directory (os error 2)"), "io", "No such file or directory (os error 2)",
       "No such file or directory (os error 2)"},
      {Error::database("no rows returned by a query that expected to return at least one row"), "database",
       "no rows returned by a query that expected to return at least one row",
       "no rows returned by a query that expected to return at least one row"},
      {Error::uuid("invalid length"), "uuid", "UUID解析错误: invalid length", "UUID解析错误: invalid length"},
      {Error::metadata("bad box"), "metadata", "元数据解析错误: bad box", "元数据解析错误: bad box"},
      {Error::resolve_error("Bridge plugin not installed"), "resolve", "Resolve错误: Bridge plugin not installed",
       "Resolve错误: Bridge plugin not installed"},
      {Error::fs_error("x"), "filesystem", "文件系统错误: x", "文件系统错误: x"},
      {Error::invalid_parameters("x"), "invalidParameters", "x", "无效参数: x"},
      {Error::not_supported_data(), "notSupportedData", "不支持的数据", "不支持的数据"},
      {Error::not_supported("x"), "notSupported", "x", "x 不支持"},
      {Error::not_found("x"), "notFound", "x", "未找到: x"},
      {Error::permission_denied("x"), "permissionDenied", "x", "权限被拒绝: x"},
      {Error::cancelled(), "cancelled", "用户取消操作", "用户取消操作"},
      {Error::network("x"), "network", "x", "网络错误: x"},
      {Error::unauthenticated("x"), "unauthenticated", "x", "认证错误: x"},
      {Error::server_error("x"), "serverError", "x", "服务器错误: x"},
      {Error::store("x"), "store", "x", "存储错误: x"},
      {Error::asr("x"), "asr", "x", "ASR错误: x"},
      {Error::media_index("x"), "mediaIndex", "x", "素材索引错误: x"},
      {Error::resolve("x"), "resolve", "x", "Resolve错误: x"},
      {Error::serialize("x"), "serialize", "x", "序列化错误: x"},
      {Error::other("abc"), "other", "abc", "abc"},
      {Error::unknown(), "unknown", "未知错误", "未知错误"},
  };
  // Counts rows, so adding or dropping one means changing this number too.
  ASSERT_EQ(std::size(cases), 22u);
  for (const auto& c : cases) {
    // The debug form is printed on failure because kind alone would not tell the two "resolve"
    // rows apart.
    EXPECT_EQ(c.e.kind(), c.kind) << c.e.debug();
    EXPECT_EQ(c.e.message(), c.message) << c.e.debug();
    EXPECT_EQ(c.e.display(), c.display) << c.e.debug();
  }
  // An empty message keeps its key in the JSON.
  EXPECT_EQ(Error::other("").to_json_string(), R"({"kind":"other","message":""})");
  // The JSON carries message, not display: the prefix shows here because fs_error's message has
  // it, and is absent for not_found below.
  EXPECT_EQ(Error::fs_error("x").to_json_string(), R"({"kind":"filesystem","message":"文件系统错误: x"})");
  // The quote inside the text must come out escaped, or the JSON would end early.
  EXPECT_EQ(Error::not_found("a\"b").to_json_string(), R"({"kind":"notFound","message":"a\"b"})");
}

TEST(Error, DebugFormAndSource) {
  EXPECT_EQ(Error::cancelled().debug(), "Cancelled");
  EXPECT_EQ(Error::not_found("x").debug(), "NotFound(\"x\")");
  // Holding a text is not enough to have a source.
  EXPECT_FALSE(Error::not_found("x").source());
  EXPECT_FALSE(Error::unknown().source());
  // The source is the text as given, without the prefix that message puts before it.
  EXPECT_EQ(Error::uuid("bad").source().value(), "bad");
  // An error code gets its number appended to the system's text; no_such_file_or_directory is
  // ENOENT, 2 on Linux.
  EXPECT_EQ(Error::io(std::make_error_code(std::errc::no_such_file_or_directory)).display(),
            "No such file or directory (os error 2)");
}
