-- A tight integer loop.
local function run(n)
  local total, i = 0, 0
  while i < n do
    total = (total + i * 7 + (i >> 3)) % 1000003
    i = i + 1
  end
  return total
end
print("loop " .. run(6000000))
