# Binary trees.
class Node
  attr_reader :left, :right
  def initialize(left, right)
    @left = left
    @right = right
  end
end
def make(depth)
  return Node.new(nil, nil) if depth == 0
  Node.new(make(depth - 1), make(depth - 1))
end
def check(node)
  return 1 if node.left.nil?
  1 + check(node.left) + check(node.right)
end
def main(n)
  min_depth = 4
  max_depth = [min_depth + 2, n].max
  stretch = max_depth + 1
  puts "binarytrees stretch #{stretch} #{check(make(stretch))}"
  long_lived = make(max_depth)
  depth = min_depth
  while depth <= max_depth
    iterations = 1 << (max_depth - depth + min_depth)
    total = 0
    iterations.times { total += check(make(depth)) }
    puts "binarytrees #{iterations} #{depth} #{total}"
    depth += 2
  end
  puts "binarytrees long #{max_depth} #{check(long_lived)}"
end
main(12)
