#include "agent/main/args.hpp"

int main(int argc, char** argv) {
  auto args = tavorin::agent::Args::parse(argc, argv);
  (void)args;
  return 0;
}
