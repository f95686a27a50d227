#include <cstdio>

#include "base/build_info.hpp"

int main() {
  std::printf("%.*s %.*s\n", static_cast<int>(base::kProductName.size()), base::kProductName.data(),
              static_cast<int>(base::kVersion.size()), base::kVersion.data());
  return 0;
}
