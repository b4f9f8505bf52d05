// The result of the library's command bodies: a value or the application's error.
#pragma once

#include "common/result.hpp"
#include "tavrin/error.hpp"

namespace tavrin_app_lib::media_library {

template <class T>
using Answer = common::Expected<T, error::Error>;

}  // namespace tavrin_app_lib::media_library
