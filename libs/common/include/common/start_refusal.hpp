// A start-up that cannot go on: told in the log and on standard error alike, and kept for the message
// box of a start that has windows.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace common {

// The reason goes to the log under `target` ("[tag] Start-up refused: reason") and, as one line, to
// standard error ("tavrin: cannot start: reason"), so that a start from a terminal or a script never
// ends without a word. The line is kept (told_start_refusals).
void tell_start_refusal(std::string_view target, std::string_view tag, std::string_view reason);

// A refusal the user was shown already, in a box of its own (a question the user answered, an error
// told in its own dialog): told in the log and on standard error as tell_start_refusal tells it, and
// not kept for the start's box.
void tell_seen_start_refusal(std::string_view target, std::string_view tag, std::string_view reason);

// A refusal its caller has told in words of its own (the whole line, without its line end, as it is on
// standard error): kept with those tell_start_refusal tells.
void keep_start_refusal(std::string_view line);

// The lines of the start refusals told so far in this process, in order, each once: what a start
// refused where it has windows shows in its message box.
std::vector<std::string> told_start_refusals();

}  // namespace common
