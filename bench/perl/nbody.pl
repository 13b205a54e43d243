# The five-planet n-body simulation (bodies as hashes).
use strict; use warnings;
my $PI = 3.141592653589793;
my $SOLAR_MASS = 4 * $PI * $PI;
my $DAYS_PER_YEAR = 365.24;
sub body {
    my ($x, $y, $z, $vx, $vy, $vz, $mass) = @_;
    return { x => $x, y => $y, z => $z, vx => $vx * $DAYS_PER_YEAR, vy => $vy * $DAYS_PER_YEAR,
             vz => $vz * $DAYS_PER_YEAR, mass => $mass * $SOLAR_MASS };
}
sub make_system {
    my @bodies = (
        body(0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 1.0),
        body(4.84143144246472090e+00, -1.16032004402742839e+00, -1.03622044471123109e-01,
             1.66007664274403694e-03, 7.69901118419740425e-03, -6.90460016972063023e-05,
             9.54791938424326609e-04),
        body(8.34336671824457987e+00, 4.12479856412430479e+00, -4.03523417114321381e-01,
             -2.76742510726862411e-03, 4.99852801234917238e-03, 2.30417297573763929e-05,
             2.85885980666130812e-04),
        body(1.28943695621391310e+01, -1.51111514016986312e+01, -2.23307578892655734e-01,
             2.96460137564761618e-03, 2.37847173959480950e-03, -2.96589568540237556e-05,
             4.36624404335156298e-05),
        body(1.53796971148509165e+01, -2.59193146099879641e+01, 1.79258772950371181e-01,
             2.68067772490389322e-03, 1.62824170038242295e-03, -9.51592254519715870e-05,
             5.15138902046611451e-05),
    );
    my ($px, $py, $pz) = (0.0, 0.0, 0.0);
    for my $b (@bodies) {
        $px += $b->{vx} * $b->{mass};
        $py += $b->{vy} * $b->{mass};
        $pz += $b->{vz} * $b->{mass};
    }
    $bodies[0]{vx} = -$px / $SOLAR_MASS;
    $bodies[0]{vy} = -$py / $SOLAR_MASS;
    $bodies[0]{vz} = -$pz / $SOLAR_MASS;
    return \@bodies;
}
sub energy {
    my $bodies = shift;
    my $e = 0.0;
    my $n = @$bodies;
    for my $i (0 .. $n - 1) {
        my $b = $bodies->[$i];
        $e += 0.5 * $b->{mass} * ($b->{vx} ** 2 + $b->{vy} ** 2 + $b->{vz} ** 2);
        for my $j ($i + 1 .. $n - 1) {
            my $c = $bodies->[$j];
            my $dx = $b->{x} - $c->{x};
            my $dy = $b->{y} - $c->{y};
            my $dz = $b->{z} - $c->{z};
            $e -= $b->{mass} * $c->{mass} / ($dx * $dx + $dy * $dy + $dz * $dz) ** 0.5;
        }
    }
    return $e;
}
sub advance {
    my ($bodies, $dt, $steps) = @_;
    my $n = @$bodies;
    for (1 .. $steps) {
        for my $i (0 .. $n - 1) {
            my $b = $bodies->[$i];
            for my $j ($i + 1 .. $n - 1) {
                my $c = $bodies->[$j];
                my $dx = $b->{x} - $c->{x};
                my $dy = $b->{y} - $c->{y};
                my $dz = $b->{z} - $c->{z};
                my $d2 = $dx * $dx + $dy * $dy + $dz * $dz;
                my $mag = $dt / ($d2 * $d2 ** 0.5);
                my $bm = $b->{mass} * $mag;
                my $cm = $c->{mass} * $mag;
                $b->{vx} -= $dx * $cm;
                $b->{vy} -= $dy * $cm;
                $b->{vz} -= $dz * $cm;
                $c->{vx} += $dx * $bm;
                $c->{vy} += $dy * $bm;
                $c->{vz} += $dz * $bm;
            }
        }
        for my $b (@$bodies) {
            $b->{x} += $dt * $b->{vx};
            $b->{y} += $dt * $b->{vy};
            $b->{z} += $dt * $b->{vz};
        }
    }
}
my $bodies = make_system();
printf "nbody %.9f\n", energy($bodies);
advance($bodies, 0.01, 50000);
printf "nbody %.9f\n", energy($bodies);
