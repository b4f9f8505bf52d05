// The media formats the system opens, each declared once, as a demuxer library declares its formats: what
// it is, its file name extensions, the FFmpeg demuxers that may open it and who opens it. Every FFmpeg
// format whitelist is derived from this table (the FFmpeg program given a user's file, the system
// thumbnailer's movie reader, the sound decoder, the FFmpeg program given an MXF file's picture essence),
// and so are the library's extensions of video files and of image-sequence frames; the readers of the
// metadata library name the format each of them reads. A format FFmpeg has no demuxer for (a camera raw
// that only its maker's kit reads) lists none.
//
//   common::media_formats::whitelist(common::media_formats::kSound)   // "mov,mp4,…,wav,w64,…"
//   common::media_formats::has_extension(common::media_formats::kVideo, "mxf")   // true
#pragma once

#include <string>
#include <string_view>

namespace common::media_formats {

// Who opens a format.
enum Use : unsigned {
  kVideo = 1u << 0,        // a video file the library indexes
  kFrame = 1u << 1,        // a still that is a frame of an image sequence the library indexes
  kSound = 1u << 2,        // a container the sound decoder opens (by its content, whatever its name)
  kSystemMovie = 1u << 3,  // the system thumbnailer's movie reader: the QuickTime family
  kEssence = 1u << 4,      // a raw picture essence piped to the FFmpeg program (an MXF file's first picture)
};
// What the FFmpeg program may be given of the user's files: any file the library indexes.
inline constexpr unsigned kLibrary = kVideo | kFrame;

struct Format {
  std::string_view name;
  std::string_view extensions;  // lower case, comma separated; none for a format known by its content only
  std::string_view demuxers;    // FFmpeg's names, comma separated; none where FFmpeg opens it not
  unsigned uses = 0;
};

// With the cameras' variants of it, and Nikon's N-RAW in an ISO-BMFF file (named .nev or .r3d).
inline constexpr Format kQuickTime{"QuickTime and MP4", "mov,mp4,m4v,3gp,3g2,f4v,f4p,f4a,f4b,crm,insv,osv,nev,r3d",
                                   "mov,mp4,m4a,3gp,3g2,mj2", kVideo | kSound | kSystemMovie};
inline constexpr Format kAvi{"AVI", "avi", "avi", kVideo | kSound};
inline constexpr Format kFlv{"Flash Video", "flv", "flv", kVideo | kSound};
inline constexpr Format kMatroska{"Matroska and WebM", "mkv,webm", "matroska,webm", kVideo | kSound};
inline constexpr Format kMpegStream{"MPEG program and transport streams", "mpeg,mpg", "mpeg,mpegts", kVideo | kSound};
inline constexpr Format kMpegVideo{"MPEG video elementary stream", "mpeg,mpg", "mpegvideo", kVideo};
inline constexpr Format kMxf{"MXF", "mxf", "mxf", kVideo | kSound};
inline constexpr Format kAsf{"Windows Media", "wmv", "asf", kVideo | kSound};
// R3D, and Nikon's N-RAW in R3D NE.
inline constexpr Format kR3d{"RED R3D", "r3d,nev", "r3d", kVideo};
inline constexpr Format kBraw{"Blackmagic RAW", "braw", "", kVideo};
// A clip's frames, and one frame alone a clip of its own.
inline constexpr Format kArriraw{"ARRIRAW", "ari,arx", "", kVideo | kFrame};
inline constexpr Format kDpx{"DPX", "dpx", "image2,dpx_pipe", kFrame};
inline constexpr Format kExr{"OpenEXR", "exr", "image2,exr_pipe", kFrame};
inline constexpr Format kTiff{"TIFF and DNG", "tif,tiff,dng", "image2,tiff_pipe", kFrame};
inline constexpr Format kH26xEssence{"H.264 and HEVC elementary streams", "", "h264,hevc", kEssence};

// Every format, in the order its demuxers are listed in a whitelist. The sound decoder's containers that
// hold no picture go by their content alone: they have no extension here.
inline constexpr Format kFormats[] = {
    kQuickTime,
    kAvi,
    kFlv,
    kMatroska,
    kMpegStream,
    kMpegVideo,
    kMxf,
    kAsf,
    kR3d,
    kBraw,
    kArriraw,
    kDpx,
    kExr,
    kTiff,
    kH26xEssence,
    {"WAVE, RF64 and Sony Wave64", "", "wav,w64,rf64", kSound},
    {"AIFF", "", "aiff", kSound},
    {"MP3", "", "mp3", kSound},
    {"FLAC", "", "flac", kSound},
    {"AAC in ADTS", "", "aac", kSound},
    {"Ogg", "", "ogg", kSound},
    {"Core Audio Format", "", "caf", kSound},
    {"AMR", "", "amr", kSound},
    {"WavPack", "", "wv", kSound},
    {"Monkey's Audio", "", "ape", kSound},
    {"Sun AU", "", "au", kSound},
    {"Dolby AC-3, E-AC-3 and TrueHD", "", "ac3,eac3,truehd", kSound},
    {"DTS", "", "dts", kSound},
    {"TTA", "", "tta", kSound},
    {"Creative Voice", "", "voc", kSound},
    {"SoX", "", "sox", kSound},
    {"Sony OpenMG", "", "oma", kSound},
    {"Musepack", "", "mpc,mpc8", kSound},
    {"IRCAM", "", "ircam", kSound},
    {"NIST SPHERE", "", "nistsphere", kSound},
};

// Calls `f` with each name of the comma-separated `list`.
template <class F>
constexpr void for_each_name(std::string_view list, F&& f) {
  while (!list.empty()) {
    const auto comma = list.find(',');
    f(list.substr(0, comma));
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
}

// Whether `name` is one of the comma-separated `list`.
constexpr bool in_list(std::string_view list, std::string_view name) {
  bool found = false;
  for_each_name(list, [&](std::string_view n) { found = found || n == name; });
  return found;
}

// Whether a format of any of `uses` has the extension `ext` (lower case, without the dot).
constexpr bool has_extension(unsigned uses, std::string_view ext) {
  for (const auto& f : kFormats)
    if ((f.uses & uses) != 0 && in_list(f.extensions, ext)) return true;
  return false;
}

// Whether a format of any of `uses` is opened by FFmpeg's demuxer `name`.
constexpr bool allows(unsigned uses, std::string_view name) {
  for (const auto& f : kFormats)
    if ((f.uses & uses) != 0 && in_list(f.demuxers, name)) return true;
  return false;
}

// FFmpeg's format whitelist for the formats of any of `uses`: their demuxers, comma separated, each once,
// in the table's order. Any demuxer not in it (a playlist, a concat list, a device) is refused.
inline std::string whitelist(unsigned uses) {
  std::string out;
  for (const auto& f : kFormats) {
    if ((f.uses & uses) == 0) continue;
    for_each_name(f.demuxers, [&](std::string_view d) {
      if (d.empty() || in_list(out, d)) return;
      if (!out.empty()) out += ',';
      out += d;
    });
  }
  return out;
}

}  // namespace common::media_formats
