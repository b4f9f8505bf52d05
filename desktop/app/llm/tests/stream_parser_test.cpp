// The line parser of streamed answers, fed byte scripts split at every place that matters; the
// request body's key order and floats; truncation and the text helpers.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/json.hpp"
#include "common/log.hpp"
#include "common/record.hpp"
#include "tavrin/llm/openai_stream.hpp"
#include "common/utf8.hpp"

namespace {

using namespace tavrin_app_lib::llm::openai_client;
using tavrin_app_lib::llm::openai_types::ChatMessage;
using tavrin_app_lib::llm::openai_types::ChatRole;

// Both readers under comparison fill this type, so a test can check them field by field. The flag
// stays false when the input merely ran out, and is true only when the answer itself said it was
// over.
struct Parsed {
  std::vector<std::string> pieces;
  bool finished = false;
};

// Feeds the chunks in order to a single parser, so a line may begin in one chunk and end in a
// later one. A chunk after the one on which feed returns true is never fed. To show that the
// parser itself ignores text after the end, a test must therefore put that text in the same chunk
// as the end.
Parsed parse(const std::vector<std::string>& chunks, std::size_t max_line = ChatStreamParser::kMaxLineBytes) {
  Parsed out;
  // The sink gets a view, so each piece is copied into a string of its own. The comparison then
  // doesn't depend on how long the parser keeps those bytes.
  ChatStreamParser p([&](std::string_view piece) { out.pieces.emplace_back(piece); }, max_line);
  for (const auto& c : chunks)
    if (p.feed(c)) break;
  out.finished = p.finished();
  return out;
}

// The content is pasted in without escaping, so a caller must pass text that can stand inside a
// JSON string. The newline makes it a complete line; without it the parser would hold the event
// back, as the dropped last line in the table below shows.
std::string chunk(std::string_view content) {
  return "data: {\"choices\":[{\"delta\":{\"content\":\"" + std::string(content) + "\"}}]}\n";
}

using V = std::vector<std::string>;

TEST(ChatStreamParser, LinesAsTheServerSendsThem) {
  struct Case {
    const char* what;
    V chunks;
    V pieces;
    bool finished;
  };
  // Three bytes, so the case that splits it after two leaves a chunk ending in the middle of a
  // character. Repairing UTF-8 chunk by chunk instead of line by line would put U+FFFD there.
  const std::string zh = "\xE4\xBD\xA0";  // 你
  // Payloads named "late" or "no" stand behind an end in the same chunk or the same event, and
  // must not appear among the pieces. A skipped line is mostly followed by a good one, which shows
  // that a bad line costs only itself and not the rest of the answer.
  const std::vector<Case> cases = {
      {"CRLF, blank after data:", {"data: {\"choices\":[{\"delta\":{\"content\":\"a\"}}]}\r\n\r\n"}, {"a"}, false},
      {"no blank, bare LF", {"data:{\"choices\":[{\"delta\":{\"content\":\"a\"}}]}\n"}, {"a"}, false},
      {"capitalised prefix skipped", {"Data: {\"choices\":[{\"delta\":{\"content\":\"a\"}}]}\n"}, {}, false},
      {"indented prefix skipped", {" data: {\"choices\":[{\"delta\":{\"content\":\"a\"}}]}\n"}, {}, false},
      {"comments, event: and id: lines", {": keep-alive\nevent: message\nid: 7\nretry: 10\n" + chunk("x")}, {"x"}, false},
      {"[DONE] with blanks ends", {chunk("a") + "data:   [DONE]  \r\n" + chunk("late")}, {"a"}, true},
      {"[DONE] after Unicode blanks", {"data:\xE3\x80\x80[DONE]\xC2\xA0\n" + chunk("late")}, {}, true},
      {"[done] is no end", {"data: [done]\n" + chunk("b")}, {"b"}, false},
      {"finish_reason after content", {"data: {\"choices\":[{\"delta\":{\"content\":\"z\"},\"finish_reason\":\"stop\"}]}\n" + chunk("late")}, {"z"}, true},
      {"empty finish_reason still ends", {"data: {\"choices\":[{\"delta\":{},\"finish_reason\":\"\"},{\"delta\":{\"content\":\"no\"}}]}\n"}, {}, true},
      {"null finish_reason does not", {"data: {\"choices\":[{\"delta\":{\"content\":\"a\"},\"finish_reason\":null}]}\n" + chunk("b")}, {"a", "b"}, false},
      {"empty and null content make no piece", {"data: {\"choices\":[{\"delta\":{\"content\":\"\"}},{\"delta\":{\"content\":null}},{\"delta\":{\"role\":\"assistant\"}}]}\n"}, {}, false},
      {"error object skipped", {"data: {\"error\":{\"message\":\"quota\"}}\n" + chunk("c")}, {"c"}, false},
      // A part of the answer that says it holds no error, read by the record reader (the exponent).
      {"error of null beside the choices",
       {"data: {\"x\":1e5,\"choices\":[{\"delta\":{\"content\":\"e\"}}],\"error\":null}\n" + chunk("f")}, {"e", "f"}, false},
      {"truncated JSON skipped", {"data: {\"choices\":[{\"del\n" + chunk("c")}, {"c"}, false},
      {"repeated key skipped", {"data: {\"choices\":[],\"choices\":[]}\n" + chunk("c")}, {"c"}, false},
      {"unterminated last line dropped", {chunk("a") + "data: {\"choices\":[{\"delta\":{\"content\":\"lost\"}}]}"}, {"a"}, false},
      {"only comments", {": a\n: b\n"}, {}, false},
      {"character split over two chunks",
       {"data: {\"choices\":[{\"delta\":{\"content\":\"" + zh.substr(0, 2), zh.substr(2) + "\"}}]}\n"}, {zh}, false},
      {"line split at every byte", {"d", "a", "t", "a", ":", " ", "[", "D", "O", "N", "E", "]", "\r", "\n"}, {}, true},
      {"newline in its own chunk", {"data: {\"choices\":[{\"delta\":{\"content\":\"q\"}}]}", "\n"}, {"q"}, false},
      {"bad UTF-8 becomes U+FFFD", {"data: {\"choices\":[{\"delta\":{\"content\":\"a\xFF\xC3\"}}]}\n"}, {"a\xEF\xBF\xBD\xEF\xBF\xBD"}, false},
      {"several choices interleave", {"data: {\"choices\":[{\"delta\":{\"content\":\"1\"}},{\"index\":1,\"delta\":{\"content\":\"2\"}}]}\n"}, {"1", "2"}, false},
      {"other keys ignored", {"data: {\"id\":\"x\",\"object\":\"chat.completion.chunk\",\"usage\":{\"total_tokens\":3},\"choices\":[{\"index\":0,\"delta\":{\"role\":\"assistant\",\"content\":\"k\"}}]}\n"}, {"k"}, false},
  };
  for (const auto& c : cases) {
    auto got = parse(c.chunks);
    // EXPECT rather than ASSERT, so that one failing row doesn't hide the rows after it; the row's
    // text tells which one failed.
    EXPECT_EQ(got.pieces, c.pieces) << c.what;
    EXPECT_EQ(got.finished, c.finished) << c.what;
  }
}

TEST(ChatStreamParser, EveryCutOfAScriptGivesTheSamePieces) {
  // One script holds both line endings, a comment, characters of three and four bytes, broken
  // JSON, the end mark and an event after it, so some cut falls inside each of them.
  const std::string script = ": hello\r\n" + chunk("\xE4\xBD\xA0\xE5\xA5\xBD") + "event: x\r\n" + chunk("\xF0\x9F\x98\x80!") +
                             "data: {bad\n" + chunk("end") + "data: [DONE]\n" + chunk("after");
  const V expected = {"\xE4\xBD\xA0\xE5\xA5\xBD", "\xF0\x9F\x98\x80!", "end"};
  // The bound is inclusive: the cuts at 0 and at the full size make one of the two chunks empty,
  // and an empty chunk must change nothing.
  for (std::size_t a = 0; a <= script.size(); ++a) {
    auto got = parse({script.substr(0, a), script.substr(a)});
    ASSERT_EQ(got.pieces, expected) << "cut at " << a;
    ASSERT_TRUE(got.finished);
  }
}

// What the record reader makes of one payload: the pieces it hands on and whether it ends the answer.
Parsed read_as_record(std::string_view payload) {
  Parsed out;
  // Bad bytes are replaced before the JSON is read, since the parser is expected to hand on U+FFFD
  // for them and not to drop the payload.
  const std::string text = common::valid_utf8(payload) ? std::string(payload) : common::lossy_utf8(payload);
  // This local name hides the helper function chunk() for the rest of the function.
  auto chunk = common::from_json_string<ChatCompletionChunk>(trim_unicode(text));
  // An unreadable payload gives no pieces and no end, which is just what a skipped line gives in
  // the parser.
  if (!chunk) return out;
  for (const auto& c : chunk->choices) {
    if (c.delta.content && !c.delta.content->empty()) out.pieces.push_back(*c.delta.content);
    // The test comes after the content, so a choice holding both still gives its piece, and the
    // choices behind it are dropped. With "a", then "b" with finish_reason "length", then "c", the
    // pieces are "a" and "b". What counts is that a reason is present, not its text: an empty one
    // ends the answer too.
    if (c.finish_reason) {
      out.finished = true;
      break;
    }
  }
  return out;
}

// The expected results are computed by read_as_record and not written out, which is what makes
// thousands of damaged payloads checkable. A change in what a record means must reach that
// function as well as the parser.
TEST(ChatStreamParser, EveryPayloadGivesWhatTheRecordReaderGives) {
  // The usual payloads are read where they lie, the rest through the record reader; either way a
  // payload, and each payload with one byte left out or changed, gives the record reader's result.
  const std::string deep = std::string(70, '[') + std::string(70, ']');
  // The checks at the end of the test pick payloads 3 and 4 by position, so new entries belong
  // after those.
  const std::vector<std::string> payloads = {
      R"({"choices":[{"delta":{"content":"hello"}}]})",
      R"({"id":"chatcmpl-1","object":"chat.completion.chunk","created":1694268190,"model":"gpt-4o-mini","system_fingerprint":"fp_4","choices":[{"index":0,"delta":{"role":"assistant","content":"Hi"},"logprobs":null,"finish_reason":null}]})",
      R"({"choices":[{"index":0,"delta":{},"finish_reason":"stop"}],"usage":{"prompt_tokens":9,"total_tokens":21}})",
      R"({"choices":[{"delta":{"content":"line\nnext \"q\" \\ \u00e9 \ud83d\ude00 \/ \t"}}]})",
      R"({"choices":[{"delta":{"content":"a"}},{"delta":{"content":"b"},"finish_reason":"length"},{"delta":{"content":"c"}}]})",
      " { \"choices\" : [ { \"delta\" : { \"content\" : \"s p\" } , \"finish_reason\" : null } ] } ",
      R"({"choices":[{"delta":{"content":null}},{"delta":{"content":""}},{"delta":{"content":"\u0000"}}]})",
      R"({"x":[1,-2.5,0,true,false,null,{"a":[{}]},[[]],"s\"t"],"choices":[{"delta":{"content":"n","tool_calls":[{"id":"c","function":{"arguments":"{\"a\":1}"}}]}}]})",
      "{\"choices\":[{\"delta\":{\"content\":\"\xE4\xBD\xA0\xE5\xA5\xBD \xF0\x9F\x98\x80\"}}],\"\xC3\xA9\":\"\xC3\xA9\"}",
      R"({"choices":[{"delta":{"content":"e"}}],"t":1e3,"u":1E-2})",
      R"({"choices":[{"delta":{"content":"e"}}],"t":1e999})",
      R"({"choices":[{"delta":{"content":"big"}}],"t":)" + std::string(400, '9') + "}",
      R"({"choices":[{"delta":{"content":"deep"}}],"d":)" + deep + "}",
      R"({"cho\u0069ces":[{"delta":{"content":"k"}}]})",
      R"({"choices":[{"delta":{"con\u0074ent":"k"},"finish_\u0072eason":"x"}]})",
      R"({"choices":[],"choices":[{"delta":{"content":"d"}}]})",
      R"({"choices":[{"delta":{"content":"a","content":"b"}}]})",
      R"({"choices":[{"delta":{"content":"a"},"delta":{}}]})",
      R"({"choices":[{"delta":{"content":"a"},"finish_reason":null,"finish_reason":"stop"}]})",
      R"({"choices":[[["arr"],null],[{"content":"obj"},"stop"]]})",
      R"({"choices":[{"delta":["in order"]}]})",
      R"({"choices":{"delta":{"content":"x"}}})",
      R"({"choices":[{"delta":null}]})",
      R"({"choices":[{"delta":{"content":5}}]})",
      R"({"choices":[{"finish_reason":"stop"}]})",
      R"({"choices":[{"delta":{},"finish_reason":1}]})",
      R"({"choices":null})",
      R"({"id":"x"})",
      R"({})",
      R"([])",
      R"({"choices":[]} x)",
      R"({"choices":[{"delta":{"content":"01"}}],"n":01})",
      R"({"choices":[{"delta":{"content":"raw)" "\x01" R"("}}]})",
      "{\"choices\":[{\"delta\":{\"content\":\"a run longer than sixteen bytes, \xC3\xA9 \xE4\xBD\xA0 at once\"}}]}",
      "{\"choices\":[{\"delta\":{\"content\":\"a run longer than sixteen bytes \xFF\xC3 with bad bytes\"}}]}",
  };
  // Most damaged payloads are skipped with a log line, so an empty sink keeps thousands of them
  // out of the test's output.
  common::log::set_sink([](common::log::Level, std::string_view, std::string_view) {});
  std::size_t checked = 0;
  // The payload is framed as one line, so it must hold no raw newline: the parser would see two
  // lines where read_as_record sees one text.
  auto check = [&](const std::string& payload) {
    const Parsed got = parse({"data: " + payload + "\n"});
    const Parsed want = read_as_record(payload);
    ++checked;
    // A piece handed on as plain is its own JSON string text: valid UTF-8 that needs no escapes.
    bool plain_right = true;
    ChatStreamParser p(ChatStreamParser::PieceSink([&](std::string_view piece, bool plain) {
      if (plain && (!common::valid_utf8(piece) || common::json::plain_run_end(piece, 0) != piece.size()))
        plain_right = false;
    }));
    // A second, fresh parser reads the same line, this time with the sink that also receives the
    // plain flag. Only a true flag is held to a promise; a piece marked as not plain may be any
    // text.
    p.feed("data: " + payload + "\n");
    return plain_right && got.pieces == want.pieces && got.finished == want.finished;
  };
  // JSON's structural characters, parts of numbers, letters that occur in literals and escapes,
  // and a raw control byte. There are 16, so with the cut each position costs 17 checks: the first
  // payload, 43 bytes long, gives 1 + 43 * 17 = 732. A newline must not be added here, for the
  // reason given at check.
  const std::string replacements = "\"\\{}[],: 0e-.nu\x01";
  for (const auto& p : payloads) {
    ASSERT_TRUE(check(p)) << p;
    for (std::size_t i = 0; i < p.size(); ++i) {
      std::string cut = p;
      cut.erase(i, 1);
      ASSERT_TRUE(check(cut)) << cut;
      for (char r : replacements) {
        std::string changed = p;
        changed[i] = r;
        ASSERT_TRUE(check(changed)) << changed;
      }
    }
  }
  common::log::set_sink(nullptr);
  // Guards against a test that passes because its loops ran over next to nothing.
  EXPECT_GT(checked, 10000u);
  // The usual payloads themselves, as the table above reads them.
  EXPECT_EQ(read_as_record(payloads[3]).pieces, V{"line\nnext \"q\" \\ \xC3\xA9 \xF0\x9F\x98\x80 / \t"});
  // Compared with written values, since two readers that agree could still both be wrong.
  EXPECT_EQ(parse({"data: " + payloads[4] + "\n"}).pieces, (V{"a", "b"}));
}

// The events of an answer as servers send them: the same fields beside each delta. Each event after one
// read where it lay, whatever its text and with any byte of it left out or changed, gives what the record
// reader gives.
TEST(ChatStreamParser, EventsFramedAsTheOneBeforeGiveWhatTheRecordReaderGives) {
  // The head stops inside the open content string and the tail closes it, so whatever goes between
  // them is raw JSON string text: it may carry escapes, or a quote that ends the string early.
  const std::string head = R"({"id":"chatcmpl-9x","object":"chat.completion.chunk","created":1719000000,"model":"m",)"
                           R"("system_fingerprint":"fp_4","choices":[{"index":0,"delta":{"content":")";
  const std::string tail = R"("},"logprobs":null,"finish_reason":null}]})";
  const std::string first = head + " Hi" + tail;
  common::log::set_sink([](common::log::Level, std::string_view, std::string_view) {});
  std::size_t checked = 0;
  auto check = [&](const std::string& eol, const std::string& next) {
    // Both events go through the same parser, the good one first, so the second is read with
    // whatever the parser remembers of the first.
    const Parsed got = parse({"data: " + first + eol + "\n" + "data: " + next + eol + "\n"});
    Parsed want = read_as_record(first);
    const Parsed then = read_as_record(next);
    // Joining the two results is right only because the first event has a null finish_reason. Had
    // it ended the answer, the second would have to add nothing.
    want.pieces.insert(want.pieces.end(), then.pieces.begin(), then.pieces.end());
    want.finished = then.finished;
    ++checked;
    return got.pieces == want.pieces && got.finished == want.finished;
  };
  // The last two texts break out of the string: one closes the whole object so that the tail
  // follows as extra text, the other puts a second content key in the same delta. Finding the
  // expected tail at the end of the line is therefore not enough to accept the event.
  const std::vector<std::string> texts = {"",
                                          " token",
                                          "\xE4\xBD\xA0\xE5\xA5\xBD \xF0\x9F\x98\x80",
                                          "a run longer than sixteen bytes \xC3\xA9 at once",
                                          "bad \xFF\xC3 bytes",
                                          "a run longer than sixteen bytes \xFF with a bad one",
                                          R"(q\"uote)",
                                          R"(esc\n\u00e9)",
                                          "ends\"",
                                          "\"",
                                          "ctl\x01",
                                          R"(x"},"finish_reason":"stop"}]})",
                                          R"(x","content":"y)"};
  const std::string replacements = "\"\\{}[],: 0e-.nu\x01";
  for (const std::string eol : {"", "\r"}) {
    for (const auto& t : texts) ASSERT_TRUE(check(eol, head + t + tail)) << t;
    const std::string next = head + "next" + tail;
    // The positions run over the head and the tail too, so the second event may differ from the
    // first by a single byte outside its text. Taking the surroundings as equal without comparing
    // them would fail here.
    for (std::size_t i = 0; i < next.size(); ++i) {
      std::string cut = next;
      cut.erase(i, 1);
      ASSERT_TRUE(check(eol, cut)) << cut;
      for (char r : replacements) {
        std::string changed = next;
        changed[i] = r;
        ASSERT_TRUE(check(eol, changed)) << changed;
      }
    }
  }
  common::log::set_sink(nullptr);
  EXPECT_GT(checked, 5000u);
  // A whole answer, cut anywhere: the opening delta with the role, the tokens, the finish and the usage.
  const std::string opening = R"({"id":"chatcmpl-9x","object":"chat.completion.chunk","created":1719000000,"model":"m",)"
                              R"("choices":[{"index":0,"delta":{"role":"assistant","content":""},"finish_reason":null}]})";
  const std::string finish = R"({"id":"chatcmpl-9x","object":"chat.completion.chunk","created":1719000000,"model":"m",)"
                             R"("choices":[{"index":0,"delta":{},"finish_reason":"stop"}]})";
  // The opening event has no system_fingerprint or logprobs, so the surroundings change between it
  // and the first token and again at the finish. Its empty content makes no piece.
  std::string script = "data: " + opening + "\n\n";
  // The texts are raw JSON, so the fourth carries escaped quotes here and bare ones in the
  // expected pieces.
  for (const char* t : {"One", " two", " \xE4\xBD\xA0", " \\\"four\\\"", " five"}) script += "data: " + head + t + tail + "\n\n";
  // The finish reason already ends the answer, so neither "late" nor the end mark after it may
  // have an effect.
  script += "data: " + finish + "\n\ndata: " + head + "late" + tail + "\n\ndata: [DONE]\n\n";
  const V expected = {"One", " two", " \xE4\xBD\xA0", " \"four\"", " five"};
  for (std::size_t a = 0; a <= script.size(); ++a) {
    auto got = parse({script.substr(0, a), script.substr(a)});
    ASSERT_EQ(got.pieces, expected) << "cut at " << a;
    ASSERT_TRUE(got.finished);
  }
}

TEST(ChatStreamParser, ALineLongerThanTheLimitIsSkippedAndNotHeld) {
  std::vector<std::string> warnings;
  common::log::set_sink([&](common::log::Level, std::string_view, std::string_view m) { warnings.emplace_back(m); });
  Parsed out;
  ChatStreamParser p([&](std::string_view piece) { out.pieces.emplace_back(piece); }, 64);
  // 5000 bytes without a newline, against a limit of 64.
  for (int i = 0; i < 100; ++i) p.feed(std::string(50, 'x'));  // one endless line
  // The bound leaves room for one chunk above the limit, 114 bytes, so the parser may append a
  // chunk before it measures. Holding the whole line would fail.
  EXPECT_LE(p.buffered(), 64u + 50u);
  // The newline ends the overlong line. Its tail must be dropped with the rest, and reading must
  // start again at the very next line.
  p.feed("tail of the long line\n" + chunk("after"));
  // The sink refers to the local vector, so it is taken away before the results are examined.
  common::log::set_sink(nullptr);
  EXPECT_EQ(out.pieces, V{"after"});
  ASSERT_FALSE(warnings.empty());
  EXPECT_NE(warnings[0].find("longer than 64 bytes"), std::string::npos);
}

TEST(ChatStreamParser, ASkippedPayloadIsLoggedWithTheReadersText) {
  std::vector<std::string> lines;
  common::log::set_sink([&](common::log::Level, std::string_view, std::string_view m) { lines.emplace_back(m); });
  // Neither payload ends the answer, so both chunks are fed. The lower-case mark is not the end
  // mark and goes to the JSON reader like any other payload.
  parse({"data: {\"choices\":1}\n", "data: [done]\n"});
  common::log::set_sink(nullptr);
  ASSERT_EQ(lines.size(), 2u);
  // Only the start and the end of the message are fixed; what the reader adds between them, such
  // as a position, is left free.
  EXPECT_TRUE(lines[0].starts_with("[llm] SSE parse skipped: invalid type: integer `1`")) << lines[0];
  EXPECT_TRUE(lines[0].ends_with(" | line: {\"choices\":1}")) << lines[0];
  EXPECT_TRUE(lines[1].ends_with(" | line: [done]")) << lines[1];
}

TEST(RequestBody, KeyOrderAndShortestFloats) {
  // The three empty optional values must be left out of the body altogether, not written as null.
  ChatCompletionRequest r{"m", {{ChatRole::System, "s"}, {ChatRole::Assistant, "a"}}, {}, {}, {}, true};
  EXPECT_EQ(request_body(r),
            R"({"model":"m","messages":[{"role":"system","content":"s"},{"role":"assistant","content":"a"}],"stream":true})");
  struct F {
    float v;
    const char* text;
  };
  // Each number is the shortest text that reads back as the same float. Widened to double first,
  // 0.7f would come out as 0.699999988079071. Whole values keep their ".0".
  for (auto [v, text] : {F{0.0f, "0.0"}, F{1.0f, "1.0"}, F{0.7f, "0.7"}, F{2.0f, "2.0"}, F{0.95f, "0.95"}, F{1e-7f, "1e-07"}}) {
    // A max_tokens of 0 is a value that was set, so it is written, unlike an empty one.
    ChatCompletionRequest t{"", {}, v, 0u, v, true};
    EXPECT_EQ(request_body(t), std::string(R"({"model":"","messages":[],"temperature":)") + text +
                                   R"(,"max_tokens":0,"top_p":)" + text + R"(,"stream":true})");
  }
}

TEST(Truncate, AtCharacterBoundaries) {
  const std::string zh = "\xE4\xBD\xA0\xE5\xA5\xBD\xE5\x90\x97";  // three 3-byte characters
  struct Case {
    std::string text;
    std::size_t max;
    std::string want;
  };
  // The limit counts bytes of the kept text, without the dots. With a limit of 4, the second
  // character would be cut after its first byte, so the text falls back to 3 bytes; with 2, no
  // character fits and only the dots remain. A text exactly as long as the limit gets no dots.
  for (const auto& c : std::vector<Case>{{"abcdef", 4, "abcd..."},
                                          {"abcdef", 6, "abcdef"},
                                          {"abcdef", 0, "..."},
                                          {zh, 4, "\xE4\xBD\xA0..."},
                                          {zh, 2, "..."},
                                          {zh, 9, zh},
                                          {"", 0, ""}}) {
    EXPECT_EQ(truncate(c.text, c.max), c.want) << c.text << " " << c.max;
  }
}

TEST(TextHelpers, LossyDecodingAndUnicodeTrimming) {
  struct L {
    std::string in, out;
  };
  const std::string r = "\xEF\xBF\xBD";
  // A cut character whose bytes were valid so far gives one U+FFFD for the lot. Where the second
  // byte can't follow the first, as in the overlong, surrogate and out-of-range rows, every byte
  // gives its own.
  for (const auto& c : std::vector<L>{{"plain", "plain"},
                                       {"\xC3\xA9", "\xC3\xA9"},
                                       {"\xC3", r},
                                       {"\xE4\xBD", r},                   // a cut 3-byte character: one U+FFFD
                                       {"\xE4\xBDx", r + "x"},
                                       {"\xF0\x9F\x98", r},
                                       {"\xC0\xAF", r + r},               // overlong: each byte
                                       {"\xED\xA0\x80", r + r + r},       // surrogate
                                       {"\xF4\x90\x80\x80", r + r + r + r},  // beyond U+10FFFF
                                       {"\x80", r}}) {
    EXPECT_EQ(common::lossy_utf8(c.in), c.out);
  }
  // No-break space and U+2000 in front, U+3000 and U+2028 behind; the blank between the letters
  // stays.
  EXPECT_EQ(trim_unicode(" \t\r\n\xC2\xA0\xE2\x80\x80x y\xE3\x80\x80\xE2\x80\xA8"), "x y");
  EXPECT_EQ(trim_unicode("\xE2\x80\x8B" "x"), "\xE2\x80\x8B" "x");  // zero width space is no white space
  EXPECT_EQ(trim_unicode("   "), "");
}

TEST(ModelList, IdsInTheServersOrder) {
  auto ids = [](std::string_view body) {
    std::vector<std::string> out;
    for (auto& m : parse_model_list(body)) out.push_back(m.id);
    return out;
  };
  // A repeated id is kept and nothing is sorted.
  EXPECT_EQ(ids(R"({"object":"list","data":[{"id":"b","owned_by":"x"},{"id":"a"},{"id":"b"}]})"), (V{"b", "a", "b"}));
  // Text that isn't JSON, an entry without an id and a body without "data" all give an empty list,
  // so a caller can't tell them apart by the ids.
  EXPECT_EQ(ids("not json"), V{});
  EXPECT_EQ(ids(R"({"data":[{"name":"x"}]})"), V{});
  EXPECT_EQ(ids(R"({"models":[]})"), V{});
}

}  // namespace
