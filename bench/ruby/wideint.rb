# Products and a total past 2^30 at the top level of a script.
t = 0
3000000.times do |i|
  t += (i * 1000003) % 99991
end
puts "wideint #{t}"
