#include <cstdio>
#include <exception>

#include "agent/main/args.hpp"
#include "agent/main/data_dir.hpp"
#include "protocol/error.hpp"

int main(int argc, char** argv) {
  auto args = tavorin::agent::Args::parse(argc, argv);
  try {
    auto data_dir = tavorin::agent::open_data_dir(args.data_dir);
    return 0;
  } catch (const std::exception& e) {
    std::fputs(tavorin::as_error(e).report().c_str(), stderr);
    return 1;
  }
}
