#pragma once
// FFmpeg's libraries as the whole program loads them (common/ffmpeg_api.hpp).

#include <common/ffmpeg_api.hpp>

namespace audio::ffmpeg {
using namespace ::common::ffmpeg;
}  // namespace audio::ffmpeg
