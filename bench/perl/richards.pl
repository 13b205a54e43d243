# Richards: an operating-system scheduler simulation with objects and methods.
use strict; use warnings;
use constant { ID_IDLE => 0, ID_WORKER => 1, ID_HANDLER_A => 2, ID_HANDLER_B => 3, ID_DEVICE_A => 4,
               ID_DEVICE_B => 5, KIND_DEVICE => 0, KIND_WORK => 1, DATA_SIZE => 4,
               RUNNING => 0, RUNNABLE => 1, SUSPENDED => 2, HELD => 4, SUSPENDED_RUNNABLE => 3 };

package Packet;
sub new { my ($cls, $link, $ident, $kind) = @_;
          return bless { link => $link, ident => $ident, kind => $kind, a1 => 0, a2 => [0, 0, 0, 0] }, $cls; }
sub add_to {
    my ($self, $queue) = @_;
    $self->{link} = undef;
    return $self unless defined $queue;
    my $last = $queue;
    $last = $last->{link} while defined $last->{link};
    $last->{link} = $self;
    return $queue;
}

package Tcb;
sub new { my ($cls, $link, $ident, $priority, $queue, $task) = @_;
          return bless { link => $link, ident => $ident, priority => $priority, queue => $queue, task => $task,
                         state => defined $queue ? main::SUSPENDED_RUNNABLE : main::SUSPENDED }, $cls; }
sub held_or_suspended { my $s = shift; return ($s->{state} & main::HELD) != 0 || $s->{state} == main::SUSPENDED; }
sub run {
    my $self = shift;
    my $packet;
    if ($self->{state} == main::SUSPENDED_RUNNABLE) {
        $packet = $self->{queue};
        $self->{queue} = $packet->{link};
        $self->{state} = defined $self->{queue} ? main::RUNNABLE : main::RUNNING;
    }
    return $self->{task}->run($packet);
}
sub check_priority_add {
    my ($self, $task, $packet) = @_;
    if (!defined $self->{queue}) {
        $self->{queue} = $packet;
        $self->{state} |= main::RUNNABLE;
        return $self if $self->{priority} > $task->{priority};
    } else {
        $self->{queue} = $packet->add_to($self->{queue});
    }
    return $task;
}

package Scheduler;
sub new { return bless { queue_count => 0, hold_count => 0, blocks => [], list => undef, current => undef,
                         current_id => 0 }, shift; }
sub add_task {
    my ($self, $ident, $priority, $queue, $task) = @_;
    $self->{current} = Tcb->new($self->{list}, $ident, $priority, $queue, $task);
    $self->{list} = $self->{current};
    $self->{blocks}[$ident] = $self->{current};
}
sub schedule {
    my $self = shift;
    $self->{current} = $self->{list};
    while (defined $self->{current}) {
        if ($self->{current}->held_or_suspended) {
            $self->{current} = $self->{current}{link};
        } else {
            $self->{current_id} = $self->{current}{ident};
            $self->{current} = $self->{current}->run;
        }
    }
}
sub release {
    my ($self, $ident) = @_;
    my $tcb = $self->{blocks}[$ident];
    $tcb->{state} &= ~main::HELD;
    return $tcb if $tcb->{priority} > $self->{current}{priority};
    return $self->{current};
}
sub hold_current { my $self = shift; $self->{hold_count}++; $self->{current}{state} |= main::HELD; return $self->{current}{link}; }
sub suspend_current { my $self = shift; $self->{current}{state} |= main::SUSPENDED; return $self->{current}; }
sub queue {
    my ($self, $packet) = @_;
    my $tcb = $self->{blocks}[$packet->{ident}];
    $self->{queue_count}++;
    $packet->{link} = undef;
    $packet->{ident} = $self->{current_id};
    return $tcb->check_priority_add($self->{current}, $packet);
}

package IdleTask;
sub new { my ($cls, $s, $count) = @_; return bless { scheduler => $s, v1 => 1, count => $count }, $cls; }
sub run {
    my ($self, $packet) = @_;
    $self->{count}--;
    return $self->{scheduler}->hold_current if $self->{count} == 0;
    if (($self->{v1} & 1) == 0) {
        $self->{v1} = $self->{v1} >> 1;
        return $self->{scheduler}->release(main::ID_DEVICE_A);
    }
    $self->{v1} = ($self->{v1} >> 1) ^ 0xD008;
    return $self->{scheduler}->release(main::ID_DEVICE_B);
}

package DeviceTask;
sub new { my ($cls, $s) = @_; return bless { scheduler => $s, v1 => undef }, $cls; }
sub run {
    my ($self, $packet) = @_;
    if (!defined $packet) {
        return $self->{scheduler}->suspend_current unless defined $self->{v1};
        my $v = $self->{v1};
        $self->{v1} = undef;
        return $self->{scheduler}->queue($v);
    }
    $self->{v1} = $packet;
    return $self->{scheduler}->hold_current;
}

package WorkerTask;
sub new { my ($cls, $s) = @_; return bless { scheduler => $s, v1 => main::ID_HANDLER_A, v2 => 0 }, $cls; }
sub run {
    my ($self, $packet) = @_;
    return $self->{scheduler}->suspend_current unless defined $packet;
    $self->{v1} = $self->{v1} == main::ID_HANDLER_A ? main::ID_HANDLER_B : main::ID_HANDLER_A;
    $packet->{ident} = $self->{v1};
    $packet->{a1} = 0;
    for my $i (0 .. main::DATA_SIZE - 1) {
        $self->{v2}++;
        $self->{v2} = 1 if $self->{v2} > 26;
        $packet->{a2}[$i] = $self->{v2};
    }
    return $self->{scheduler}->queue($packet);
}

package HandlerTask;
sub new { my ($cls, $s) = @_; return bless { scheduler => $s, v1 => undef, v2 => undef }, $cls; }
sub run {
    my ($self, $packet) = @_;
    if (defined $packet) {
        if ($packet->{kind} == main::KIND_WORK) { $self->{v1} = $packet->add_to($self->{v1}); }
        else { $self->{v2} = $packet->add_to($self->{v2}); }
    }
    if (defined $self->{v1}) {
        my $count = $self->{v1}{a1};
        if ($count < main::DATA_SIZE) {
            if (defined $self->{v2}) {
                my $v = $self->{v2};
                $self->{v2} = $self->{v2}{link};
                $v->{a1} = $self->{v1}{a2}[$count];
                $self->{v1}{a1} = $count + 1;
                return $self->{scheduler}->queue($v);
            }
        } else {
            my $v = $self->{v1};
            $self->{v1} = $self->{v1}{link};
            return $self->{scheduler}->queue($v);
        }
    }
    return $self->{scheduler}->suspend_current;
}

package main;
sub run_once {
    my $count = shift;
    my $s = Scheduler->new;
    $s->add_task(ID_IDLE, 0, undef, IdleTask->new($s, $count));
    $s->{current}{state} = RUNNING;
    my $q = Packet->new(undef, ID_WORKER, KIND_WORK);
    $q = Packet->new($q, ID_WORKER, KIND_WORK);
    $s->add_task(ID_WORKER, 1000, $q, WorkerTask->new($s));
    $q = Packet->new(undef, ID_DEVICE_A, KIND_DEVICE);
    $q = Packet->new($q, ID_DEVICE_A, KIND_DEVICE);
    $q = Packet->new($q, ID_DEVICE_A, KIND_DEVICE);
    $s->add_task(ID_HANDLER_A, 2000, $q, HandlerTask->new($s));
    $q = Packet->new(undef, ID_DEVICE_B, KIND_DEVICE);
    $q = Packet->new($q, ID_DEVICE_B, KIND_DEVICE);
    $q = Packet->new($q, ID_DEVICE_B, KIND_DEVICE);
    $s->add_task(ID_HANDLER_B, 3000, $q, HandlerTask->new($s));
    $s->add_task(ID_DEVICE_A, 4000, undef, DeviceTask->new($s));
    $s->add_task(ID_DEVICE_B, 5000, undef, DeviceTask->new($s));
    $s->schedule;
    return ($s->{queue_count}, $s->{hold_count});
}
my @result;
@result = run_once(10000) for 1 .. 10;
print "richards $result[0] $result[1]\n";
