# Text building, splitting, joining and replacing.
use strict; use warnings;
sub run {
    my $rounds = shift;
    my $checksum = 0;
    for my $r (0 .. $rounds - 1) {
        my @words;
        push @words, "w" . (($_ * 7919 + $r) % 1000) for 0 .. 199;
        my $line = join(" ", @words);
        my @parts = split(/ /, $line, -1);
        my $joined = join(",", @parts);
        (my $swapped = $joined) =~ s/w1/W1/g;
        my $count = () = $swapped =~ /W1/g;
        my @up = split(/,/, uc($swapped), -1);
        $checksum = ($checksum + length($swapped) + $count + scalar(@up)) % 1000000007;
    }
    return $checksum;
}
print "text ", run(3000), "\n";
