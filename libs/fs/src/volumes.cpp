#include "tavrin_fs/volumes.hpp"
#include "common/record.hpp"

#include <blkid/blkid.h>
#include <libmount/libmount.h>
#include <pwd.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <common/log.hpp>
#include <common/utf8.hpp>
#include <common/shared_library.hpp>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <fstream>
#include <set>
#include <sstream>

namespace tavrin_fs {

namespace {

// libmount and libblkid (and SELinux and PCRE under them) are loaded when volumes are first listed.
#define TAVRIN_MOUNT_FUNCTIONS(X) \
  X(mnt_free_iter) \
  X(mnt_fs_get_fstype) \
  X(mnt_fs_get_source) \
  X(mnt_fs_get_target) \
  X(mnt_fs_is_netfs) \
  X(mnt_fs_is_pseudofs) \
  X(mnt_new_iter) \
  X(mnt_new_table) \
  X(mnt_table_next_fs) \
  X(mnt_table_parse_mtab) \
  X(mnt_unref_table)
TAVRIN_LAZY_API(MountApi, "libmount.so.1", "libmount1", TAVRIN_MOUNT_FUNCTIONS)
#define TAVRIN_BLKID_FUNCTIONS(X) \
  X(blkid_get_cache) \
  X(blkid_get_tag_value) \
  X(blkid_put_cache)
TAVRIN_LAZY_API(BlkidApi, "libblkid.so.1", "libblkid1", TAVRIN_BLKID_FUNCTIONS)

}  // namespace

namespace {

constexpr const char* kVolumesTarget = "tavrin_fs::volumes";

bool under(std::string_view path, std::string_view dir) {
  return path.size() > dir.size() + 1 && path.substr(0, dir.size()) == dir && path[dir.size()] == '/';
}


bool network_fs(std::string_view type) {
  static const std::set<std::string_view> kNetwork = {"nfs",   "nfs4",   "cifs", "smb3",      "smbfs",
                                                      "afs",   "9p",     "ceph", "fuse.sshfs", "sshfs",
                                                      "davfs", "glusterfs"};
  return kNetwork.contains(type);
}

std::optional<std::vector<MountedVolume>> from_test_file() {
  const char* file = std::getenv("TAVRIN_TEST_VOLUMES");
  if (!file || !*file) return std::nullopt;
  std::ifstream in(file, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  auto parsed = common::from_json_string<std::vector<MountedVolume>>(ss.str());
  if (!parsed) {
    common::log::warn(kVolumesTarget, "[volumes] TAVRIN_TEST_VOLUMES unreadable: {}", parsed.error());
    return std::vector<MountedVolume>{};
  }
  return std::move(*parsed);
}

}  // namespace

std::string current_user() {
  if (const char* u = std::getenv("USER"); u && *u) return u;
  if (auto* pw = ::getpwuid(::getuid())) return pw->pw_name;
  return {};
}

bool is_user_volume_root(std::string_view mp, std::string_view user) {
  if (under(mp, "/mnt")) return true;
  if (user.empty()) return false;
  return under(mp, "/media/" + std::string(user)) || under(mp, "/run/media/" + std::string(user));
}

namespace {

// The sysfs folder of a block device, and of its whole disk when it is a partition.
std::optional<std::filesystem::path> sysfs_disk(const char* source) {
  std::error_code ec;
  auto dev = std::filesystem::canonical(source, ec);
  if (ec) return std::nullopt;
  auto node = std::filesystem::canonical(std::filesystem::path("/sys/class/block") / dev.filename(), ec);
  if (ec) return std::nullopt;
  if (std::filesystem::exists(node / "partition", ec)) node = node.parent_path();
  return node;
}

// Whether the device behind a mount is internal: not removable and not on a USB or MMC bus. What
// cannot be read counts as internal.
bool device_internal(const char* source) {
  if (!source || source[0] != '/') return true;
  auto disk = sysfs_disk(source);
  if (!disk) return true;
  std::ifstream removable(*disk / "removable");
  char flag = 0;
  if (!(removable >> flag)) return true;
  if (flag == '1') return false;
  for (const auto& part : *disk) {
    const auto name = part.string();
    if (name.starts_with("usb") || name.starts_with("mmc")) return false;
  }
  return true;
}

// One mounted file system as a volume record; capacity is not asked of network file systems, whose
// statvfs can hang on a server that went away.
MountedVolume volume_of(const MountApi& mnt, blkid_cache cache, libmnt_fs* fs, const char* target) {
  const BlkidApi& blk = BlkidApi::get();
  MountedVolume v;
  v.root = common::path_text(target);
  const char* type = mnt.mnt_fs_get_fstype(fs);
  const char* source = mnt.mnt_fs_get_source(fs);
  if (source && source[0] == '/' && cache) {
    if (char* uuid = blk.blkid_get_tag_value(cache, "UUID", source)) {
      v.key = uuid;
      std::free(uuid);
    }
    if (char* label = blk.blkid_get_tag_value(cache, "LABEL", source)) {
      v.name = common::lossy_utf8(label);
      std::free(label);
    }
  }
  if (v.name.empty()) v.name = common::lossy_utf8(target);  // shown only
  const bool network = (type && network_fs(type)) || mnt.mnt_fs_is_netfs(fs) == 1;
  struct statvfs st {};
  if (!network && ::statvfs(target, &st) == 0)
    v.capacity_bytes = static_cast<std::int64_t>(st.f_blocks) * static_cast<std::int64_t>(st.f_frsize);
  if (network) v.kind = VolumeKind::Network;
  else if (!device_internal(source) && !v.key.empty()) v.kind = VolumeKind::Removable;
  else v.kind = VolumeKind::Internal;
  return v;
}

// Walks the mount table in mount order; `keep` chooses the mounts.
template <class Keep>
std::vector<MountedVolume> walk_mounts(Keep keep) {
  std::vector<MountedVolume> out;
  const MountApi& mnt = MountApi::get();
  const BlkidApi& blk = BlkidApi::get();
  if (!mnt.complete) {
    common::log::warn(kVolumesTarget, "[volumes] the mount table cannot be read: {}", mnt.error);
    return out;
  }
  libmnt_table* table = mnt.mnt_new_table();
  if (!table) return out;
  if (mnt.mnt_table_parse_mtab(table, nullptr) != 0) {
    mnt.mnt_unref_table(table);
    return out;
  }
  blkid_cache cache = nullptr;
  if (blk.complete) blk.blkid_get_cache(&cache, "/dev/null");
  libmnt_iter* it = mnt.mnt_new_iter(MNT_ITER_FORWARD);
  libmnt_fs* fs = nullptr;
  while (it && mnt.mnt_table_next_fs(table, it, &fs) == 0) {
    const char* target = mnt.mnt_fs_get_target(fs);
    if (!target || !keep(mnt, fs, target)) continue;
    out.push_back(volume_of(mnt, cache, fs, target));
  }
  if (it) mnt.mnt_free_iter(it);
  if (cache) blk.blkid_put_cache(cache);
  mnt.mnt_unref_table(table);
  return out;
}

}  // namespace

std::vector<MountedVolume> list_mounted_volumes() {
  if (auto test = from_test_file()) return std::move(*test);
  std::string user = current_user();
  auto out = walk_mounts([&](const MountApi&, libmnt_fs*, const char* target) {
    return is_user_volume_root(target, user);
  });
  // Here a volume with a UUID outside /mnt is removable, whatever its device.
  for (auto& v : out)
    if (v.kind != VolumeKind::Network)
      v.kind = !v.key.empty() && !under(v.root, "/mnt") ? VolumeKind::Removable : VolumeKind::Internal;
  return out;
}

std::vector<MountedVolume> list_all_mounted_volumes() {
  if (auto test = from_test_file()) return std::move(*test);
  return walk_mounts([](const MountApi& mnt, libmnt_fs* fs, const char* target) {
    // The root file system stays whatever its type (overlay in a container): every absolute path
    // needs an owner.
    if (std::string_view(target) == "/") return true;
    return mnt.mnt_fs_is_pseudofs(fs) != 1;
  });
}

}  // namespace tavrin_fs
