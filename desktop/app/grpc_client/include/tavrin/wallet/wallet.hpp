#pragma once
// The signed-in user's wallet: balances in fen, as the cloud's wallet service reports them.
#include <cstdint>
#include <expected>

#include "common/record_decl.hpp"
#include "common/result.hpp"
#include "tavrin/error.hpp"

namespace tavrin_app_lib::shell {
class App;
class CommandTable;
}  // namespace tavrin_app_lib::shell

namespace tavrin_app_lib::wallet {

struct WalletInfo {
  std::int64_t balance = 0;
  std::int64_t frozen_balance = 0;
  std::int64_t available = 0;
};
TAVRIN_RECORD(WalletInfo, "tavrin_app_lib::wallet", " Wallet 信息（余额）",
              TAVRIN_FIELD_DOC(balance, " 充值余额（分，不过期）"),
              TAVRIN_FIELD_DOC(frozen_balance, " 冻结的 Balance（分）"),
              TAVRIN_FIELD_DOC(available, " 可用余额 = Balance - FrozenBalance（分）"));

// `Network` "Failed to create gRPC client: {}" or "Failed to get wallet info: {}" (the server's message;
// no status mapping, no network-error event).
error::Result<WalletInfo> get_wallet_info(shell::App& app);

// get_wallet_info.
void register_wallet_commands(shell::CommandTable& table);

}  // namespace tavrin_app_lib::wallet
