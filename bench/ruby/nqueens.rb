# N-queens through recursive enumerators (external generators).
require 'set'
def solve(n, row, cols, d1, d2)
  Enumerator.new do |y|
    if row == n
      y << 1
    else
      n.times do |c|
        next if cols.include?(c) || d1.include?(row + c) || d2.include?(row - c)
        solve(n, row + 1, cols | [c], d1 | [row + c], d2 | [row - c]).each { |v| y << v }
      end
    end
  end
end
def count(n) = solve(n, 0, Set.new, Set.new, Set.new).sum
total = 0
(4..11).each do |n|
  k = count(n)
  total += k
  puts "nqueens #{n} #{k}"
end
puts "nqueens total #{total}"
