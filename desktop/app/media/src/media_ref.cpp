/*
 * Converts media references to their protobuf form, moving the text out of the variant:
 * alternative 0 fills the key field, the other one the URL field. The list overload does this for
 * each element in order.
 */
#include "tavrin/media/media_ref.hpp"

#include "common/types/v1/types.pb.h"

namespace tavrin_app_lib::media {

::common::types::v1::MediaRef into_proto(MediaRef ref) {
  ::common::types::v1::MediaRef out;
  if (ref.is_kodo_key()) out.set_kodo_key(std::move(std::get<0>(ref)));
  else out.set_direct_url(std::move(std::get<1>(ref)));
  return out;
}

std::vector<::common::types::v1::MediaRef> into_proto(std::vector<MediaRef> refs) {
  std::vector<::common::types::v1::MediaRef> out;
  out.reserve(refs.size());
  for (auto& r : refs) out.push_back(into_proto(std::move(r)));
  return out;
}

}  // namespace tavrin_app_lib::media
