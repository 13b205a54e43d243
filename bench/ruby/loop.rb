# A tight integer loop.
def run(n)
  total = 0
  i = 0
  while i < n
    total = (total + i * 7 + (i >> 3)) % 1000003
    i += 1
  end
  total
end
puts "loop #{run(6000000)}"
