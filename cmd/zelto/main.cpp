#include <iostream>
#include <string>
#include <vector>

#include "cli/frame.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  return zk::cli::Main(args, std::cin, std::cout, std::cerr);
}
