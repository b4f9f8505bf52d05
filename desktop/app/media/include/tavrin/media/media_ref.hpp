#pragma once
// How the interface names an input medium of a cloud request: the object key of a file it uploaded to
// the cloud's storage ("kodoKey"), or a URL the cloud reads itself ("directUrl"). The back end never
// opens the medium; it passes the reference on unchanged.
//
// JSON (read only): {"case": "kodoKey", "value": "uploads/a.png"}, or ["directUrl", "https://…"].
#include <string>
#include <variant>
#include <vector>

#include "common/record_decl.hpp"

namespace common::types::v1 {
class MediaRef;
}

namespace tavrin_app_lib::media {

struct MediaRef : std::variant<std::string, std::string> {
  using variant::variant;
  static MediaRef kodo_key(std::string key) { return MediaRef(std::in_place_index<0>, std::move(key)); }
  static MediaRef direct_url(std::string url) { return MediaRef(std::in_place_index<1>, std::move(url)); }
  bool is_kodo_key() const { return index() == 0; }
  const std::string& text() const { return index() == 0 ? std::get<0>(*this) : std::get<1>(*this); }
};
TAVRIN_UNION(MediaRef, "tavrin_app_lib::media", " 媒体引用：已上传文件的对象存储 key，或云端直接读取的 URL",
             common::adjacently_tagged("case", "value"), TAVRIN_ALT(0, KodoKey, "kodoKey"),
             TAVRIN_ALT(1, DirectUrl, "directUrl"));

// The cloud protocol's MediaRef: field 1 the object key, field 2 the URL, the text unchanged.
::common::types::v1::MediaRef into_proto(MediaRef ref);
std::vector<::common::types::v1::MediaRef> into_proto(std::vector<MediaRef> refs);

}  // namespace tavrin_app_lib::media
