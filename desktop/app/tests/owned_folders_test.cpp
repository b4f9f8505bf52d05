// Every command that deletes inside a folder the application owns, through the real `tavrin`
// program: a link planted in that folder leads to a decoy folder the test made, and the decoy must
// survive whatever the command is asked to do.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "test_support/support.hpp"

namespace {

namespace fs = std::filesystem;
using test_support::read_file;
using test_support::run_shell;
using test_support::shell_quote;
using test_support::write_file;

struct Home {
  test_support::TempDir top{"tvo"};
  fs::path home = top / "home";
  fs::path decoy = top / "decoy";
  fs::path resolve = top / "resolve";
  std::string env = test_support::isolated_env(home) + "BMD_RESOLVE_SUPPORT_DIR=" + shell_quote(resolve.string()) +
                    " BMD_RESOLVE_SYSTEM_DIR=" + shell_quote((top / "sys").string()) + " ";
  fs::path documents() const { return home / "Documents" / "Tavrin"; }
  fs::path cache() const { return home / ".cache" / "app.tavrin.desktop"; }
  fs::path db() const { return home / ".local" / "share" / "app.tavrin.desktop" / "data.db"; }

  test_support::ProcessResult invoke(const std::string& command, const std::string& args) const {
    return run_shell("cd / && " + env + TAVRIN_BIN + " invoke " + command + " " + shell_quote(args) + " 2>&1");
  }
  std::string sql(const std::string& statements) const {
    return run_shell("sqlite3 " + shell_quote(db().string()) + " " + shell_quote(statements) + " 2>&1").out;
  }
};

std::string json_text(const fs::path& p) {
  std::string out = "\"";
  for (char c : p.string()) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out + "\"";
}

struct Case {
  std::string name;
  // Plants the links (and the rows naming them); answers the command and its arguments.
  std::function<std::pair<std::string, std::string>(Home&)> plant;
  std::function<void(const Home&)> after;  // checks beyond the decoy's survival
};

TEST(OwnedFolders, APlantedLinkNeverLeadsADeletionOutside) {
  const std::vector<Case> cases{
      {"grade library entry through a linked folder",
       [](Home& h) {
         fs::path lib = h.documents() / "library" / "DaVinci Resolve eXchange";
         fs::create_directories(lib);
         fs::create_symlink(h.decoy, lib / "link");
         return std::pair{std::string("delete_grade_library_entry"), "{\"drxPath\":" + json_text(lib / "link" / "victim.drx") + "}"};
       },
       nullptr},
      {"asset folder whose images folder is a link",
       [](Home& h) {
         fs::path asset = h.documents() / "assets" / "a1";
         fs::create_directories(asset);
         fs::create_symlink(h.decoy, asset / "images");
         return std::pair{std::string("assets_delete"), std::string(R"({"key":"a1"})")};
       },
       [](const Home& h) { EXPECT_FALSE(fs::exists(fs::symlink_status(h.documents() / "assets" / "a1"))); }},
      {"media library clear with a linked thumbnail folder",
       [](Home& h) {
         fs::path thumbs = h.cache() / "media-library" / "thumbnails";
         write_file(thumbs / "cd" / "cdef.webp", "t");
         fs::create_symlink(h.decoy, thumbs / "ab");
         return std::pair{std::string("media_library_clear_all"), std::string("{}")};
       },
       [](const Home& h) { EXPECT_FALSE(fs::exists(h.cache() / "media-library" / "thumbnails" / "cd" / "cdef.webp")); }},
      {"media library purge of a volume whose thumbnail shard is a link",
       [](Home& h) {
         EXPECT_EQ(h.sql("INSERT INTO media_assets (file_hash, file_path, file_name, file_extension, file_size, file_mtime, "
                         "volume_key, parser_version) VALUES ('ab12', '/x.mov', 'x.mov', 'mov', 1, 1, 'VOL', '1');"),
                   "");
         fs::path thumbs = h.cache() / "media-library" / "thumbnails";
         fs::create_directories(thumbs);
         fs::create_symlink(h.decoy, thumbs / "ab");
         return std::pair{std::string("media_library_purge_volume"), std::string(R"({"volumeKey":"VOL"})")};
       },
       [](const Home& h) { EXPECT_EQ(h.sql("SELECT count(*) FROM media_assets;"), "0\n"); }},
      {"content pack uninstall with linked folders and a linked cover",
       [](Home& h) {
         fs::path fuses = h.resolve / "Fusion" / "Fuses" / "vendor";
         fs::path lottie = h.documents() / "library" / "Lottie Animation" / "vendor";
         fs::create_directories(fuses);
         fs::create_directories(lottie);
         fs::create_symlink(h.decoy, fuses / "link");
         fs::create_symlink(h.decoy, lottie / "slug");
         fs::create_directories(h.cache() / "covers");
         fs::create_symlink(h.decoy / "victim.webp", h.cache() / "covers" / "7.webp");
         EXPECT_EQ(h.sql("INSERT INTO installed_products (product_id, slug, title, product_type, version, creator_vendor, "
                         "manifest_json) VALUES (7, 'slug', 't', 1, '1', 'vendor', '{}');"
                         "INSERT INTO installed_files (product_id, path, resource_type) VALUES (7, '" +
                         (fuses / "link" / "victim.txt").string() + "', 'fuse');"
                         "INSERT INTO installed_directories (product_id, path, resource_type) VALUES (7, '" +
                         (lottie / "slug").string() + "', 'lottie');"),
                   "");
         return std::pair{std::string("store_uninstall_product"), std::string(R"({"productId":7})")};
       },
       [](const Home& h) {
         EXPECT_EQ(h.sql("SELECT count(*) FROM installed_products;"), "0\n");
         EXPECT_FALSE(fs::exists(fs::symlink_status(h.documents() / "library" / "Lottie Animation" / "vendor" / "slug")));
         EXPECT_FALSE(fs::exists(fs::symlink_status(h.cache() / "covers" / "7.webp")));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Home h;
    for (auto name : {"victim.txt", "victim.drx", "victim.webp", "ab12.webp", "a1.png"}) write_file(h.decoy / name, "keep");
    // A first call makes the database the rows are planted in.
    ASSERT_EQ(h.invoke("store_is_product_installed", R"({"productId":1})").out, "false\n");
    auto [command, args] = c.plant(h);
    auto r = h.invoke(command, args);
    for (auto name : {"victim.txt", "victim.drx", "victim.webp", "ab12.webp", "a1.png"})
      EXPECT_EQ(read_file(h.decoy / name), "keep") << name << " after " << command << ": " << r.out;
    if (c.after) c.after(h);
  }
}

}  // namespace
