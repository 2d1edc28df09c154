// threads.h: what the parallel drivers (bootstrap, EBP) ask of the calling thread between their
// parallel regions: how many threads to start, and whether the user has interrupted.
#pragma once

// Threads for a parallel region: at least 1, and never more than the processors or OpenMP's
// limit. Results never depend on it, only the speed and the memory of a batch do.
int count_threads(int ncores);

// How the host says whether the user has interrupted: a function that returns true then. The
// binding layer installs R's check once, when the library is loaded; without one (a program
// without R) nothing interrupts.
using InterruptCheck = bool (*)();
void set_interrupt_check(InterruptCheck check);

// Throws Interrupted (failure.h) when the installed check says the user has interrupted. Only the
// calling thread of a call may call it, and only outside a parallel region.
void stop_if_interrupted();
