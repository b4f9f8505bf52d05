/* The C interface between the r3d shim and the RED kit library it loads (libREDR3D.so).
 *
 * Besides the five identity functions every RED library exports (RED_LIB_ID and the version and build
 * name functions), the library exports the entry points below. Only the r3d shim calls them; it opens
 * the library from the configured R3D SDK folder and resolves every entry point before the kit counts as
 * initialised. Texts returned by the library stay valid as long as the object they were asked of. */
#ifndef TAVRIN_R3D_KIT_ABI_H
#define TAVRIN_R3D_KIT_ABI_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The identity RED_LIB_ID answers. */
#define R3DKIT_LIBRARY_ID 0x52334410u
/* Decode modes and pixel types of a decode job. */
#define R3DKIT_DECODE_SIXTEENTH 0x44535247u /* one-sixteenth resolution */
#define R3DKIT_PIXEL_BGRA8 0x42524138u      /* 8-bit interleaved BGRA */

/* A clip's default image-processing settings. */
typedef struct R3dKitImageProcessing {
  int32_t gamma_curve;
  int32_t color_space;
  int32_t color_version;
  int32_t image_pipeline_mode;
  int32_t output_tone_map;
  int32_t highlight_roll_off;
} R3dKitImageProcessing;

/* One frame to decode: mode, pixel type and an output buffer aligned to 16 bytes. */
typedef struct R3dKitDecodeJob {
  uint32_t mode;
  uint32_t pixel_type;
  void* output_buffer;
  size_t output_buffer_size;
} R3dKitDecodeJob;

/* X(return type, name, parameter list) for every entry point after the identity functions. */
#define R3DKIT_ENTRY_POINTS(X)                                                          \
  X(int, r3dkit_initialize, (const char* folder, unsigned options))                    \
  X(const char*, r3dkit_sdk_version, (void))                                           \
  X(void*, r3dkit_clip_new, (const char* path))                                        \
  X(int, r3dkit_clip_status, (void* clip))                                             \
  X(void, r3dkit_clip_delete, (void* clip))                                            \
  X(uint64_t, r3dkit_clip_width, (void* clip))                                         \
  X(uint64_t, r3dkit_clip_height, (void* clip))                                        \
  X(uint64_t, r3dkit_clip_frame_count, (void* clip))                                   \
  X(float, r3dkit_clip_framerate, (void* clip))                                        \
  X(int, r3dkit_clip_metadata_exists, (void* clip, const char* key))                   \
  X(const char*, r3dkit_clip_metadata_string, (void* clip, const char* key))           \
  X(uint32_t, r3dkit_clip_metadata_int, (void* clip, const char* key))                 \
  X(float, r3dkit_clip_metadata_float, (void* clip, const char* key))                  \
  X(void, r3dkit_clip_image_processing, (void* clip, R3dKitImageProcessing* out))      \
  X(int, r3dkit_clip_decode_video_frame, (void* clip, uint64_t frame, R3dKitDecodeJob* job)) \
  X(void*, r3dkit_metadata_new, (void))                                                \
  X(void, r3dkit_metadata_delete, (void* metadata))                                    \
  X(int, r3dkit_clip_get_frame_metadata, (void* clip, void* metadata, uint64_t frame)) \
  X(int, r3dkit_metadata_exists, (void* metadata, const char* key))                    \
  X(const char*, r3dkit_metadata_string, (void* metadata, const char* key))            \
  X(uint32_t, r3dkit_metadata_int, (void* metadata, const char* key))                  \
  X(float, r3dkit_metadata_float, (void* metadata, const char* key))

#ifdef __cplusplus
}
#endif

#endif
