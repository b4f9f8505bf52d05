/*
 * Decides whether an EXIF entry is shown, hiding the raw XMP tag when parsed XMP exists and long
 * binary values of tags that have no description.
 */
#include "media_metadata/present/exif_filter.hpp"

#include "media_metadata/exif/tag.hpp"

namespace media_metadata::present {

bool is_displayable_exif_entry(bool has_xmp, const exif::tiff::Field& f) {
  using exif::tiff::TagNamespace;
  if (f.ns == TagNamespace::Tiff && f.tag == 51043) return false;
  if (f.ns == TagNamespace::Tiff && f.tag == 700 && has_xmp) return false;
  if (exif::tag::get_tag_info(f.tag, f.ns)) return true;
  auto t = f.value.type();
  // An unknown tag with 64 bytes or fewer still passes, as does one of any other type.
  return !((t == exif::value::Type::Byte || t == exif::value::Type::Undefined) && f.value.size() > 64);
}

}  // namespace media_metadata::present
