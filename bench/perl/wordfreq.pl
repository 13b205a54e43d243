# Word frequencies over generated words.
use strict; use warnings;
my @SYLLABLES = qw(ka vel ul mar to ri sen da lo qu en is);
sub words {
    my $n = shift;
    my $seed = 42;
    my @out;
    for (1 .. $n) {
        $seed = ($seed * 1103515245 + 12345) % 2147483648;
        my $k = 1 + ($seed >> 16) % 3;
        my $w = "";
        for (1 .. $k) {
            $seed = ($seed * 1103515245 + 12345) % 2147483648;
            $w .= $SYLLABLES[($seed >> 16) % @SYLLABLES];
        }
        push @out, $w;
    }
    return @out;
}
my $text = join(" ", words(300000));
my %counts;
$counts{$_}++ for split(' ', $text);
my @top = (sort { $counts{$b} <=> $counts{$a} || $a cmp $b } keys %counts)[0 .. 9];
print "wordfreq distinct ", scalar(keys %counts), "\n";
print "wordfreq $_ $counts{$_}\n" for @top;
