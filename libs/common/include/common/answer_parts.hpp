#pragma once
// An answer written as it is made, as a channel passes it on to its caller: the channel's one place for
// such an answer taken first (its turn), the answer's head written before its first piece, each piece
// as it comes, and its end with the last. Every channel that takes an answer in pieces (the WebSocket,
// the command socket, a terminal) passes them through one of these. Not thread-safe: the pieces of one
// answer come from one thread, in order.
#include <functional>
#include <string>
#include <string_view>

namespace common {

class AnswerParts {
 public:
  struct Carrier {
    // Takes the channel's place for one answer sent in parts, waiting while another answer has it;
    // false: the caller is gone. Empty where the channel carries one answer at a time anyway.
    std::function<bool()> take_turn;
    // Writes the next text of the answer (its head, a piece, the last piece with the end), `last` on the
    // final one; false: the caller is gone.
    std::function<bool(std::string_view text, bool last)> write;
  };
  AnswerParts(std::string head, std::string tail, Carrier carrier)
      : head_(std::move(head)), tail_(std::move(tail)), carrier_(std::move(carrier)) {}

  // One piece as a command's writer hands it on (`respond_piece`); an empty piece before the first,
  // not the last, asks for the turn only. False once the caller is gone: nothing more is written.
  bool piece(std::string_view piece, bool last);

  // The turn is this answer's: while it is not begun, the channel's place is still held, and the
  // answer (whole, or a failure) goes through `write` as its last text to give the place back.
  bool has_turn() const { return state_ == State::Turn || begun(); }
  // Something of the answer is written: a failure can no longer be said, only the answer cut.
  bool begun() const { return state_ == State::Begun || state_ == State::Ended; }
  // Sends `text` (the answer whole, or its failure) in the place of the parts of an answer that has
  // the turn and is not begun: it ends the answer and gives the place back.
  bool instead(std::string_view text);

 private:
  enum class State { NotYet, Turn, Begun, Ended, Gone };
  bool gone() {
    state_ = State::Gone;
    return false;
  }
  std::string head_, tail_;
  Carrier carrier_;
  State state_ = State::NotYet;
};

}  // namespace common
