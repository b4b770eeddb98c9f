// Classifies the Windows that runs it and compares with the code given as argument 1.
#include <cstdio>
#include <cstdlib>

#include "system/WindowsVersion.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s EXPECTED_OS_CODE\n", argv[0]);
    return 2;
  }
  const uint32_t expected = static_cast<uint32_t>(std::strtoul(argv[1], nullptr, 10));
  vigilon::ClassifyWindows();
  const bool vista = vigilon::IsVistaOrLater();
  std::printf("OsCode %lu (expected %lu), IsVistaOrLater %d\n",
              static_cast<unsigned long>(vigilon::OsCode), static_cast<unsigned long>(expected),
              vista);
  return vigilon::OsCode == expected && vista == (expected >= vigilon::kOsFirstVistaCode) ? 0 : 1;
}
