// tavrin-fake-cloud: runs the fake cloud until standard input closes (or the process is stopped).
//   tavrin-fake-cloud [--port N] [--scenario FILE.json] [--tls-cert FILE --tls-key FILE]
// Prints the URL it listens on as the first line of standard output.
#include <csignal>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <optional>

#include "fake_cloud/fake_cloud.hpp"

namespace {
std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}
}  // namespace

int main(int argc, char** argv) {
  int port = 0;
  std::string scenario, cert, key;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--port") port = std::stoi(argv[i + 1]);
    else if (a == "--scenario") scenario = argv[i + 1];
    else if (a == "--tls-cert") cert = argv[i + 1];
    else if (a == "--tls-key") key = argv[i + 1];
    else {
      std::cerr << "unknown option " << a << "\n";
      return 2;
    }
  }
  std::optional<fake_cloud::TlsFiles> tls;
  if (!cert.empty() || !key.empty()) tls = fake_cloud::TlsFiles{slurp(cert), slurp(key)};
  auto cloud = fake_cloud::FakeCloud::start(tls, port);
  if (!cloud) {
    std::cerr << cloud.error() << "\n";
    return 1;
  }
  if (!scenario.empty()) {
    if (auto ok = (*cloud)->load_json_file(scenario); !ok) {
      std::cerr << ok.error() << "\n";
      return 1;
    }
  }
  std::cout << (*cloud)->url() << std::endl;
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  return 0;
}
