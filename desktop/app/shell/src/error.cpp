#include "tavrin/error.hpp"

#include "common/json.hpp"

#include <fmt/format.h>

namespace tavrin_app_lib::error {

Error Error::io(std::error_code ec) {
  Error e(Variant::IoError, fmt::format("{} (os error {})", ec.message(), ec.value()));
  e.code_ = ec;
  return e;
}
Error Error::io_text(std::string text) { return Error(Variant::IoError, std::move(text)); }
Error Error::database(std::string text) { return Error(Variant::Database, std::move(text)); }
Error Error::uuid(std::string text) { return Error(Variant::Uuid, std::move(text)); }
Error Error::metadata(std::string display, std::string debug) {
  Error e(Variant::Mp4Error, std::move(display));
  e.debug_ = std::move(debug);
  return e;
}
Error Error::resolve_error(std::string display, std::string debug) {
  Error e(Variant::ResolveError, std::move(display));
  e.debug_ = std::move(debug);
  return e;
}

std::string_view variant_name(Variant v) {
  static constexpr std::string_view names[] = {
      "IoError", "Database", "Uuid", "Mp4Error", "ResolveError", "FsError", "InvalidParameters", "NotSupportedData",
      "NotSupported", "NotFound", "PermissionDenied", "Cancelled", "Network", "Unauthenticated", "ServerError",
      "Store", "Asr", "MediaIndex", "Resolve", "Serialize", "Other", "Unknown"};
  return names[static_cast<int>(v)];
}

std::string Error::display() const {
  switch (variant_) {
    case Variant::IoError: return text_;
    case Variant::Database: return text_;
    case Variant::Uuid: return "UUID解析错误: " + text_;
    case Variant::Mp4Error: return "元数据解析错误: " + text_;
    case Variant::ResolveError: return "Resolve错误: " + text_;
    case Variant::FsError: return "文件系统错误: " + text_;
    case Variant::InvalidParameters: return "无效参数: " + text_;
    case Variant::NotSupportedData: return "不支持的数据";
    case Variant::NotSupported: return text_ + " 不支持";
    case Variant::NotFound: return "未找到: " + text_;
    case Variant::PermissionDenied: return "权限被拒绝: " + text_;
    case Variant::Cancelled: return "用户取消操作";
    case Variant::Network: return "网络错误: " + text_;
    case Variant::Unauthenticated: return "认证错误: " + text_;
    case Variant::ServerError: return "服务器错误: " + text_;
    case Variant::Store: return "存储错误: " + text_;
    case Variant::Asr: return "ASR错误: " + text_;
    case Variant::MediaIndex: return "素材索引错误: " + text_;
    case Variant::Resolve: return "Resolve错误: " + text_;
    case Variant::Serialize: return "序列化错误: " + text_;
    case Variant::Other: return text_;
    case Variant::Unknown: return "未知错误";
  }
  return text_;
}

std::string Error::debug() const {
  switch (variant_) {
    case Variant::NotSupportedData:
    case Variant::Cancelled:
    case Variant::Unknown: return std::string(variant_name(variant_));
    case Variant::Mp4Error:
    case Variant::ResolveError:
      if (!debug_.empty()) return fmt::format("{}({})", variant_name(variant_), debug_);
      [[fallthrough]];
    default: {
      std::string quoted;
      common::json::write_string(quoted, text_);
      return fmt::format("{}({})", variant_name(variant_), quoted);
    }
  }
}

std::string_view Error::kind() const {
  switch (variant_) {
    case Variant::IoError: return "io";
    case Variant::Database: return "database";
    case Variant::Uuid: return "uuid";
    case Variant::Mp4Error: return "metadata";
    case Variant::ResolveError: return "resolve";
    case Variant::FsError: return "filesystem";
    case Variant::InvalidParameters: return "invalidParameters";
    case Variant::NotSupportedData: return "notSupportedData";
    case Variant::NotSupported: return "notSupported";
    case Variant::NotFound: return "notFound";
    case Variant::PermissionDenied: return "permissionDenied";
    case Variant::Cancelled: return "cancelled";
    case Variant::Network: return "network";
    case Variant::Unauthenticated: return "unauthenticated";
    case Variant::ServerError: return "serverError";
    case Variant::Store: return "store";
    case Variant::Asr: return "asr";
    case Variant::MediaIndex: return "mediaIndex";
    case Variant::Resolve: return "resolve";
    case Variant::Serialize: return "serialize";
    case Variant::Other: return "other";
    case Variant::Unknown: return "unknown";
  }
  return "unknown";
}

std::string Error::message() const {
  switch (variant_) {
    case Variant::IoError:
    case Variant::Database:
    case Variant::Uuid:
    case Variant::Mp4Error:
    case Variant::ResolveError:
    case Variant::FsError:
    case Variant::NotSupportedData:
    case Variant::Cancelled:
    case Variant::Unknown: return display();
    default: return text_;
  }
}

std::optional<std::string> Error::source() const {
  switch (variant_) {
    case Variant::Uuid:
    case Variant::Mp4Error:
    case Variant::ResolveError: return text_;
    default: return std::nullopt;
  }
}

std::string Error::to_json_string() const {
  std::string out = "{\"kind\":";
  common::json::write_string(out, kind());
  out += ",\"message\":";
  common::json::write_string(out, message());
  out += "}";
  return out;
}

}  // namespace tavrin_app_lib::error
