// A stand-in sherpa-onnx offline recognition server on loopback, for tests and benchmarks. It reads the
// WebSocket requests as the real server does (header, then the announced sample bytes), records them,
// and answers by scenario.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace fake_sherpa {

enum class Answer {
  Computed,          // a SenseVoice-like answer made from the piece: tag tokens, then text tokens timed without durations
  Fixed,             // `fixed` as one text message
  Binary,            // a binary message
  CloseBeforeAnswer, // a close message instead of an answer
  Stall,             // reads the request and never answers
  StopReading,       // completes the handshake and never reads
  RejectHandshake,   // answers the opening handshake with 404
};

struct Scenario {
  Answer answer = Answer::Computed;
  std::string fixed;
  bool ping_first = false;  // a ping (payload "hb") before the answer
  std::chrono::milliseconds delay{0};
  // PEM files of the certificate chain and key: the server speaks TLS ("wss") when both are given.
  std::string cert_file;
  std::string key_file;
  // Called with the 1-based number of each request once its bytes have arrived, before the answer.
  std::function<void(std::size_t)> on_request;
  // Whether the recorded requests keep their samples (a long benchmark run would hold them all).
  bool keep_samples = true;
};

struct Request {
  std::uint32_t sample_rate = 0;
  std::uint32_t declared_bytes = 0;
  std::vector<float> samples;
  std::vector<std::size_t> message_sizes;
  std::string target;
  bool closed_by_client = false;  // the client sent a close message after the answer
};

class Server {
public:
  explicit Server(Scenario scenario);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  std::uint16_t port() const;
  // "ws://127.0.0.1:PORT", or "wss://localhost:PORT" with TLS.
  std::string url() const;
  std::vector<Request> requests() const;
  std::size_t request_count() const;
  // Opening handshakes completed (probes included).
  std::size_t handshakes() const;

private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

// The computed answer of a request (as the Computed scenario sends it).
std::string computed_answer(const Request& request);

}  // namespace fake_sherpa
