# Word counting at the top level of a script: lines built by concatenation, split into
# words, counts in a hash, and a report built by concatenation.
SYLLABLES = %w[ka vel ul mar to ri sen da lo qu en is]
seed = 7
lines = []
100000.times do
  line = +""
  8.times do
    seed = (seed * 1103515245 + 12345) % 2147483648
    word = SYLLABLES[(seed >> 16) % 12]
    word = word + SYLLABLES[(seed >> 22) % 12] if (seed >> 20) % 2 == 0
    line << word << " "
  end
  lines << line
end

counts = {}
total = 0
lines.each do |line|
  line.split.each do |word|
    counts[word] = counts.fetch(word, 0) + 1
    total += 1
  end
end

report = +""
counts.keys.sort.each do |word|
  report << word << "=" << counts[word].to_s << ";"
end
puts "wordcount #{total} #{counts.size} #{report.length} #{counts["kaka"]} #{counts["is"]}"
