// bench/media_bench: the media building blocks against their anchors.
//   media_bench [--quick]
#include <cstring>

#include "bench.h"

int main(int argc, char** argv) {
  bool quick = false;
  for (int i = 1; i < argc; ++i) quick = quick || std::strcmp(argv[i], "--quick") == 0;
  bench::convert(quick);
  bench::encoder(quick);
  return 0;
}
