#include "tavrin/transport/peer.hpp"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <arpa/inet.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

namespace tavrin_app_lib::transport {

namespace {

// Whether the kernel's answer names the user of a client that still holds its socket. A socket its
// process has closed is no one's: once orphaned the kernel may turn it into a time-wait entry, which
// it reports with uid 0 (root's) whoever made it, in TIME_WAIT or even FIN_WAIT2. Only a socket with
// an inode (still open in a process) in a state of a connection counts; a listener is not the client.
bool owner_known(unsigned state, unsigned long inode) {
  if (inode == 0) return false;
  switch (state) {
    case TCP_ESTABLISHED:
    case TCP_FIN_WAIT1:
    case TCP_FIN_WAIT2:
    case TCP_CLOSE_WAIT:
    case TCP_LAST_ACK:
    case TCP_CLOSING:
      return true;
    default:
      return false;
  }
}

// The kernel's socket tables, line by line: the cost grows with every socket on the machine.
std::optional<uid_t> uid_from_tables(uint16_t client_port, uint16_t server_port) {
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the heading
    while (std::getline(in, line)) {
      // "  sl  local_address rem_address   st tx_queue:rx_queue tr:tm->when retrnsmt   uid ..."
      // "... retrnsmt   uid  timeout inode ..."
      char local[64], remote[64];
      unsigned state = 0, uid = 0;
      unsigned long inode = 0;
      if (std::sscanf(line.c_str(), " %*s %63s %63s %x %*s %*s %*s %u %*u %lu", local, remote, &state, &uid, &inode) != 5)
        continue;
      auto port_of = [](const char* a) -> long {
        const char* colon = std::strrchr(a, ':');
        return colon ? std::strtol(colon + 1, nullptr, 16) : -1;
      };
      if (port_of(local) == client_port && port_of(remote) == server_port)
        return owner_known(state, inode) ? std::optional<uid_t>(static_cast<uid_t>(uid)) : std::nullopt;
    }
  }
  return std::nullopt;
}

}  // namespace

PeerLookup::PeerLookup() {
  fd_ = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (fd_ < 0) return;
  // The kernel answers at once; the bound only keeps a lost answer from holding the caller.
  timeval tv{1, 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  // A kernel without TCP diagnostics answers "no such socket" for every pair, which would read as
  // every client gone: it must find a connection of this process first, else the tables are read.
  bool answers = false;
  int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in server{};
  server.sin_family = AF_INET;
  server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof server;
  if (listener >= 0 && client >= 0 && ::bind(listener, reinterpret_cast<sockaddr*>(&server), sizeof server) == 0 &&
      ::listen(listener, 1) == 0 && ::getsockname(listener, reinterpret_cast<sockaddr*>(&server), &len) == 0 &&
      ::connect(client, reinterpret_cast<sockaddr*>(&server), sizeof server) == 0) {
    sockaddr_in own{};
    len = sizeof own;
    if (::getsockname(client, reinterpret_cast<sockaddr*>(&own), &len) == 0) {
      Peer p = ask_netlink(own, server);
      answers = p.kind == Peer::Kind::User && p.uid == ::geteuid();
    }
  }
  if (client >= 0) ::close(client);
  if (listener >= 0) ::close(listener);
  if (!answers) {
    ::close(fd_);
    fd_ = -1;
  }
}

PeerLookup::~PeerLookup() {
  if (fd_ >= 0) ::close(fd_);
}

PeerLookup::Peer PeerLookup::find(const sockaddr_in& client, const sockaddr_in& server) {
  if (fd_ >= 0) return ask_netlink(client, server);
  if (auto uid = uid_from_tables(ntohs(client.sin_port), ntohs(server.sin_port))) return {Peer::Kind::User, *uid};
  return {};
}

PeerLookup::Peer PeerLookup::ask_netlink(const sockaddr_in& client, const sockaddr_in& server) {
  struct {
    nlmsghdr header;
    inet_diag_req_v2 body;
  } req{};
  const uint32_t seq = ++seq_;
  req.header.nlmsg_len = sizeof req;
  req.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  req.header.nlmsg_flags = NLM_F_REQUEST;  // one socket, no dump
  req.header.nlmsg_seq = seq;
  req.body.sdiag_family = AF_INET;
  req.body.sdiag_protocol = IPPROTO_TCP;
  req.body.idiag_states = ~0u;
  // The client's socket: its own address first, then its peer's. Ports and addresses stay in
  // network order.
  req.body.id.idiag_sport = client.sin_port;
  req.body.id.idiag_dport = server.sin_port;
  req.body.id.idiag_src[0] = client.sin_addr.s_addr;
  req.body.id.idiag_dst[0] = server.sin_addr.s_addr;
  req.body.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  req.body.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;

  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  ssize_t sent;
  do {
    sent = ::sendto(fd_, &req, sizeof req, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel);
  } while (sent < 0 && errno == EINTR);
  if (sent != static_cast<ssize_t>(sizeof req)) return {};

  alignas(nlmsghdr) char buf[8192];
  // Answers to earlier questions that timed out may still be waiting: skip them by number.
  for (int reads = 0; reads < 16; ++reads) {
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return {};
    int left = static_cast<int>(n);
    // (The netlink macros compare the header's unsigned length with the signed count they are given.)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wsign-compare"
    for (auto* h = reinterpret_cast<nlmsghdr*>(buf); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
      if (h->nlmsg_seq != seq) continue;
      if (h->nlmsg_type == NLMSG_ERROR) {
        if (h->nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr))) return {};
        // No socket with that address pair: the client has gone altogether.
        const int error = static_cast<const nlmsgerr*>(NLMSG_DATA(h))->error;
        return error == -ENOENT ? Peer{Peer::Kind::Gone, 0} : Peer{};
      }
      if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY || h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) return {};
      const auto* d = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
      if (d->id.idiag_sport != client.sin_port || d->id.idiag_dport != server.sin_port) return {};
      if (!owner_known(d->idiag_state, d->idiag_inode)) return {Peer::Kind::Gone, 0};
      return {Peer::Kind::User, static_cast<uid_t>(d->idiag_uid)};
    }
#pragma GCC diagnostic pop
  }
  return {};
}

}  // namespace tavrin_app_lib::transport
