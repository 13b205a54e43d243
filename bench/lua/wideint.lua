-- Products and a total past 2^30 at the top level of a script.
local t = 0
for i = 0, 3000000 - 1 do
  t = t + (i * 1000003) % 99991
end
print("wideint " .. t)
