// The launcher script that Resolve lists under Workspace > Scripts > Utility.
#include "tavrin/bridge/launcher_script.hpp"

namespace tavrin_app_lib::resolve_script {

const std::string_view LAUNCHER_SCRIPT = R"TAVRINLUA(-- 打开 Tavrin（App 已在运行则切到前台）

local URL = "tavrin://open"
local is_windows = (package.config:sub(1, 1) == "\\")

local ok, err

if is_windows then
    -- 不用 os.execute("start ...")，那条走 cmd.exe 会闪一个控制台窗口
    local ffi = require("ffi")
    pcall(ffi.cdef, [[
        void* ShellExecuteA(void* hwnd, const char* op, const char* file,
                            const char* params, const char* dir, int showCmd);
    ]])
    ok, err = pcall(function()
        local r = tonumber(ffi.cast("intptr_t",
            ffi.load("shell32").ShellExecuteA(nil, "open", URL, nil, nil, 1)))
        if r <= 32 then error("ShellExecuteA -> " .. r) end
    end)
else
    local r = os.execute(string.format('open "%s"', URL))
    ok, err = (r == true or r == 0), "open 命令失败"
end

if ok then
    print("[Tavrin] 已请求打开 App")
else
    print("[Tavrin] 打开失败：" .. tostring(err))
end
)TAVRINLUA";

}  // namespace tavrin_app_lib::resolve_script
