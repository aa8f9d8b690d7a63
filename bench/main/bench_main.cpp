// The main of every benchmark program that brings none of its own: its benchmarks run on the release memory model,
// the one the application runs on, as those of the programs with a main of their own do.
#include "bench_support.h"

int main(int argc, char** argv)
{
    return benchsupport::RunOnReleaseMemory(argc, argv);
}
