-- Binary trees.
local function make(depth)
  if depth == 0 then return {} end
  return {make(depth - 1), make(depth - 1)}
end
local function check(node)
  if node[1] == nil then return 1 end
  return 1 + check(node[1]) + check(node[2])
end
local function main(n)
  local min_depth = 4
  local max_depth = math.max(min_depth + 2, n)
  local stretch = max_depth + 1
  print("binarytrees stretch " .. stretch .. " " .. check(make(stretch)))
  local long_lived = make(max_depth)
  local depth = min_depth
  while depth <= max_depth do
    local iterations = 1 << (max_depth - depth + min_depth)
    local total = 0
    for _ = 1, iterations do total = total + check(make(depth)) end
    print("binarytrees " .. iterations .. " " .. depth .. " " .. total)
    depth = depth + 2
  end
  print("binarytrees long " .. max_depth .. " " .. check(long_lived))
end
main(12)
