# Richards: an operating-system scheduler simulation with objects and methods.
ID_IDLE = 0
ID_WORKER = 1
ID_HANDLER_A = 2
ID_HANDLER_B = 3
ID_DEVICE_A = 4
ID_DEVICE_B = 5
KIND_DEVICE = 0
KIND_WORK = 1
DATA_SIZE = 4
RUNNING = 0
RUNNABLE = 1
SUSPENDED = 2
HELD = 4
SUSPENDED_RUNNABLE = SUSPENDED | RUNNABLE

class Packet
  attr_accessor :link, :ident, :kind, :a1, :a2
  def initialize(link, ident, kind)
    @link = link
    @ident = ident
    @kind = kind
    @a1 = 0
    @a2 = Array.new(DATA_SIZE, 0)
  end

  def add_to(queue)
    @link = nil
    return self if queue.nil?
    last = queue
    last = last.link until last.link.nil?
    last.link = self
    queue
  end
end

class Tcb
  attr_accessor :link, :ident, :priority, :queue, :task, :state
  def initialize(link, ident, priority, queue, task)
    @link = link
    @ident = ident
    @priority = priority
    @queue = queue
    @task = task
    @state = queue.nil? ? SUSPENDED : SUSPENDED_RUNNABLE
  end

  def held_or_suspended
    (@state & HELD) != 0 || @state == SUSPENDED
  end

  def run
    packet = nil
    if @state == SUSPENDED_RUNNABLE
      packet = @queue
      @queue = packet.link
      @state = @queue.nil? ? RUNNING : RUNNABLE
    end
    @task.run(packet)
  end

  def check_priority_add(task, packet)
    if @queue.nil?
      @queue = packet
      @state |= RUNNABLE
      return self if @priority > task.priority
    else
      @queue = packet.add_to(@queue)
    end
    task
  end
end

class Scheduler
  attr_accessor :queue_count, :hold_count, :current
  def initialize
    @queue_count = 0
    @hold_count = 0
    @blocks = Array.new(6)
    @list = nil
    @current = nil
    @current_id = 0
  end

  def add_task(ident, priority, queue, task)
    @current = Tcb.new(@list, ident, priority, queue, task)
    @list = @current
    @blocks[ident] = @current
  end

  def schedule
    @current = @list
    until @current.nil?
      if @current.held_or_suspended
        @current = @current.link
      else
        @current_id = @current.ident
        @current = @current.run
      end
    end
  end

  def release(ident)
    tcb = @blocks[ident]
    tcb.state &= ~HELD
    return tcb if tcb.priority > @current.priority
    @current
  end

  def hold_current
    @hold_count += 1
    @current.state |= HELD
    @current.link
  end

  def suspend_current
    @current.state |= SUSPENDED
    @current
  end

  def queue(packet)
    tcb = @blocks[packet.ident]
    @queue_count += 1
    packet.link = nil
    packet.ident = @current_id
    tcb.check_priority_add(@current, packet)
  end
end

class IdleTask
  def initialize(scheduler, count)
    @scheduler = scheduler
    @v1 = 1
    @count = count
  end

  def run(_packet)
    @count -= 1
    return @scheduler.hold_current if @count == 0
    if (@v1 & 1) == 0
      @v1 >>= 1
      return @scheduler.release(ID_DEVICE_A)
    end
    @v1 = (@v1 >> 1) ^ 0xD008
    @scheduler.release(ID_DEVICE_B)
  end
end

class DeviceTask
  def initialize(scheduler)
    @scheduler = scheduler
    @v1 = nil
  end

  def run(packet)
    if packet.nil?
      return @scheduler.suspend_current if @v1.nil?
      v = @v1
      @v1 = nil
      return @scheduler.queue(v)
    end
    @v1 = packet
    @scheduler.hold_current
  end
end

class WorkerTask
  def initialize(scheduler)
    @scheduler = scheduler
    @v1 = ID_HANDLER_A
    @v2 = 0
  end

  def run(packet)
    return @scheduler.suspend_current if packet.nil?
    @v1 = @v1 == ID_HANDLER_A ? ID_HANDLER_B : ID_HANDLER_A
    packet.ident = @v1
    packet.a1 = 0
    DATA_SIZE.times do |i|
      @v2 += 1
      @v2 = 1 if @v2 > 26
      packet.a2[i] = @v2
    end
    @scheduler.queue(packet)
  end
end

class HandlerTask
  def initialize(scheduler)
    @scheduler = scheduler
    @v1 = nil
    @v2 = nil
  end

  def run(packet)
    unless packet.nil?
      if packet.kind == KIND_WORK
        @v1 = packet.add_to(@v1)
      else
        @v2 = packet.add_to(@v2)
      end
    end
    unless @v1.nil?
      count = @v1.a1
      if count < DATA_SIZE
        unless @v2.nil?
          v = @v2
          @v2 = @v2.link
          v.a1 = @v1.a2[count]
          @v1.a1 = count + 1
          return @scheduler.queue(v)
        end
      else
        v = @v1
        @v1 = @v1.link
        return @scheduler.queue(v)
      end
    end
    @scheduler.suspend_current
  end
end

def run_once(count)
  s = Scheduler.new
  s.add_task(ID_IDLE, 0, nil, IdleTask.new(s, count))
  s.current.state = RUNNING
  q = Packet.new(nil, ID_WORKER, KIND_WORK)
  q = Packet.new(q, ID_WORKER, KIND_WORK)
  s.add_task(ID_WORKER, 1000, q, WorkerTask.new(s))
  q = Packet.new(nil, ID_DEVICE_A, KIND_DEVICE)
  q = Packet.new(q, ID_DEVICE_A, KIND_DEVICE)
  q = Packet.new(q, ID_DEVICE_A, KIND_DEVICE)
  s.add_task(ID_HANDLER_A, 2000, q, HandlerTask.new(s))
  q = Packet.new(nil, ID_DEVICE_B, KIND_DEVICE)
  q = Packet.new(q, ID_DEVICE_B, KIND_DEVICE)
  q = Packet.new(q, ID_DEVICE_B, KIND_DEVICE)
  s.add_task(ID_HANDLER_B, 3000, q, HandlerTask.new(s))
  s.add_task(ID_DEVICE_A, 4000, nil, DeviceTask.new(s))
  s.add_task(ID_DEVICE_B, 5000, nil, DeviceTask.new(s))
  s.schedule
  [s.queue_count, s.hold_count]
end

result = nil
10.times { result = run_once(10000) }
puts "richards #{result[0]} #{result[1]}"
