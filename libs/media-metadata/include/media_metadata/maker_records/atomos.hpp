// Atomos recorders' HDR settings. No reader fills it yet: the gamma and gamut keys of Atomos recordings are read
// only by the gamma and gamut extraction.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "common/record_decl.hpp"

namespace media_metadata::metadata {

struct AtomosHdr {
  std::optional<std::string> gamma, gamut, camera, monitor_mode;
  std::optional<std::uint32_t> slider;
};

struct AtomosMeta {
  std::optional<AtomosHdr> hdr;
};

TAVRIN_RECORD(AtomosHdr, "media_metadata::metadata", " Atomos 记录仪的 HDR 设置", TAVRIN_FIELD(gamma),
              TAVRIN_FIELD(gamut), TAVRIN_FIELD(camera), TAVRIN_FIELD(monitor_mode), TAVRIN_FIELD(slider));
TAVRIN_RECORD(AtomosMeta, "media_metadata::metadata", " Atomos 素材元数据", TAVRIN_FIELD(hdr));

}  // namespace media_metadata::metadata
