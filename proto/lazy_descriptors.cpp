// Descriptors are registered on first use, not before main.
//
// Every file protoc generates, and each of protobuf's own well-known types, registers its descriptors
// from a static constructor (`AddDescriptorsRunner`), which parses the whole serialized
// FileDescriptorProto before main: most of the instructions and heap of a short `tavrin invoke` that
// never speaks to the cloud. The link sends those constructors here (`--wrap`, set on tavrin_proto),
// where they do nothing. The runtime registers a file anyway, with the files it imports, the first
// time one of its messages needs its descriptor (reflection, JSON, a decoding diagnosis); only a
// lookup by name in the generated pool of a file nothing has touched yet would miss it, and code that
// searches the pool by name touches a message of each file first (the fake cloud does).
//
// With another protobuf release whose generated code names no such constructor, the option wraps
// nothing and the files register at start as before: slower to start, never wrong.
namespace google::protobuf::internal {
struct DescriptorTable;
}

extern "C" {
// The complete- and base-object constructors of AddDescriptorsRunner(const DescriptorTable*).
void __wrap__ZN6google8protobuf8internal20AddDescriptorsRunnerC1EPKNS1_15DescriptorTableE(
    void*, const google::protobuf::internal::DescriptorTable*) {}
void __wrap__ZN6google8protobuf8internal20AddDescriptorsRunnerC2EPKNS1_15DescriptorTableE(
    void*, const google::protobuf::internal::DescriptorTable*) {}
}
