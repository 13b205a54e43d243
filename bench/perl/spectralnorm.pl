# Spectral norm.
use strict; use warnings;
sub a { my ($i, $j) = @_; my $ij = $i + $j; return 1.0 / ($ij * ($ij + 1) / 2 + $i + 1); }
sub mul_av {
    my ($v, $n) = @_;
    my @out;
    for my $i (0 .. $n - 1) { my $s = 0.0; $s += a($i, $_) * $v->[$_] for 0 .. $n - 1; $out[$i] = $s; }
    return \@out;
}
sub mul_atv {
    my ($v, $n) = @_;
    my @out;
    for my $i (0 .. $n - 1) { my $s = 0.0; $s += a($_, $i) * $v->[$_] for 0 .. $n - 1; $out[$i] = $s; }
    return \@out;
}
sub mul_atav { my ($v, $n) = @_; return mul_atv(mul_av($v, $n), $n); }
sub spectral {
    my $n = shift;
    my $u = [(1.0) x $n];
    my $v = $u;
    for (1 .. 10) { $v = mul_atav($u, $n); $u = mul_atav($v, $n); }
    my ($vbv, $vv) = (0.0, 0.0);
    for my $i (0 .. $n - 1) { $vbv += $u->[$i] * $v->[$i]; $vv += $v->[$i] * $v->[$i]; }
    return ($vbv / $vv) ** 0.5;
}
printf "spectralnorm %.9f\n", spectral(250);
