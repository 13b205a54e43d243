# Polymorphic method calls over a list of objects of four classes.
class Shape
  def initialize(size)
    @size = size
  end

  def step
    @size = (@size * 5 + 3) % 97 + 1
  end
end

class Square < Shape
  def area
    @size * @size
  end
end

class Triangle < Shape
  def area
    @size * @size / 2
  end
end

class Rect < Shape
  def initialize(size, width)
    super(size)
    @width = width
  end

  def area
    @size * @width
  end
end

class Circle < Shape
  def area
    @size * @size * 3
  end

  def step
    @size = (@size * 7 + 1) % 89 + 1
  end
end

shapes = []
400.times do |i|
  case i % 4
  when 0 then shapes << Square.new(i % 13 + 1)
  when 1 then shapes << Triangle.new(i % 17 + 1)
  when 2 then shapes << Rect.new(i % 11 + 1, i % 7 + 1)
  else shapes << Circle.new(i % 19 + 1)
  end
end

total = 0
3000.times do
  shapes.each do |s|
    total += s.area
    s.step
  end
end
puts "methods #{total}"
