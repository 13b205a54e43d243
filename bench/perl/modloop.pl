# Loops at the top level of a script.
use strict; use warnings;
my $n = 3000000;
my ($total, $i) = (0, 0);
while ($i < $n) {
    $total = ($total + $i * 7 + ($i >> 3)) % 1000003;
    $i++;
}
my ($evens, $odds) = (0, 0);
for my $j (0 .. $n - 1) {
    if ($j % 2 == 0) {
        $evens += $j;
    } else {
        $odds++;
    }
}
print "modloop $total $evens $odds\n";
