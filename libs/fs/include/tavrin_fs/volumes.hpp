#pragma once
// The mounted volumes a user works with: the mount points under /media/$USER, /run/media/$USER
// and /mnt, from libmount's mount table, with their labels and UUIDs from libblkid. Tests replace
// the enumeration with TAVRIN_TEST_VOLUMES, a JSON file holding an array of volume records,
// read again at every call.

#include <common/record_decl.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavrin_fs {

enum class VolumeKind { Internal, Network, Removable };
TAVRIN_ENUM(VolumeKind, "tavrin_fs", "", TAVRIN_VARIANT(Internal, "internal"), TAVRIN_VARIANT(Network, "network"),
            TAVRIN_VARIANT(Removable, "removable"));

struct MountedVolume {
  std::optional<std::int64_t> capacity_bytes;
  std::string key;   // the file system's UUID; empty when it has none
  std::string name;  // its label, else the mount point
  std::string root;  // the mount point's text (common::path_text), as the index stores paths
  VolumeKind kind = VolumeKind::Internal;
  bool operator==(const MountedVolume&) const = default;
};
TAVRIN_RECORD(MountedVolume, "tavrin_fs", "", TAVRIN_FIELD(capacity_bytes), TAVRIN_FIELD(key),
              TAVRIN_FIELD(name), TAVRIN_FIELD(root), TAVRIN_FIELD(kind));

// The volumes in the order of the mount table (or of the test file).
std::vector<MountedVolume> list_mounted_volumes();
// Every mounted file system in mount order except pseudo file systems (proc, sysfs, tmpfs, cgroup,
// overlay, ...; the root file system always stays), or the test file. Network file systems are
// Network; a local one with a UUID whose device is removable or on a USB or MMC bus is Removable;
// the rest Internal. What sysfs cannot tell counts as internal.
std::vector<MountedVolume> list_all_mounted_volumes();

// The user's login name ($USER, else the password database); empty when neither knows it.
std::string current_user();

// Whether a mount point is one of the user's volumes: /media/$USER/…, /run/media/$USER/… or /mnt/….
bool is_user_volume_root(std::string_view mount_point, std::string_view user);

}  // namespace tavrin_fs
