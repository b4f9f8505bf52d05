// tavrin-fake-sherpa [computed | fixed JSON | stall | binary | close | reject] [--delay-ms N]
// Serves one scenario on 127.0.0.1, prints "ws://127.0.0.1:PORT" on a line, and runs until its
// standard input closes.
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>

#include "fake_sherpa/server.hpp"

int main(int argc, char** argv) {
  fake_sherpa::Scenario s;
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
    else if (a == "--delay-ms" && i + 1 < argc) s.delay = std::chrono::milliseconds(std::atoi(argv[++i]));
    else {
      std::fprintf(stderr, "usage: tavrin-fake-sherpa [computed|fixed JSON|stall|binary|close|reject] [--delay-ms N]\n");
      return 2;
    }
  }
  fake_sherpa::Server server(s);
  std::cout << server.url() << std::endl;
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  return 0;
}
