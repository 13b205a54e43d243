# Fannkuch-redux.
use strict; use warnings;
sub fannkuch {
    my $n = shift;
    my @perm1 = (0 .. $n - 1);
    my @count = (0) x $n;
    my ($max_flips, $checksum, $sign, $r) = (0, 0, 1, $n);
    while (1) {
        while ($r != 1) { $count[$r - 1] = $r; $r--; }
        my @perm = @perm1;
        my $flips = 0;
        my $k = $perm[0];
        while ($k != 0) {
            @perm[0 .. $k] = reverse @perm[0 .. $k];
            $flips++;
            $k = $perm[0];
        }
        $max_flips = $flips if $flips > $max_flips;
        $checksum += $flips * $sign;
        while (1) {
            return ($checksum, $max_flips) if $r == $n;
            my $first = $perm1[0];
            for my $i (0 .. $r - 1) { $perm1[$i] = $perm1[$i + 1]; }
            $perm1[$r] = $first;
            $count[$r]--;
            last if $count[$r] > 0;
            $r++;
        }
        $sign = -$sign;
    }
}
my ($c, $m) = fannkuch(9);
print "fannkuch $c $m\n";
