# Products and a total past 2^30 at the top level of a script.
use strict; use warnings;
my $t = 0;
for my $i (0 .. 3000000 - 1) {
    $t += ($i * 1000003) % 99991;
}
print "wideint $t\n";
