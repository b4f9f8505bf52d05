/*
 * Checks the pieces from which a device identity is built: finding the UUID in ioreg output,
 * reading the first usable machine-id file, and hashing text with SHA-256. The parser runs on
 * fixed text, so no Mac is needed, and the hash is compared both with known digests and with the
 * sha256sum program.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "tavrin/storage/device_id.hpp"

namespace ss = tavrin_app_lib::secure_storage;
namespace fs = std::filesystem;

namespace {

// What `ioreg -rd1 -c IOPlatformExpertDevice` prints on a Mac (abridged).
constexpr std::string_view kIoregOutput =
    "+-o J314sAP  <class IOPlatformExpertDevice, id 0x100000219, registered, matched, active, busy 0 (182 ms), retain 39>\n"
    "  {\n"
    "    \"IOPolledInterface\" = \"AppleARMWatchdogTimerHibernateHandler is not serializable\"\n"
    "    \"IOPlatformUUID\" = \"1A2B3C4D-5E6F-7081-92A3-B4C5D6E7F809\"\r\n"
    "    \"IOPlatformSerialNumber\" = \"C02XYZ\"\n"
    "  }\n";

// An empty UUID between quotes is a found value, while a missing key gives nullopt; the table
// keeps the two apart.
TEST(IoregOutput, FindsTheUuidLine) {
  struct Case {
    std::string_view output;
    std::optional<std::string> uuid;
  };
  const Case cases[] = {
      {kIoregOutput, "1A2B3C4D-5E6F-7081-92A3-B4C5D6E7F809"},
      // A line naming the key without two quotes is passed over.
      {"IOPlatformUUID missing quote\"\n\"IOPlatformUUID\" = \"u-2\"\n", "u-2"},
      // The text between the last two quotes, whatever comes first.
      {"\"IOPlatformUUID\" = \"\"", ""},
      {"\"IOPlatformUUIDX\" = \"a\" \"b\"", "b"},
      {"\"IOPlatformSerialNumber\" = \"C02XYZ\"\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ss::parse_ioreg_uuid(c.output), c.uuid) << c.output;
}

// Empty input has a digest of its own and is not an error.
TEST(DeviceId, Sha256IsLowerCaseHex) {
  EXPECT_EQ(ss::sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(ss::sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(DeviceId, MachineIdFilesInOrder) {
  const fs::path dir = fs::temp_directory_path() / ("tavrin-machine-id-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  std::ofstream(dir / "empty") << "\n";
  std::ofstream(dir / "machine-id") << "3d1219c7c4c5404aaa1f6d2a48adfda4\n";

  // The missing file and the one with only a line end are passed over; the first file with text
  // wins, and its line end is dropped.
  EXPECT_EQ(ss::read_machine_id({dir / "missing", dir / "empty", dir / "machine-id"}).value(),
            "3d1219c7c4c5404aaa1f6d2a48adfda4");
  // With no usable file the result is a failure, not an empty identifier.
  EXPECT_FALSE(ss::read_machine_id({dir / "missing", dir / "empty"}));

  // The identity is what `sha256sum` says of the identifier's text (the line without its end).
  const std::string command = "printf %s \"$(head -n1 '" + (dir / "machine-id").string() + "')\" | sha256sum";
  FILE* pipe = ::popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  // A SHA-256 digest is 64 hex digits. Only those are read, so the file name column that sha256sum
  // prints after them is left out.
  char buffer[65] = {};
  ASSERT_EQ(std::fread(buffer, 1, 64, pipe), 64u);
  ::pclose(pipe);
  EXPECT_EQ(ss::sha256_hex(ss::read_machine_id({dir / "machine-id"}).value()), std::string(buffer, 64));
  fs::remove_all(dir);
}

}  // namespace
