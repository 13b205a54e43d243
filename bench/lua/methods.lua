-- Polymorphic method calls over a list of objects of four classes.
local Shape = {}
Shape.__index = Shape
function Shape.new(cls, size)
  local o = setmetatable({}, cls)
  o.size = size
  return o
end
function Shape:step()
  self.size = (self.size * 5 + 3) % 97 + 1
end

local function subclass(base)
  local cls = setmetatable({}, {__index = base})
  cls.__index = cls
  return cls
end

local Square = subclass(Shape)
function Square:area() return self.size * self.size end

local Triangle = subclass(Shape)
function Triangle:area() return self.size * self.size // 2 end

local Rect = subclass(Shape)
function Rect.new(cls, size, width)
  local o = Shape.new(cls, size)
  o.width = width
  return o
end
function Rect:area() return self.size * self.width end

local Circle = subclass(Shape)
function Circle:area() return self.size * self.size * 3 end
function Circle:step()
  self.size = (self.size * 7 + 1) % 89 + 1
end

local shapes = {}
for i = 0, 399 do
  local kind = i % 4
  if kind == 0 then
    shapes[#shapes + 1] = Square:new(i % 13 + 1)
  elseif kind == 1 then
    shapes[#shapes + 1] = Triangle:new(i % 17 + 1)
  elseif kind == 2 then
    shapes[#shapes + 1] = Rect:new(i % 11 + 1, i % 7 + 1)
  else
    shapes[#shapes + 1] = Circle:new(i % 19 + 1)
  end
end

local total = 0
for _ = 1, 3000 do
  for _, s in ipairs(shapes) do
    total = total + s:area()
    s:step()
  end
end
print("methods " .. total)
