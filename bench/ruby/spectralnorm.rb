# Spectral norm.
def a(i, j)
  ij = i + j
  1.0 / (ij * (ij + 1) / 2 + i + 1)
end
def mul_av(v, n)
  Array.new(n) do |i|
    s = 0.0
    n.times { |j| s += a(i, j) * v[j] }
    s
  end
end
def mul_atv(v, n)
  Array.new(n) do |i|
    s = 0.0
    n.times { |j| s += a(j, i) * v[j] }
    s
  end
end
def mul_atav(v, n) = mul_atv(mul_av(v, n), n)
def spectral(n)
  u = Array.new(n, 1.0)
  v = u
  10.times do
    v = mul_atav(u, n)
    u = mul_atav(v, n)
  end
  vbv = 0.0
  vv = 0.0
  n.times do |i|
    vbv += u[i] * v[i]
    vv += v[i] * v[i]
  end
  (vbv / vv) ** 0.5
end
puts format("spectralnorm %.9f", spectral(250))
