#include "common/answer_parts.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using common::AnswerParts;

// What a channel saw of one answer: each text written ("|" after the last), each turn taken ("turn"),
// and what each call answered.
struct Seen {
  std::vector<std::string> writes;
  std::vector<bool> answers;
};

// One step of a command's answer: a piece (`last` or not) or the answer whole `instead`.
struct Step {
  enum { Piece, Last, Instead } kind;
  std::string text;
};

struct Case {
  const char* name;
  std::string head, tail;
  bool turn_given;     // the channel gives the turn (else the caller is gone)
  int fail_at_write;   // the write that finds the caller gone (0: none)
  std::vector<Step> steps;
  Seen want;
  bool has_turn, begun;  // afterwards
};

TEST(AnswerParts, EachPieceGoesInOrderBetweenHeadAndTailAndAGoneCallerEndsIt) {
  const Case cases[] = {
      {"pieces between the head and the tail", "H", "T", true, 0,
       {{Step::Piece, "a"}, {Step::Piece, "b"}, {Step::Last, "c"}, {Step::Piece, "late"}},
       {{"turn", "H", "a", "b", "cT|"}, {true, true, true, false}}, true, true},
      {"no head and no tail: the pieces alone", "", "", true, 0,
       {{Step::Piece, "a"}, {Step::Last, "b"}},
       {{"turn", "a", "b|"}, {true, true}}, true, true},
      {"an empty first piece asks for the turn only; the answer whole goes instead", "H", "T", true, 0,
       {{Step::Piece, ""}, {Step::Instead, "whole"}, {Step::Piece, "late"}, {Step::Instead, "again"}},
       {{"turn", "whole|"}, {true, true, false, false}}, true, true},
      {"nothing instead of an answer begun", "H", "T", true, 0,
       {{Step::Piece, "a"}, {Step::Instead, "failure"}, {Step::Last, "b"}},
       {{"turn", "H", "a", "bT|"}, {true, false, true}}, true, true},
      {"nothing instead before the turn", "H", "T", true, 0,
       {{Step::Instead, "whole"}},
       {{}, {false}}, false, false},
      {"the turn refused: nothing is written", "H", "T", false, 0,
       {{Step::Piece, "a"}, {Step::Last, "b"}},
       {{"turn"}, {false, false}}, false, false},
      {"a caller gone at the head: no piece follows", "H", "T", true, 1,
       {{Step::Piece, "a"}, {Step::Piece, "b"}},
       {{"turn", "H"}, {false, false}}, false, false},
      {"a caller gone at a piece: no later piece is written", "H", "T", true, 2,
       {{Step::Piece, "a"}, {Step::Piece, "b"}, {Step::Last, "c"}},
       {{"turn", "H", "a"}, {false, false, false}}, false, false},
      {"a caller gone at the end", "", "T", true, 2,
       {{Step::Piece, "a"}, {Step::Last, "b"}},
       {{"turn", "a", "bT|"}, {true, false}}, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Seen seen;
    int writes = 0;
    AnswerParts parts(c.head, c.tail,
                      {[&] {
                         seen.writes.push_back("turn");
                         return c.turn_given;
                       },
                       [&](std::string_view text, bool last) {
                         seen.writes.push_back(std::string(text) + (last ? "|" : ""));
                         return ++writes != c.fail_at_write;
                       }});
    for (const auto& s : c.steps)
      seen.answers.push_back(s.kind == Step::Instead ? parts.instead(s.text) : parts.piece(s.text, s.kind == Step::Last));
    EXPECT_EQ(seen.writes, c.want.writes);
    EXPECT_EQ(seen.answers, c.want.answers);
    EXPECT_EQ(parts.has_turn(), c.has_turn);
    EXPECT_EQ(parts.begun(), c.begun);
  }
}

// A channel that carries one answer at a time anyway takes no turn: the pieces go at once.
TEST(AnswerParts, WithoutATurnToTakeThePiecesGoAtOnce) {
  std::vector<std::string> writes;
  AnswerParts parts("[", "]", {{}, [&](std::string_view text, bool last) {
                                 writes.push_back(std::string(text) + (last ? "|" : ""));
                                 return true;
                               }});
  EXPECT_FALSE(parts.has_turn());
  EXPECT_TRUE(parts.piece("", false));
  EXPECT_TRUE(parts.has_turn());
  EXPECT_FALSE(parts.begun());
  EXPECT_TRUE(parts.piece("1,", false));
  EXPECT_TRUE(parts.piece("2", true));
  EXPECT_EQ(writes, (std::vector<std::string>{"[", "1,", "2]|"}));
}

}  // namespace
