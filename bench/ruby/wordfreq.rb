# Word frequencies over generated words.
SYLLABLES = %w[ka vel ul mar to ri sen da lo qu en is]
def words(n)
  seed = 42
  out = []
  n.times do
    seed = (seed * 1103515245 + 12345) % 2147483648
    k = 1 + (seed >> 16) % 3
    w = +""
    k.times do
      seed = (seed * 1103515245 + 12345) % 2147483648
      w << SYLLABLES[(seed >> 16) % SYLLABLES.length]
    end
    out << w
  end
  out
end
text = words(300000).join(" ")
counts = Hash.new(0)
text.split.each { |w| counts[w] += 1 }
top = counts.sort_by { |w, c| [-c, w] }.first(10)
puts "wordfreq distinct #{counts.size}"
top.each { |w, c| puts "wordfreq #{w} #{c}" }
