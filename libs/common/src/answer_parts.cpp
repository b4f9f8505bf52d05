/*
 * Sends one answer through a carrier in pieces: the turn is taken first, the head goes out before
 * the first piece, and the tail is joined to the last piece so both travel in the closing write.
 */
#include "common/answer_parts.hpp"

namespace common {

bool AnswerParts::piece(std::string_view piece, bool last) {
  if (state_ == State::Gone || state_ == State::Ended) return false;
  if (state_ == State::NotYet) {
    if (carrier_.take_turn && !carrier_.take_turn()) return gone();
    state_ = State::Turn;
  }
  if (piece.empty() && !last && state_ == State::Turn) return true;  // the turn only
  if (state_ == State::Turn) {
    state_ = State::Begun;
    if (!head_.empty() && !carrier_.write(head_, false)) return gone();
  }
  if (!last) return carrier_.write(piece, false) || gone();
  state_ = State::Ended;
  if (tail_.empty()) return carrier_.write(piece, true) || gone();
  std::string end;
  end.reserve(piece.size() + tail_.size());
  end.append(piece).append(tail_);
  return carrier_.write(end, true) || gone();
}

// Possible only after an empty first piece took the turn and before the head is written.
bool AnswerParts::instead(std::string_view text) {
  if (state_ != State::Turn) return false;
  state_ = State::Ended;
  return carrier_.write(text, true) || gone();
}

}  // namespace common
