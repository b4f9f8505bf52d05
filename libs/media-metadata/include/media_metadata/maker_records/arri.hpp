// ARRI's records live with the ARRI readers.
#pragma once

#include "media_metadata/maker_formats/arri.hpp"
