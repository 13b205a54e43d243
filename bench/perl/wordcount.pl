# Word counting at the top level of a script: lines built by concatenation, split into
# words, counts in a hash, and a report built by concatenation.
use strict; use warnings;
my @SYLLABLES = qw(ka vel ul mar to ri sen da lo qu en is);
my $seed = 7;
my @lines;
for (1 .. 100000) {
    my $line = "";
    for (1 .. 8) {
        $seed = ($seed * 1103515245 + 12345) % 2147483648;
        my $word = $SYLLABLES[($seed >> 16) % 12];
        if (($seed >> 20) % 2 == 0) {
            $word = $word . $SYLLABLES[($seed >> 22) % 12];
        }
        $line .= $word . " ";
    }
    push @lines, $line;
}

my %counts;
my $total = 0;
for my $line (@lines) {
    for my $word (split ' ', $line) {
        $counts{$word} = ($counts{$word} // 0) + 1;
        $total++;
    }
}

my $report = "";
for my $word (sort keys %counts) {
    $report .= $word . "=" . $counts{$word} . ";";
}
print "wordcount $total ", scalar(keys %counts), " ", length($report), " $counts{kaka} $counts{is}\n";
