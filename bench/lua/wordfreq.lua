-- Word frequencies over generated words.
local SYLLABLES = {"ka", "vel", "ul", "mar", "to", "ri", "sen", "da", "lo", "qu", "en", "is"}
local function words(n)
  local seed = 42
  local out = {}
  for _ = 1, n do
    seed = (seed * 1103515245 + 12345) % 2147483648
    local k = 1 + (seed >> 16) % 3
    local w = ""
    for _ = 1, k do
      seed = (seed * 1103515245 + 12345) % 2147483648
      w = w .. SYLLABLES[(seed >> 16) % #SYLLABLES + 1]
    end
    out[#out + 1] = w
  end
  return out
end
local text = table.concat(words(300000), " ")
local counts, distinct = {}, 0
for w in string.gmatch(text, "%S+") do
  local c = counts[w]
  if c == nil then distinct = distinct + 1; counts[w] = 1 else counts[w] = c + 1 end
end
local items = {}
for w, c in pairs(counts) do items[#items + 1] = {w, c} end
table.sort(items, function(a, b)
  if a[2] ~= b[2] then return a[2] > b[2] end
  return a[1] < b[1]
end)
print("wordfreq distinct " .. distinct)
for i = 1, 10 do print("wordfreq " .. items[i][1] .. " " .. items[i][2]) end
