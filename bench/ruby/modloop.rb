# Loops at the top level of a script.
n = 3000000
total = 0
i = 0
while i < n
  total = (total + i * 7 + (i >> 3)) % 1000003
  i += 1
end
evens = 0
odds = 0
n.times do |j|
  if j % 2 == 0
    evens += j
  else
    odds += 1
  end
end
puts "modloop #{total} #{evens} #{odds}"
