// A start-up that cannot go on: told in the log and on standard error alike.
#pragma once

#include <string_view>

namespace common {

// The reason goes to the log under `target` ("[tag] Start-up refused: reason") and, as one line, to
// standard error ("tavrin: cannot start: reason"), so that a start from a terminal or a script never
// ends without a word.
void tell_start_refusal(std::string_view target, std::string_view tag, std::string_view reason);

}  // namespace common
