#include <cstdio>
int main() { std::printf("libovra_extra example\n"); return 0; }
