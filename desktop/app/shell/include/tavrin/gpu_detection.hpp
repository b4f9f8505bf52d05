// The graphics processor record. No detection runs: `get_gpu_info` answers null.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "common/record_decl.hpp"

namespace tavrin_app_lib::shell {
// A forward declaration is enough, since register_commands only takes the table by reference.
class CommandTable;
}

namespace tavrin_app_lib::gpu_detection {

enum class GpuVendor { Nvidia, Amd, Intel, Unknown };
// Each enumerator is paired by hand with its string, so renaming one leaves the string unchanged,
// and a new enumerator needs its own entry here.
TAVRIN_ENUM(GpuVendor, "tavrin_app_lib::gpu_detection", " GPU 厂商",
            TAVRIN_VARIANT(Nvidia, "nvidia"), TAVRIN_VARIANT(Amd, "amd"), TAVRIN_VARIANT(Intel, "intel"),
            TAVRIN_VARIANT(Unknown, "unknown"));

// Declared from newest to oldest, so a smaller underlying value means a newer architecture.
// Comparisons with < therefore read backwards, and reordering the list would change their result.
enum class NvidiaArch { Blackwell, AdaLovelace, Ampere, Turing, Pascal, PrePascal };
TAVRIN_ENUM(NvidiaArch, "tavrin_app_lib::gpu_detection", " NVIDIA GPU 架构代号",
            TAVRIN_VARIANT_DOC(Blackwell, "blackwell", " Blackwell (RTX 50xx) - Compute Capability 10.x"),
            TAVRIN_VARIANT_DOC(AdaLovelace, "adaLovelace", " Ada Lovelace (RTX 40xx) - CC 8.9"),
            TAVRIN_VARIANT_DOC(Ampere, "ampere", " Ampere (RTX 30xx) - CC 8.6"),
            TAVRIN_VARIANT_DOC(Turing, "turing", " Turing (RTX 20xx / GTX 16xx) - CC 7.5"),
            TAVRIN_VARIANT_DOC(Pascal, "pascal", " Pascal (GTX 10xx) - CC 6.1"),
            TAVRIN_VARIANT_DOC(PrePascal, "prePascal", " Maxwell 及更早"));

// The zero value is DirectMlInt8, a GPU backend. Code that value-initializes this enum on its own
// does not get the CPU choice; GpuInfo gets it through its explicit initializer.
enum class RecommendedBackend { DirectMlInt8, DirectMlFp16, CpuInt8 };
TAVRIN_ENUM(RecommendedBackend, "tavrin_app_lib::gpu_detection", " 推荐的推理后端",
            TAVRIN_VARIANT_DOC(DirectMlInt8, "directMlInt8", " DirectML GPU + INT8 模型（Turing+，最快且模型最小）"),
            TAVRIN_VARIANT_DOC(DirectMlFp16, "directMlFp16", " DirectML GPU + FP16 模型（Pascal，兼容但模型较大）"),
            TAVRIN_VARIANT_DOC(CpuInt8, "cpuInt8", " CPU + INT8 模型（无独显或不支持的 GPU）"));

// The member defaults together describe a machine with no identified GPU: unknown vendor, no
// architecture, no dedicated memory and the CPU backend.
struct GpuInfo {
  std::string name;
  GpuVendor vendor = GpuVendor::Unknown;
  // Empty means that no architecture applies or is known, which is distinct from PrePascal, a real
  // answer for old NVIDIA cards.
  std::optional<NvidiaArch> nvidia_arch;
  // Not optional, so 0 cannot be told apart from an amount that was never filled in.
  std::uint64_t dedicated_memory_mb = 0;
  RecommendedBackend recommended_backend = RecommendedBackend::CpuInt8;
};
// The fields are listed separately from the struct, so a member added above also needs an entry
// here to be part of the record description.
TAVRIN_RECORD(GpuInfo, "tavrin_app_lib::gpu_detection", " GPU 检测结果",
              TAVRIN_FIELD_DOC(name, " GPU 名称（如 \"NVIDIA GeForce RTX 4060 Ti\"）"),
              TAVRIN_FIELD_DOC(vendor, " 厂商"),
              TAVRIN_FIELD_DOC(nvidia_arch, " NVIDIA 架构（仅 NVIDIA GPU）"),
              TAVRIN_FIELD_DOC(dedicated_memory_mb, " 独立显存 (MB)"),
              TAVRIN_FIELD_DOC(recommended_backend, " 推荐的推理后端"));

void register_commands(shell::CommandTable& table);

}  // namespace tavrin_app_lib::gpu_detection
