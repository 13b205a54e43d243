-- Word counting at the top level of a script: lines built by concatenation, split into
-- words, counts in a table, and a report built by concatenation.
local SYLLABLES = {"ka", "vel", "ul", "mar", "to", "ri", "sen", "da", "lo", "qu", "en", "is"}
local seed = 7
local lines = {}
for _ = 1, 100000 do
  local line = ""
  for _ = 1, 8 do
    seed = (seed * 1103515245 + 12345) % 2147483648
    local word = SYLLABLES[(seed >> 16) % 12 + 1]
    if (seed >> 20) % 2 == 0 then
      word = word .. SYLLABLES[(seed >> 22) % 12 + 1]
    end
    line = line .. word .. " "
  end
  lines[#lines + 1] = line
end

local counts, distinct, total = {}, 0, 0
for _, line in ipairs(lines) do
  for word in string.gmatch(line, "%S+") do
    local c = counts[word]
    if c == nil then distinct = distinct + 1 end
    counts[word] = (c or 0) + 1
    total = total + 1
  end
end

local words = {}
for w in pairs(counts) do words[#words + 1] = w end
table.sort(words)
local report = ""
for _, w in ipairs(words) do
  report = report .. w .. "=" .. counts[w] .. ";"
end
print("wordcount " .. total .. " " .. distinct .. " " .. #report .. " " .. counts["kaka"] .. " " .. counts["is"])
