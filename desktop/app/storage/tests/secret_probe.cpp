// A separate process for the keyring test: reads, writes or deletes one secret through the
// Secret Service store, the way the application does.
//   secret_probe get KEY | set KEY VALUE | delete KEY | signed-in -
#include <cstdio>
#include <cstring>

#include "tavrin/storage/secure_storage.hpp"

namespace ss = tavrin_app_lib::secure_storage;

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: secret_probe get|set|delete KEY [VALUE]\n");
    return 2;
  }
  ss::set_default_store(ss::make_libsecret_store());
  const std::string_view verb = argv[1], key = argv[2];
  if (verb == "get") {
    auto value = ss::get_secure(key);
    if (!value) return std::printf("%s\n", value.error().message().c_str()), 1;
    if (!*value) return std::printf("(none)\n"), 0;
    std::printf("%s\n", (*value)->c_str());
    return 0;
  }
  if (verb == "set" && argc == 4) {
    auto done = ss::set_secure(key, argv[3]);
    if (!done) return std::printf("%s\n", done.error().message().c_str()), 1;
    return 0;
  }
  if (verb == "signed-in") return std::printf("%s\n", ss::is_signed_in() ? "yes" : "no"), 0;
  if (verb == "delete") {
    auto done = ss::delete_secure(key);
    if (!done) return std::printf("%s\n", done.error().message().c_str()), 1;
    return 0;
  }
  return 2;
}
