#include "media_index/picture_child.hpp"

#include <malloc.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <common/fd.hpp>
#include <common/log.hpp>
#include <common/missing.hpp>
#include <common/process.hpp>
#include <common/utf8.hpp>

#include "media_index/thumbnail_ffmpeg.hpp"

namespace media_index::picture_child {

namespace {

constexpr const char* kTarget = "media_index::picture_child";
using thumbnail_chain::Thumbnail;
using Bytes = std::vector<std::uint8_t>;

void put_u32(Bytes& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

std::uint32_t get_u32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

void put_field(Bytes& out, const std::optional<std::string>& text) {
  out.push_back(text ? 1 : 0);
  if (!text) return;
  put_u32(out, static_cast<std::uint32_t>(text->size()));
  const std::size_t at = out.size();
  out.resize(at + text->size());
  if (!text->empty()) std::memcpy(out.data() + at, text->data(), text->size());
}

std::optional<std::string> native_of(const std::optional<std::filesystem::path>& p) {
  if (!p) return std::nullopt;
  return p->native();
}

// Reads the fields of a request one after the other; any field that does not fit ends it as garbled.
struct Cursor {
  std::span<const std::uint8_t> rest;
  bool bad = false;

  std::optional<std::string> field() {
    if (bad || rest.empty()) return fail();
    const std::uint8_t flag = rest[0];
    rest = rest.subspan(1);
    if (flag == 0) return std::nullopt;
    if (flag != 1 || rest.size() < 4) return fail();
    const std::uint32_t n = get_u32(rest.data());
    rest = rest.subspan(4);
    if (n > rest.size()) return fail();
    std::string text(reinterpret_cast<const char*>(rest.data()), n);
    rest = rest.subspan(n);
    // A path holds no NUL: the system would read a shorter one.
    if (text.find('\0') != std::string::npos) return fail();
    return text;
  }
  std::optional<std::filesystem::path> path() {
    auto text = field();
    if (!text) return std::nullopt;
    return std::filesystem::path(std::move(*text));
  }
  std::nullopt_t fail() {
    bad = true;
    return std::nullopt;
  }
};

bool is_webp(std::span<const std::uint8_t> b) {
  return b.size() >= 12 && std::memcmp(b.data(), "RIFF", 4) == 0 && std::memcmp(b.data() + 8, "WEBP", 4) == 0;
}

// A send that never raises SIGPIPE when the other side has gone; a plain write where `fd` is no socket.
ssize_t write_some(int fd, const std::uint8_t* data, std::size_t n) {
  ssize_t w = ::send(fd, data, n, MSG_NOSIGNAL);
  if (w < 0 && errno == ENOTSOCK) w = ::write(fd, data, n);
  return w;
}

// Fills `into` from `fd`: the bytes read before the stream ended, or an error.
common::Expected<std::size_t, FrameError> read_full(int fd, std::uint8_t* into, std::size_t n, const Patience* p) {
  std::size_t got = 0;
  while (got < n) {
    if (p) {
      for (;;) {
        if (p->stop.stop_requested()) return std::unexpected(FrameError::Stopped);
        const auto now = p->clock->now();
        if (now >= p->deadline) return std::unexpected(FrameError::TimedOut);
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(p->deadline - now).count();
        pollfd pfd{fd, POLLIN, 0};
        const int ready = ::poll(&pfd, 1, static_cast<int>(std::clamp<long long>(left, 1, 50)));
        if (ready > 0) break;
        if (ready < 0 && errno != EINTR) return std::unexpected(FrameError::Io);
      }
    }
    const ssize_t r = ::read(fd, into + got, n - got);
    if (r == 0) break;
    if (r < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(FrameError::Io);
    }
    got += static_cast<std::size_t>(r);
  }
  return got;
}

bool same_paths(const media_metadata::SdkPaths& a, const media_metadata::SdkPaths& b) {
  return a.r3d_sdk_dir == b.r3d_sdk_dir && a.sony_raw_lib == b.sony_raw_lib && a.braw_sdk_dir == b.braw_sdk_dir &&
         a.ffmpeg_lib_dir == b.ffmpeg_lib_dir && a.arri_image_sdk_dir == b.arri_image_sdk_dir;
}

const char* frame_error_text(FrameError e) {
  switch (e) {
    case FrameError::End: return "it ended";
    case FrameError::Truncated: return "its answer was cut short";
    case FrameError::Oversize: return "its answer was too large";
    case FrameError::TimedOut: return "it took too long";
    case FrameError::Stopped: return "the work was stopped";
    case FrameError::Io: return "its answer could not be read";
  }
  return "it failed";
}

}  // namespace

std::vector<std::uint8_t> encode_request(const Request& r) {
  Bytes out;
  put_field(out, r.path.native());
  put_field(out, native_of(r.kits.r3d_sdk_dir));
  put_field(out, native_of(r.kits.sony_raw_lib));
  put_field(out, native_of(r.kits.braw_sdk_dir));
  put_field(out, native_of(r.kits.ffmpeg_lib_dir));
  put_field(out, native_of(r.kits.arri_image_sdk_dir));
  put_field(out, r.ffmpeg);
  put_field(out, r.ffmpeg_unusable);
  return out;
}

std::optional<Request> decode_request(std::span<const std::uint8_t> frame) {
  Cursor c{frame};
  Request r;
  auto path = c.path();
  if (!path || path->empty()) return std::nullopt;
  r.path = std::move(*path);
  r.kits.r3d_sdk_dir = c.path();
  r.kits.sony_raw_lib = c.path();
  r.kits.braw_sdk_dir = c.path();
  r.kits.ffmpeg_lib_dir = c.path();
  r.kits.arri_image_sdk_dir = c.path();
  r.ffmpeg = c.field();
  r.ffmpeg_unusable = c.field();
  if (c.bad || !c.rest.empty()) return std::nullopt;
  return r;
}

std::vector<std::uint8_t> encode_answer(const Thumbnail& picture, const std::optional<std::string>& missing,
                                        error::PictureLack lack) {
  if (!picture && missing && !missing->empty()) {
    Bytes out(1 + missing->size());
    out[0] = lack == error::PictureLack::Failed ? 3 : lack == error::PictureLack::Refused ? 4 : 2;
    std::memcpy(out.data() + 1, missing->data(), missing->size());
    return out;
  }
  Bytes out(1 + (picture ? picture->size() : 0));
  out[0] = picture ? 1 : 0;
  if (picture && !picture->empty()) std::memcpy(out.data() + 1, picture->data(), picture->size());
  return out;
}

std::optional<Thumbnail> decode_answer(std::span<const std::uint8_t> frame, std::optional<std::string>* missing,
                                       std::optional<error::PictureLack>* lack) {
  if (frame.empty()) return std::nullopt;
  if (frame[0] == 0) {
    if (frame.size() != 1) return std::nullopt;
    return Thumbnail{};
  }
  if (frame[0] >= 2 && frame[0] <= 4) {
    if (frame.size() < 2) return std::nullopt;
    if (missing) *missing = common::lossy_utf8(std::string_view(reinterpret_cast<const char*>(frame.data() + 1), frame.size() - 1));
    if (lack)
      *lack = frame[0] == 3 ? error::PictureLack::Failed : frame[0] == 4 ? error::PictureLack::Refused : error::PictureLack::Missing;
    return Thumbnail{};
  }
  if (frame[0] != 1 || !is_webp(frame.subspan(1))) return std::nullopt;
  return Thumbnail{Bytes(frame.begin() + 1, frame.end())};
}

common::Expected<std::vector<std::uint8_t>, FrameError> read_frame(int fd, std::size_t max, const Patience* patience) {
  std::uint8_t head[4];
  const std::size_t got = TAVRIN_TRY(read_full(fd, head, sizeof head, patience));
  if (got == 0) return std::unexpected(FrameError::End);
  if (got < sizeof head) return std::unexpected(FrameError::Truncated);
  const std::uint32_t n = get_u32(head);
  if (n > max) return std::unexpected(FrameError::Oversize);
  Bytes payload(n);
  const std::size_t body = TAVRIN_TRY(read_full(fd, payload.data(), n, patience));
  if (body < n) return std::unexpected(FrameError::Truncated);
  return payload;
}

bool write_frame(int fd, std::span<const std::uint8_t> payload) {
  if (payload.size() > UINT32_MAX) return false;
  Bytes out(payload.size() + 4);
  const auto n = static_cast<std::uint32_t>(payload.size());
  for (int i = 0; i < 4; ++i) out[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(n >> (8 * i));
  if (!payload.empty()) std::memcpy(out.data() + 4, payload.data(), payload.size());
  std::size_t done = 0;
  while (done < out.size()) {
    const ssize_t w = write_some(fd, out.data() + done, out.size() - done);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<std::size_t>(w);
  }
  return true;
}

int serve(int in, int out) {
  media_metadata::SdkPaths folders;
  media_metadata::Kits kits;
  bool have_kits = false;
  for (;;) {
    auto frame = read_frame(in, kMaxRequest);
    if (!frame) return frame.error() == FrameError::End ? 0 : 1;
    auto request = decode_request(*frame);
    if (!request) return 1;
    // The kits stay loaded from one request to the next while their folders stay the same.
    if (!have_kits || !same_paths(folders, request->kits)) {
      folders = request->kits;
      kits = media_metadata::Kits(folders);
      have_kits = true;
    }
    thumbnail_ffmpeg::INJECTED_FFMPEG().set(request->ffmpeg, request->ffmpeg_unusable);
    thumbnail_chain::Made made;
    try {
      made = thumbnail_chain::thumbnail_here(request->path, thumbnail_chain::Request{kits, {}, nullptr});
    } catch (...) {
      made = {};
    }
    if (made.picture && made.picture->size() + 1 > kMaxAnswer) made.picture.reset();
    std::optional<std::string> why;
    if (!made.picture && made.lack && !made.why.empty()) why = std::move(made.why);
    // The reason fits the frame whatever its length.
    if (why && why->size() + 1 > kMaxAnswer) why->resize(kMaxAnswer - 1);
    if (!write_frame(out, encode_answer(made.picture, why, made.lack.value_or(error::PictureLack::Missing)))) return 1;
  }
}

int child_main(std::string_view parent, const char* name) {
  // Nothing of the instance but the socket on standard input and output stays open here.
  ::close_range(3, ~0U, 0);
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  // Started through /proc/self/exe, the process would be shown as "exe"; its threads take the name too.
  if (name) ::prctl(PR_SET_NAME, name, 0, 0, 0);
  if (std::to_string(::getppid()) != parent) return 1;
  // The child lives for one burst of pictures and its memory goes with it: what the decoders free is
  // kept for the next picture instead of being given back and faulted in again.
  ::mallopt(M_TRIM_THRESHOLD, 256 << 20);
  ::mallopt(M_MMAP_THRESHOLD, 32 << 20);
  return serve(0, 1);
}

// ---------------------------------------------------------------------------------------------------
// The pool of children.

namespace {

// Whether the process is stopped, has ended or is gone (its state in /proc/PID/stat).
bool stopped_or_gone(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), {});
  const auto paren = stat.rfind(')');
  if (paren == std::string::npos || paren + 2 >= stat.size()) return true;
  const char state = stat[paren + 2];
  return state == 'T' || state == 't' || state == 'Z' || state == 'X';
}

// The processes the child started, from every one of its threads.
std::vector<pid_t> children_of(pid_t pid) {
  std::vector<pid_t> out;
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream in(task.path() / "children");
    long child = 0;
    while (in >> child)
      if (child > 0) out.push_back(static_cast<pid_t>(child));
  }
  return out;
}

// A started child; dropping it kills its process group and reaps it. A program it started in a process
// group of its own (the FFmpeg program, which its runner gives one) would outlive it: the child is
// stopped first, so that it starts no more, and those programs' groups are killed before it.
struct Child {
  pid_t pid = -1;
  common::Fd sock;
  common::Clock::steady_time idle_since{};

  Child() = default;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() {
    if (pid <= 0) return;
    ::kill(pid, SIGSTOP);
    for (int i = 0; i < 200 && !stopped_or_gone(pid); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    for (pid_t started : children_of(pid)) {
      ::kill(-started, SIGKILL);
      ::kill(started, SIGKILL);
    }
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
    sock.reset();
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
};

// A child in a process group of its own, its standard input and output one end of a socket pair, its
// standard error /dev/null; the error is the system's reason when it could not be started.
common::Expected<std::unique_ptr<Child>, int> spawn_child(std::vector<std::string> argv,
                                                           const std::optional<std::string>& program) {
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return std::unexpected(errno);
  common::Fd mine(sv[0]), theirs(sv[1]);
  // The child checks that its parent is still this process once it has asked to die with it.
  argv.push_back(std::to_string(::getpid()));
  auto pid = common::process::spawn_connected(argv, theirs.get(), program);
  if (!pid) return std::unexpected(pid.error().value());
  auto child = std::make_unique<Child>();
  child->pid = *pid;
  child->sock = std::move(mine);
  return child;
}

}  // namespace

struct ChildPictureMaker::State {
  Options o;
  mutable std::mutex m;
  std::condition_variable_any cv;
  std::vector<std::unique_ptr<Child>> idle;
  std::size_t busy = 0;
  // Children are started by the keeper thread: a child dies with the thread that started it, and the
  // callers' threads come and go with the pool they run on.
  std::deque<std::function<void()>> jobs;
  std::atomic<bool> told_no_start{false};
  bool closed = false;  // the keeper has ended: no child is started any more
  std::jthread keeper;

  void keep(std::stop_token st) {
    std::unique_lock lock(m);
    while (!st.stop_requested()) {
      // Idle children are looked at a few times a second; with none, the keeper sleeps until it is asked
      // for a child or one is given back, so an instance between scans is not woken for nothing.
      if (idle.empty())
        cv.wait(lock, st, [&] { return !jobs.empty() || !idle.empty(); });
      else
        cv.wait_for(lock, st, std::chrono::milliseconds(200), [&] { return !jobs.empty(); });
      while (!jobs.empty()) {
        auto job = std::move(jobs.front());
        jobs.pop_front();
        lock.unlock();
        job();
        lock.lock();
      }
      const auto now = o.clock->now();
      std::vector<std::unique_ptr<Child>> ending;
      for (auto it = idle.begin(); it != idle.end();) {
        if (now - (*it)->idle_since >= o.idle) {
          ending.push_back(std::move(*it));
          it = idle.erase(it);
        } else {
          ++it;
        }
      }
      lock.unlock();
      ending.clear();
      lock.lock();
    }
    // Whoever still waits for a child gets none.
    closed = true;
    for (auto& job : jobs) job();
    jobs.clear();
    auto ending = std::move(idle);
    lock.unlock();
    ending.clear();
  }

  // An idle child, else a new one started by the keeper while fewer than `most` are alive, else the
  // first that is given back; null when none could be started, or (with `stopped` set) when the stop
  // came first.
  std::unique_ptr<Child> take(std::stop_token stop, bool& stopped) {
    std::unique_lock lock(m);
    const std::size_t most = std::max<std::size_t>(o.most, 1);
    cv.wait(lock, stop, [&] { return closed || !idle.empty() || idle.size() + busy < most; });
    if (stop.stop_requested()) {
      stopped = true;
      return nullptr;
    }
    if (!idle.empty()) {
      auto c = std::move(idle.back());
      idle.pop_back();
      ++busy;
      return c;
    }
    if (closed) return nullptr;
    // Started at the first picture: an instance that makes none runs no keeper.
    if (!keeper.joinable()) keeper = std::jthread([this](std::stop_token st) { keep(st); });
    auto started = std::make_shared<std::promise<common::Expected<std::unique_ptr<Child>, int>>>();
    auto answer = started->get_future();
    jobs.push_back([this, started] { started->set_value(spawn_child(o.argv, o.program)); });
    ++busy;
    lock.unlock();
    cv.notify_all();
    auto child = answer.get();
    if (child) return std::move(*child);
    lock.lock();
    --busy;
    lock.unlock();
    cv.notify_all();
    if (!told_no_start.exchange(true))
      common::log::warn(kTarget, "[PictureChild] cannot start a process for pictures ({}); they are made here",
                        std::strerror(child.error()));
    return nullptr;
  }

  void give_back(std::unique_ptr<Child> c) {
    {
      std::lock_guard lock(m);
      c->idle_since = o.clock->now();
      idle.push_back(std::move(c));
      --busy;
    }
    cv.notify_all();
  }

  void discard(std::unique_ptr<Child> c) {
    c.reset();
    {
      std::lock_guard lock(m);
      --busy;
    }
    cv.notify_all();
  }
};

std::size_t usable_cores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) return static_cast<std::size_t>(CPU_COUNT(&set));
  return std::max(1u, std::thread::hardware_concurrency());
}

std::shared_ptr<ChildPictureMaker> ChildPictureMaker::start(Options options) {
  if (!options.clock) options.clock = common::system_clock();
  auto state = std::make_shared<State>();
  state->o = std::move(options);
  return std::shared_ptr<ChildPictureMaker>(new ChildPictureMaker(std::move(state)));
}

ChildPictureMaker::~ChildPictureMaker() {
  std::jthread keeper;
  {
    std::lock_guard lock(state_->m);
    state_->closed = true;
    keeper = std::move(state_->keeper);
  }
  keeper.request_stop();
  state_->cv.notify_all();
  if (keeper.joinable()) keeper.join();
  state_->idle.clear();
}

std::size_t ChildPictureMaker::children() const {
  std::lock_guard lock(state_->m);
  return state_->idle.size() + state_->busy;
}

std::optional<thumbnail_chain::Made> ChildPictureMaker::make(const std::filesystem::path& path,
                                                            const thumbnail_chain::Request& request) {
  const auto& kits = request.kits;
  const auto& stop = request.stop;
  auto failed = [](std::string why) {
    return thumbnail_chain::Made{std::nullopt, error::PictureLack::Failed, std::move(why)};
  };
  const auto payload = encode_request(Request{path, kits.paths(), thumbnail_ffmpeg::injected_ffmpeg_path(),
                                              thumbnail_ffmpeg::INJECTED_FFMPEG().unusable()});
  if (payload.size() > kMaxRequest) return std::nullopt;
  State& s = *state_;
  const std::string text = common::lossy_utf8(path.native());
  // A child that ended while idle has not seen the request: one more child is asked.
  for (int attempt = 0; attempt < 2; ++attempt) {
    bool stopped = false;
    auto child = s.take(stop, stopped);
    if (stopped) return failed("缩略图已取消");
    if (!child) return std::nullopt;
    if (!write_frame(child->sock.get(), payload)) {
      s.discard(std::move(child));
      continue;
    }
    Patience patience{s.o.clock, s.o.clock->now() + s.o.time_limit, stop};
    auto frame = read_frame(child->sock.get(), kMaxAnswer, &patience);
    if (!frame) {
      s.discard(std::move(child));
      if (frame.error() == FrameError::Stopped)
        common::log::debug(kTarget, "[PictureChild] {}: stopped, no picture", text);
      else
        common::log::warn(kTarget, "[PictureChild] {}: no picture, the process making it was ended: {}", text,
                          frame_error_text(frame.error()));
      return failed(frame.error() == FrameError::Stopped ? std::string("缩略图已取消")
                                                         : std::string("出图的子进程被终止: ") + frame_error_text(frame.error()));
    }
    std::optional<std::string> why;
    std::optional<error::PictureLack> lack;
    auto answer = decode_answer(*frame, &why, &lack);
    if (!answer) {
      s.discard(std::move(child));
      common::log::warn(kTarget, "[PictureChild] {}: no picture, the process making it answered garbage", text);
      return failed("出图的子进程答非所问");
    }
    s.give_back(std::move(child));
    thumbnail_chain::Made made{std::move(*answer), std::nullopt, {}};
    if (!made.picture && why) {
      made.lack = lack.value_or(error::PictureLack::Missing);
      made.why = std::move(*why);
    }
    return made;
  }
  common::log::warn(kTarget, "[PictureChild] {}: no picture, the process making it did not take the request", text);
  return failed("出图的子进程没有接下请求");
}

}  // namespace media_index::picture_child
