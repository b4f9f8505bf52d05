// Opening a camera maker's library by path at run time, and looking up its entry points.
#pragma once

#include <string_view>

#include "media_metadata/error.hpp"

namespace media_metadata {

// dlopen(RTLD_LOCAL | RTLD_LAZY) of the path (bytes; invalid UTF-8 shown replaced). The handle is never closed.
// NotFound "路径含 NUL" or "dlopen {path} 失败: {loader text}".
Result<void*> dl_open(std::string_view path);
// The address of an exported symbol; NotFound "符号名含 NUL" or the missing-symbol text naming it.
Result<void*> dl_symbol(void* library, std::string_view name);

}  // namespace media_metadata
