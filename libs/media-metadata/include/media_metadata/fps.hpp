// The one rounding of frame rates that every reader applies before storing a rate.
#pragma once

namespace media_metadata {

// Rounds to 3 decimal places, halves away from zero (30000/1001 gives 29.97).
double normalize_fps(double fps);

}  // namespace media_metadata
