#include <cstdio>

#include "version/version.h"

int main(int argc, char** argv) {
  zk::version::MaybePrint(argc, argv);
  std::fputs("usage: zelto <verb> [flags] | version\n", stderr);
  return 2;
}
