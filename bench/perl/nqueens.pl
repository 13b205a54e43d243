# N-queens through recursive generator closures (each call returns an iterator).
use strict; use warnings;
sub solve {
    my ($n, $row, $cols, $d1, $d2) = @_;
    if ($row == $n) { my $done = 0; return sub { return undef if $done; $done = 1; return 1; }; }
    my $c = 0;
    my $inner;
    return sub {
        while (1) {
            if ($inner) {
                my $v = $inner->();
                return $v if defined $v;
                $inner = undef;
            }
            return undef if $c >= $n;
            my $col = $c++;
            next if $cols->{$col} || $d1->{$row + $col} || $d2->{$row - $col};
            $inner = solve($n, $row + 1, { %$cols, $col => 1 }, { %$d1, $row + $col => 1 },
                           { %$d2, $row - $col => 1 });
        }
    };
}
sub count { my $n = shift; my $it = solve($n, 0, {}, {}, {}); my $t = 0; while (defined(my $v = $it->())) { $t += $v; } return $t; }
my $total = 0;
for my $n (4 .. 11) { my $k = count($n); $total += $k; print "nqueens $n $k\n"; }
print "nqueens total $total\n";
