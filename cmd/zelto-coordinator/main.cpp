#include <cstdio>

#include "version/version.h"

int main(int argc, char** argv) {
  zk::version::MaybePrint(argc, argv);
  std::fputs("usage: zelto-coordinator [-db path] [-addr host:port] | version\n", stderr);
  return 2;
}
