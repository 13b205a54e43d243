-- N-queens through recursive coroutine generators.
local function with(set, x)
  local s = {}
  for k in pairs(set) do s[k] = true end
  s[x] = true
  return s
end
local function solve(n, row, cols, d1, d2)
  if row == n then coroutine.yield(1); return end
  for c = 0, n - 1 do
    if not (cols[c] or d1[row + c] or d2[row - c]) then
      local inner = coroutine.wrap(function()
        solve(n, row + 1, with(cols, c), with(d1, row + c), with(d2, row - c))
      end)
      for v in inner do coroutine.yield(v) end
    end
  end
end
local function count(n)
  local total = 0
  for v in coroutine.wrap(function() solve(n, 0, {}, {}, {}) end) do total = total + v end
  return total
end
local total = 0
for n = 4, 11 do
  local k = count(n)
  total = total + k
  print("nqueens " .. n .. " " .. k)
end
print("nqueens total " .. total)
