#include <cstdio>
#include <exception>

#include "agent/main/args.hpp"
#include "agent/main/data_dir.hpp"
#include "agent/main/logging.hpp"
#include "protocol/error.hpp"

int main(int argc, char** argv) {
  logging::silence_console();
  auto args = agent::Args::parse(argc, argv);
  try {
    auto data_dir = agent::open_data_dir(args.data_dir);
    auto log_guard = logging::start(data_dir.path);
    return 0;
  } catch (const std::exception& e) {
    std::fputs(tavorin::as_error(e).report().c_str(), stderr);
    return 1;
  }
}
