#include "tavrin_fs/volumes.hpp"

#include <blkid/blkid.h>
#include <libmount/libmount.h>
#include <pwd.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <common/log.hpp>
#include <common/shared_library.hpp>

#include <cstdlib>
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
  X(mnt_new_iter) \
  X(mnt_new_table) \
  X(mnt_table_next_fs) \
  X(mnt_table_parse_mtab) \
  X(mnt_unref_table)
TAVRIN_LAZY_API(MountApi, "libmount.so.1", TAVRIN_MOUNT_FUNCTIONS)
#define TAVRIN_BLKID_FUNCTIONS(X) \
  X(blkid_get_cache) \
  X(blkid_get_tag_value) \
  X(blkid_put_cache)
TAVRIN_LAZY_API(BlkidApi, "libblkid.so.1", TAVRIN_BLKID_FUNCTIONS)

}  // namespace

namespace {

constexpr const char* kTarget = "tavrin_fs::volumes";

bool under(std::string_view path, std::string_view dir) {
  return path.size() > dir.size() + 1 && path.substr(0, dir.size()) == dir && path[dir.size()] == '/';
}

std::string current_user() {
  if (const char* u = std::getenv("USER"); u && *u) return u;
  if (auto* pw = ::getpwuid(::getuid())) return pw->pw_name;
  return {};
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
    common::log::warn(kTarget, "[volumes] TAVRIN_TEST_VOLUMES unreadable: {}", parsed.error());
    return std::vector<MountedVolume>{};
  }
  return std::move(*parsed);
}

}  // namespace

bool is_user_volume_root(std::string_view mp, std::string_view user) {
  if (under(mp, "/mnt")) return true;
  if (user.empty()) return false;
  return under(mp, "/media/" + std::string(user)) || under(mp, "/run/media/" + std::string(user));
}

std::vector<MountedVolume> list_mounted_volumes() {
  if (auto test = from_test_file()) return std::move(*test);
  std::vector<MountedVolume> out;
  const MountApi& mnt = MountApi::get();
  const BlkidApi& blk = BlkidApi::get();
  if (!mnt.complete) {
    common::log::warn(kTarget, "[volumes] the mount table cannot be read: {}", mnt.error);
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
  std::string user = current_user();
  libmnt_iter* it = mnt.mnt_new_iter(MNT_ITER_FORWARD);
  libmnt_fs* fs = nullptr;
  while (it && mnt.mnt_table_next_fs(table, it, &fs) == 0) {
    const char* target = mnt.mnt_fs_get_target(fs);
    if (!target || !is_user_volume_root(target, user)) continue;
    MountedVolume v;
    v.root = target;
    const char* type = mnt.mnt_fs_get_fstype(fs);
    const char* source = mnt.mnt_fs_get_source(fs);
    if (source && source[0] == '/' && cache) {
      if (char* uuid = blk.blkid_get_tag_value(cache, "UUID", source)) {
        v.key = uuid;
        std::free(uuid);
      }
      if (char* label = blk.blkid_get_tag_value(cache, "LABEL", source)) {
        v.name = label;
        std::free(label);
      }
    }
    if (v.name.empty()) v.name = v.root;
    struct statvfs st {};
    if (::statvfs(target, &st) == 0) v.capacity_bytes = static_cast<std::int64_t>(st.f_blocks) * static_cast<std::int64_t>(st.f_frsize);
    if (type && network_fs(type)) v.kind = VolumeKind::Network;
    else if (!v.key.empty() && !under(v.root, "/mnt")) v.kind = VolumeKind::Removable;
    else v.kind = VolumeKind::Internal;
    out.push_back(std::move(v));
  }
  if (it) mnt.mnt_free_iter(it);
  if (cache) blk.blkid_put_cache(cache);
  mnt.mnt_unref_table(table);
  return out;
}

}  // namespace tavrin_fs
