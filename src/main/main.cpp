// Process entry: start the runtime, run the main routine on it, end.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <exception>
#include <future>
#include <memory>
#include <string>

#include "main/async_main.hpp"
#include "main/runtime.hpp"
#include "platform/arguments.hpp"
#include "platform/console.hpp"

namespace {

[[noreturn]] void panic(const std::string& message) {
  kelvane::platform::err("thread 'main' panicked at src/main/main.cpp:\n" + message + "\n");
  kelvane::platform::exit_process(101);
}

}  // namespace

int main(int argc, char** argv) {
  std::unique_ptr<kelvane::Runtime> runtime;
  try {
    runtime = std::make_unique<kelvane::Runtime>();
  } catch (const std::exception& e) {
    panic(std::string("Failed building the Runtime: ") + e.what());
  }

  std::future<void> done = boost::asio::co_spawn(
      runtime->context(), kelvane::async_main(kelvane::platform::process_arguments(argc, argv)),
      boost::asio::use_future);
  try {
    done.get();
  } catch (const std::exception& e) {
    panic(e.what());
  }
  runtime->shutdown();
  kelvane::platform::exit_process(0);
}
