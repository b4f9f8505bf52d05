// tavrin-fake-cloud: runs the fake cloud until standard input closes (or the process is stopped).
//   tavrin-fake-cloud [--port N] [--scenario FILE.json] [--tls-cert FILE --tls-key FILE] [--record FILE]
// Prints the URL it listens on as the first line of standard output. With --record, the calls received so
// far are kept in FILE as JSON lines ({"method", "metadata": {key: value}, "request": protobuf JSON}),
// rewritten (through a temporary file and a rename) as calls arrive, for scripts to inspect.
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <thread>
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

std::string json_text(const std::string& s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

void write_record(const fake_cloud::FakeCloud& cloud, const std::string& path) {
  std::string text;
  for (const auto& c : cloud.calls()) {
    text += "{\"method\":" + json_text(c.method) + ",\"metadata\":{";
    bool first = true;
    for (const auto& [k, v] : c.metadata) {
      if (k.ends_with("-bin")) continue;
      if (!first) text += ",";
      first = false;
      text += json_text(k) + ":" + json_text(v);
    }
    text += "},\"request\":" + (c.request_json.empty() ? std::string("null") : c.request_json) + "}\n";
  }
  std::string tmp = path + ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << text;
  }
  std::rename(tmp.c_str(), path.c_str());
}
}  // namespace

int main(int argc, char** argv) {
  int port = 0;
  std::string scenario, cert, key, record;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--port") port = std::stoi(argv[i + 1]);
    else if (a == "--scenario") scenario = argv[i + 1];
    else if (a == "--tls-cert") cert = argv[i + 1];
    else if (a == "--tls-key") key = argv[i + 1];
    else if (a == "--record") record = argv[i + 1];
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
  std::atomic<bool> done{false};
  std::thread recorder;
  if (!record.empty()) {
    write_record(**cloud, record);
    recorder = std::thread([&] {
      std::size_t written = 0;
      while (!done) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        if (auto n = (*cloud)->calls().size(); n != written) {
          write_record(**cloud, record);
          written = n;
        }
      }
      write_record(**cloud, record);
    });
  }
  std::cout << (*cloud)->url() << std::endl;
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  done = true;
  if (recorder.joinable()) recorder.join();
  return 0;
}
