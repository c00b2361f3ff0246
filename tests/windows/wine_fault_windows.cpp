// A program that ends the way Wine ends a process of its own accord, for the
// test of the Wine wrapper's rerun (wine_run_test.sh).
//
//   wine_fault.exe COUNT_FILE FAULTS STATUS TEXT
//
// Each run adds one to the number in COUNT_FILE (a missing file counts as 0).
// While that number is at most FAULTS the run writes TEXT and a newline to
// standard error (nothing when TEXT is empty) and ends with STATUS; any later
// run writes "run N" to standard error, then "done" to standard output, and
// ends with status 0. Bad arguments end it with status 100.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

void write_to(DWORD which, std::string_view text) {
  DWORD written = 0;
  WriteFile(GetStdHandle(which), text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    write_to(STD_ERROR_HANDLE, "usage: wine_fault COUNT_FILE FAULTS STATUS TEXT\n");
    return 100;
  }
  long count = 0;
  if (std::FILE* in = std::fopen(argv[1], "rb")) {
    if (std::fscanf(in, "%ld", &count) != 1) count = 0;
    std::fclose(in);
  }
  ++count;
  std::FILE* out = std::fopen(argv[1], "wb");
  if (out == nullptr || std::fprintf(out, "%ld\n", count) < 0 || std::fclose(out) != 0) {
    write_to(STD_ERROR_HANDLE, "wine_fault: cannot write the count file\n");
    return 100;
  }
  if (count <= std::atol(argv[2])) {
    const std::string text = argv[4];
    if (!text.empty()) write_to(STD_ERROR_HANDLE, text + "\n");
    return std::atoi(argv[3]);
  }
  write_to(STD_ERROR_HANDLE, "run " + std::to_string(count) + "\n");
  write_to(STD_OUTPUT_HANDLE, "done\n");
  return 0;
}
