-- Loops at the top level of a script.
local n = 3000000
local total, i = 0, 0
while i < n do
  total = (total + i * 7 + (i >> 3)) % 1000003
  i = i + 1
end
local evens, odds = 0, 0
for j = 0, n - 1 do
  if j % 2 == 0 then
    evens = evens + j
  else
    odds = odds + 1
  end
end
print("modloop " .. total .. " " .. evens .. " " .. odds)
