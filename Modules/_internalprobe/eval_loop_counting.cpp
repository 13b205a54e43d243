// Modules/_internalprobe/eval_loop_counting.cpp: the core's evaluation loop compiled once more,
// into this module, as Test_EvalFrame. The handlers and their calls into the library are the same;
// only the two instruction counters are added, by the switch the loop's source reads.
#define KV_EVAL_LOOP_COUNTING 1
#include "../../Kavrel/eval_loop.cpp"
