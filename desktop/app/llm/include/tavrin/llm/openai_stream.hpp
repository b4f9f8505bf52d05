// Reading a streamed chat completion: the records of the request and of the answer's "data:" lines,
// the line parser that turns the answer's bytes into pieces of text, and the text helpers it uses.
// Light: no HTTP; the fuzz target and the client share it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/record_decl.hpp"
#include "tavrin/llm/openai_types.hpp"

namespace tavrin_app_lib::llm::openai_client {

// The body of the chat request. The three settings are written only when given (0 included).
struct ChatCompletionRequest {
  std::string model;
  std::vector<openai_types::ChatMessage> messages;
  std::optional<float> temperature;
  std::optional<std::uint32_t> max_tokens;
  std::optional<float> top_p;
  bool stream = true;
};
TAVRIN_RECORD(ChatCompletionRequest, "tavrin_app_lib::llm::openai_client", "", TAVRIN_FIELD(model),
              TAVRIN_FIELD(messages), TAVRIN_FIELD_EX(temperature, "", common::kOmitNull),
              TAVRIN_FIELD_EX(max_tokens, "max_tokens", "", common::kOmitNull),
              TAVRIN_FIELD_EX(top_p, "top_p", "", common::kOmitNull), TAVRIN_FIELD(stream));

struct ChunkDelta {
  std::optional<std::string> content;
};
TAVRIN_RECORD(ChunkDelta, "tavrin_app_lib::llm::openai_client", "", TAVRIN_FIELD(content));
struct ChunkChoice {
  ChunkDelta delta;
  std::optional<std::string> finish_reason;
};
TAVRIN_RECORD(ChunkChoice, "tavrin_app_lib::llm::openai_client", "", TAVRIN_FIELD(delta),
              TAVRIN_FIELD(finish_reason, "finish_reason"));
// The payload of one "data:" line.
struct ChatCompletionChunk {
  std::vector<ChunkChoice> choices;
};
TAVRIN_RECORD(ChatCompletionChunk, "tavrin_app_lib::llm::openai_client", "", TAVRIN_FIELD(choices));

// The answer to GET {base}/models.
struct ListedModel {
  std::string id;
};
TAVRIN_RECORD(ListedModel, "tavrin_app_lib::llm::openai_client", "", TAVRIN_FIELD(id));
struct ListModelsResponse {
  std::vector<ListedModel> data;
};
TAVRIN_RECORD(ListModelsResponse, "tavrin_app_lib::llm::openai_client", "", TAVRIN_FIELD(data));

// The models of a model-list answer, in the server's order; empty when the body is no such answer.
std::vector<openai_types::ModelInfo> parse_model_list(std::string_view body);

// The request body: keys in the order model, messages, temperature, max_tokens, top_p, stream.
std::string request_body(const ChatCompletionRequest& request);

// The text itself when it has at most `max_bytes` bytes; else its longest prefix of at most that many
// bytes that ends on a character boundary, followed by "...".
std::string truncate(std::string_view text, std::size_t max_bytes);

// The text without Unicode white space (the White_Space property) at either end.
std::string_view trim_unicode(std::string_view text);

// The line parser of a streamed answer. Bytes go in as they arrive, split anywhere; every complete
// line (up to 0x0A) is handled at once:
//   - decoded as UTF-8 (ill-formed bytes become U+FFFD), carriage returns cut from its end;
//   - empty lines and lines that do not begin with "data:" are skipped (comments, "id:"), but for
//     "event:", whose name applies to the data of its event;
//   - the payload after "data:" is trimmed; "[DONE]" ends the answer;
//   - otherwise it is read as a ChatCompletionChunk: each choice's non-empty content goes to the
//     sink, and a choice with a finish reason ends the answer. A payload that cannot be read is
//     logged ("[llm] SSE parse skipped: …") and skipped. A payload with an "error" member instead
//     of choices, or the data of an "error" event, is skipped, its message kept: when the stream
//     closes without its end, that is why. The usual payloads are read where they lie,
//     without a document; whatever that reading is not sure of goes through the record reader. An
//     event of the same bytes as the last one read where it lay, but for its text, is read by them.
// An unfinished last line is dropped. A line longer than `max_line_bytes` is skipped whole.
class ChatStreamParser {
 public:
  using Sink = std::function<void(std::string_view piece)>;
  // As Sink, and whether the piece is written in the payload as it is, without escapes: valid UTF-8
  // without a quotation mark, a reverse solidus or a control character, so that the piece between
  // quotation marks is already its JSON string.
  using PieceSink = std::function<void(std::string_view piece, bool plain)>;
  static constexpr std::size_t kMaxLineBytes = 16u << 20;

  explicit ChatStreamParser(Sink sink, std::size_t max_line_bytes = kMaxLineBytes);
  explicit ChatStreamParser(PieceSink sink, std::size_t max_line_bytes = kMaxLineBytes);

  // Handles the lines that `bytes` completes; true once the answer has ended (the rest is ignored).
  bool feed(std::string_view bytes);
  bool finished() const { return finished_; }
  // The finish reason the answer ended with ("stop", "length"), or none when it ended otherwise.
  const std::optional<std::string>& finish_reason() const { return finish_reason_; }
  // The message of the last error the server sent in the stream.
  const std::optional<std::string>& server_error() const { return server_error_; }
  // Bytes of the unfinished line held now.
  std::size_t buffered() const { return buffer_.size(); }
  // Whether a line longer than the limit was skipped: an event of the answer that was not read.
  bool skipped_a_long_line() const { return skipped_long_line_; }
  std::size_t max_line_bytes() const { return max_line_bytes_; }

 private:
  // A choice's content and whether it has a finish reason, as read where the payload lies.
  struct QuickChoice {
    std::string_view content;            // in the payload, unless decoded
    std::size_t decoded = std::string::npos;  // else the index in decoded_
    bool finishes = false;
    std::string_view finish_reason;  // as written, between its quotation marks
  };
  class QuickReader;

  // `ascii`: every byte of the line is known to be ASCII.
  void line(std::string_view raw, bool ascii);
  void lines(std::string_view bytes);
  std::size_t delta_event(std::string_view bytes);
  bool read_quickly(std::string_view payload);
  bool read_error(std::string_view payload);
  void keep_frame(std::string_view line);

  PieceSink sink_;
  std::size_t max_line_bytes_;
  std::string buffer_;             // the unfinished line: never holds a newline
  bool skipping_long_line_ = false;
  bool skipped_long_line_ = false;
  bool finished_ = false;
  bool error_event_ = false;  // the event now read was named "error"
  std::optional<std::string> finish_reason_;
  std::optional<std::string> server_error_;
  std::vector<QuickChoice> choices_;
  std::vector<std::string> decoded_;  // contents written with escapes, kept for the next payloads
  std::string scratch_;
  // The bytes of the last event read where it lay before and after its text (the tail with the newline);
  // empty when there is none.
  std::string frame_head_, frame_tail_;
};

}  // namespace tavrin_app_lib::llm::openai_client
