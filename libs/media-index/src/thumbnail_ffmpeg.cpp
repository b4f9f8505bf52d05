#include "media_index/thumbnail_ffmpeg.hpp"

namespace media_index::thumbnail_ffmpeg {

InjectedFfmpeg& INJECTED_FFMPEG() {
  static InjectedFfmpeg value;
  return value;
}

}  // namespace media_index::thumbnail_ffmpeg
