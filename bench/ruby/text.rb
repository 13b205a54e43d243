# Text building, splitting, joining and replacing.
def run(rounds)
  checksum = 0
  rounds.times do |r|
    words = []
    200.times { |i| words << "w" + ((i * 7919 + r) % 1000).to_s }
    line = words.join(" ")
    parts = line.split(" ", -1)
    joined = parts.join(",")
    swapped = joined.gsub("w1", "W1")
    checksum = (checksum + swapped.length + swapped.scan("W1").length + swapped.upcase.split(",", -1).length) % 1000000007
  end
  checksum
end
puts "text #{run(3000)}"
