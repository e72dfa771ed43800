#include <cstdio>

int main() {
  std::fputs("Error: the process entry is not built yet\n", stderr);
  return 1;
}
