// The Resolve commands through the command table, as the interface calls them: the active
// library, the project browser on a disk library and on a real PostgreSQL server, the preview
// cache levels, the configuration commands and Resolve's version.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "test_support/shell_calls.hpp"
#include "fake_bridge/fake_bridge.hpp"
#include "resolve_library/fixture.hpp"
#include "tavrin/lifecycle/diagnostics.hpp"
#include "tavrin/resolve/database_state.hpp"
#include "tavrin/resolve/textplus.hpp"
#include "tavrin/shell/builder.hpp"
#include "test_support/support.hpp"

using namespace tavrin_app_lib;
namespace rl = resolve_library;
namespace fs = std::filesystem;

namespace {

std::string read(const fs::path& p) { return test_support::read_file(p); }

// Access and modification time get the same value with zero nanoseconds, so a whole-second time
// set here comes back exactly in the listing and in the preview cache's mtime field.
void set_mtime(const fs::path& p, std::int64_t secs) {
  struct timespec ts[2] = {{static_cast<time_t>(secs), 0}, {static_cast<time_t>(secs), 0}};
  ::utimensat(AT_FDCWD, p.c_str(), ts, 0);
}

// Gives each test its own temporary directory, app and command table. The tests act through call()
// and then look into state() for what the JSON answer does not show. Member order matters: dir
// comes first because config, media and app are built from its path, and it is destroyed after
// them.
class ResolveCommands : public ::testing::Test {
 protected:
  // The time zone is fixed because the expected listing times carry Berlin offsets, +01:00 for a
  // November date and +02:00 for a September one. The configuration directory must exist before a
  // test writes dblist.conf into it.
  void SetUp() override {
    ::setenv("TZ", "Europe/Berlin", 1);
    ::tzset();
    fs::create_directories(config);
    ::setenv("BMD_RESOLVE_CONFIG_DIR", config.c_str(), 1);
    ::unsetenv("TAVRIN_TEST_VOLUMES");
    // The commands go into the builder's table and their shared state into the app; call() brings
    // the two together.
    resolve::register_resolve_commands(builder.commands);
    resolve::manage_resolve_states(app);
  }
  // Builds the library on disk but does not make it active; that takes use_disk() and then
  // get_resolve_active_db. The one-byte online.mov gives the sample data a media file that really
  // exists.
  void make_disk_library() {
    fs::create_directories(media);
    std::ofstream(media / "online.mov") << "x";
    rl::make_project_db(project_db());
    auto w = rl::sqlite_writer(project_db());
    rl::fill_sample_project(*w, media, {"jpeg-1", "jpeg-2"});
  }
  // Replaces the whole list with a single DISK entry. The suffix lands directly after the library
  // path, so "/" gives the same folder in another spelling.
  void use_disk(const std::string& suffix = "") {
    std::ofstream(config / "dblist.conf", std::ios::trunc) << "Local:" << (dir.path() / "lib").string() << suffix
                                                           << ":guest*:::DISK\n";
  }
  // The entry written by use_disk() names only the lib folder; the levels down to the guest user,
  // where Projects lies, are added here.
  fs::path root() const { return dir.path() / "lib" / "Resolve Projects" / "Users" / "guest"; }
  fs::path project_db(const std::string& name = "Demo") const { return root() / "Projects" / name / "Project.db"; }
  // A call that yields no answer at all is recorded as a failure, and an empty Answer lets the
  // test go on. A command that answers with an error is not a failure here: it comes back with ok
  // false and the error in json.
  test::Answer call(const std::string& name, const std::string& args = "{}") {
    auto a = test::call(app, builder.commands, name, args);
    EXPECT_TRUE(a) << name;
    return a.value_or(test::Answer{});
  }
  ResolveDatabaseState& state() { return *app.state<ResolveDatabaseState>(); }

  test::TempDir dir;
  fs::path config = dir.path() / "config";
  fs::path media = dir.path() / "media";
  shell::App app{shell::App::Options{test::paths_in(dir.path()), nullptr, 2, 2}};
  shell::Builder builder;
};

// Walks one app through four list contents: none, a disk library, the same library spelled
// differently, and an unsupported type. The steps build on each other, since each starts from the
// state the last one left.
TEST_F(ResolveCommands, ActiveLibraryFollowsResolve) {
  make_disk_library();
  // Nothing active yet: the list is missing.
  auto none = call("get_resolve_active_db");
  EXPECT_EQ(none.json, R"({"kind":"notFound","message":"达芬奇当前没有激活的项目库"})");
  // Listing relies on the library that get_resolve_active_db stored, so it has its own message
  // when that call found none.
  EXPECT_EQ(call("list_projects", R"({"paths":[]})").json,
            R"({"kind":"notFound","message":"达芬奇当前没有可读的活动项目库"})");

  use_disk();
  auto ok = call("get_resolve_active_db");
  EXPECT_TRUE(ok.ok);
  EXPECT_EQ(ok.json, "null");
  // Choosing a project is what puts a SQLite pool into the state. The copy taken next keeps the
  // pool within reach, so its closing can still be checked after the switch.
  call("active_project", R"({"projectName":"Demo","folderPaths":[]})");
  auto pool = state().sqlite_pool;
  ASSERT_TRUE(pool);
  // The same library with a trailing separator: nothing is closed or reopened.
  use_disk("/");
  EXPECT_TRUE(call("get_resolve_active_db").ok);
  // Equal pointers prove that the pool was kept; a reopened one could give the same answers and go
  // unnoticed.
  EXPECT_EQ(state().sqlite_pool, pool);

  // FOO is no known connection type. The message must quote both the entry's name and its type.
  std::ofstream(config / "dblist.conf", std::ios::trunc) << "Other:/x:guest*:::FOO\n";
  EXPECT_EQ(call("get_resolve_active_db").json,
            R"({"kind":"notSupported","message":"达芬奇当前项目库「Other」是 FOO 类型，暂不支持读取"})");
  // A failed switch still lets go of the old library: its pool is closed and the state emptied, so
  // the next listing cannot show projects of a library that is no longer active.
  EXPECT_TRUE(pool->is_closed());
  EXPECT_FALSE(state().library);
  EXPECT_EQ(call("list_projects", R"({"paths":[]})").json,
            R"({"kind":"notFound","message":"达芬奇当前没有可读的活动项目库"})");
}

TEST_F(ResolveCommands, ProjectBrowserOnADiskLibrary) {
  make_disk_library();
  // This folder holds no Project.db, so it is listed as "folder", while Demo, which has one, is
  // listed as "project".
  fs::create_directories(root() / "Projects" / "Clients");
  // The times are set on the directories, after their contents exist, because creating an entry in
  // a directory changes its time. 1600000000 reads 2020-09-13T14:26:40+02:00 and 1700000000 reads
  // 2023-11-14T23:13:20+01:00.
  set_mtime(root() / "Projects" / "Clients", 1600000000);
  set_mtime(root() / "Projects" / "Demo", 1700000000);
  use_disk();
  ASSERT_TRUE(call("get_resolve_active_db").ok);
  auto list = call("list_projects", R"({"paths":[]})");
  ASSERT_TRUE(list.ok) << list.json;
  EXPECT_EQ(list.json,
            R"([{"name":"Demo","uniqueId":null,"modDateTime":"2023-11-14T23:13:20+01:00","format":null,"frameRate":null,)"
            R"("timelines":null,"projectType":"project"},{"name":"Clients","uniqueId":null,)"
            R"("modDateTime":"2020-09-13T14:26:40+02:00","format":null,"frameRate":null,"timelines":null,"projectType":"folder"}])");
  // A parent step in the path must be refused, or the listing could leave the library's folder.
  auto bad = call("list_projects", R"({"paths":[{"name":".."}]})");
  EXPECT_FALSE(bad.ok);
  // rfind with position 0 matches only at the start, so this checks the error kind and leaves the
  // message open.
  EXPECT_EQ(bad.json.rfind(R"({"kind":"resolve","message":)", 0), 0u) << bad.json;
  EXPECT_NE(bad.json.find("Invalid SQLite path"), std::string::npos) << bad.json;

  // The media pool needs the chosen project.
  auto no_project = call("list_media_pool", "{}");
  EXPECT_NE(no_project.json.find("SQLite pool is required"), std::string::npos) << no_project.json;
  call("active_project", R"({"projectName":"Demo","folderPaths":[]})");
  auto pool = state().sqlite_pool;
  // Names that are no single path component, and projects that are not there, change nothing.
  EXPECT_EQ(call("active_project", R"({"projectName":"..","folderPaths":[]})").json, "null");
  // Both refusals answer null just as a success does, so the unchanged pool below is the real
  // evidence.
  EXPECT_EQ(call("active_project", R"({"projectName":"Nothing","folderPaths":[]})").json, "null");
  EXPECT_EQ(state().sqlite_pool, pool);
  // Opening a SQLite file can create it, so a look at an unknown project must not leave an empty
  // database behind.
  EXPECT_FALSE(fs::exists(project_db("Nothing")));

  // The answer is a pair, folders first and clips second. Without a folder id it holds just the
  // top folder, Master, and no clips.
  auto top = call("list_media_pool", R"({"projectParam":{"name":"Demo"}})");
  EXPECT_EQ(top.json, R"([[{"name":"Master","uniqueId":"55555555-5555-4555-8555-555555555555"}],[]])");
  // With a folder id the same command lists that folder's contents. A null projectParam is enough
  // here because the active project's pool is already open.
  auto inside = call("list_media_pool", R"({"projectParam":null,"mpFolderId":"55555555-5555-4555-8555-555555555555"})");
  ASSERT_TRUE(inside.ok) << inside.json;
  auto v = common::json::parse(inside.json).value();
  const auto& clips = v.as_array()[1].as_array();
  // The size is asserted before the indexing below, which reaches clips[3].
  ASSERT_EQ(clips.size(), 4u);
  EXPECT_EQ(clips[0].find("path")->as_string(), "/Volumes/Media/Seq/A001_0001.dpx");
  EXPECT_FALSE(clips[0].find("online")->as_bool());
  EXPECT_FALSE(clips[2].find("online")->as_bool());
  EXPECT_TRUE(clips[3].find("online")->as_bool());
  EXPECT_EQ(v.as_array()[0].as_array().size(), 2u);

  // No project id is needed on a disk library, where the open database holds one project. The
  // PostgreSQL test expects the same call to fail.
  auto paths = resolve::load_media_pool_clip_previews(state(), std::nullopt);
  ASSERT_TRUE(paths);
  EXPECT_EQ(paths->size(), 4u);
}

// Makes the library unreadable or changes its time step by step, so that each answer can come only
// from the level under test.
TEST_F(ResolveCommands, PreviewsComeFromMemoryThenDiskThenTheLibrary) {
  make_disk_library();
  use_disk();
  ASSERT_TRUE(call("get_resolve_active_db").ok);
  const std::string args = R"({"projectPaths":[],"projectName":"Demo","projectId":"11111111-1111-4111-8111-111111111111"})";
  const std::string want = R"(["data:image/jpeg;base64,anBlZy0y","data:image/jpeg;base64,anBlZy0x"])";
  auto db = project_db();
  // The time has to be fixed before the first call, which stores it beside the frames as the mark
  // of freshness.
  set_mtime(db, 1700000000);
  auto first = call("get_project_previews", args);
  ASSERT_TRUE(first.ok) << first.json;
  EXPECT_EQ(first.json, want);
  // The file is named after the project id without its dashes.
  auto l2 = dir.path() / "cache" / "project-previews" / "11111111111141118111111111111111.json";
  EXPECT_EQ(read(l2), R"({"mtime":1700000000,"frames":["data:image/jpeg;base64,anBlZy0y","data:image/jpeg;base64,anBlZy0x"]})");

  // The library cannot be read any more, but its time is the same: the caches answer.
  auto saved = read(db);
  // Writing the garbage also moves the file's time, so the old value is put back; otherwise the
  // caches would count as stale and the broken file would be read.
  std::ofstream(db, std::ios::trunc) << "not a database";
  set_mtime(db, 1700000000);
  EXPECT_EQ(call("get_project_previews", args).json, want);
  {
    // After a restart the memory level is empty; the file answers.
    shell::App again{shell::App::Options{test::paths_in(dir.path()), nullptr, 2, 2}};
    // The second app shares the directory, and with it the cache file, but has its own empty
    // state. The active library is copied over by hand instead of being looked up again.
    resolve::manage_resolve_states(again);
    again.state<ResolveDatabaseState>()->library = state().library;
    auto a = test::call(again, builder.commands, "get_project_previews", args);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->json, want);
  }
  // A newer file is read again and the file level follows it.
  std::ofstream(db, std::ios::trunc | std::ios::binary) << saved;
  // One hundred seconds later than the cached time, so both levels miss. The saved bytes had to be
  // restored first, because this call really reads the database.
  set_mtime(db, 1700000100);
  EXPECT_EQ(call("get_project_previews", args).json, want);
  EXPECT_NE(read(l2).find(R"("mtime":1700000100)"), std::string::npos);
  // A truncated file level is a miss and is written again.
  {
    // The inner block closes the stream, so the cut-off text is on disk before it is read. Its
    // mtime equals the one set on the database next, which leaves the broken JSON as the only
    // reason for a miss.
    std::ofstream(l2, std::ios::trunc) << R"({"mtime":1700000200,"fra)";
  }
  set_mtime(db, 1700000200);
  // An empty memory level of its own makes the call go on to the file level.
  resolve::ProjectPreviewCache fresh;
  auto again = resolve::get_project_previews(app, state(), fresh, {}, "Demo", common::Uuid::parse(rl::ids::kProject));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->size(), 2u);
  EXPECT_NE(read(l2).find(R"("mtime":1700000200)"), std::string::npos);

  auto bad = call("get_project_previews", R"({"projectPaths":[{"name":"a/b"}],"projectName":"Demo"})");
  EXPECT_NE(bad.json.find("invalid SQLite project path"), std::string::npos) << bad.json;
  // Unlike active_project, which answers null, previews of an unknown project are an error. This
  // path must not create a database either.
  auto missing = call("get_project_previews", R"({"projectPaths":[],"projectName":"Nothing"})");
  EXPECT_EQ(missing.json.rfind(R"({"kind":"resolve")", 0), 0u) << missing.json;
  EXPECT_FALSE(fs::exists(project_db("Nothing")));
}

// Covers the limit of the memory level and the text form of a frame.
TEST(PreviewCache, HoldsAtMostTwoHundredProjects) {
  resolve::ProjectPreviewCache cache;
  // Adds k0 to k198, which is 199 entries; k199 then fills the cache to exactly 200 without
  // dropping anything.
  for (int i = 0; i < 199; ++i) resolve::put_l1(cache, "k" + std::to_string(i), {{"f"}, i});
  resolve::put_l1(cache, "k199", {{"f"}, 199});
  EXPECT_EQ(cache.entries.size(), 200u);
  // Replacing a known key in a full cache neither grows nor clears it; only the frames change.
  resolve::put_l1(cache, "k5", {{"g"}, 5});
  EXPECT_EQ(cache.entries.size(), 200u);
  EXPECT_EQ(cache.entries["k5"].frames, std::vector<std::string>{"g"});
  // A new key in a full cache clears all of it before going in, so the size drops from 200 to 1
  // rather than staying at 200.
  resolve::put_l1(cache, "new", {{"h"}, 1});
  EXPECT_EQ(cache.entries.size(), 1u);
  EXPECT_EQ(resolve::image_data_text("ab"), "data:image/jpeg;base64,YWI=");
  // The type in the prefix is fixed: bytes that begin like a PNG are still labelled image/jpeg.
  // The explicit length 4 gives the exact byte count.
  EXPECT_EQ(resolve::image_data_text(std::string("\x89PNG", 4)), "data:image/jpeg;base64,iVBORw==");
}

// Runs the browser commands against a real server, then moves to a disk library, then to a server
// that never answers, all in one app, so that each switch has something to clean up.
TEST_F(ResolveCommands, PostgresLibrary) {
  auto server = rl::PgServer::start();
  ASSERT_TRUE(server && server->port()) << (server ? server->log() : "");
  ASSERT_TRUE(server->load_schema());
  {
    // The block ends the writer before the commands connect.
    auto w = server->writer();
    rl::fill_sample_project(*w, media, {"jpeg-1", "jpeg-2"});
  }
  ::setenv("PGPORT", std::to_string(server->port()).c_str(), 1);
  // The entry has fields for host, user, password and database but none for a port, so the port
  // travels through PGPORT.
  std::ofstream(config / "dblist.conf", std::ios::trunc)
      << "Team:127.0.0.1:" << server->user() << "*:" << server->password() << ":" << server->database() << ":QPSQL\n";
  ASSERT_EQ(call("get_resolve_active_db").json, "null");
  // Connecting opens one reader, and asking again for the same library must reuse it: the count
  // stays at 1.
  EXPECT_EQ(server->reader_connections(), 1);
  ASSERT_EQ(call("get_resolve_active_db").json, "null");
  EXPECT_EQ(server->reader_connections(), 1);

  auto top = call("list_projects", R"({"paths":[]})");
  EXPECT_NE(top.json.find(R"("name":"Clients","uniqueId":"33333333-3333-4333-8333-333333333333")"), std::string::npos)
      << top.json;
  // Projects are found here by id, not by directory, so the path step carries the folder's
  // uniqueId from the listing above.
  auto inside = call("list_projects", R"({"paths":[{"name":"Clients","uniqueId":"33333333-3333-4333-8333-333333333333"}]})");
  EXPECT_NE(inside.json.find(R"("name":"Client")"), std::string::npos) << inside.json;
  auto pool = call("list_media_pool", R"({"projectParam":{"name":"Demo","uniqueId":"11111111-1111-4111-8111-111111111111"}})");
  EXPECT_EQ(pool.json, R"([[{"name":"Master","uniqueId":"55555555-5555-4555-8555-555555555555"}],[]])");
  // A name alone is enough on disk, where it leads to a file, but not here: without a project or
  // folder id the command refuses.
  auto neither = call("list_media_pool", R"({"projectParam":{"name":"Demo"}})");
  EXPECT_NE(neither.json.find("project_id and folder_id are all empty"), std::string::npos) << neither.json;
  auto previews = call("get_project_previews", R"({"projectPaths":[],"projectName":"Demo","projectId":"11111111-1111-4111-8111-111111111111"})");
  EXPECT_EQ(previews.json, R"(["data:image/jpeg;base64,anBlZy0y","data:image/jpeg;base64,anBlZy0x"])");
  auto no_id = call("get_project_previews", R"({"projectPaths":[],"projectName":"Demo"})");
  EXPECT_NE(no_id.json.find("project_id is required for PostgreSQL"), std::string::npos);
  // One PostgreSQL database holds many projects, so without an id the media pool has no bounds and
  // the call is an error.
  auto paths = resolve::load_media_pool_clip_previews(state(), std::nullopt);
  ASSERT_FALSE(paths);
  EXPECT_NE(paths.error().message().find("PostgreSQL 库必须提供项目 unique_id 才能限定媒体池范围"), std::string::npos);

  // Switching to a disk library closes every connection.
  make_disk_library();
  use_disk();
  ASSERT_EQ(call("get_resolve_active_db").json, "null");
  // Starts at -1 so that a count never taken cannot pass for zero. The lambda keeps the last
  // count, which the check below prints on failure.
  int left = -1;
  test_support::wait_until([&] { return (left = server->reader_connections()) == 0; }, std::chrono::milliseconds(50));
  EXPECT_EQ(left, 0);

  // A server that accepts and stays silent fails within the (shortened) limit; the state is empty.
  rl::SilentListener silent;
  ::setenv("PGPORT", std::to_string(silent.port()).c_str(), 1);
  // Half a second to acquire a connection against the five seconds allowed below leaves room for a
  // slow machine.
  state().pg_options.acquire_timeout = std::chrono::milliseconds(500);
  // The password holds a space and an equals sign, both of which have a meaning in a key=value
  // connection string. It must not show up in the error text.
  std::ofstream(config / "dblist.conf", std::ios::trunc) << "Team:127.0.0.1:u*:p w=d:db:QPSQL\n";
  auto start = std::chrono::steady_clock::now();
  auto failed = call("get_resolve_active_db");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_EQ(failed.json.rfind(R"({"kind":"database")", 0), 0u) << failed.json;
  EXPECT_EQ(failed.json.find("p w=d"), std::string::npos);
  // The disk library was active until now, so this shows that a failed connection leaves neither
  // the old library nor a half-made pool.
  EXPECT_FALSE(state().library);
  EXPECT_FALSE(state().pg_pool);
}

TEST_F(ResolveCommands, ConfigurationCommands) {
  use_disk();
  // Appended after the disk entry. The first entry is the active one, so Team is listed as
  // inactive.
  std::ofstream(config / "dblist.conf", std::ios::app) << "Team:db:u:p:resolve:QPSQL\n";
  EXPECT_EQ(call("get_resolve_db_list").json,
            R"([{"name":"Local","connectionType":"DISK","isActive":true},{"name":"Team","connectionType":"QPSQL","isActive":false}])");
  auto conf = call("get_resolve_user_conf");
  // Without config.user.xml the command reports an error instead of a default language.
  EXPECT_EQ(conf.json.rfind(R"({"kind":"resolve")", 0), 0u) << conf.json;
  std::ofstream(config / "config.user.xml") << "<SyncUserPrefs><Language>zh_CN</Language><Other/></SyncUserPrefs>";
  EXPECT_EQ(call("get_resolve_user_conf").json, R"({"language":"zh_CN"})");

  // The mount keys count from 1, and IoFsNum gives how many there are.
  std::ofstream(config / ".config.data") << "IoFsNum=2\nIoFsMount_1=/media/u/CARD\nIoFsMount_2=/srv/media\n";
  std::ofstream(dir.path() / "volumes.json")
      << R"([{"capacityBytes":null,"key":"","name":"Raid","root":"/mnt/raid","kind":"internal"},)"
      << R"({"capacityBytes":1,"key":"AB-12","name":"CARD","root":"/media/u/CARD/","kind":"removable"}])";
  ::setenv("TAVRIN_TEST_VOLUMES", (dir.path() / "volumes.json").c_str(), 1);
  EXPECT_EQ(call("get_resolve_media_storage_list").json, R"(["/media/u/CARD","/srv/media"])");
  // The volumes are added after Resolve's own mounts and without repeats: "/media/u/CARD/" is the
  // same place as "/media/u/CARD", so only the Raid root is new.
  EXPECT_EQ(call("get_media_storage_locations").json, R"(["/media/u/CARD","/srv/media","/mnt/raid"])");

  ::setenv("TAVRIN_OFX_DIR", (dir.path() / "ofx").c_str(), 1);
  auto assets = call("list_resolve_asset_directories");
  EXPECT_NE(assets.json.find(R"({"name":"OFX Plugins","paths":[")" + (dir.path() / "ofx").string() + R"("],"assetType":"ofx"})"),
            std::string::npos)
      << assets.json;
  // Installed fonts differ between machines, so only the opening of a JSON array is checked.
  auto fonts = call("get_system_fonts");
  EXPECT_TRUE(fonts.ok);
  EXPECT_EQ(fonts.json.front(), '[');
}

// The result depends on the machine: an empty list is accepted and ends the test early.
TEST_F(ResolveCommands, ImportAssetFoldersNeedAUserDataFolder) {
  auto a = call("list_import_asset_directories");
  ASSERT_TRUE(a.ok);
  auto v = common::json::parse(a.json).value();
  if (v.as_array().empty()) return;  // no user data folder here
  ASSERT_EQ(v.as_array().size(), 5u);
  EXPECT_EQ(v.as_array()[0].find("name")->as_string(), "DaVinci Resolve Project");
  EXPECT_EQ(v.as_array()[4].find("assetType")->as_string(), "lottie");
  const auto& path = v.as_array()[0].find("path")->as_string();
  EXPECT_NE(path.find("/library/DaVinci Resolve Project"), std::string::npos);
  // Listing the folders only names them; it must not create them.
  EXPECT_FALSE(fs::exists(path));
}

// Asks for the version with a bridge running and then without one, both through the command and
// through the diagnostics archive.
TEST_F(ResolveCommands, ResolveVersionAndDiagnostics) {
  {
    // The fake bridge lives for this block only, which is why the second half uses a block-free
    // scope and a socket path where nobody listens.
    fake_bridge::FakeBridge bridge;
    EXPECT_EQ(call("get_resolve_version").json, R"("20.3.1.6")");
    auto out = dir.path() / "diag.zip";
    auto r = diagnostics::export_diagnostics(app, out.string());
    ASSERT_TRUE(r) << r.error().display();
    // unzip -p writes the one archive member to standard output, so nothing is unpacked. The path
    // is quoted because popen runs the line through a shell.
    FILE* f = ::popen(("unzip -p " + rl::quote(out.string()) + " system_info.json").c_str(), "r");
    std::string json;
    char buf[4096];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) json.append(buf, n);
    ::pclose(f);
    EXPECT_NE(json.find(R"("resolveVersion": "20.3.1.6")"), std::string::npos) << json;
  }
  ::setenv("TAVRIN_BRIDGE_SOCKET", (dir.path() / "nobody.sock").c_str(), 1);
  auto down = call("get_resolve_version");
  EXPECT_EQ(down.json.rfind(R"({"kind":"resolve")", 0), 0u) << down.json;
  auto out = dir.path() / "diag2.zip";
  // The export must succeed without a bridge; the version is then written as null, not left out.
  ASSERT_TRUE(diagnostics::export_diagnostics(app, out.string()));
  FILE* f = ::popen(("unzip -p " + rl::quote(out.string()) + " system_info.json").c_str(), "r");
  std::string json;
  char buf[4096];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) json.append(buf, n);
  ::pclose(f);
  EXPECT_NE(json.find(R"("resolveVersion": null)"), std::string::npos) << json;
}

}  // namespace

namespace {

// Pins down which JSON shapes the style record takes and which it refuses.
TEST(TextPlusRecords, StylingAsTheInterfaceSendsIt) {
  using namespace resolve::textplus;
  auto empty = common::from_json_string<Style>("{}");
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, Style{});
  // The unknown member "extra" is ignored, and a missing fill or track index falls back to its
  // default.
  auto one = common::from_json_string<Style>(R"({"font":"Inter","speakers":[{"id":"S1","name":"Ann","extra":true}]})");
  ASSERT_TRUE(one) << one.error();
  ASSERT_EQ(one->speakers.size(), 1u);
  EXPECT_EQ(one->speakers[0].fill, ColorModifier{});
  EXPECT_FALSE(one->speakers[0].track_index);
  // Records may also come as arrays with values by position: three nulls, then the speakers.
  // Inside a speaker the order is id, name, three color modifiers and the track index, here 2.
  auto arr = common::from_json_string<Style>(R"([null,null,null,[["S1","Ann",[true,"#ff0000"],[false,""],[false,""],2]]])");
  ASSERT_TRUE(arr) << arr.error();
  EXPECT_EQ(arr->speakers[0].track_index, 2);
  EXPECT_TRUE(arr->speakers[0].fill.enabled);
  // Covers missing required members, a half-filled modifier, null where a list or record is
  // needed, a repeated key, an array that is too short and a bare string.
  const char* rejected[] = {
      R"({"speakers":[{"name":"Ann"}]})",
      R"({"speakers":[{"id":"S1"}]})",
      R"({"speakers":[{"id":"S1","name":"Ann","fill":{"enabled":true}}]})",
      R"({"speakers":null})",
      R"({"speakers":[{"id":"S1","name":"Ann","fill":null}]})",
      R"({"font":"a","font":"b"})",
      R"([null,null])",
      R"("Inter")",
  };
  for (const char* r : rejected) EXPECT_FALSE(common::from_json_string<Style>(r)) << r;
  EXPECT_EQ(common::to_json_string(FontFamily{"Inter", {"Regular", "Bold"}}), R"({"name":"Inter","styles":["Regular","Bold"]})");
}

}  // namespace
