-- Text building, splitting, joining and replacing.
local function split(s, sep)
  local out, start = {}, 1
  while true do
    local i = string.find(s, sep, start, true)
    if not i then out[#out + 1] = string.sub(s, start); return out end
    out[#out + 1] = string.sub(s, start, i - 1)
    start = i + #sep
  end
end
local function count(s, pat)
  local n, start = 0, 1
  while true do
    local i = string.find(s, pat, start, true)
    if not i then return n end
    n = n + 1
    start = i + #pat
  end
end
local function run(rounds)
  local checksum = 0
  for r = 0, rounds - 1 do
    local words = {}
    for i = 0, 199 do words[#words + 1] = "w" .. tostring((i * 7919 + r) % 1000) end
    local line = table.concat(words, " ")
    local parts = split(line, " ")
    local joined = table.concat(parts, ",")
    local swapped = string.gsub(joined, "w1", "W1")
    checksum = (checksum + #swapped + count(swapped, "W1") + #split(string.upper(swapped), ",")) % 1000000007
  end
  return checksum
end
print("text " .. run(3000))
