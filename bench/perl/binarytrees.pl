# Binary trees.
use strict; use warnings;
sub make { my $d = shift; return [undef, undef] if $d == 0; return [make($d - 1), make($d - 1)]; }
sub check { my $n = shift; return 1 unless defined $n->[0]; return 1 + check($n->[0]) + check($n->[1]); }
sub main {
    my $n = shift;
    my $min_depth = 4;
    my $max_depth = $min_depth + 2 > $n ? $min_depth + 2 : $n;
    my $stretch = $max_depth + 1;
    print "binarytrees stretch $stretch ", check(make($stretch)), "\n";
    my $long_lived = make($max_depth);
    for (my $depth = $min_depth; $depth <= $max_depth; $depth += 2) {
        my $iterations = 1 << ($max_depth - $depth + $min_depth);
        my $total = 0;
        $total += check(make($depth)) for 1 .. $iterations;
        print "binarytrees $iterations $depth $total\n";
    }
    print "binarytrees long $max_depth ", check($long_lived), "\n";
}
main(12);
