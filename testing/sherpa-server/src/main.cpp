// tavrin-fake-sherpa [computed | fixed JSON | stall | binary | close | reject] [--delay-ms N] [--record FILE]
// Serves one scenario on 127.0.0.1, prints "ws://127.0.0.1:PORT" on a line, and runs until its
// standard input closes. With --record, FILE then gets one line per request received, in order:
// "RATE COUNT HASH" (the sample rate, the number of samples, FNV-1a 64 of the samples' bytes in hex).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string>

#include "fake_sherpa/server.hpp"

int main(int argc, char** argv) {
  fake_sherpa::Scenario s;
  std::string record;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "computed") s.answer = fake_sherpa::Answer::Computed;
    else if (a == "fixed" && i + 1 < argc) {
      s.answer = fake_sherpa::Answer::Fixed;
      s.fixed = argv[++i];
    } else if (a == "stall") s.answer = fake_sherpa::Answer::Stall;
    else if (a == "binary") s.answer = fake_sherpa::Answer::Binary;
    else if (a == "close") s.answer = fake_sherpa::Answer::CloseBeforeAnswer;
    else if (a == "reject") s.answer = fake_sherpa::Answer::RejectHandshake;
    else if (a == "--record" && i + 1 < argc) record = argv[++i];
    else if (a == "--delay-ms" && i + 1 < argc) s.delay = std::chrono::milliseconds(std::atoi(argv[++i]));
    else {
      std::fprintf(stderr, "usage: tavrin-fake-sherpa [computed|fixed JSON|stall|binary|close|reject] [--delay-ms N] [--record FILE]\n");
      return 2;
    }
  }
  fake_sherpa::Server server(s);
  std::cout << server.url() << std::endl;
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  if (!record.empty()) {
    std::ofstream out(record);
    for (const auto& r : server.requests()) {
      std::uint64_t h = 0xcbf29ce484222325ull;
      for (float f : r.samples) {
        unsigned char b[4];
        std::memcpy(b, &f, 4);
        for (unsigned char c : b) h = (h ^ c) * 0x100000001b3ull;
      }
      char hex[17];
      std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(h));
      out << r.sample_rate << ' ' << r.samples.size() << ' ' << hex << '\n';
    }
  }
  return 0;
}
