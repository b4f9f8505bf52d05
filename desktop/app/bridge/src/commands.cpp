/*
 * Publishes the Bridge functions as named commands for the interface; the lambdas only forward to
 * them and hold no logic. get_bridge_record alone is Async, as it reads just the settings store,
 * while the Blocking ones work on the file system.
 */
#include "tavrin/bridge/bridge.hpp"
#include "tavrin/shell/commands.hpp"

namespace tavrin_app_lib::bridge {

void register_bridge_commands(shell::CommandTable& t) {
  t.add("refresh_bridge_status", shell::Mode::Blocking, {},
        [](shell::App& app) { return refresh_bridge_status(app); }, " 刷新 Bridge 状态并写入 Store");
  // The return type is spelled out because the function gives a plain BridgeRecord, which has to
  // be wrapped in a Result here.
  t.add("get_bridge_record", shell::Mode::Async, {},
        [](shell::App& app) -> error::Result<BridgeRecord> { return get_bridge_record(app); },
        " 读取 Store 中的 Bridge 记录");
  t.add("get_bundled_bridge_version", shell::Mode::Blocking, {},
        [](shell::App& app) { return get_bundled_bridge_version(app); }, " 应用内置的 Bridge 版本");
  t.add("reinstall_bridge", shell::Mode::Blocking, {}, [](shell::App& app) { return reinstall_bridge(app); },
        " 强制重新安装 Bridge");
  t.add("check_bridge_status", shell::Mode::Blocking, {}, [](shell::App& app) { return check_bridge_status(app); },
        " 检查 Bridge 安装状态");
  t.add("ensure_bridge_installed", shell::Mode::Blocking, {},
        [](shell::App& app) { return ensure_bridge_installed_internal(app); }, " 确保 Bridge 已安装");
}

}  // namespace tavrin_app_lib::bridge
