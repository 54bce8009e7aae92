#include "bench.h"
void bench::convert(bool) {}
