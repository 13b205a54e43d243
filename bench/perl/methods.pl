# Polymorphic method calls over a list of objects of four classes.
use strict; use warnings;

package Shape;
sub new {
    my ($class, $size) = @_;
    return bless { size => $size }, $class;
}
sub step {
    my $self = shift;
    $self->{size} = ($self->{size} * 5 + 3) % 97 + 1;
}

package Square;
our @ISA = ('Shape');
sub area { my $self = shift; return $self->{size} * $self->{size}; }

package Triangle;
our @ISA = ('Shape');
sub area { my $self = shift; return int($self->{size} * $self->{size} / 2); }

package Rect;
our @ISA = ('Shape');
sub new {
    my ($class, $size, $width) = @_;
    my $self = Shape::new($class, $size);
    $self->{width} = $width;
    return $self;
}
sub area { my $self = shift; return $self->{size} * $self->{width}; }

package Circle;
our @ISA = ('Shape');
sub area { my $self = shift; return $self->{size} * $self->{size} * 3; }
sub step {
    my $self = shift;
    $self->{size} = ($self->{size} * 7 + 1) % 89 + 1;
}

package main;
my @shapes;
for my $i (0 .. 399) {
    my $kind = $i % 4;
    if ($kind == 0) {
        push @shapes, Square->new($i % 13 + 1);
    } elsif ($kind == 1) {
        push @shapes, Triangle->new($i % 17 + 1);
    } elsif ($kind == 2) {
        push @shapes, Rect->new($i % 11 + 1, $i % 7 + 1);
    } else {
        push @shapes, Circle->new($i % 19 + 1);
    }
}

my $total = 0;
for (1 .. 3000) {
    for my $s (@shapes) {
        $total += $s->area();
        $s->step();
    }
}
print "methods $total\n";
