#pragma once
// Who is on the other end of a loopback TCP connection: the local user owning the client's socket.
#include <netinet/in.h>
#include <sys/types.h>

#include <cstdint>
#include <optional>

namespace tavrin_app_lib::transport {

// Asks the kernel's socket diagnostics (netlink) for the one socket whose own address is `client`
// and whose peer is `server`: the kernel finds it by hash, so the cost of one answer does not grow
// with the number of sockets on the machine. Where netlink socket diagnostics cannot be opened, it
// reads the kernel's socket tables instead (a cost that grows with them).
// Not thread-safe: one lookup at a time per object.
class PeerLookup {
 public:
  PeerLookup();
  ~PeerLookup();
  PeerLookup(const PeerLookup&) = delete;
  PeerLookup& operator=(const PeerLookup&) = delete;

  struct Peer {
    enum class Kind {
      User,     // a process of `uid` holds the client's socket
      Gone,     // the kernel says no process holds it any more: nobody can read an answer
      Unknown,  // no answer
    };
    Kind kind = Kind::Unknown;
    uid_t uid = 0;
  };
  Peer find(const sockaddr_in& client, const sockaddr_in& server);
  // The uid of a User peer, else nullopt.
  std::optional<uid_t> uid_of(const sockaddr_in& client, const sockaddr_in& server) {
    Peer p = find(client, server);
    return p.kind == Peer::Kind::User ? std::optional<uid_t>(p.uid) : std::nullopt;
  }
  // Whether answers come from socket diagnostics rather than the tables.
  bool by_netlink() const { return fd_ >= 0; }

 private:
  Peer ask_netlink(const sockaddr_in& client, const sockaddr_in& server);
  int fd_ = -1;
  uint32_t seq_ = 0;
};

}  // namespace tavrin_app_lib::transport
