# A tight integer loop.
use strict; use warnings;
sub run {
    my $n = shift;
    my ($total, $i) = (0, 0);
    while ($i < $n) {
        $total = ($total + $i * 7 + ($i >> 3)) % 1000003;
        $i++;
    }
    return $total;
}
print "loop ", run(6000000), "\n";
