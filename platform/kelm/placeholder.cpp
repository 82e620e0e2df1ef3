// Placeholder until the emulated platform lands.
extern "C" int kelmPlaceholderSymbol() { return 0; }
