#pragma once
// ICU's common library (libicuuc), loaded when a text is first case-mapped or a body in another charset
// than UTF-8 is first decoded: the one table for the whole program. Add the functions a feature needs to
// its list. The headers rename every function with ICU's major version, which the table looks up.
#include <unicode/ucnv.h>
#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/uvernum.h>

#include "common/shared_library.hpp"

namespace common {

#define TAVRIN_ICU_FUNCTIONS(X)                                                                              \
  X(u_isUUppercase) X(u_isUWhiteSpace) X(u_strFromUTF8WithSub) X(u_strToLower) X(u_strToUpper)               \
  X(u_strToUTF8WithSub) X(ucnv_convert)
TAVRIN_LAZY_API(IcuApi, "libicuuc.so." TAVRIN_LAZY_STR(U_ICU_VERSION_MAJOR_NUM),
                "libicu" TAVRIN_LAZY_STR(U_ICU_VERSION_MAJOR_NUM), TAVRIN_ICU_FUNCTIONS)

}  // namespace common
