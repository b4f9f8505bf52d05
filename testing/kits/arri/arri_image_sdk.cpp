// A stand-in of the ARRI Image SDK: the eleven entry points the program binds, under ARRI's namespaces and
// signatures, and objects whose virtual tables put each operation at the entry the program calls. `process`
// answers a ramp of RGB floats at the descriptor's display size.
//
// Environment:
//   TAVRIN_KIT_LOG        a file that gets one line per call ("name arguments")
//   TAVRIN_ARRI_XML_DIR   a folder where each text given to from_xml is kept, named after its root element
//   TAVRIN_ARRI_FAIL      "step" or "step:code:message": that step fails (a Result with the code and message,
//                         or no object for the steps that answer one)
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

// Serves a decoder client with objects that record calls and return a generated picture. The
// device manager leads to a device and its allocator and queues; a factory leads through an
// abstraction to an instance, whose `process` builds the output sample. The XML given to
// `from_xml` is copied along that second chain until `process` reads the picture size from it.
// Objects built with `make` are owned by `g_live`, so each pointer handed out is borrowed and ends
// with `uninitialize`. Named steps can be made to fail through `failing` and `result_of`.
#define KIT_API __attribute__((visibility("default")))

namespace ArriImageSdk {

namespace Types {
struct UUID {
  std::uint8_t bytes[16];
};
struct Rational {
  std::uint32_t numerator, denominator;
};
}  // namespace Types

// Left incomplete: a listener is only tested for null and never called.
class ILogListener;

// Two words, as the SDK's shared pointer; a copy or a destruction releases nothing (objects live until
// uninitialize).
template <class T>
class SharedPtr {
 public:
  SharedPtr() = default;
  // The user-written copy constructor and destructor matter although they do nothing special. They
  // make the type non-trivial for calls, so the Itanium C++ ABI passes it by hidden reference and
  // returns it through a hidden pointer. Defaulting both would move the two words into registers
  // and change the calling convention of functions that take or return it by value.
  SharedPtr(const SharedPtr& o) : ptr(o.ptr), ctrl(o.ctrl) {}
  ~SharedPtr() {}
  T* ptr = nullptr;
  // Only carried along; no code here dereferences it.
  void* ctrl = nullptr;
};

class KIT_API Result {
 public:
  Result() = default;
  Result(const Result& o);
  ~Result();
  const char* msg() const;
  const char* errorCodeAsText() const;
  struct Detail {
    std::string code, message;
  };
  // Null means success. A non-null detail means failure even when both its texts are empty. Each
  // Result owns its own Detail.
  Detail* detail = nullptr;
};

namespace Metadata {
class IMetaElement;
KIT_API Result from_xml(const void* text, unsigned long length, SharedPtr<IMetaElement>& element);
}  // namespace Metadata
namespace Platform {
class IMemoryBlock;
namespace Cpu {
KIT_API unsigned long platformId();
}
}  // namespace Platform
namespace Transform {
class IDecoderFactory;
class IAsyncSample;
class KIT_API ArriRawDecoder {
 public:
  static SharedPtr<IDecoderFactory> makeFactory();
};
class KIT_API ArriCoreDecoder {
 public:
  static SharedPtr<IDecoderFactory> makeFactory();
};
KIT_API Result makeSample(unsigned long long frame, const Types::Rational& rate,
                          SharedPtr<const Metadata::IMetaElement> capture, SharedPtr<Platform::IMemoryBlock> block,
                          SharedPtr<IAsyncSample>& sample);
}  // namespace Transform
class IDeviceManager;
KIT_API Result initialize(const Types::UUID* uuids, unsigned long count, SharedPtr<ILogListener> listener,
                          const char* folder);
KIT_API void uninitialize();
KIT_API IDeviceManager* deviceManager();

}  // namespace ArriImageSdk

namespace {

using namespace ArriImageSdk;

void note(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// The variable is read and the file reopened in append mode on each call, so a line is on file as
// soon as the call returns, and a test can switch logs between calls. With no variable, or a file
// that cannot be opened, the line is dropped silently.
void note(const char* fmt, ...) {
  const char* path = std::getenv("TAVRIN_KIT_LOG");
  if (!path) return;
  FILE* f = std::fopen(path, "a");
  if (!f) return;
  va_list args;
  va_start(args, fmt);
  std::vfprintf(f, fmt, args);
  va_end(args);
  std::fputc('\n', f);
  std::fclose(f);
}

// The failure asked for `step`, if any: (code, message).
bool failing(const char* step, std::string* code = nullptr, std::string* message = nullptr) {
  const char* s = std::getenv("TAVRIN_ARRI_FAIL");
  if (!s) return false;
  std::string spec(s);
  // The text splits at the first two colons only: "process:E7:bad:thing" gives the step "process",
  // the code "E7" and the message "bad:thing". A bare "process" gives an empty code and message
  // but still counts as a failure.
  std::string name = spec.substr(0, spec.find(':'));
  if (name != step) return false;
  std::string rest = spec.size() > name.size() ? spec.substr(name.size() + 1) : "";
  if (code) *code = rest.substr(0, rest.find(':'));
  if (message) *message = rest.find(':') == std::string::npos ? "" : rest.substr(rest.find(':') + 1);
  return true;
}

// Turns the environment's request into a Result; callers test `detail` to decide whether to fill
// their output.
Result result_of(const char* step) {
  Result r;
  std::string code, message;
  if (failing(step, &code, &message)) r.detail = new Result::Detail{code, message};
  return r;
}

// Everything handed out since initialize, freed by uninitialize.
struct Object {
  // Must stay the first virtual function. It takes entry 0 and the destructor entries 1 and 2, so
  // the first virtual function a derived struct adds lands at entry 3. Adding or moving one here
  // would shift all the entry numbers noted below.
  virtual void slot0() {}
  virtual ~Object() = default;
};
// Guards `g_live` and the two initialization variables below.
std::mutex g_m;
std::vector<Object*> g_live;
bool g_initialized = false;
unsigned long g_initializations = 0;

// T has to derive from Object, since `uninitialize` deletes through Object's virtual destructor.
// The object is built before the lock is taken, so the lock covers only the registration.
template <class T, class... A>
T* make(A&&... args) {
  T* o = new T(std::forward<A>(args)...);
  std::lock_guard lock(g_m);
  g_live.push_back(o);
  return o;
}
// Wraps without taking ownership; the object has to be registered by `make`, or live elsewhere.
template <class T>
SharedPtr<T> shared(T* o) {
  SharedPtr<T> p;
  p.ptr = o;
  p.ctrl = o;
  return p;
}

// The token `platformId` gives out. Calls that get it back log "platform", and anything else is
// logged as "other" without failing, so a mismatch shows in the log only.
constexpr unsigned long kPlatform = 0xC0FFEE;

// Entries are laid out so that the program's entry numbers reach them (the virtual destructor of Object
// takes entries 1 and 2).
struct MetaElement : Object {
  std::string text;
  explicit MetaElement(std::string t) : text(std::move(t)) {}
};

struct MemoryBlock : Object {
  virtual std::uint64_t size() { return bytes.size(); }  // entry 3
  virtual void* data() {                                 // entry 4
    // One entry serves both directions: `is_output`, set only by `process`, chooses which step
    // name can make the address null.
    if (failing(is_output ? "outputData" : "inputData")) return nullptr;
    return bytes.data();
  }
  // Further entries, so that a diagnostic dump of sixteen entries stays inside the table.
  virtual void e5() {}
  virtual void e6() {}
  virtual void e7() {}
  virtual void e8() {}
  virtual void e9() {}
  virtual void e10() {}
  virtual void e11() {}
  virtual void e12() {}
  virtual void e13() {}
  virtual void e14() {}
  virtual void e15() {}
  bool is_output = false;
  // On a 64-bit target the words are the table pointer, `is_output` padded to a word, then the two
  // spares. Removing or reordering these fields would put part of `bytes` in the fourth word.
  std::uintptr_t spare[2] = {};  // the object's fourth word is 0: no inner object
  std::vector<std::uint8_t> bytes;
};

struct Allocator : Object {
  virtual Result alloc(std::uint64_t length, SharedPtr<Platform::IMemoryBlock>& out) {  // entry 3
    note("alloc %llu", static_cast<unsigned long long>(length));
    Result r = result_of("alloc");
    if (r.detail) return r;
    auto* b = make<MemoryBlock>();
    // "shortInput" still reports success but gives one byte less than asked: 100 becomes 99, and 0
    // stays 0. `size()` then reports the smaller number, so the caller can notice.
    b->bytes.resize(failing("shortInput") ? (length ? length - 1 : 0) : length);
    // IMemoryBlock is never defined, so the cast only relabels the pointer. The address still
    // points at the MemoryBlock's table, and `makeSample` casts it back.
    out = shared(reinterpret_cast<Platform::IMemoryBlock*>(b));
    return r;
  }
};

struct Queues : Object {};

struct Device : Object {
  virtual void e3() {}
  virtual void e4() {}
  virtual void e5() {}
  virtual void e6() {}
  virtual void e7() {}
  virtual Result getCommandQueueProvider(SharedPtr<Queues>& out, std::uint32_t a, std::uint32_t b) {  // entry 8
    note("getCommandQueueProvider %u %u", a, b);
    Result r = result_of("getCommandQueueProvider");
    // The output is written on success only; after a failure the caller's pointer keeps what it
    // held.
    if (!r.detail) out = shared(make<Queues>());
    return r;
  }
  virtual Result getMemoryAllocator(std::uint32_t flags, SharedPtr<Allocator>& out) {  // entry 9
    note("getMemoryAllocator 0x%x", flags);
    Result r = result_of("getMemoryAllocator");
    if (!r.detail) out = shared(make<Allocator>());
    return r;
  }
};

struct Manager : Object {
  virtual void e3() {}
  virtual void e4() {}
  virtual void e5() {}
  virtual Result getDevice(unsigned long platform, unsigned long index, SharedPtr<Device>& out) {  // entry 6
    note("getDevice %s %lu", platform == kPlatform ? "platform" : "other", index);
    Result r = result_of("getDevice");
    if (!r.detail) out = shared(make<Device>());
    return r;
  }
};

struct Sample : Object {
  virtual void e3() {}
  virtual void e4() {}
  virtual SharedPtr<Platform::IMemoryBlock> memoryBlock() {  // entry 5
    note("memoryBlock");
    if (failing("memoryBlock")) return {};
    return shared(reinterpret_cast<Platform::IMemoryBlock*>(block));
  }
  // Borrowed: the block has its own entry in `g_live`, so deleting it along with the sample would
  // free it twice.
  MemoryBlock* block = nullptr;
  std::uint64_t frame = 0;
};

// Finds the first exact opening tag and reads the digits behind it:
// "<displayWidth>4448</displayWidth>" gives 4448, as strtoul stops at the "<". A missing tag, or
// one with attributes, gives 0 and so an empty picture.
std::uint32_t display_value(const std::string& xml, const char* name) {
  std::string open = std::string("<") + name + ">";
  auto at = xml.find(open);
  return at == std::string::npos ? 0 : static_cast<std::uint32_t>(std::strtoul(xml.c_str() + at + open.size(), nullptr, 10));
}

struct Instance : Object {
  explicit Instance(std::string d) : descriptor(std::move(d)) {}
  virtual void e3() {}
  virtual void e4() {}
  virtual void e5() {}
  virtual void e6() {}
  virtual void e7() {}
  virtual void e8() {}
  virtual void e9() {}
  virtual void e10() {}
  virtual void e11() {}
  virtual void e12() {}
  virtual void e13() {}
  virtual Result process(SharedPtr<Sample>& input, Queues& queues, Allocator& a, Allocator& b,
                         SharedPtr<Sample>& out) {  // entry 14
    // The caller is expected to pass the same allocator twice. Two different ones only turn the
    // log word into "mixed"; the picture is still made.
    note("process %s %s", input.ptr && input.ptr->block ? "input" : "no-input", &a == &b && &queues ? "ok" : "mixed");
    Result r = result_of("process");
    // "noOutputSample" returns a successful Result and leaves `out` untouched, which makes the
    // caller check the pointer as well as the status.
    if (r.detail || failing("noOutputSample")) return r;
    std::uint32_t w = display_value(descriptor, "displayWidth"), h = display_value(descriptor, "displayHeight");
    auto* block = make<MemoryBlock>();
    block->is_output = true;
    // Widened before multiplying, so the product is not cut to 32 bits. A 4 by 2 picture needs 24
    // floats, or 96 bytes.
    std::size_t floats = static_cast<std::size_t>(w) * h * 3;
    block->bytes.reserve(floats * sizeof(float) + 1);  // an empty picture still has an address
    // "shortOutput" drops the last byte, so those 96 bytes become 95; an empty picture stays at 0
    // instead of wrapping around.
    block->bytes.resize(floats * sizeof(float) - (failing("shortOutput") && floats ? 1 : 0));
    std::vector<float> px(floats);
    for (std::uint32_t y = 0; y < h; ++y)
      for (std::uint32_t x = 0; x < w; ++x) {
        float* p = px.data() + (static_cast<std::size_t>(y) * w + x) * 3;
        // Red runs from 0 to 1 across the width: for w = 5 the columns are 0, 0.25, 0.5, 0.75 and
        // 1. A single column gets 0, which avoids dividing by zero. Green does the same down the
        // height.
        p[0] = w > 1 ? static_cast<float>(x) / static_cast<float>(w - 1) : 0.0f;
        p[1] = h > 1 ? static_cast<float>(y) / static_cast<float>(h - 1) : 0.0f;
        p[2] = 0.5f;
      }
    // The copy is limited to the block's size, since "shortOutput" may have made it smaller than
    // the float data.
    if (!px.empty()) std::memcpy(block->bytes.data(), px.data(), std::min(block->bytes.size(), floats * sizeof(float)));
    auto* s = make<Sample>();
    s->block = block;
    out = shared(s);
    return r;
  }
  std::string descriptor;
};

struct Abstraction : Object {
  explicit Abstraction(std::string d) : descriptor(std::move(d)) {}
  virtual void e3() {}
  virtual void e4() {}
  virtual void e5() {}
  virtual void e6() {}
  virtual void e7() {}
  virtual void e8() {}
  virtual void e9() {}
  virtual Result createInstance(unsigned long p1, unsigned long p2, unsigned long p3, unsigned long count,
                                SharedPtr<Instance>& out) {  // entry 10
    note("createInstance %s %lu", p1 == kPlatform && p2 == kPlatform && p3 == kPlatform ? "platform" : "other", count);
    Result r = result_of("createInstance");
    if (!r.detail) out = shared(make<Instance>(descriptor));
    return r;
  }
  std::string descriptor;
};

struct Factory : Object {
  explicit Factory(const char* k) : kind(k) {}
  virtual void e3() {}
  virtual Result setInputDescriptor(SharedPtr<MetaElement> descriptor) {  // entry 4
    note("setInputDescriptor %s", descriptor.ptr ? "descriptor" : "none");
    Result r = result_of("setInputDescriptor");
    // Copies the text, so the factory does not depend on the caller's element afterwards. A null
    // descriptor leaves the previous input in place.
    if (descriptor.ptr) input = descriptor.ptr->text;
    return r;
  }
  virtual void e5() {}
  virtual void e6() {}
  virtual void e7() {}
  virtual Result validate() {  // entry 8
    note("validate");
    return result_of("validate");
  }
  virtual void e9() {}
  virtual Result getOutputDescriptor(unsigned long index, SharedPtr<MetaElement>& out) {  // entry 10
    note("getOutputDescriptor %lu", index);
    Result r = result_of("getOutputDescriptor");
    // The output descriptor is simply the input's text, which is how the display size reaches
    // `createAbstraction` and finally `process`.
    if (!r.detail) out = shared(make<MetaElement>(input));
    return r;
  }
  virtual Result createAbstraction(const MetaElement& output, SharedPtr<Abstraction>& out) {  // entry 11
    note("createAbstraction");
    Result r = result_of("createAbstraction");
    if (!r.detail) out = shared(make<Abstraction>(output.text));
    return r;
  }
  const char* kind;
  std::string input;
};

// A static object that is not in `g_live`, so `uninitialize` leaves it alone and the pointer from
// `deviceManager` stays the same across initialize cycles.
Manager g_manager;

SharedPtr<Transform::IDecoderFactory> factory(const char* kind) {
  note("makeFactory %s", kind);
  if (failing("makeFactory")) return {};
  return shared(reinterpret_cast<Transform::IDecoderFactory*>(make<Factory>(kind)));
}

}  // namespace

namespace ArriImageSdk {

// Copies the Detail itself, because both Results delete theirs.
Result::Result(const Result& o) : detail(o.detail ? new Detail(*o.detail) : nullptr) {}
Result::~Result() { delete detail; }
// Null on success and also for a failure without a message, so null alone does not tell the caller
// that the call succeeded.
const char* Result::msg() const { return detail && !detail->message.empty() ? detail->message.c_str() : nullptr; }
const char* Result::errorCodeAsText() const { return detail && !detail->code.empty() ? detail->code.c_str() : nullptr; }

Result initialize(const Types::UUID* uuids, unsigned long count, SharedPtr<ILogListener> listener,
                  const char* folder) {
  note("initialize %s %lu %s %s", uuids ? "uuids" : "null", count, listener.ptr ? "listener" : "none",
       folder ? folder : "(null)");
  Result r = result_of("initialize");
  if (!r.detail) {
    std::lock_guard lock(g_m);
    g_initialized = true;
    ++g_initializations;
  }
  return r;
}

void uninitialize() {
  std::vector<Object*> live;
  {
    std::lock_guard lock(g_m);
    // Takes the whole list under the lock and deletes outside it. An object made by another thread
    // meanwhile lands in the now empty `g_live` and is counted as live below.
    live.swap(g_live);
    g_initialized = false;
  }
  for (Object* o : live) delete o;
  std::size_t left;
  {
    std::lock_guard lock(g_m);
    left = g_live.size();
  }
  // `live` still has its size after the deletions, so it gives the number freed; the pointers in
  // it are dangling by now.
  note("uninitialize freed=%zu live=%zu", live.size(), left);
}

IDeviceManager* deviceManager() {
  note("deviceManager");
  if (failing("deviceManager")) return nullptr;
  return reinterpret_cast<IDeviceManager*>(&g_manager);
}

namespace Platform::Cpu {
unsigned long platformId() {
  note("platformId");
  return kPlatform;
}
}  // namespace Platform::Cpu

namespace Metadata {
Result from_xml(const void* text, unsigned long length, SharedPtr<IMetaElement>& element) {
  // Built from the explicit length, so the caller's text needs no terminating zero.
  std::string xml(static_cast<const char*>(text), length);
  auto open = xml.find("?>\n<");
  // The root element has to open on the line right after the XML declaration and be followed by a
  // space: "?>\n<clip id=..." gives "clip". The 4 skips the characters of the search text. Without
  // that opening the name is "unknown".
  std::string root = open == std::string::npos ? "unknown" : xml.substr(open + 4, xml.find(' ', open + 4) - open - 4);
  note("from_xml %s %lu", root.c_str(), length);
  if (const char* dir = std::getenv("TAVRIN_ARRI_XML_DIR")) {
    // One file per root name: a later text with the same root replaces the earlier one.
    std::string path = std::string(dir) + "/" + root + ".xml";
    if (FILE* f = std::fopen(path.c_str(), "wb")) {
      std::fwrite(xml.data(), 1, xml.size(), f);
      std::fclose(f);
    }
  }
  // The root is part of the step name, so one kind of document can fail while others load.
  std::string step = "from_xml(" + root + ")";
  Result r = result_of(step.c_str());
  if (!r.detail) element = shared(reinterpret_cast<IMetaElement*>(make<MetaElement>(xml)));
  return r;
}
}  // namespace Metadata

namespace Transform {
SharedPtr<IDecoderFactory> ArriRawDecoder::makeFactory() { return factory("ArriRaw"); }
SharedPtr<IDecoderFactory> ArriCoreDecoder::makeFactory() { return factory("ArriCore"); }

Result makeSample(unsigned long long frame, const Types::Rational& rate,
                  SharedPtr<const Metadata::IMetaElement> capture, SharedPtr<Platform::IMemoryBlock> block,
                  SharedPtr<IAsyncSample>& sample) {
  note("makeSample %llu %u/%u %s %s", frame, rate.numerator, rate.denominator, capture.ptr ? "capture" : "none",
       block.ptr ? "block" : "none");
  Result r = result_of("makeSample");
  if (!r.detail) {
    auto* s = make<Sample>();
    // Undoes the cast made in `alloc`, so the block must be one of ours. A null block is accepted
    // here and shows up in `process` as "no-input".
    s->block = reinterpret_cast<MemoryBlock*>(block.ptr);
    s->frame = frame;
    sample = shared(reinterpret_cast<IAsyncSample*>(s));
  }
  return r;
}
}  // namespace Transform

}  // namespace ArriImageSdk
