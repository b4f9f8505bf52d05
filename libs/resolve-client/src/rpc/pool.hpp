#pragma once
// A small elastic pool for blocking Bridge calls: idle workers are reused and
// a new one is started only when all are busy.
#include <functional>

namespace resolve_client::rpc::detail {
void run_blocking(std::function<void()> task);
}
