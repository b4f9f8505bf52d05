// JPEG through libjpeg-turbo's libjpeg API. Its errors end the decoding through the error manager's
// longjmp back to `run`: only libjpeg's own frames and the callbacks below lie between, and the state the
// jump must keep lives in `Job`, outside the frame that calls setjmp.
#include <algorithm>
#include <csetjmp>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#include <jpeglib.h>
#include <jerror.h>

#include "common/pictures.hpp"

namespace common::pictures {

namespace jpeg_reader {

// More scans than any writer makes: each scan of a progressive picture passes over all its blocks, so a
// few kilobytes of empty scans would otherwise cost minutes.
constexpr int kMaxScans = 500;
// Pixels a byte of the file may hold: Huffman coding spends at least a bit on each block of 64 samples
// in a scan, so that even a picture of one colour holds under 600 a byte; beyond this the data cannot
// be the picture (an arithmetic-coded one, which libjpeg fills without a warning, included).
constexpr std::uint64_t kMaxPixelsPerByte = 4096;
// What decoding may cost beyond the rows it gives, each a base that any picture may take and so much
// more for each byte of the file, so that the cost follows what the data holds rather than what its
// header declares. Memory: a picture of several scans (progressive, or its components in scans of their
// own) is held whole as coefficients, 128 bytes a block of 8 x 8 samples of each component, whatever
// scale is asked; a camera's progressive picture of 24 megapixels takes 72 MB of them from several
// megabytes of data. Work: each scan passes over all the blocks of its components, about 13 ns a block
// even where its data is one end-of-band run for thousands of them (the base is a fifth of a second); a
// real picture's ten or so scans take a few million passes, under one for each byte of its data.
constexpr std::uint64_t kBaseMemory = 64ull << 20;
constexpr std::uint64_t kMemoryPerByte = 256;
constexpr std::uint64_t kBaseBlockPasses = 16ull << 20;
constexpr std::uint64_t kBlockPassesPerByte = 64;
// libjpeg's own bound on what it holds for the picture: past the coefficients refused above, room for
// its rows and tables, so that only a fault in the reckoning here reaches it.
constexpr std::uint64_t kLibraryMemoryMargin = 16ull << 20;

struct Job {
  jpeg_error_mgr err{};
  jpeg_progress_mgr progress{};
  std::jmp_buf jump{};
  char message[JMSG_LENGTH_MAX] = {};
  jpeg_decompress_struct cinfo{};
  std::span<const std::uint8_t> bytes;
  std::uint64_t max_pixels = 0;
  std::uint32_t at_least = 0;
  // The passes over blocks counted so far and the most the file may cost; the scan counted last.
  std::uint64_t block_passes = 0, block_pass_budget = 0;
  int counted_scan = 0;
  std::uint64_t memory_budget = 0;
  Rgba* out = nullptr;
  std::vector<std::uint8_t>* cmyk = nullptr;
};

Job& job_of(j_common_ptr c) {
  // `err` is Job's first member.
  return *reinterpret_cast<Job*>(c->err);
}

[[noreturn]] __attribute__((format(printf, 2, 3))) void fail(Job& job, const char* format, ...) {
  std::va_list args;
  va_start(args, format);
  std::vsnprintf(job.message, sizeof job.message, format, args);
  va_end(args);
  std::longjmp(job.jump, 1);
}

unsigned long long megabytes(std::uint64_t bytes) { return (bytes + 999'999) / 1'000'000; }
unsigned long long kilobytes(std::uint64_t bytes) { return (bytes + 999) / 1000; }

void on_error(j_common_ptr c) {
  Job& job = job_of(c);
  // libjpeg has no file to spill to: a picture it cannot hold within its bound ends here.
  if (c->err->msg_code == JERR_NO_BACKING_STORE)
    fail(job, "the JPEG needs more memory than the decoder allows for its %llu KB of data (%llu MB)",
         kilobytes(job.bytes.size()), megabytes(job.memory_budget));
  (*c->err->format_message)(c, job.message);
  std::longjmp(job.jump, 1);
}

// Warnings are kept quiet, except that a file cut short, or a scan whose data ends at a marker before
// its last block, is refused: libjpeg would fill the rest with grey, so that a few bytes before the end
// marker would make a picture of any size the header declares.
void on_message(j_common_ptr c, int level) {
  if (level < 0 && (c->err->msg_code == JWRN_JPEG_EOF || c->err->msg_code == JWRN_HIT_MARKER)) on_error(c);
  if (level < 0) ++c->err->num_warnings;
}

void on_output(j_common_ptr) {}

std::uint64_t blocks_of(const jpeg_component_info& c) {
  return static_cast<std::uint64_t>(c.width_in_blocks) * c.height_in_blocks;
}

// Called before each row of a scan is read: a scan is counted before its first row, with the passes over
// the blocks of its components.
void on_progress(j_common_ptr c) {
  if (!c->is_decompressor) return;
  j_decompress_ptr cinfo = reinterpret_cast<j_decompress_ptr>(c);
  Job& job = job_of(c);
  if (cinfo->input_scan_number > kMaxScans) fail(job, "more scans than a picture may have");
  if (cinfo->input_scan_number == job.counted_scan) return;
  job.counted_scan = cinfo->input_scan_number;
  for (int i = 0; i < cinfo->comps_in_scan && i < MAX_COMPS_IN_SCAN; ++i)
    if (cinfo->cur_comp_info[i]) job.block_passes += blocks_of(*cinfo->cur_comp_info[i]);
  if (job.block_passes > job.block_pass_budget)
    fail(job, "the JPEG's scans over %u x %u pixels take more work than its %llu KB of data can hold (scan %d)",
         cinfo->image_width, cinfo->image_height, kilobytes(job.bytes.size()), cinfo->input_scan_number);
}

// The bytes of coefficients libjpeg holds for a picture of several scans (its virtual arrays, each
// component's blocks rounded up to whole units of its sampling), else 0.
std::uint64_t coefficient_bytes(j_decompress_ptr cinfo) {
  if (!cinfo->progressive_mode && cinfo->comps_in_scan >= cinfo->num_components) return 0;
  auto round_up = [](std::uint64_t v, int unit) {
    const auto u = static_cast<std::uint64_t>(unit > 0 ? unit : 1);
    return (v + u - 1) / u * u;
  };
  std::uint64_t blocks = 0;
  for (int ci = 0; ci < cinfo->num_components; ++ci) {
    const jpeg_component_info& comp = cinfo->comp_info[ci];
    blocks += round_up(comp.width_in_blocks, comp.h_samp_factor) * round_up(comp.height_in_blocks, comp.v_samp_factor);
  }
  return blocks * sizeof(JBLOCK);
}

// Adobe's writers store CMYK inverted (and say so in their APP14 marker); others as it is.
void cmyk_row_to_rgba(const std::uint8_t* in, std::uint8_t* out, std::uint32_t width, bool inverted) {
  for (std::uint32_t x = 0; x < width; ++x, in += 4, out += 4) {
    unsigned c = in[0], m = in[1], y = in[2], k = in[3];
    if (!inverted) c = 255 - c, m = 255 - m, y = 255 - y, k = 255 - k;
    out[0] = static_cast<std::uint8_t>(c * k / 255);
    out[1] = static_cast<std::uint8_t>(m * k / 255);
    out[2] = static_cast<std::uint8_t>(y * k / 255);
    out[3] = 255;
  }
}

bool run(Job& job) {
  j_decompress_ptr cinfo = &job.cinfo;
  if (setjmp(job.jump)) {
    jpeg_destroy_decompress(cinfo);
    return false;
  }
  cinfo->err = jpeg_std_error(&job.err);
  job.err.error_exit = on_error;
  job.err.emit_message = on_message;
  job.err.output_message = on_output;
  jpeg_create_decompress(cinfo);
  job.progress.progress_monitor = on_progress;
  cinfo->progress = &job.progress;
  jpeg_mem_src(cinfo, job.bytes.data(), static_cast<unsigned long>(job.bytes.size()));
  jpeg_read_header(cinfo, TRUE);
  std::uint64_t w = cinfo->image_width, h = cinfo->image_height;
  if (w == 0 || h == 0 || w * h > job.max_pixels) fail(job, "the picture is larger than the size limit");
  if (w * h / kMaxPixelsPerByte > job.bytes.size()) fail(job, "the picture's data is too short for its size");
  const std::uint64_t size = job.bytes.size();
  job.memory_budget = kBaseMemory + kMemoryPerByte * size;
  job.block_pass_budget = kBaseBlockPasses + kBlockPassesPerByte * size;
  // Refused before libjpeg allocates them: the coefficients of the whole picture, and their output pass.
  if (const std::uint64_t held = coefficient_bytes(cinfo); held > 0) {
    if (held > job.memory_budget)
      fail(job,
           "the %s JPEG declares %llu x %llu pixels, more than its %llu KB of data can hold: decoding it would hold "
           "%llu MB, the bound for its size being %llu MB",
           cinfo->progressive_mode ? "progressive" : "multi-scan", static_cast<unsigned long long>(w),
           static_cast<unsigned long long>(h), kilobytes(size), megabytes(held), megabytes(job.memory_budget));
    for (int ci = 0; ci < cinfo->num_components; ++ci) job.block_passes += blocks_of(cinfo->comp_info[ci]);
  }
  cinfo->mem->max_memory_to_use = static_cast<long>(job.memory_budget + kLibraryMemoryMargin);
  const bool cmyk = cinfo->jpeg_color_space == JCS_CMYK || cinfo->jpeg_color_space == JCS_YCCK;
  cinfo->out_color_space = cmyk ? JCS_CMYK : JCS_EXT_RGBA;
  if (job.at_least > 0) {
    const std::uint64_t longer = std::max(w, h);
    for (unsigned denominator : {8u, 4u, 2u})
      if ((longer + denominator - 1) / denominator >= job.at_least) {
        cinfo->scale_num = 1;
        cinfo->scale_denom = denominator;
        break;
      }
  }
  jpeg_start_decompress(cinfo);
  if (cinfo->output_width == 0 || cinfo->output_height == 0 || cinfo->output_width > w || cinfo->output_height > h ||
      cinfo->output_components != 4)
    fail(job, "the decoder's output is not the picture's size");
  w = cinfo->output_width;
  h = cinfo->output_height;
  job.out->width = static_cast<std::uint32_t>(w);
  job.out->height = static_cast<std::uint32_t>(h);
  // The rows grow as they are decoded, so that a few bytes declaring a large picture cost only what
  // they hold: a file cut short ends the decoding at its end.
  const std::size_t stride = static_cast<std::size_t>(w * 4);
  while (cinfo->output_scanline < cinfo->output_height) {
    const std::size_t at = static_cast<std::size_t>(cinfo->output_scanline) * stride;
    if (at + stride > job.out->pixels.size()) {
      bool allocated = true;
      try {
        const std::size_t rows = std::min<std::size_t>(h, std::max<std::size_t>(2 * cinfo->output_scanline, 64));
        job.out->pixels.resize(rows * stride);
        if (cmyk) job.cmyk->resize(stride);
      } catch (const std::bad_alloc&) {
        allocated = false;
      }
      if (!allocated) fail(job, "not enough memory for the picture");
    }
    std::uint8_t* row = job.out->pixels.data() + at;
    JSAMPROW target = cmyk ? job.cmyk->data() : row;
    if (jpeg_read_scanlines(cinfo, &target, 1) != 1) fail(job, "the decoder stopped before the last row");
    if (cmyk) cmyk_row_to_rgba(job.cmyk->data(), row, static_cast<std::uint32_t>(w), cinfo->saw_Adobe_marker);
  }
  // What follows the last row (the end marker, trailing bytes) is not read.
  jpeg_destroy_decompress(cinfo);
  return true;
}

}  // namespace jpeg_reader

bool is_jpeg(std::span<const std::uint8_t> b) { return b.size() >= 3 && b[0] == 0xFF && b[1] == 0xD8 && b[2] == 0xFF; }

Expected<Rgba, std::string> decode_jpeg(std::span<const std::uint8_t> bytes, std::uint64_t max_pixels, std::uint32_t at_least) {
  if (!is_jpeg(bytes)) return std::unexpected(std::string("not a JPEG picture"));
  if (bytes.size() > 0xFFFFFFFFu) return std::unexpected(std::string("the picture is larger than the size limit"));
  Rgba out;
  std::vector<std::uint8_t> cmyk;
  // On the heap: libjpeg's structures and the jump buffer take a few kilobytes.
  auto job = std::make_unique<jpeg_reader::Job>();
  job->bytes = bytes;
  job->max_pixels = max_pixels;
  job->at_least = at_least;
  job->out = &out;
  job->cmyk = &cmyk;
  if (!jpeg_reader::run(*job)) return std::unexpected(std::string(job->message[0] ? job->message : "cannot decode the JPEG picture"));
  return out;
}

}  // namespace common::pictures
