-- Richards: an operating-system scheduler simulation with objects and methods.
local ID_IDLE, ID_WORKER, ID_HANDLER_A, ID_HANDLER_B, ID_DEVICE_A, ID_DEVICE_B = 0, 1, 2, 3, 4, 5
local KIND_DEVICE, KIND_WORK, DATA_SIZE = 0, 1, 4
local RUNNING, RUNNABLE, SUSPENDED, HELD = 0, 1, 2, 4
local SUSPENDED_RUNNABLE = SUSPENDED | RUNNABLE

local Packet = {}
Packet.__index = Packet
function Packet.new(link, ident, kind)
  return setmetatable({link = link, ident = ident, kind = kind, a1 = 0, a2 = {0, 0, 0, 0}}, Packet)
end
function Packet:add_to(queue)
  self.link = nil
  if queue == nil then return self end
  local last = queue
  while last.link ~= nil do last = last.link end
  last.link = self
  return queue
end

local Tcb = {}
Tcb.__index = Tcb
function Tcb.new(link, ident, priority, queue, task)
  return setmetatable({link = link, ident = ident, priority = priority, queue = queue, task = task,
                       state = queue == nil and SUSPENDED or SUSPENDED_RUNNABLE}, Tcb)
end
function Tcb:held_or_suspended()
  return (self.state & HELD) ~= 0 or self.state == SUSPENDED
end
function Tcb:run()
  local packet
  if self.state == SUSPENDED_RUNNABLE then
    packet = self.queue
    self.queue = packet.link
    self.state = self.queue == nil and RUNNING or RUNNABLE
  end
  return self.task:run(packet)
end
function Tcb:check_priority_add(task, packet)
  if self.queue == nil then
    self.queue = packet
    self.state = self.state | RUNNABLE
    if self.priority > task.priority then return self end
  else
    self.queue = packet:add_to(self.queue)
  end
  return task
end

local Scheduler = {}
Scheduler.__index = Scheduler
function Scheduler.new()
  return setmetatable({queue_count = 0, hold_count = 0, blocks = {}, list = nil, current = nil,
                       current_id = 0}, Scheduler)
end
function Scheduler:add_task(ident, priority, queue, task)
  self.current = Tcb.new(self.list, ident, priority, queue, task)
  self.list = self.current
  self.blocks[ident] = self.current
end
function Scheduler:schedule()
  self.current = self.list
  while self.current ~= nil do
    if self.current:held_or_suspended() then
      self.current = self.current.link
    else
      self.current_id = self.current.ident
      self.current = self.current:run()
    end
  end
end
function Scheduler:release(ident)
  local tcb = self.blocks[ident]
  tcb.state = tcb.state & ~HELD
  if tcb.priority > self.current.priority then return tcb end
  return self.current
end
function Scheduler:hold_current()
  self.hold_count = self.hold_count + 1
  self.current.state = self.current.state | HELD
  return self.current.link
end
function Scheduler:suspend_current()
  self.current.state = self.current.state | SUSPENDED
  return self.current
end
function Scheduler:queue(packet)
  local tcb = self.blocks[packet.ident]
  self.queue_count = self.queue_count + 1
  packet.link = nil
  packet.ident = self.current_id
  return tcb:check_priority_add(self.current, packet)
end

local IdleTask = {}
IdleTask.__index = IdleTask
function IdleTask.new(s, count) return setmetatable({scheduler = s, v1 = 1, count = count}, IdleTask) end
function IdleTask:run(packet)
  self.count = self.count - 1
  if self.count == 0 then return self.scheduler:hold_current() end
  if (self.v1 & 1) == 0 then
    self.v1 = self.v1 >> 1
    return self.scheduler:release(ID_DEVICE_A)
  end
  self.v1 = (self.v1 >> 1) ~ 0xD008
  return self.scheduler:release(ID_DEVICE_B)
end

local DeviceTask = {}
DeviceTask.__index = DeviceTask
function DeviceTask.new(s) return setmetatable({scheduler = s, v1 = nil}, DeviceTask) end
function DeviceTask:run(packet)
  if packet == nil then
    if self.v1 == nil then return self.scheduler:suspend_current() end
    local v = self.v1
    self.v1 = nil
    return self.scheduler:queue(v)
  end
  self.v1 = packet
  return self.scheduler:hold_current()
end

local WorkerTask = {}
WorkerTask.__index = WorkerTask
function WorkerTask.new(s) return setmetatable({scheduler = s, v1 = ID_HANDLER_A, v2 = 0}, WorkerTask) end
function WorkerTask:run(packet)
  if packet == nil then return self.scheduler:suspend_current() end
  if self.v1 == ID_HANDLER_A then self.v1 = ID_HANDLER_B else self.v1 = ID_HANDLER_A end
  packet.ident = self.v1
  packet.a1 = 0
  for i = 1, DATA_SIZE do
    self.v2 = self.v2 + 1
    if self.v2 > 26 then self.v2 = 1 end
    packet.a2[i] = self.v2
  end
  return self.scheduler:queue(packet)
end

local HandlerTask = {}
HandlerTask.__index = HandlerTask
function HandlerTask.new(s) return setmetatable({scheduler = s, v1 = nil, v2 = nil}, HandlerTask) end
function HandlerTask:run(packet)
  if packet ~= nil then
    if packet.kind == KIND_WORK then self.v1 = packet:add_to(self.v1)
    else self.v2 = packet:add_to(self.v2) end
  end
  if self.v1 ~= nil then
    local count = self.v1.a1
    if count < DATA_SIZE then
      if self.v2 ~= nil then
        local v = self.v2
        self.v2 = self.v2.link
        v.a1 = self.v1.a2[count + 1]
        self.v1.a1 = count + 1
        return self.scheduler:queue(v)
      end
    else
      local v = self.v1
      self.v1 = self.v1.link
      return self.scheduler:queue(v)
    end
  end
  return self.scheduler:suspend_current()
end

local function run_once(count)
  local s = Scheduler.new()
  s:add_task(ID_IDLE, 0, nil, IdleTask.new(s, count))
  s.current.state = RUNNING
  local q = Packet.new(nil, ID_WORKER, KIND_WORK)
  q = Packet.new(q, ID_WORKER, KIND_WORK)
  s:add_task(ID_WORKER, 1000, q, WorkerTask.new(s))
  q = Packet.new(nil, ID_DEVICE_A, KIND_DEVICE)
  q = Packet.new(q, ID_DEVICE_A, KIND_DEVICE)
  q = Packet.new(q, ID_DEVICE_A, KIND_DEVICE)
  s:add_task(ID_HANDLER_A, 2000, q, HandlerTask.new(s))
  q = Packet.new(nil, ID_DEVICE_B, KIND_DEVICE)
  q = Packet.new(q, ID_DEVICE_B, KIND_DEVICE)
  q = Packet.new(q, ID_DEVICE_B, KIND_DEVICE)
  s:add_task(ID_HANDLER_B, 3000, q, HandlerTask.new(s))
  s:add_task(ID_DEVICE_A, 4000, nil, DeviceTask.new(s))
  s:add_task(ID_DEVICE_B, 5000, nil, DeviceTask.new(s))
  s:schedule()
  return s.queue_count, s.hold_count
end

local qc, hc
for _ = 1, 10 do qc, hc = run_once(10000) end
print("richards " .. qc .. " " .. hc)
