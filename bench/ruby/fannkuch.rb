# Fannkuch-redux.
def fannkuch(n)
  perm1 = (0...n).to_a
  count = Array.new(n, 0)
  max_flips = 0
  checksum = 0
  sign = 1
  r = n
  loop do
    while r != 1
      count[r - 1] = r
      r -= 1
    end
    perm = perm1.dup
    flips = 0
    k = perm[0]
    while k != 0
      perm[0, k + 1] = perm[0, k + 1].reverse!
      flips += 1
      k = perm[0]
    end
    max_flips = flips if flips > max_flips
    checksum += flips * sign
    loop do
      return [checksum, max_flips] if r == n
      first = perm1[0]
      i = 0
      while i < r
        perm1[i] = perm1[i + 1]
        i += 1
      end
      perm1[r] = first
      count[r] -= 1
      break if count[r] > 0
      r += 1
    end
    sign = -sign
  end
end
c, m = fannkuch(9)
puts "fannkuch #{c} #{m}"
