#include "bench.h"
void bench::encoder(bool) {}
