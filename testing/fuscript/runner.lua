-- The fuscript stand-in's interpreter: Resolve() and the Fusion objects behind it are proxies of the
-- in-memory Resolve, reached over the Bridge socket one JSON line per call.
local here = arg[0]:match("^(.*)/[^/]*$") or "."
package.path = here .. "/?.lua;" .. package.path
local json = require("json")
local ffi = require("ffi")

ffi.cdef [[
  typedef struct { unsigned short sun_family; char sun_path[108]; } sockaddr_un;
  int socket(int domain, int type, int protocol);
  int connect(int fd, const void* addr, unsigned int len);
  long write(int fd, const void* buf, unsigned long n);
  long read(int fd, void* buf, unsigned long n);
  int close(int fd);
]]

local socket_path = os.getenv("TAVRIN_BRIDGE_SOCKET") or "/tmp/tavrin_bridge.sock"
local fd = -1
local pending = ""

local function connect()
  fd = ffi.C.socket(1, 1, 0)
  if fd < 0 then error("socket failed") end
  local addr = ffi.new("sockaddr_un")
  addr.sun_family = 1
  ffi.copy(addr.sun_path, socket_path)
  if ffi.C.connect(fd, addr, ffi.sizeof(addr)) ~= 0 then error("cannot reach Resolve at " .. socket_path) end
end

local next_id = 0
local function call(path, params)
  if fd < 0 then connect() end
  next_id = next_id + 1
  local line = json.encode({ id = next_id, path = path, params = params }) .. "\n"
  local sent = 0
  while sent < #line do
    local n = ffi.C.write(fd, line:sub(sent + 1), #line - sent)
    if n <= 0 then error("write to Resolve failed") end
    sent = sent + tonumber(n)
  end
  local buf = ffi.new("char[65536]")
  while not pending:find("\n", 1, true) do
    local n = ffi.C.read(fd, buf, 65536)
    if n <= 0 then error("Resolve closed the connection") end
    pending = pending .. ffi.string(buf, n)
  end
  local nl = pending:find("\n", 1, true)
  local answer = json.decode(pending:sub(1, nl - 1))
  pending = pending:sub(nl + 1)
  if answer.error ~= nil and answer.error ~= json.null then error(answer.error, 0) end
  return answer.result
end

-- Objects -----------------------------------------------------------------------------------------

local Object = {}
local kinds = {} -- handle -> "fusion" (answers Member) or "plain"

local function is_object(v) return type(v) == "table" and getmetatable(v) == Object end

local function to_wire(v)
  if is_object(v) then return { handle = rawget(v, "__handle") } end
  if type(v) == "table" then
    local out = {}
    for k, x in pairs(v) do out[k] = to_wire(x) end
    return out
  end
  return v
end

local function from_wire(v)
  if v == json.null then return nil end
  if type(v) == "table" then
    local keys = 0
    for _ in pairs(v) do keys = keys + 1 end
    if keys == 1 and type(v.handle) == "string" then return setmetatable({ __handle = v.handle }, Object) end
    local out = {}
    for k, x in pairs(v) do out[k] = from_wire(x) end
    return out
  end
  return v
end

local function method(name)
  return function(self, ...)
    local params = { { handle = rawget(self, "__handle") } }
    for i = 1, select("#", ...) do
      local a = select(i, ...)
      params[#params + 1] = a == nil and json.null or to_wire(a)
    end
    return from_wire(call(name, params))
  end
end

local add_setting -- below

Object.__index = function(self, key)
  local handle = rawget(self, "__handle")
  if type(key) ~= "string" then return nil end
  if key == "DoAction" then
    return function(obj, action, args)
      if action == "AddSetting" and type(args) == "table" then return add_setting(obj, args.filename) end
      return method("DoAction")(obj, action, args)
    end
  end
  if kinds[handle] ~= "plain" then
    local ok, member = pcall(call, "Member", { { handle = handle }, key })
    if ok then
      kinds[handle] = "fusion"
      if member.kind == "method" then return method(key) end
      if member.kind == "value" then return from_wire(member.value) end
      return nil
    end
    kinds[handle] = "plain"
  end
  return method(key)
end

Object.__newindex = function(self, key, value)
  call("SetMember", { { handle = rawget(self, "__handle") }, key, value == nil and json.null or to_wire(value) })
end

local resolve = setmetatable({}, {
  __index = function(_, key)
    return function(_, ...)
      local params = {}
      for i = 1, select("#", ...) do params[i] = to_wire(select(i, ...)) end
      return from_wire(call("Resolve." .. key, params))
    end
  end,
})

function Resolve() return resolve end

-- Settings ----------------------------------------------------------------------------------------
-- A setting file is a Lua table built with Fusion's constructors; reading it with stand-in
-- constructors finds its tools. A file that does not read pastes nothing.

local function tagged(name)
  return function(t)
    if type(t) ~= "table" then error(name .. " expects a table", 2) end
    t.__type = name
    return t
  end
end

local function setting_env()
  return setmetatable({ ordered = function() return function(t) return t end end }, {
    __index = function(_, name)
      if type(name) == "string" and name:match("^[A-Z]") then return tagged(name) end
      return nil
    end,
  })
end

local function plain(v)
  if type(v) ~= "table" then return v end
  local out = {}
  for k, x in pairs(v) do out[k] = plain(x) end
  return out
end

local function collect(tools, group, out)
  for name, def in pairs(tools) do
    if type(def) == "table" and def.__type then
      local inputs = {}
      for input, value in pairs(def.Inputs or {}) do
        if type(value) == "table" and value.__type == "Input" then
          inputs[input] = { value = plain(value.Value), sourceOp = value.SourceOp, source = value.Source }
        elseif type(value) == "table" and value.__type == "InstanceInput" then
          inputs[input] = { sourceOp = value.SourceOp, source = value.Source }
        end
      end
      for control in pairs(def.UserControls or {}) do
        if inputs[control] == nil then inputs[control] = { value = 0 } end
      end
      out[#out + 1] = { name = name, type = def.__type, group = group, inputs = inputs }
      if type(def.Tools) == "table" then collect(def.Tools, name, out) end
    end
  end
end

add_setting = function(comp, filename)
  local f = io.open(filename, "rb")
  if not f then return false end
  local text = f:read("*a")
  f:close()
  local chunk = loadstring("return " .. text, "=" .. filename)
  if not chunk then return false end
  setfenv(chunk, setting_env())
  local ok, setting = pcall(chunk)
  if not ok or type(setting) ~= "table" or type(setting.Tools) ~= "table" then return false end
  local tools = {}
  collect(setting.Tools, nil, tools)
  return from_wire(call("PasteSetting", { { handle = rawget(comp, "__handle") }, tools }))
end

-- Run ---------------------------------------------------------------------------------------------

local inline = arg[1] == "-x"
local script = inline and arg[2] or arg[1]
if not script or script == "" then
  io.stderr:write("usage: fuscript [-q] SCRIPT | fuscript [-q] -x TEXT\n")
  os.exit(2)
end
local chunk, err
if inline then chunk, err = loadstring(script, "=(command line)") else chunk, err = loadfile(script) end
if not chunk then
  io.stderr:write(err, "\n")
  os.exit(1)
end
local ok, run_err = pcall(chunk)
if fd >= 0 then ffi.C.close(fd) end
if not ok then
  io.stderr:write(tostring(run_err), "\n")
  os.exit(1)
end
