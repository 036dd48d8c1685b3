// A small program built twice with different version notes: the files the
// software update tests install, list and replace.
#include <cstdio>

int main() {
  std::puts("update probe");
  return 0;
}
