// Placeholder until the emulated platform lands.
extern "C" int vuskPlaceholderSymbol() { return 0; }
