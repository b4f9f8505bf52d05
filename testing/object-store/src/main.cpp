// tavrin-object-store: a loopback object store for scripts and benchmarks. GET serves the files of
// --dir by path; PUT writes the body to the same path under --dir (the folders must exist). Prints
// its base URL and stops when standard input closes.
//   tavrin-object-store --dir DIR [--port N]
#include <httplib.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>

int main(int argc, char** argv) {
  std::string dir;
  int port = 0;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--dir") == 0) dir = argv[i + 1];
    else if (std::strcmp(argv[i], "--port") == 0) port = std::atoi(argv[i + 1]);
  }
  if (dir.empty()) {
    std::cerr << "usage: tavrin-object-store --dir DIR [--port N]\n";
    return 2;
  }
  httplib::Server server;
  if (!server.set_mount_point("/", dir)) {
    std::cerr << "not a folder: " << dir << "\n";
    return 2;
  }
  server.Put(".*", [&](const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader) {
    if (req.path.find("..") != std::string::npos) {
      res.status = 400;
      return;
    }
    std::ofstream out(dir + req.path, std::ios::binary | std::ios::trunc);
    reader([&](const char* data, std::size_t n) {
      out.write(data, static_cast<std::streamsize>(n));
      return static_cast<bool>(out);
    });
    res.status = out ? 200 : 500;
  });
  if (port == 0) port = server.bind_to_any_port("127.0.0.1");
  else if (!server.bind_to_port("127.0.0.1", port)) port = -1;
  if (port < 0) {
    std::cerr << "cannot listen\n";
    return 1;
  }
  std::thread t([&] { server.listen_after_bind(); });
  std::cout << "http://127.0.0.1:" << port << std::endl;
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  server.stop();
  t.join();
  return 0;
}
